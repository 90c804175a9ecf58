import math
from collections import namedtuple
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils import _pytree as pytree

from nuvra.core.gates import nas_gate
from nuvra.core.gerravine import NasForwardBackwardPolicy
from nuvra.core.kettrisan import NasBlock, kettrisan_running_stats_update
from nuvra.core.optimizers import Adam
from nuvra.core.vintrasse import SearchOperationWithConstantLatency
from tests.core.helpers import call_counts, recording_ops


def _const_ops(*latencies, features=3):
    return [
        SearchOperationWithConstantLatency(op, latency=latency)
        for op, latency in zip(recording_ops(len(latencies), features), latencies)
    ]


@pytest.fixture
def x():
    return torch.randn(2, 3)


# --- construction, sampling, extension ------------------------------------------


def test_new_block_defaults():
    ops = _const_ops(1.0, 2.0, 3.0)
    block = NasBlock(ops)
    alpha = block._block_parameters
    assert len(block) == 3 and block.name == "NasBlock"
    assert torch.equal(alpha, torch.zeros(3)) and alpha.dtype == torch.get_default_dtype() and alpha.requires_grad
    assert block.forward_indices is None and block.backward_indices is None and block._saved_block_parameters is None
    assert (block.normal_forward, block.bn_update_mode, block.rescale_parameter) == (False, False, True)
    assert block.operation_names == ["SearchOperationWithConstantLatency"] * 3
    assert block.operations is block._operations and list(block.operations) == ops
    first, second = block._module_architecture_parameters(), block._module_architecture_parameters()
    assert first == [alpha] and first is not second and second[0] is alpha
    assert block._sampler._policy.policy == (1, 1, 2)


def test_block_weights_use_the_default_dtype():
    previous = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        block = NasBlock([nn.Identity(), nn.Identity()])
    finally:
        torch.set_default_dtype(previous)
    assert block._block_parameters.dtype == torch.float64


def test_construction_options_and_errors():
    assert not NasBlock([nn.Identity()] * 2, rescale=False).rescale_parameter
    assert NasBlock([nn.Identity()] * 2, name="choice").name == "choice"
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        NasBlock([nn.Identity()] * 2, name=5)
    with pytest.raises(ValueError, match="to make choice during NAS, got: 1$"):
        NasBlock([nn.Identity()])
    assert len(NasBlock([nn.Identity()], policy=NasForwardBackwardPolicy(2, 1, 1, 2))) == 1

    initial = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64)
    block = NasBlock([nn.Identity()] * 3, initial_block_parameters=initial)
    initial[0] = 10.0
    assert block._block_parameters.dtype == torch.float64 and block._block_parameters.tolist() == [1.0, 2.0, 3.0]


def test_sampling_in_and_out_of_architecture_mode():
    block = NasBlock(_const_ops(1.0, 2.0, 3.0, 4.0))
    assert block.sample() is block
    assert len(block.forward_indices) == 1 and 0 <= block.forward_indices[0] < 4 and block.backward_indices is None
    assert torch.equal(block._saved_block_parameters, block._block_parameters)

    block.enable_arch_mode()
    block.sample()
    backward = block.backward_indices.tolist()
    assert len(set(backward)) == 2 and block.forward_indices[0] in backward
    snapshot = block._saved_block_parameters
    assert not snapshot.requires_grad
    with torch.no_grad():
        block._block_parameters.add_(1.0)
    assert torch.equal(snapshot, torch.zeros(4))

    block.disable_arch_mode()
    with pytest.raises(ValueError, match="^Cannot sample backward weights in normal mode.$"):
        block.sample(backward_indices=[0, 1])
    assert block.backward_indices.tolist() == backward and block._saved_block_parameters is snapshot

    block.enable_arch_mode()
    block.reset_forward_indices()
    assert block.forward_indices is None and block.backward_indices.tolist() == backward


def test_get_op_by_index():
    ops = [nn.Identity(), nn.ReLU(), nn.Tanh()]
    block = NasBlock(ops)
    assert block.get_op_by_index(-1) is ops[2]
    for index in (True, np.int64(0)):
        with pytest.raises(TypeError, match="Argument 'index' has incorrect type"):
            block.get_op_by_index(index)
    with pytest.raises(IndexError):
        block.get_op_by_index(3)


