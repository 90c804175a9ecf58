import pytest
import torch

from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.labels import Label
from tests.utils.container_kinds import Pair

A, B, C, D = (Label(i, is_prunable=True) for i in range(4))


def _gate(tensor_labels, *groups_with_weights):
    """A channel gate over ``tensor_labels`` with one group gate per (labels, weights) pair."""
    gate = ChannelGate(labels=tensor_labels)
    for group_labels, weights in groups_with_weights:
        group_gate = GroupSharedGate(labels=group_labels)
        if weights is not None:
            with torch.no_grad():
                group_gate.weight.copy_(torch.tensor(weights, dtype=torch.float32))
        gate.add_channel_group(group_gate)
    return gate


def test_worked_example_mapping_and_multiplier():
    gate = _gate([None, [A, B, C], None, None], ([B, D, A], [2.0, 3.0, 5.0]))
    mapping = gate._group_mappings[0]
    assert mapping[0] is None and mapping[2] is None and mapping[3] is None
    sources, destinations = mapping[1]
    assert sources.dtype == destinations.dtype == torch.int64
    assert sources.tolist() == [2, 0] and destinations.tolist() == [0, 1]

    x = torch.randn(2, 3, 4, 5)
    expected = x * torch.tensor([5.0, 2.0, 1.0]).view(3, 1, 1)
    torch.testing.assert_close(gate(x), expected, rtol=0, atol=0)


@pytest.mark.parametrize(
    "tensor_labels, group_labels, shape, multiplier",
    [
        pytest.param([None, [A, B]], [A], (2, 2), lambda w: torch.tensor([[w[0], 1.0]]), id="one-dim"),
        pytest.param(
            [[A, B], [A, C]], [A], (2, 2), lambda w: torch.tensor([[w[0] ** 2, w[0]], [w[0], 1.0]]),
            id="label-in-two-dims-squares",
        ),
        pytest.param([[A, B, A]], [A], (3,), lambda w: torch.tensor([w[0], 1.0, w[0]]), id="label-twice-in-dim"),
        pytest.param([[A, B]], [A, B, A], (2,), lambda w: torch.tensor([w[2], w[1]]), id="group-repeat-last-wins"),
        pytest.param([None, [A, B]], [B], (2, 2, 3), lambda w: torch.tensor([1.0, w[0]]).view(2, 1),
                     id="trailing-dims-ungated"),
    ],
)
def test_multiplier_placement(tensor_labels, group_labels, shape, multiplier):
    weights = [2.0, 3.0, 5.0][: len(group_labels)]
    gate = _gate(tensor_labels, (group_labels, weights))
    x = torch.randn(*shape)
    torch.testing.assert_close(gate(x), x * multiplier(weights), rtol=0, atol=0)


def test_repeated_group_label_gets_zero_gradient_at_unused_position():
    gate = _gate([[A, B]], ([A, B, A], None))
    gate(torch.randn(2)).sum().backward()
    assert gate.channel_group_gates[0].weight.grad[0] == 0


@pytest.mark.parametrize(
    "tensor_labels, groups",
    [
        pytest.param([None, [A, B]], [], id="no-group-gates"),
        pytest.param([None, [A, B]], [[C, D]], id="no-shared-label"),
        pytest.param([None, None], [[A]], id="dims-without-labels"),
        pytest.param([None, [A]], [[]], id="empty-group"),
    ],
)
def test_gate_without_mapped_dimension_returns_input_object(tensor_labels, groups):
    gate = _gate(tensor_labels, *((labels, None) for labels in groups))
    assert all(entry is None for mapping in gate._group_mappings for entry in mapping)
    x = torch.randn(1, len(tensor_labels[1] or [1]))
    assert gate(x) is x


def test_all_ones_keep_values_and_gradients_reach_weights():
    gate = _gate([None, [A, B, C]], ([A, C], None), ([B], None))
    x = torch.randn(4, 3, requires_grad=True)
    y = gate(x)
    assert torch.equal(y, x)
    (y * torch.arange(3.0)).sum().backward()
    group_ac, group_b = gate.channel_group_gates
    torch.testing.assert_close(group_ac.weight.grad, torch.stack([x[:, 0].sum() * 0, x[:, 2].sum() * 2]).detach())
    torch.testing.assert_close(group_b.weight.grad, (x[:, 1].sum() * 1).detach().view(1))


