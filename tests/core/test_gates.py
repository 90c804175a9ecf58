import warnings

import numpy as np
import pytest
import torch
from torch import nn

from nuvra.core.gates import darts_gate, nas_gate, subsample_gate, unweighted_gate
from tests.core.helpers import RecordingOp, call_counts, recording_ops


@pytest.fixture
def ops():
    return recording_ops(4)


@pytest.fixture
def x():
    return torch.randn(2, 3, requires_grad=True)


# --- weighted-sum gates ---------------------------------------------------------


@pytest.mark.parametrize(
    "gate",
    [lambda ops, x: darts_gate([], x, torch.ones(2)), lambda ops, x: subsample_gate(ops, x, torch.ones(4), []),
     lambda ops, x: unweighted_gate(ops, x, np.array([], dtype=np.int64))],
    ids=["darts", "subsample", "unweighted"],
)
def test_empty_gates_give_integer_zero(ops, x, gate):
    result = gate(ops, x)
    assert type(result) is int and result == 0
    assert call_counts(ops) == [0] * 4


def test_subsample_gate_runs_the_mapped_operations_with_weights_by_operation_index(ops, x):
    w = torch.tensor([0.5, 9.0, 2.0, 9.0])
    result = subsample_gate(ops, x, w, np.array([2, 0, 2]))
    assert call_counts(ops) == [1, 0, 2, 0]
    expected = 2.0 * ops[2].linear(x) * 2 + 0.5 * ops[0].linear(x)
    assert torch.allclose(result, expected, atol=1e-6)
    assert torch.allclose(unweighted_gate(ops, x, [3]), ops[3].linear(x))


def test_darts_gate_gradients_and_short_weights(ops, x):
    w = torch.tensor([0.1, 0.2, 0.3, 0.4], requires_grad=True)
    darts_gate(ops, x, w).sum().backward()
    expected = torch.stack([op.linear(x).sum() for op in ops])
    assert torch.allclose(w.grad, expected, atol=1e-5)

    fresh = recording_ops(4)
    with pytest.raises(IndexError):
        darts_gate(fresh, x, torch.ones(2))
    assert call_counts(fresh) == [1, 1, 0, 0]


# --- the NAS gate ---------------------------------------------------------------


def _reference(ops, x, forward_map, forward_weights, backward_map, backward_weights, g):
    """Gradients by the rule: backward weights from sum_j bw_j o(b_j), operation
    parameters and the input from sum_i fw_i o(f_i), both at output gradient g."""
    bw = backward_weights.detach().clone().requires_grad_(True)
    backward_sum = sum(bw[j] * ops[b].linear(x) for j, b in enumerate(backward_map))
    (bw_grad,) = torch.autograd.grad(backward_sum, [bw], g)
    params = [p for op in ops for p in op.parameters()] + [x]
    forward_sum = sum(forward_weights[i] * ops[f].linear(x) for i, f in enumerate(forward_map))
    param_grads = torch.autograd.grad(forward_sum, params, g, allow_unused=True)
    return bw_grad, [torch.zeros_like(p) if grad is None else grad for p, grad in zip(params, param_grads)]


def test_nas_gate_runs_forward_operations_only_and_follows_the_gradient_rule(ops, x):
    forward_map, backward_map = np.array([2]), np.array([2, 0])
    forward_weights = torch.tensor([1.0])
    backward_weights = torch.tensor([0.6, 0.4], requires_grad=True)
    y = nas_gate(ops, forward_weights, forward_map, backward_weights, backward_map, x)
    assert call_counts(ops) == [0, 0, 1, 0]
    assert torch.allclose(y, ops[2].linear(x))

    g = torch.randn_like(y)
    y.backward(g)
    assert call_counts(ops) == [1, 0, 1, 0]
    assert ops[0].calls[0][0] is False  # recomputed without recording a graph

    bw_grad, param_grads = _reference(ops, x, forward_map, forward_weights, backward_map, backward_weights, g)
    assert torch.allclose(backward_weights.grad, bw_grad, atol=1e-6)
    assert torch.allclose(backward_weights.grad[1], (g * ops[0].linear(x)).sum(), atol=1e-6)
    got = [p.grad if p.grad is not None else torch.zeros_like(p) for op in ops for p in op.parameters()] + [x.grad]
    for value, expected in zip(got, param_grads):
        assert torch.allclose(value, expected, atol=1e-6)
    assert ops[0].linear.weight.grad is None and ops[1].linear.weight.grad is None