def test_extend_keeps_the_parameter_and_the_indices():
    shared = NasForwardBackwardPolicy(3, 1, 1, 2)
    block = NasBlock(_const_ops(1.0, 2.0, 3.0), initial_block_parameters=torch.tensor([0.5, -1.0, 2.0]), policy=shared)
    other = NasBlock(_const_ops(1.0, 2.0, 3.0), policy=shared)
    block.enable_arch_mode()
    block.sample(forward_indices=[2], backward_indices=[2, 0])
    alpha = block._block_parameters
    block.extend(_const_ops(4.0, 5.0))
    assert len(block) == 5 and block._block_parameters is alpha and alpha.requires_grad
    assert alpha.tolist() == [0.5, -1.0, 2.0, 0.0, 0.0]
    assert block._saved_block_parameters.tolist() == [0.5, -1.0, 2.0, 0.0, 0.0]
    assert block._sampler._policy.operations_count == 5 and block._sampler._policy.policy == (1, 1, 2)
    assert shared.operations_count == 3 and other._sampler._policy is shared
    assert block.forward_indices.tolist() == [2] and block.backward_indices.tolist() == [2, 0]
    block.sample(forward_indices=[4])

    block.extend([])
    assert len(block) == 5 and alpha.tolist() == [0.5, -1.0, 2.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "modules, optimizer, message",
    [
        ((nn.Identity(),), None, "^Argument 'modules' has incorrect type"),
        ([nn.Identity(), "not a module"], None, "is not a Module subclass"),
        ([nn.Identity()], "adam", "^optimizer must be an optimiser holding the block weights, .*got str$"),
        ([nn.Identity()], SimpleNamespace(optimizer=None), "^optimizer must be an optimiser .*got SimpleNamespace$"),
    ],
    ids=["tuple", "non-module", "optimizer-by-name", "wrapper-of-no-optimizer"],
)
def test_refused_extension_changes_nothing(modules, optimizer, message):
    block = NasBlock([nn.Identity()] * 2)
    with pytest.raises(TypeError, match=message):
        block.extend(modules, optimizer)
    assert len(block) == 2 and block._block_parameters.shape == (2,) and block._sampler._policy.operations_count == 2


def test_extend_keeps_a_given_optimizer_consistent(x):
    block = NasBlock(_const_ops(1.0, 2.0))
    optimizer = torch.optim.Adam(block.architecture_parameters(), lr=0.1)
    block.enable_arch_mode()
    block.sample()
    block(x).sum().backward()
    optimizer.step()
    stepped = block._block_parameters.detach().clone()
    block.extend(_const_ops(3.0), optimizer=optimizer)
    state = optimizer.state[block._block_parameters]
    assert state["exp_avg"].shape == (3,) and state["exp_avg"][2] == 0 and state["step"].dim() == 0
    block.zero_grad()
    block.sample(forward_indices=[2], backward_indices=[2, 0])
    block(x).sum().backward()
    optimizer.step()
    assert block._block_parameters[1] != stepped[1] or block._block_parameters[0] != stepped[0]


@pytest.mark.parametrize(
    "set_to_none, wrapped", [(True, False), (False, False), (True, True)],
    ids=["gradient-dropped", "gradient-zeroed", "given-a-search-optimizer"],
)
def test_extend_after_a_step_whose_graph_is_still_alive_trains_every_weight(x, set_to_none, wrapped):
    block = NasBlock(_const_ops(1.0, 2.0, 3.0))
    optimizer = torch.optim.Adam(block.architecture_parameters(), lr=0.1)
    block.enable_arch_mode()
    block.sample()
    loss = block(x).sum()  # a training loop keeps the last loss bound
    loss.backward()
    optimizer.step()
    # A search optimiser offers the optimiser it wraps as ``optimizer``.
    given = SimpleNamespace(optimizer=optimizer) if wrapped else optimizer
    block.extend(_const_ops(1.0, 2.0, 3.0, 4.0)[3:], given)  # an operation unlike the first three
    optimizer.zero_grad(set_to_none=set_to_none)
    before = block._block_parameters.detach().clone()
    block.sample(forward_indices=[3], backward_indices=[3, 0])
    loss = block(x).sum()
    loss.backward()
    gradient = block._block_parameters.grad
    assert gradient.shape == (4,) and gradient[0] != 0 and gradient[3] != 0
    optimizer.step()
    changed = block._block_parameters.detach() != before
    assert changed[0] and changed[3]