def test_two_group_gates_compose_in_attachment_order():
    gate = _gate([[A, B]], ([A], [3.0]), ([A, B], [0.5, 4.0]))
    x = torch.tensor([1.0, 1.0])
    torch.testing.assert_close(gate(x), torch.tensor([1.5, 4.0]))


@pytest.mark.parametrize(
    "container", [tuple, list, lambda items: Pair(*items)], ids=["tuple", "list", "namedtuple"]
)
def test_container_input_gates_first_element(container):
    gate = _gate([[A, B]], ([A], [2.0]))
    t, u = torch.ones(2), torch.ones(3)
    given = container([t, u])
    out = gate(given)
    assert type(out) is type(given) and out[1] is u
    torch.testing.assert_close(out[0], torch.tensor([2.0, 1.0]))


def test_empty_container_raises_index_error():
    with pytest.raises(IndexError):
        _gate([[A]])(())


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: GroupSharedGate(labels=(A, B)), id="group-gate-tuple"),
        pytest.param(lambda: GroupSharedGate(labels=None), id="group-gate-none"),
        pytest.param(lambda: ChannelGate(labels=[[A]])._get_group_mapping((A,)), id="mapping-tuple"),
    ],
)
def test_label_lists_must_be_lists(build):
    with pytest.raises(TypeError, match="expected list"):
        build()


def test_group_gate_basics():
    gate = GroupSharedGate(labels=[A, B, A])
    assert len(gate) == 3 and gate.labels == [A, B, A]
    assert gate.weight.dtype == torch.float32 and gate.weight.requires_grad
    assert torch.equal(gate.weight, torch.ones(3))
    assert [name for name, _ in gate.named_parameters()] == ["weight"]


@pytest.mark.parametrize(
    "move, device",
    [
        pytest.param(lambda g: g.to("meta"), "meta", id="to-meta"),
        pytest.param(lambda g: g.to(torch.ones(1, dtype=torch.float64)), "cpu", id="to-like-parameter"),
        pytest.param(lambda g: g.type(torch.float64), "cpu", id="type-cast"),
        pytest.param(lambda g: g.to_empty(device="cpu"), "cpu", id="to-empty"),
    ],
)
def test_index_tensors_follow_module_moves_but_stay_out_of_state(move, device):
    gate = _gate([None, [A, B]], ([B], None))
    assert list(gate.state_dict()) == ["_group_gates.0.weight"]
    move(gate)
    sources, destinations = gate._group_mappings[0][1]
    assert sources.device.type == destinations.device.type == device
    assert sources.dtype == destinations.dtype == torch.int64
    if device != "meta":
        assert sources.tolist() == [0] and destinations.tolist() == [1]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float64])
def test_gate_keeps_input_dtype(dtype):
    gate = _gate([None, [A, B]], ([A], [2.0]))
    x = torch.ones(1, 2, dtype=dtype)
    y = gate(x)
    assert y.dtype == dtype
    torch.testing.assert_close(y, torch.tensor([[2.0, 1.0]], dtype=dtype))


def test_gate_under_autocast_keeps_autocast_dtype_and_reaches_weight():
    conv = torch.nn.Conv2d(3, 2, 1)
    gate = _gate([None, [A, B], None, None], ([A, B], None))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        y = gate(conv(torch.randn(1, 3, 4, 4)))
    assert y.dtype == torch.bfloat16
    y.float().sum().backward()
    assert gate.channel_group_gates[0].weight.grad.shape == (2,)


def test_tensor_of_other_size_along_gated_dimension_is_refused():
    gate = _gate([None, [A, B, C]], ([A], None))
    with pytest.raises(RuntimeError, match="dimension 1 should have size 3"):
        gate(torch.ones(2, 4))
    # The batch dimension is free.
    assert gate(torch.ones(7, 3)).shape == (7, 3)


def test_mapping_for_missing_dimension_raises_index_error():
    gate = _gate([None, None, [A]], ([A], None))
    with pytest.raises(IndexError):
        gate(torch.ones(2, 2))
