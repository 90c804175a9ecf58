import re

import pytest
import torch
import torch.nn as nn

from nuvra.distillation._corvane import DistillModel


class _Outputs(nn.Module):
    """Returns ``count`` outputs of its linear layer, as a list."""

    def __init__(self, count, as_type=list):
        super().__init__()
        self.linear = nn.Linear(2, 2)
        self.count = count
        self.as_type = as_type

    def forward(self, x, shift=0.0):
        y = self.linear(x) + shift
        return self.as_type(y * (i + 1) for i in range(self.count))


def test_pairs_and_triples():
    teacher, student = _Outputs(2), _Outputs(2, as_type=tuple)
    x = torch.randn(3, 2)
    pairs = DistillModel(teacher, student, None, False)(x, shift=1.0)
    assert len(pairs) == 2 and all(len(pair) == 2 for pair in pairs)
    assert torch.equal(pairs[1][0], 2 * (teacher.linear(x) + 1.0))
    assert torch.equal(pairs[1][1], 2 * (student.linear(x) + 1.0))
    payload = ["w1", {"w": 2}]
    triples = DistillModel(teacher, student, payload, False)(x)
    assert [triple[2] for triple in triples] == payload and triples[1][2] is payload[1]


@pytest.mark.parametrize("nograd_teacher", [True, 1, torch.tensor([1]), False, 0], ids=["true", "one", "tensor", "false", "zero"])
def test_nograd_teacher(nograd_teacher):
    (teacher_out, student_out), = DistillModel(_Outputs(1), _Outputs(1), None, nograd_teacher)(torch.randn(3, 2))
    assert teacher_out.requires_grad == (not bool(nograd_teacher))
    assert student_out.requires_grad


def test_saved_state_holds_module_models_only():
    wrapper = DistillModel(_Outputs(1), lambda x: [x], None, True)
    assert list(wrapper.state_dict()) == ["teacher.linear.weight", "teacher.linear.bias"]
    assert wrapper(torch.randn(3, 2))[0][1].shape == (3, 2)


def test_empty_outputs():
    empty = lambda x: []  # noqa: E731
    assert DistillModel(empty, empty, None, False)(1) == []
    assert DistillModel(empty, empty, [], False)(1) == []
    with pytest.raises(RuntimeError, match="different lengths: 1 != 0$"):
        DistillModel(empty, empty, ["p"], False)(1)


@pytest.mark.parametrize(
    "teacher, student, payload, error, message",
    [
        (_Outputs(2), _Outputs(3), None, RuntimeError, "Teacher and student models have different number of outputs: 2 != 3"),
        (_Outputs(2), _Outputs(2), [1, 2, 3], RuntimeError, "Payload and teacher/student models output have different lengths: 3 != 2"),
        (nn.Linear(2, 2), _Outputs(2), None, TypeError, "Teacher model must return a list or a tuple of outputs, got Tensor"),
        (_Outputs(2), nn.Linear(2, 2), None, TypeError, "Student model must return a list or a tuple of outputs, got Tensor"),
    ],
    ids=["output-counts", "payload-length", "teacher-tensor", "student-tensor"],
)
def test_call_errors(teacher, student, payload, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        DistillModel(teacher, student, payload, False)(torch.randn(2, 2))


def test_payload_must_be_a_list():
    with pytest.raises(TypeError, match=re.escape("Argument 'payload' has incorrect type (expected list, got tuple)")):
        DistillModel(_Outputs(1), _Outputs(1), ("p",), False)