def test_mode_flags_store_values_unchanged():
    block = NasBlock([nn.Identity()] * 2)
    block.normal_forward = 1
    block.rescale_parameter = 0
    block.bn_update_mode = "on"
    assert (block.normal_forward, block.rescale_parameter, block.bn_update_mode) == (1, 0, "on")
    assert block._normal_forward == 1 and block._rescale == 0 and block._bn_running_stats_update_mode == "on"


# --- forward pass ---------------------------------------------------------------


def test_normal_forward_runs_one_operation_without_architecture_gradient(x):
    ops = recording_ops(3)
    block = NasBlock(ops)
    block.enable_arch_mode()
    block.sample(forward_indices=[1], backward_indices=[1, 2])
    block.normal_forward = True
    block.bn_update_mode = True
    y = block(x)
    assert torch.equal(y, ops[1].linear(x)) and call_counts(ops) == [0, 1, 0]
    y.sum().backward()
    assert block._block_parameters.grad is None

    block.sample(forward_indices=[1, 2], backward_indices=[1, 2])
    with pytest.raises(ValueError, match="^Normal forward mode is available only when there is only one forward index.$"):
        block(x)
    assert block.forward_indices.tolist() == [1, 2]


def test_gate_path_refuses_missing_indices(x):
    block = NasBlock(recording_ops(3))
    for arch_mode in (False, True):
        block.enable_arch_mode(arch_mode)
        with pytest.raises(RuntimeError, match="^Forward indices should be initialized before search block forward method.$"):
            block(x)
    block.disable_arch_mode()
    block.sample()
    block.enable_arch_mode()
    for bn_mode in (False, True):
        block.bn_update_mode = bn_mode
        with pytest.raises(RuntimeError, match="^Backward indices should be initialized when search block is in architecture"):
            block(x)


def test_gate_path_gives_architecture_gradients_to_backward_weights_only(x):
    ops = recording_ops(4)
    block = NasBlock(ops, initial_block_parameters=torch.tensor([0.1, 0.2, 0.3, 0.4]))
    block.enable_arch_mode()
    block.sample(forward_indices=[2], backward_indices=[2, 0])
    y = block(x)
    assert torch.allclose(y, ops[2].linear(x))
    y.sum().backward()
    grad = block._block_parameters.grad
    assert grad[1] == 0 and grad[3] == 0 and grad[0] != 0 and grad[2] != 0
    assert call_counts(ops) == [1, 0, 1, 0]


class _ViewOfInput(nn.Module):
    def forward(self, x):
        return x.view(-1)


class _IntegerOutput(nn.Module):
    def forward(self, x):
        return x.argmax(dim=-1)


@pytest.mark.parametrize(
    "candidate, autocast, returned_as_is",
    [
        (lambda: nn.Linear(3, 3), False, True),
        (lambda: nn.Linear(3, 3), True, True),
        (nn.Identity, False, False),
        (_ViewOfInput, False, False),
        (_IntegerOutput, False, True),
    ],
    ids=["linear", "linear-bf16-autocast", "identity", "view-of-input", "integer-output"],
)
def test_weight_training_pass_over_one_operation_matches_the_gate(candidate, autocast, returned_as_is):
    torch.manual_seed(0)
    ops = [candidate(), candidate()]
    block = NasBlock(ops, initial_block_parameters=torch.tensor([0.3, -2.0]))
    block.sample(forward_indices=[1])
    x = torch.randn(2, 3)
    outputs = []
    ops[1].register_forward_hook(lambda module, inputs, output: outputs.append(output))

    def run(forward):
        inputs = x.clone().requires_grad_()
        for parameter in block.parameters():
            parameter.grad = None
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
            y = forward(inputs)
        if y.requires_grad:
            (y.float() * torch.linspace(-1.0, 2.0, y.numel()).view_as(y)).sum().backward()
        grads = [None if p.grad is None else p.grad.clone() for p in [inputs, *block.parameters()]]
        return y, inputs, grads

    y, inputs, grads = run(block)
    fast_output = outputs[-1]
    weights = block._sampler.forward_weights.detach()
    y_gate, _, gate_grads = run(lambda t: nas_gate(list(ops), weights, block.forward_indices, None, None, t))
    assert (y is fast_output) == returned_as_is and y is not inputs
    assert y.dtype == y_gate.dtype and torch.equal(y, y_gate)
    assert all((a is None and b is None) or torch.equal(a, b) for a, b in zip(grads, gate_grads))
    assert block._block_parameters.grad is None


