import re

import pytest
import torch
import torch.fx
import torch.nn as nn
from torchvision.models import resnet18, resnet34

from nuvra.distillation._corvane import DistillModel
from nuvra.distillation.mapping.mapping import Mapping

_X = torch.randn(2, 3, 32, 32)


@pytest.fixture(scope="module")
def teacher():
    return resnet34(weights=None, num_classes=10).eval()


@pytest.fixture(scope="module")
def student():
    return resnet18(weights=None, num_classes=10).eval()


def _hooks(*models):
    return sum(len(module._forward_hooks) for model in models for module in model.modules())


def _saved(*models):
    return [module for model in models for module in model.modules() if hasattr(module, "saved_output")]


def _distil(mapping):
    hooked_teacher, hooked_student = mapping.apply()
    model = DistillModel(hooked_teacher, hooked_student, mapping.payload(), True)
    triples = model(_X)
    sum((t - s).square().mean() for t, s, _ in triples if t.shape == s.shape).backward()
    return triples


def test_resnet_modules_with_payloads(teacher, student):
    with torch.no_grad():
        expected = teacher(_X), student(_X)
    mapping = Mapping(teacher, student)
    mapping.add("layer1", student.layer1, payload={"weight": 1.0})
    mapping.add(teacher.layer4, "layer4", payload={"weight": 0.5})
    student.zero_grad()

    triples = _distil(mapping)

    assert [payload for _, _, payload in triples] == [{"weight": 1.0}, {"weight": 0.5}]
    assert [t.shape for t, _, _ in triples] == [(2, 64, 8, 8), (2, 512, 1, 1)]
    assert not any(t.requires_grad for t, _, _ in triples) and all(s.requires_grad for _, s, _ in triples)
    assert student.layer1[0].conv1.weight.grad is not None and student.fc.weight.grad is None
    assert all(p.grad is None for p in teacher.parameters())
    assert mapping.revert() == (teacher, student)
    assert _hooks(teacher, student) == 0 and _saved(teacher, student) == []
    with torch.no_grad():
        assert torch.equal(teacher(_X), expected[0]) and torch.equal(student(_X), expected[1])


def test_same_teacher_module_paired_twice(teacher, student):
    mapping = Mapping(teacher, student)
    mapping.add("layer4", "layer4", "a")
    mapping.add("layer4", "layer4.1", "b")
    triples = _distil(mapping)
    assert triples[0][0] is triples[1][0] and mapping._teacher_modules() == [teacher.layer4] * 2
    mapping.revert()
    assert _hooks(teacher, student) == 0 and _saved(teacher, student) == []


@pytest.fixture(scope="module")
def traced(teacher, student):
    return torch.fx.symbolic_trace(teacher), torch.fx.symbolic_trace(student)


def test_graph_modules_by_node_name(traced):
    teacher, student = traced
    expected = teacher(_X), student(_X)
    code = teacher.code, student.code
    mapping = Mapping(teacher, student)
    mapping.add("layer1_2_relu_1", "layer1_1_relu_1", payload=1)
    mapping.add("layer4_2_relu_1", "layer4_1_relu_1", payload=2)
    with pytest.raises(ValueError, match="^Cannot find node with name layer9$"):
        mapping.add("layer9", "layer4_1_relu_1")
    assert len(mapping.payload()) == 2

    triples = _distil(mapping)

    assert [t.shape for t, _, _ in triples] == [(2, 64, 8, 8), (2, 512, 1, 1)]
    assert not triples[0][0].requires_grad and triples[0][1].requires_grad
    with pytest.raises(RuntimeError, match="^Mapping already applied$"):
        mapping.apply()
    mapping.revert()
    assert (teacher.code, student.code) == code
    assert torch.equal(teacher(_X), expected[0]) and torch.equal(student(_X), expected[1])


def test_plain_teacher_and_traced_student(teacher, traced):
    mapping = Mapping(teacher, traced[1])
    mapping.add("layer2", "layer2_1_relu_1")
    (pair,) = _distil(mapping)
    assert pair[0].shape == pair[1].shape == (2, 128, 4, 4)
    mapping.revert()


