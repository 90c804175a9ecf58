import pytest
import torch

from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement
from nuvra.pruning.gates.quessel import (
    NodeGateApplyInfo,
    get_gate_apply_info,
    quessels_to_node_inputs,
    quessels_to_node_outputs,
)
from nuvra.pruning.labels import Label
from nuvra.tensor_trace.tracing import OpNode, ParameterNode, PlaceholderNode


def _doubling_gate():
    label = Label(0, is_prunable=True)
    gate = ChannelGate(labels=[[label]])
    group_gate = GroupSharedGate(labels=[label])
    with torch.no_grad():
        group_gate.weight.fill_(2.0)
    gate.add_channel_group(group_gate)
    return gate


@pytest.fixture
def container():
    return torch.nn.ModuleDict({"g": _doubling_gate()})


def _tensors(n):
    return [torch.full((1,), float(i + 1)) for i in range(n)]


def _gated(obj, original):
    return torch.equal(obj, original * 2)


x, y, z, a, b, c = _tensors(6)


@pytest.mark.parametrize(
    "gates, args, kwargs, check",
    [
        pytest.param({0: "g"}, (x, y), {}, lambda r: _gated(r[0][0], x) and r[0][1] is y, id="first-arg"),
        pytest.param({1: "g"}, (x, 3, y), {}, lambda r: r[0][0] is x and r[0][1] == 3 and _gated(r[0][2], y),
                     id="numbers-not-counted"),
        pytest.param({2: "g"}, ([a, b, c],), {}, lambda r: r[0][0][:2] == [a, b] and _gated(r[0][0][2], c),
                     id="nested-list"),
        pytest.param({1: "g"}, (x,), {"other": z}, lambda r: r[0][0] is x and _gated(r[1]["other"], z),
                     id="kwargs-after-args"),
        pytest.param({3: "g"}, (x, [a, b]), {"t": y}, lambda r: _gated(r[1]["t"], y), id="kwarg-after-nested"),
        pytest.param({5: "g"}, (x, y, z), {}, lambda r: all(o is t for o, t in zip(r[0], (x, y, z))),
                     id="position-beyond-tensors"),
    ],
)
def test_inputs_gated_by_walk_position(container, gates, args, kwargs, check):
    result = quessels_to_node_inputs(gate_container=container, gate_names_by_positions=gates, args=args, kwargs=kwargs)
    new_args, new_kwargs = result
    assert new_args is not args and new_kwargs is not kwargs
    assert check(result)


def test_empty_map_returns_callers_objects(container):
    args, kwargs = (x,), {"t": y}
    new_args, new_kwargs = quessels_to_node_inputs(container, {}, args, kwargs)
    assert new_args is args and new_kwargs is kwargs
    out = (a, b)
    assert quessels_to_node_outputs(container, {}, out) is out


@pytest.mark.parametrize(
    "outputs, check",
    [
        pytest.param(x, lambda r: _gated(r, x), id="single-tensor"),
        pytest.param((a, b), lambda r: type(r) is tuple and _gated(r[0], a) and r[1] is b, id="tuple"),
        pytest.param(3, lambda r: r == 3, id="number"),
        pytest.param(None, lambda r: r is None, id="none"),
    ],
)
def test_outputs_gated_at_position_zero(container, outputs, check):
    assert check(quessels_to_node_outputs(gate_container=container, gate_names_by_positions={0: "g"}, outputs=outputs))


def test_missing_gate_name_raises_key_error(container):
    with pytest.raises(KeyError):
        quessels_to_node_outputs(container, {0: "absent"}, x)


@pytest.mark.parametrize("args, kwargs", [((x,), None), ([x], {})], ids=["kwargs-none", "args-list"])
def test_inputs_require_tuple_and_dict(container, args, kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        quessels_to_node_inputs(container, {0: "g"}, args, kwargs)


@pytest.fixture
def graph():
    param = ParameterNode(unique_name="p", result_shape=(1,), links_to_tensor_in_model=["w"])
    placeholder = PlaceholderNode(unique_name="x", result_shape=(1,))
    node_a = OpNode(unique_name="a", result_shape=(1,), operation=torch.add, args=(placeholder, param), kwargs={})
    node_b = OpNode(unique_name="b", result_shape=(1,), operation=torch.relu, args=(node_a,), kwargs={})
    return [param, placeholder, node_a, node_b]


def test_apply_info_has_one_entry_per_operation_node(graph):
    _, _, node_a, node_b = graph
    placements = {
        NodeGatePlacement(node=node_a, is_input=False, position=0): "g0",
        NodeGatePlacement(node=node_a, is_input=True, position=1): "g1",
        NodeGatePlacement(node=node_b, is_input=False, position=2): "g2",
        NodeGatePlacement(node=node_b, is_input=False, position=0): "g3",
    }
    info = get_gate_apply_info(graph, placements)
    assert [type(entry) for entry in info] == [NodeGateApplyInfo] * 2
    assert info[0].input_gates == {1: "g1"} and info[0].output_gates == {0: "g0"}
    assert info[1].input_gates == {} and list(info[1].output_gates.items()) == [(2, "g2"), (0, "g3")]
    assert [(e.input_gates, e.output_gates) for e in get_gate_apply_info(graph, {})] == [({}, {})] * 2
    assert get_gate_apply_info([], {}) == []


def test_apply_info_refuses_leaf_placements_and_tuples(graph):
    with pytest.raises(KeyError):
        get_gate_apply_info(graph, {NodeGatePlacement(node=graph[0], is_input=False, position=0): "g"})
    with pytest.raises(TypeError, match="expected list"):
        get_gate_apply_info(tuple(graph), {})