def test_weight_training_pass_with_backward_indices_left_over_keeps_their_gradients(x):
    ops = recording_ops(3)
    block = NasBlock(ops)
    block.enable_arch_mode()
    block.sample(forward_indices=[1], backward_indices=[1, 2])
    block.disable_arch_mode()
    block(x).sum().backward()
    assert block._block_parameters.grad[1:].abs().sum() > 0 and call_counts(ops) == [0, 1, 1]


@pytest.mark.parametrize(
    "forward, backward, expected_calls, recording",
    [([2], [0, 2, 3], [1, 0, 1, 1], {0: False, 2: True, 3: False}),
     ([1], [0, 3], [1, 1, 0, 1], {0: False, 1: True, 3: False}),
     ([1], [3, 3, 1], [0, 1, 0, 2], {1: True, 3: False})],
    ids=["forward-among-backward", "forward-after", "repeated"],
)
def test_batch_norm_update_mode_runs_every_sampled_operation(x, forward, backward, expected_calls, recording):
    ops = recording_ops(4)
    block = NasBlock(ops)
    block.enable_arch_mode()
    block.sample(forward_indices=forward, backward_indices=backward)
    block.bn_update_mode = True
    y = block(x)
    assert call_counts(ops) == expected_calls
    assert {k: op.calls[0][0] for k, op in enumerate(ops) if op.calls} == recording
    assert torch.allclose(y, ops[forward[0]].linear(x)) and y.requires_grad


def test_running_stats_update_refuses_two_forward_indices(x):
    ops = recording_ops(3)
    with pytest.raises(ValueError, match="^The length of the forward_map should be equal to 1$"):
        kettrisan_running_stats_update(ops, np.array([0, 1]), np.array([0, 1]), x)
    assert call_counts(ops) == [0, 0, 0]


def test_forward_takes_positional_inputs_only(x):
    block = NasBlock(recording_ops(2)).sample()
    message = (
        r"^A search block takes positional inputs only, got the keyword arguments \['mask'\]: call the choice point "
        r"with them as positional arguments$"
    )
    with pytest.raises(TypeError, match=message):
        block(x, mask=x)
    with pytest.raises(TypeError, match=r"\['x'\]"):
        block(x=x)


# --- what the block returns -------------------------------------------------------


class _ShiftedIds(nn.Module):
    """Token ids in, token ids out: an integer output."""

    def __init__(self, shift):
        super().__init__()
        self.shift = shift

    def forward(self, ids):
        return (ids + self.shift) % 10


_Pair = namedtuple("_Pair", ["features", "ids"])


class _Structured(nn.Module):
    """A linear layer whose output comes in a dict, a namedtuple or a list, next to integer ids."""

    def __init__(self, kind, seed):
        super().__init__()
        torch.manual_seed(seed)
        self.linear, self.kind = nn.Linear(3, 3), kind

    def forward(self, x):
        features, ids = self.linear(x), x.argmax(dim=-1)
        return {"dict": lambda: {"features": features, "ids": ids}, "namedtuple": lambda: _Pair(features, ids),
                "list": lambda: [features, ids]}[self.kind]()


def _linear_in(dtype):
    def candidates():
        torch.manual_seed(0)
        return [nn.Linear(3, 3).to(dtype), nn.Linear(3, 3).to(dtype)]

    return candidates, lambda: torch.randn(2, 3, dtype=dtype)


