import pytest
import torch
from torch import nn

from nuvra.core.tamsorrel import IOperationWithLatency
from nuvra.core.vintrasse import _OVERRIDE_LATENCY_DOCSTRING, SearchOperationWithConstantLatency, SearchOperationWrapper

_LATENCY_PROPERTIES = ["latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency"]


def test_defaults_and_one_latency_tensor():
    op = SearchOperationWithConstantLatency(nn.Identity())
    assert op.name == "SearchOperationWithConstantLatency"
    latency = op.constant_latency
    assert latency.dim() == 0 and latency.item() == 0.0 and latency.dtype == torch.get_default_dtype()
    assert not latency.requires_grad
    assert all(getattr(op, name) is latency for name in _LATENCY_PROPERTIES)


@pytest.mark.parametrize(
    "latency, expected",
    [(3, 3.0), (torch.tensor([1.5], dtype=torch.float64), 1.5), (-1.0, -1.0)],
    ids=["int", "one-element-tensor", "negative"],
)
def test_latency_is_converted_to_a_default_dtype_tensor(latency, expected):
    op = SearchOperationWithConstantLatency(nn.Identity(), latency=latency)
    assert op.forward_latency.item() == expected
    assert op.forward_latency.dtype == torch.get_default_dtype()


@pytest.mark.parametrize(
    "kwargs, error",
    [({"latency": "fast"}, TypeError), ({"latency": torch.ones(2)}, (TypeError, ValueError, RuntimeError)),
     ({"operation_name": 1}, TypeError)],
    ids=["string", "two-elements", "name"],
)
def test_refused_arguments(kwargs, error):
    with pytest.raises(error):
        SearchOperationWithConstantLatency(nn.Identity(), **kwargs)


def test_names():
    assert SearchOperationWithConstantLatency(nn.Identity(), "conv3x3").name == "conv3x3"
    assert SearchOperationWithConstantLatency(nn.Identity(), operation_name="").name == ""


def test_latency_stays_out_of_state_dict_and_follows_conversions():
    op = SearchOperationWithConstantLatency(nn.Conv2d(2, 2, 1), latency=4.0)
    state = op.state_dict()
    assert sorted(state) == ["_operation.bias", "_operation.weight"]
    other = SearchOperationWithConstantLatency(nn.Conv2d(2, 2, 1), latency=7.0)
    other.load_state_dict(state)
    assert other.forward_latency.item() == 7.0

    op.double()
    assert op.latency_expectation.dtype == torch.float64
    op.reset_latency(2.5)
    assert op.forward_latency.dtype == torch.float64 and op.forward_latency.item() == 2.5
    op.reset_latency(latency=-1)
    assert op.forward_latency.item() == -1.0
    assert "_latency" not in op.state_dict()
    with pytest.raises(TypeError):
        op.reset_latency("slow")
    assert op.forward_latency.item() == -1.0


def test_forward_is_the_wrapped_operation():
    class TwoInputs(nn.Module):
        def forward(self, a, b):
            return a - b

    op = SearchOperationWithConstantLatency(TwoInputs())
    a, b = torch.tensor([3.0]), torch.tensor([1.0])
    assert torch.equal(op(a, b), a - b)
    with pytest.raises(TypeError, match="unexpected keyword"):
        op(a, b=b)

    class Replaced(SearchOperationWithConstantLatency):
        @property
        def operation_instance(self):
            return nn.ReLU()

    assert torch.equal(Replaced(nn.Identity())(torch.tensor([-1.0])), torch.tensor([0.0]))


def test_wrapper_base_is_abstract_and_docstrings_carry_the_note():
    with pytest.raises(TypeError):
        SearchOperationWrapper(nn.Identity())
    assert isinstance(SearchOperationWithConstantLatency(nn.Identity()), IOperationWithLatency)
    for name in _LATENCY_PROPERTIES:
        expected = getattr(IOperationWithLatency, name).__doc__ + _OVERRIDE_LATENCY_DOCSTRING
        assert getattr(SearchOperationWithConstantLatency, name).__doc__ == expected
