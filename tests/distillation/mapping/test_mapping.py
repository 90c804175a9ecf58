import copy
import io
import pickle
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


def test_one_model_as_teacher_and_student():
    # A plain model pairs its own places; a graph module's one output cannot
    # return both lists, and is refused before its graph changes.
    plain = resnet18(weights=None, num_classes=10).eval()
    mapping = Mapping(plain, plain)
    mapping.add("layer4", "layer3")
    ((teacher_output, student_output),) = DistillModel(*mapping.apply(), None, True)(_X)
    assert (teacher_output.shape, student_output.shape) == ((2, 512, 1, 1), (2, 256, 2, 2))
    mapping.revert()
    graph_module = torch.fx.symbolic_trace(plain)
    code = graph_module.code
    mapping = Mapping(graph_module, graph_module)
    mapping.add("layer4_1_relu_1", "layer3_1_relu_1")
    with pytest.raises(ValueError, match=r"^Mapping teacher and student are one ResNet graph module: .* \(copy\.deepcopy\) as the teacher$"):
        mapping.apply()
    assert graph_module.code == code
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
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


def _small_net():
    return nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 3))


def _deepcopy(model):
    return copy.deepcopy(model)


def _pickled(model):
    return pickle.loads(pickle.dumps(model))


def _saved_and_loaded(model):
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    # A whole module is read back from the user's own file.
    return torch.load(buffer, weights_only=False)


_COPIERS = [_deepcopy, _pickled, _saved_and_loaded]


def _plain(keys):
    return _small_net(), _small_net(), keys


def _traced(keys):
    return torch.fx.symbolic_trace(_small_net()), torch.fx.symbolic_trace(_small_net()), keys


def _node_keys(teacher, student):
    return [next(node for node in model.graph.nodes if node.name == "_1") for model in (teacher, student)]


_KINDS = {
    "plain-names": lambda: _plain(lambda t, s: ("1", "2")),
    "plain-modules": lambda: _plain(lambda t, s: (t[1], s[2])),
    "graph-names": lambda: _traced(lambda t, s: ("_1", "_2")),
    "graph-nodes": lambda: _traced(_node_keys),
}


def _state(model):
    return {key: value.clone() for key, value in model.state_dict().items()}


def _same_state(model, state):
    return model.state_dict().keys() == state.keys() and _same_tensors(list(model.state_dict().values()), list(state.values()))


def _grads(model):
    return [p.grad.clone() for p in model.parameters() if p.grad is not None]


def _same_tensors(tensors, others):
    return len(tensors) == len(others) and all(torch.equal(a, b) for a, b in zip(tensors, others))


_COPIER_IDS = ["deepcopy", "pickle", "torch-save"]


@pytest.mark.parametrize("copier", _COPIERS, ids=_COPIER_IDS)
@pytest.mark.parametrize("kind", list(_KINDS))
def test_copies_of_an_applied_student_are_independent(kind, copier):
    teacher, student, keys = _KINDS[kind]()
    x = torch.randn(2, 4)
    expected = student(x)
    mapping = Mapping(teacher, student)
    mapping.add(*keys(teacher, student))
    _, hooked_student = mapping.apply()
    # A run with gradients leaves non-leaf outputs behind, if anything is kept.
    hooked_student(x)[0].sum().backward()
    state = _state(student)
    grads = _grads(student)

    copied = copier(hooked_student)
    (out,) = copied(x)
    (reference,) = hooked_student(x)
    assert torch.equal(out, reference)
    copied.zero_grad()
    out.sum().backward()
    assert any(p.grad is not None for p in copied.parameters())
    assert _same_tensors(_grads(student), grads)
    assert _same_state(student, state) and _saved(student) == []
    assert not {id(p) for p in copied.parameters()} & {id(p) for p in student.parameters()}

    mapping.revert()
    assert torch.equal(student(x), expected) and _hooks(student) == 0
    # The copy stays rewired, and its calls write into nothing of the original.
    (after_revert,) = copied(x)
    assert torch.equal(after_revert, reference) and _saved(student) == [] and _saved(copied) == []
    with torch.no_grad():
        for parameter in copied.parameters():
            parameter.add_(1.0)
    assert torch.equal(student(x), expected)

    reverted_copy = copier(student)
    assert _hooks(reverted_copy) == 0 and torch.equal(reverted_copy(x), expected)


@pytest.mark.parametrize("copier", _COPIERS, ids=_COPIER_IDS)
def test_copies_of_a_hooked_plain_student_and_of_the_distillation_model(copier):
    teacher, student = _small_net(), _small_net()
    x = torch.randn(2, 4)
    mapping = Mapping(teacher, student)
    mapping.add("1", "1")
    hooked_teacher, hooked_student = mapping.apply()
    distill = DistillModel(hooked_teacher, hooked_student, mapping.payload(), True)
    distill(x)
    # A direct call of the student, in grad mode, while the mapping is applied.
    expected = student(x)

    copied_student, copied_distill = copier(student), copier(distill)
    assert torch.equal(copied_student(x), expected) and _saved(copied_student, student) == []
    ((t, s, payload),) = copied_distill(x)
    ((t_ref, s_ref, _),) = distill(x)
    assert torch.equal(t, t_ref) and torch.equal(s, s_ref) and payload is None
    assert _saved(copied_distill, teacher, student) == []

    mapping.revert()
    assert len(copied_distill(x)) == 1 and _hooks(teacher, student) == 0


def test_copies_taken_without_gradients_and_of_the_mapping():
    teacher, student = _small_net(), _small_net()
    x = torch.randn(2, 4)
    mapping = Mapping(teacher, student)
    mapping.add("1", "2")
    hooked_teacher, _ = mapping.apply()
    with torch.no_grad():
        (expected,) = hooked_teacher(x)
        copied_wrapper = copy.deepcopy(hooked_teacher)
    copied = copy.deepcopy(mapping)

    copied_teacher, copied_student = copied.revert()
    assert copied_teacher is copied.teacher and _hooks(copied_teacher, copied_student) == 0
    assert _hooks(teacher, student) == 2 and torch.equal(hooked_teacher(x)[0], expected)
    mapping.revert()
    assert _hooks(teacher, student) == 0
    (out,) = copied_wrapper(x)
    assert torch.equal(out, expected) and _saved(teacher, copied_wrapper) == []


@pytest.mark.parametrize(
    "keys, message",
    [
        (lambda t, s: ("output", "_1"), "Cannot map node with name output: it is an output node, which has no value"),
        (lambda t, s: ("_1", "output"), "Cannot map node with name output: it is an output node, which has no value"),
        (lambda t, s: ("_1", list(s.graph.nodes)[-1]), "Cannot map node with name output: it is an output node, which has no value"),
        (lambda t, s: ("_9", "_1"), "Cannot find node with name _9"),
    ],
    ids=["teacher-output-name", "student-output-name", "student-output-node", "missing-node"],
)
def test_keys_without_a_value_are_refused_at_add(keys, message):
    teacher, student = torch.fx.symbolic_trace(_small_net()), torch.fx.symbolic_trace(_small_net())
    mapping = Mapping(teacher, student)
    mapping.add("_0", "_0", payload="kept")
    records, code = list(mapping._mapping), (teacher.code, student.code)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        mapping.add(*keys(teacher, student), payload="refused")
    assert mapping._mapping == records and mapping.payload() == ["kept"]
    assert (teacher.code, student.code) == code
    hooked_teacher, hooked_student = mapping.apply()
    assert len(DistillModel(hooked_teacher, hooked_student, mapping.payload(), True)(torch.randn(2, 4))) == 1
    mapping.revert()