_OUTPUT_KINDS = {
    "lstm-gru-tuples": (
        lambda: [nn.LSTM(4, 5, batch_first=True), nn.GRU(4, 5, batch_first=True)],
        lambda: torch.randn(2, 3, 4),
    ),
    "int64-token-ids": (lambda: [_ShiftedIds(1), _ShiftedIds(2)], lambda: torch.randint(0, 10, (2, 5))),
    "dict": (lambda: [_Structured("dict", 0), _Structured("dict", 1)], lambda: torch.randn(2, 3)),
    "namedtuple": (lambda: [_Structured("namedtuple", 0), _Structured("namedtuple", 1)], lambda: torch.randn(2, 3)),
    "list": (lambda: [_Structured("list", 0), _Structured("list", 1)], lambda: torch.randn(2, 3)),
    "float16": _linear_in(torch.float16),
    "float64": _linear_in(torch.float64),
    "bfloat16": _linear_in(torch.bfloat16),
}


def _weight_training(block, forward):
    block.sample(forward_indices=[forward])


def _normal_forward(block, forward):
    block.sample(forward_indices=[forward])
    block.normal_forward = True


def _architecture_step(block, forward):
    block.enable_arch_mode()
    block.sample(forward_indices=[forward], backward_indices=[0, 1])


def _batch_norm_update(block, forward):
    _architecture_step(block, forward)
    block.bn_update_mode = True


def _assert_same_output(actual, expected):
    actual_leaves, actual_structure = pytree.tree_flatten(actual)
    expected_leaves, expected_structure = pytree.tree_flatten(expected)
    assert type(actual) is type(expected) and actual_structure == expected_structure
    for got, want in zip(actual_leaves, expected_leaves):
        if isinstance(want, torch.Tensor):
            assert got.dtype == want.dtype and torch.equal(got, want)
        else:
            assert got == want


@pytest.mark.parametrize("mode", [_weight_training, _normal_forward, _architecture_step, _batch_norm_update],
                         ids=["weight-training", "normal-forward", "architecture-step", "batch-norm-update"])
@pytest.mark.parametrize("kind", list(_OUTPUT_KINDS))
def test_one_forward_operation_hands_on_what_it_returns(kind, mode):
    make_candidates, make_input = _OUTPUT_KINDS[kind]
    candidates, x = make_candidates(), make_input()
    block = NasBlock(candidates)
    for forward in (0, 1):
        mode(block, forward)
        _assert_same_output(block(x), candidates[forward](x))


def _weighted_sum_gradient(block, outputs_used):
    # The gradient of sum_j softmax(alpha)_j * <w, o_j> over the backward operations j.
    alpha = block._block_parameters.detach().clone().requires_grad_()
    probabilities = torch.softmax(alpha, 0)
    sum(probabilities[j] * used for j, used in enumerate(outputs_used)).backward()
    return alpha.grad


@pytest.mark.parametrize("forward", [0, 1])
@pytest.mark.parametrize(
    "make_candidates, x, used",
    [
        (_OUTPUT_KINDS["lstm-gru-tuples"][0], torch.randn(2, 3, 4), lambda output: output[0]),
        (_OUTPUT_KINDS["dict"][0], torch.randn(2, 3), lambda output: output["features"]),
    ],
    ids=["lstm-gru-sequence-output", "dict-features"],
)
def test_architecture_gradients_pass_through_the_floating_tensors_of_a_structured_output(
    make_candidates, x, used, forward
):
    candidates = make_candidates()
    block = NasBlock(candidates, initial_block_parameters=torch.tensor([0.3, -0.4]))
    _architecture_step(block, forward)
    output = block(x)
    weight = torch.linspace(-1.0, 1.0, used(output).numel()).view_as(used(output))
    (used(output) * weight).sum().backward()
    with torch.no_grad():
        outputs_used = [(used(candidate(x)) * weight).sum() for candidate in candidates]
    expected = _weighted_sum_gradient(block, outputs_used)
    assert torch.allclose(block._block_parameters.grad, expected)
    assert all(parameter.grad is not None for parameter in candidates[forward].parameters())
    assert all(parameter.grad is None for parameter in candidates[1 - forward].parameters())


