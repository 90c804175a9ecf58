import operator

import pytest
import torch

from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement
from nuvra.pruning.gates.gate_placement.wyndhollow import LastGroupGatePlacementStrategy, find_group_user_nodes
from nuvra.pruning.labels import LabelGroup
from tests.pruning.gates.helpers import group_with, leaf, node_users, op


def _out(node):
    return NodeGatePlacement(node=node, is_input=False, position=0)


def _in(node, position):
    return NodeGatePlacement(node=node, is_input=True, position=position)


def _placements(nodes, group_nodes, strategy_class=LastGroupGatePlacementStrategy, **flags):
    strategy = strategy_class(node_users=node_users(nodes), **flags)
    return strategy.get_group_gate_placement(LabelGroup(nodes=list(group_nodes), labels=[]))


def test_chain_gets_input_gate_at_consumer(conv_bn_relu_conv):
    parsed, ops = conv_bn_relu_conv
    (relu,) = ops["relu"]
    consumer = ops["conv2d"][1]
    group = group_with(parsed.prunable_groups, relu)
    strategy = LastGroupGatePlacementStrategy(node_users=parsed.node_users)
    assert strategy.get_group_gate_placement(group) == {_in(consumer, 0)}


@pytest.mark.parametrize(
    "flags, expected",
    [
        pytest.param({}, {"add"}, id="defaults-one-gate-on-add"),
        pytest.param({"remove_repeating_gates": False}, {"add", "consumer"}, id="keep-repeating"),
        pytest.param({"insert_gates_after_binary_ops": False}, {"consumer"}, id="no-binary-gates"),
    ],
)
def test_residual_add(residual, flags, expected):
    parsed, ops = residual
    (add,) = [n for name in ("add", "__add__") for n in ops.get(name, [])]
    consumer = ops["conv2d"][2]
    group = group_with(parsed.prunable_groups, add)
    strategy = LastGroupGatePlacementStrategy(node_users=parsed.node_users, **flags)
    wanted = {"add": _out(add), "consumer": _in(consumer, 0)}
    assert strategy.get_group_gate_placement(group) == {wanted[key] for key in expected}


def test_input_positions_count_every_input():
    outside, x = leaf(), leaf()
    a = op(torch.relu, x)
    user = op(torch.cat, [outside, a])
    twice = op(operator.mul, a, a)
    assert _placements([a, user, twice], {a, x}) == {_in(user, 1), _in(twice, 0), _in(twice, 1)}


def test_constant_operand_add_is_not_aggregate_and_metadata_users_get_nothing():
    a = op(torch.relu, leaf())
    shifted = op(operator.add, a, 1.0)
    user = op(torch.tanh, shifted)
    size = op(torch.Tensor.size, shifted)
    assert _placements([a, shifted, user, size], {a, shifted}) == {_in(user, 0)}


def test_leaf_input_of_group_gets_no_gate():
    w = leaf("w")
    a = op(torch.relu, leaf())
    user = op(torch.mul, a, w)
    assert _placements([a, user], {a, w}) == {_in(user, 0)}


def test_group_of_leaves_only_is_empty_and_unused_group_node_raises():
    assert _placements([], {leaf()}) == set()
    with pytest.raises(KeyError):
        _placements([], {op(torch.relu, leaf())})


class _NoRule1(LastGroupGatePlacementStrategy):
    @staticmethod
    def find_elementwise_gate_placements(group_nodes):
        return set()


class _NoRule2Filter(LastGroupGatePlacementStrategy):
    def _is_wyndhollow_ok(self, input_node, user_node):
        return True


def test_overrides_rule_2_only():
    x = leaf()
    a, b = op(torch.relu, x), op(torch.sigmoid, x)
    add = op(operator.add, a, b)
    user = op(torch.tanh, add)
    nodes, group = [a, b, add, user], {a, b, add}
    assert _placements(nodes, group, _NoRule1) == {_out(add)}
    assert _placements(nodes, group, _NoRule2Filter) == {_out(add), _in(user, 0)}


def test_group_users():
    x = leaf()
    a, b = op(torch.relu, x), op(torch.sigmoid, x)
    inner = op(torch.tanh, a)
    both = op(torch.add, a, b)
    tail = op(torch.exp, inner)
    users = node_users([a, b, inner, both, tail])
    # ``inner`` uses a group node but belongs to the group; ``both`` takes two group tensors.
    assert find_group_user_nodes({a, b, inner}, users) == {both, tail}
    assert find_group_user_nodes(set(), {}) == set()


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: LastGroupGatePlacementStrategy(node_users=None), id="node-users-none"),
        pytest.param(lambda: find_group_user_nodes([], {}), id="users-of-list"),
        pytest.param(lambda: LastGroupGatePlacementStrategy.find_elementwise_gate_placements(frozenset()),
                     id="rule-1-frozenset"),
        pytest.param(lambda: LastGroupGatePlacementStrategy(node_users={}).find_group_output_gate_placements(
            set(), []), id="rule-2-list"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()