def test_nas_gate_with_several_forward_operations_and_longer_weights(ops, x):
    forward_map, backward_map = np.array([1, 3]), np.array([3, 1, 0])
    forward_weights = torch.tensor([0.25, 0.75])
    backward_weights = torch.tensor([0.2, 0.3, 0.5, 0.0], requires_grad=True)
    y = nas_gate(ops, forward_weights, forward_map, backward_weights, backward_map, x)
    g = torch.randn_like(y)
    y.backward(g)
    assert call_counts(ops) == [1, 1, 0, 1]
    bw_grad, param_grads = _reference(ops, x, forward_map, forward_weights, backward_map, backward_weights[:3], g)
    assert torch.allclose(backward_weights.grad[:3], bw_grad, atol=1e-6)
    assert backward_weights.grad[3] == 0
    assert torch.allclose(x.grad, param_grads[-1], atol=1e-6)


def test_nas_gate_in_normal_mode_gives_no_weight_gradients(ops, x):
    forward_weights = torch.tensor([0.5, 0.5], requires_grad=True)
    y = nas_gate(ops, forward_weights, np.array([0, 1]), None, None, x)
    g = torch.randn_like(y)
    y.backward(g)
    assert forward_weights.grad is None
    assert call_counts(ops) == [1, 1, 0, 0]
    assert torch.allclose(ops[1].linear.bias.grad, 0.5 * g.sum(0), atol=1e-6)


def test_nas_gate_repeated_indices(ops, x):
    backward_weights = torch.tensor([0.5, 0.5], requires_grad=True)
    y = nas_gate(ops, torch.tensor([0.25, 0.5]), np.array([1, 1]), backward_weights, np.array([0, 0]), x)
    assert torch.allclose(y, 0.75 * ops[1].linear(x))
    g = torch.ones_like(y)
    y.backward(g)
    assert call_counts(ops) == [1, 1, 0, 0]
    assert backward_weights.grad[0] == backward_weights.grad[1]
    assert torch.allclose(ops[1].linear.bias.grad, 0.75 * g.sum(0))


def test_nas_gate_passes_non_tensor_inputs_in_both_passes(ops, x):
    backward_weights = torch.tensor([0.5, 0.5], requires_grad=True)
    y = nas_gate(ops, torch.ones(1), np.array([0]), backward_weights, np.array([0, 3]), x, 7, None)
    y.sum().backward()
    assert ops[0].calls[0][2] == (7, None) and ops[3].calls[0][2] == (7, None)

    class Constant(nn.Module):
        def forward(self):
            return torch.ones(2)

    y = nas_gate([Constant(), Constant()], torch.ones(1), [1], torch.ones(2, requires_grad=True), [1, 0])
    assert torch.equal(y, torch.ones(2))


def test_nas_gate_edge_calls(ops, x):
    assert nas_gate(ops, torch.ones(0), np.array([], dtype=np.int64), None, None, x) == 0
    with pytest.raises(TypeError):
        nas_gate(ops, torch.ones(1), [0], None)


@pytest.mark.parametrize("forward_autocast, backward_autocast, expected", [
    (True, False, torch.bfloat16), (False, True, torch.float32)], ids=["recorded", "switched-off"])
def test_nas_gate_recomputes_under_the_forward_autocast_state(ops, x, forward_autocast, backward_autocast, expected):
    backward_weights = torch.tensor([0.5, 0.5], requires_grad=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=forward_autocast):
            y = nas_gate(ops, torch.ones(1), np.array([0]), backward_weights, np.array([0, 2]), x)
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=backward_autocast):
            y.float().sum().backward()
    assert ops[2].calls[0][1] == expected
    assert backward_weights.grad.dtype == torch.float32 and torch.isfinite(backward_weights.grad).all()