def test_architecture_gradients_need_backward_outputs_that_match_where_the_loss_uses_them():
    lstm, gru = _OUTPUT_KINDS["lstm-gru-tuples"][0]()
    block = NasBlock([lstm, gru])
    _architecture_step(block, 0)
    output = block(torch.randn(2, 3, 4))
    hidden_state = output[1][0]
    message = r"^Architecture gradients need operations whose outputs agree in structure and shape where the loss"
    message += r".*: operation 1 \(GRU\) returns tuple\(\(2, 3, 5\) float32, \(1, 2, 5\) float32\) where the forward "
    message += r"operation 0 \(LSTM\) returns tuple\("
    with pytest.raises(RuntimeError, match=message):
        (output[0].sum() + hidden_state.sum()).backward()


@pytest.mark.parametrize(
    "candidates, x, message",
    [
        (_OUTPUT_KINDS["lstm-gru-tuples"][0], torch.randn(2, 3, 4),
         r"^Several forward operations need a weighted sum of their outputs, which only tensors have: "
         r"operation 0 \(LSTM\) returns tuple\(\(2, 3, 5\) float32, tuple\("),
        (lambda: [nn.Linear(3, 4), nn.Linear(3, 5)], torch.randn(2, 3),
         r"^Several forward operations need a weighted sum of their outputs, whose shapes do not broadcast "
         r"together: operation 0 \(Linear\) returns \(2, 4\) float32, "
         r"operation 1 \(Linear\) returns \(2, 5\) float32$"),
    ],
    ids=["tuples", "shapes-that-do-not-broadcast"],
)
def test_several_forward_operations_need_tensors_of_one_shape(candidates, x, message):
    block = NasBlock(candidates(), policy=NasForwardBackwardPolicy(2, 2, 2, 2))
    block.sample(forward_indices=[0, 1])
    with pytest.raises(ValueError, match=message):
        block(x)


# --- probabilities and rescale --------------------------------------------------


def test_probabilities():
    block = NasBlock([nn.Identity()] * 4, initial_block_parameters=torch.tensor([0.0, 1.0, 2.0, 3.0]))
    assert torch.allclose(NasBlock([nn.Identity()] * 4).probabilities(), torch.full((4,), 0.25))
    expected = torch.softmax(torch.tensor([2.0, 0.0]), 0)
    for indices in (np.array([2, 0]), torch.tensor([2, 0])):
        result = block.probabilities(indices)
        assert torch.allclose(result, expected) and result.grad_fn is not None
    with pytest.raises(TypeError) as info:
        block.probabilities([0, 1])
    assert str(info.value) == "Invalid indices type: <class 'list'>.\nExpected one of (torch.Tensor, numpy.ndarray)"

    block.set_block_parameters(torch.tensor([1.0, 1.0, 1.0, 1.0]))
    assert torch.allclose(block.probabilities(), torch.full((4,), 0.25))


def _sampled_block(saved, forward, backward, **kwargs):
    block = NasBlock([nn.Identity()] * len(saved), initial_block_parameters=torch.tensor(saved), **kwargs)
    block.enable_arch_mode()
    block.sample(forward_indices=forward, backward_indices=backward)
    return block


def test_rescale_worked_example():
    block = _sampled_block([0.0, 0.0, 0.0, 0.0], [1], [1, 2])
    alpha = block._block_parameters
    block.set_block_parameters(torch.tensor([0.0, 0.5, -0.5, 0.0]))
    block.rescale()
    c = math.log(2 / (1 + math.exp(-1)))
    assert block._block_parameters is alpha
    assert torch.allclose(alpha, torch.tensor([0.0, c, c - 1, 0.0]), atol=1e-6)
    assert c == pytest.approx(0.3799, abs=1e-4)
    probabilities = block.probabilities()
    assert probabilities[0].item() == pytest.approx(0.25, abs=1e-6) and probabilities[3].item() == pytest.approx(0.25, abs=1e-6)


@pytest.mark.parametrize(
    "kwargs, backward",
    [({"rescale": False}, [1, 2]), ({}, [3, 0, 2, 1]), ({}, [0, 1, 2, 3, 0])],
    ids=["switched-off", "all-sampled", "all-sampled-repeated"],
)
def test_rescale_leaves_weights_alone(kwargs, backward):
    block = _sampled_block([0.0, 0.0, 0.0, 0.0], [0], backward, **kwargs)
    block.set_block_parameters(torch.tensor([0.0, 0.5, -0.5, 0.0]))
    block.rescale()
    assert block._block_parameters.tolist() == [0.0, 0.5, -0.5, 0.0]