class _Branchy(nn.Module):
    def __init__(self):
        super().__init__()
        self.left = nn.Linear(4, 4)
        self.right = nn.Linear(4, 4)

    def forward(self, x):
        return self.left(x) if x.sum() > 0 else self.right(x)


def test_skipped_branch_is_a_clear_error():
    teacher, student = _Branchy(), _Branchy()
    mapping = Mapping(teacher, student)
    mapping.add("left", "left")
    hooked_teacher, hooked_student = mapping.apply()
    model = DistillModel(hooked_teacher, hooked_student, None, True)
    assert len(model(torch.ones(1, 4))) == 1
    with pytest.raises(RuntimeError, match=re.escape("Target module 'left' (Linear) did not run in this call")):
        model(-torch.ones(1, 4))
    mapping.revert()
    assert _hooks(teacher, student) == 0 and _saved(teacher, student) == []


class _Unhookable(nn.Identity):
    def register_forward_hook(self, *args, **kwargs):
        raise RuntimeError("cannot hook")


def test_failed_apply_reverts_what_it_replaced():
    teacher = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    student = nn.Sequential(nn.Linear(2, 2), _Unhookable())
    mapping = Mapping(teacher, student)
    mapping.add("0", "0")
    mapping.add("1", "1")
    with pytest.raises(RuntimeError, match="^cannot hook$"):
        mapping.apply()
    assert _hooks(teacher, student) == 0
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        mapping.revert()
    # Not left applied: a new attempt rewires again (and fails the same way).
    with pytest.raises(RuntimeError, match="^cannot hook$"):
        mapping.apply()
    assert _hooks(teacher, student) == 0


def test_lifecycle_errors_and_reapply():
    teacher, student = nn.Sequential(nn.Linear(2, 2)), nn.Sequential(nn.Linear(2, 2))
    mapping = Mapping(teacher, student)
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        mapping.revert()
    with pytest.raises(ValueError, match="^Mapping is empty, there is no connection between teacher and student models$"):
        mapping.apply()
    mapping.add("0", "0")
    hooked_teacher, _ = mapping.apply()
    mapping.add("0", "0", "late")
    assert mapping.payload() == [None, "late"] and len(hooked_teacher(torch.ones(1, 2))) == 1
    assert mapping.teacher is teacher and mapping.student is student
    mapping.revert()
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        mapping.revert()
    hooked_teacher, _ = mapping.apply()
    assert len(hooked_teacher(torch.ones(1, 2))) == 2
    mapping.revert()


def test_table():
    long_name = nn.Conv2d(3, 64, kernel_size=3, stride=2, padding=1, bias=False)
    teacher, student = nn.Sequential(long_name), nn.Sequential(nn.ReLU())
    mapping = Mapping(teacher, student)
    rows = [line.split("|")[1:-1] for line in str(mapping).splitlines() if line.startswith("|")]
    assert [[cell.strip() for cell in row] for row in rows] == [["teacher", "student", "payload"]]
    mapping.add("0", "0")
    text = str(mapping)
    assert repr(mapping) == text
    rows = [[cell.strip() for cell in line.split("|")[1:-1]] for line in text.splitlines() if line.startswith("|")]
    # The convolution's description wraps at 40 characters within its grid row.
    assert rows[1] == ["Conv2d(3, 64, kernel_size=(3, 3),", "ReLU()", "None"]
    assert len(rows) == 4 and max(len(cell) for row in rows for cell in row) <= 40


def test_revert_reaches_the_student_when_the_teacher_fails():
    teacher, student = nn.Sequential(nn.Linear(2, 2)), nn.Sequential(nn.Linear(2, 2))
    mapping = Mapping(teacher, student)
    mapping.add("0", "0")
    mapping.apply()
    teacher_replacer = mapping._teacher_mallowrath
    revert_teacher = teacher_replacer.revert

    def fail():
        raise RuntimeError("teacher failed")

    teacher_replacer.revert = fail
    with pytest.raises(RuntimeError, match="^teacher failed$"):
        mapping.revert()
    assert _hooks(student) == 0
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        mapping.revert()
    revert_teacher()
