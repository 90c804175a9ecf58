import operator

import pytest
import torch

from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement
from nuvra.pruning.gates.gate_placement.lintharrow import VardekGroupGatePlacementStrategy, is_aggregate_node
from nuvra.pruning.labels import LabelGroup
from tests.pruning.gates.helpers import group_with, leaf, node_users, op


def _out(node):
    return NodeGatePlacement(node=node, is_input=False, position=0)


def _placements(nodes, group_nodes):
    strategy = VardekGroupGatePlacementStrategy(node_users=node_users(nodes))
    return strategy.get_group_gate_placement(LabelGroup(nodes=list(group_nodes), labels=[]))


def test_chain_gets_one_gate_after_relu(conv_bn_relu_conv):
    parsed, ops = conv_bn_relu_conv
    (relu,) = ops["relu"]
    group = group_with(parsed.prunable_groups, relu)
    strategy = VardekGroupGatePlacementStrategy(node_users=parsed.node_users)
    assert strategy.get_group_gate_placement(group) == {_out(relu)}


def test_residual_add_is_gated_and_branching_source_too(residual):
    parsed, ops = residual
    (add,) = [n for name in ("add", "__add__") for n in ops.get(name, [])]
    conv0 = ops["conv2d"][0]
    group = group_with(parsed.prunable_groups, add)
    strategy = VardekGroupGatePlacementStrategy(node_users=parsed.node_users)
    assert strategy.get_group_gate_placement(group) == {_out(add), _out(conv0)}


def test_walk_ignores_metadata_users_and_scaling():
    x, w = leaf(), leaf("w")
    a = op(torch.relu, x)
    size = op(torch.Tensor.size, a)
    b = op(torch.mul, a, 0.5)
    c = op(torch.tanh, b)
    assert _placements([a, size, b, c], {a, b, w}) == {_out(b)}


def _two_users(a):
    return [a, op(torch.sigmoid, a), op(torch.tanh, a)], True


def _self_product(a):
    return [a, op(torch.mul, a, a)], True


def _no_users(a):
    return [a], False


def _metadata_users_only(a):
    return [a, op(torch.Tensor.size, a), op(torch.Tensor.dim, a)], False


@pytest.mark.parametrize(
    "build",
    [_two_users, _self_product, _no_users, _metadata_users_only],
    ids=["two-users-gated", "self-product-gated", "no-users-dropped", "metadata-users-only-dropped"],
)
def test_walk_stop_rules(build):
    a = op(torch.relu, leaf())
    nodes, gated = build(a)
    assert _placements(nodes, {a}) == ({_out(a)} if gated else set())


def test_walk_stops_before_residual_add():
    x = leaf()
    a = op(torch.relu, x)
    b = op(torch.sigmoid, x)
    add = op(operator.add, a, b)
    out = op(torch.tanh, add)
    assert is_aggregate_node(add) and not is_aggregate_node(op(operator.add, a, 1.0))
    assert _placements([a, b, add, out], {a, b, add}) == {_out(add)}


def test_converging_walks_give_one_gate_and_leaves_never_placed():
    x, y = leaf(), leaf()
    a = op(torch.relu, x)
    b = op(torch.sigmoid, a)
    a2 = op(torch.relu, y)
    b2 = op(torch.cat, [b, a2])
    out = op(torch.tanh, b2)
    assert _placements([a, b, a2, b2, out], {x, y, a, b, a2, b2}) == {_out(b2)}


@pytest.mark.parametrize("group_nodes", [set(), {leaf()}], ids=["empty", "leaves-only"])
def test_group_without_operations_has_no_gates(group_nodes):
    assert _placements([], group_nodes) == set()


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: VardekGroupGatePlacementStrategy(node_users=None), id="node-users-none"),
        pytest.param(lambda: VardekGroupGatePlacementStrategy.find_group_input_nodes([]), id="input-nodes-list"),
        pytest.param(lambda: VardekGroupGatePlacementStrategy(node_users={}).find_group_candidate_nodes(frozenset()),
                     id="candidates-frozenset"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


def test_binary_call_with_one_operand_raises():
    with pytest.raises(NotImplementedError, match="Unimplemented binary function call"):
        is_aggregate_node(op(torch.add, leaf()))