def test_rescale_is_stable_for_large_weights():
    block = _sampled_block([0.0, 1000.0, -1000.0, 0.0], [1], [1, 2])
    block.rescale()
    assert torch.isfinite(block._block_parameters).all()
    assert torch.allclose(block._block_parameters, torch.tensor([0.0, 1000.0, -1000.0, 0.0]))


def test_rescale_counts_a_repeated_backward_index_once():
    block = _sampled_block([0.0, 0.0, 0.0], [1], [1, 1])
    block.set_block_parameters(torch.tensor([0.0, 1.0, 0.0]))
    block.rescale()
    assert block._block_parameters.tolist() == pytest.approx([0.0, 0.0, 0.0], abs=1e-6)


def test_rescale_without_backward_indices_fails():
    block = NasBlock([nn.Identity()] * 3).sample()
    with pytest.raises(RuntimeError):
        block.rescale()


# --- latency expectations -------------------------------------------------------


def test_latency_expectations():
    block = NasBlock(_const_ops(1.0, 2.0, 3.0))
    assert block.latency_expectation.item() == pytest.approx(2.0)

    block.set_block_parameters(torch.tensor([0.0, 0.0, math.log(3.0)]))
    block.sample(forward_indices=[2, 0])
    assert block.forward_latency_expectation.item() == pytest.approx(2.5)
    assert block.forward_latency.item() == 4.0
    block.sample(forward_indices=[1])
    assert block.forward_latency_expectation.item() == pytest.approx(2.0)

    block.reset_forward_indices()
    for name in ("forward_latency_expectation", "forward_latency", "loss_latency_expectation"):
        with pytest.raises(RuntimeError):
            getattr(block, name)


def test_loss_latency_expectation_reaches_the_backward_weights_only():
    block = NasBlock(_const_ops(1.0, 2.0, 3.0, 4.0))
    block.enable_arch_mode()
    block.sample(forward_indices=[3], backward_indices=[3, 1])
    block.loss_latency_expectation.backward()
    grad = block._block_parameters.grad
    assert grad[0] == 0 and grad[2] == 0 and grad[1] < 0 < grad[3]


def test_latencies_meet_the_weights_dtype():
    block = NasBlock(_const_ops(1.0, 2.0), initial_block_parameters=torch.zeros(2, dtype=torch.float64))
    block.enable_arch_mode()
    block.sample()
    for name in ("latency_expectation", "forward_latency_expectation", "loss_latency_expectation"):
        value = getattr(block, name)
        assert value.dtype == torch.float64 and value.dim() == 0


# --- one architecture step through two blocks -----------------------------------


def test_two_block_architecture_loop():
    torch.manual_seed(3)
    blocks = [NasBlock(_const_ops(1.0, 2.0, 3.0, 4.0)), NasBlock(_const_ops(4.0, 1.0, 2.0, 3.0))]
    model = nn.Sequential(*blocks)
    arch_parameters = [p for block in blocks for p in block.architecture_parameters()]
    # Without first-moment averaging an entry without gradient keeps its
    # value, which is what rescale relies on for the unsampled operations.
    optimizer = Adam(arch_parameters, lr=0.1, betas=(0.0, 0.999))
    x, target = torch.randn(8, 3), torch.randn(8, 3)
    for _ in range(3):
        for block in blocks:
            block.enable_arch_mode()
            block.sample()
        before = [block.probabilities().detach() for block in blocks]
        optimizer.zero_grad()
        loss = nn.functional.mse_loss(model(x), target) + 0.1 * sum(block.loss_latency_expectation for block in blocks)
        loss.backward()
        optimizer.step()
        for block in blocks:
            block.rescale()
        for block, old in zip(blocks, before):
            sampled = block.backward_indices.tolist()
            unsampled = [k for k in range(4) if k not in sampled]
            new = block.probabilities().detach()
            assert torch.allclose(new[unsampled], old[unsampled], atol=1e-6)
            assert new[sampled].sum().item() == pytest.approx(old[sampled].sum().item(), abs=1e-6)
            assert not torch.allclose(new[sampled], old[sampled], atol=1e-4)
            assert torch.count_nonzero(block._block_parameters.grad[unsampled]) == 0
