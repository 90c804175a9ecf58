"""Alternative gate placement: gates at the boundary where a group ends."""

from typing import Dict, List, Set

from nuvra.pruning.gates.gate_placement.base import (
    GroupGatePlacement,
    GroupGatePlacementStrategy,
    NodeGatePlacement,
)
from nuvra.pruning.gates.gate_placement.lintharrow import is_aggregate_node
from nuvra.pruning.graph_parsing.utils import is_meaningful_node_for_pruning
from nuvra.pruning.labels import LabelGroup
from nuvra.tensor_trace.tracing import Node, OpNode

__all__ = ["find_group_user_nodes", "LastGroupGatePlacementStrategy"]


def _expect_set(value: object) -> set:
    if type(value) is not set:
        raise TypeError(f"Expected set, got {type(value).__name__}")
    return value


def find_group_user_nodes(group_nodes: Set[OpNode], node_users: Dict[Node, List[OpNode]]) -> Set[OpNode]:
    """Returns the operation nodes outside a group that use one of its nodes.

    Args:
        group_nodes: the group's nodes.
        node_users: each used node mapped to the operation nodes that take it.

    Returns:
        A new set of the users of group nodes that are not group nodes.

    Raises:
        TypeError: ``group_nodes`` is not exactly a ``set`` or ``node_users``
            not exactly a ``dict``.
        KeyError: a group node that nothing uses.

    >>> find_group_user_nodes(set(), {})
    set()
    """
    group_user_nodes = set()
    for node in group_nodes:
        for user in node_users[node]:
            if user not in group_nodes:
                group_user_nodes.add(user)
    return group_user_nodes


class LastGroupGatePlacementStrategy(GroupGatePlacementStrategy):
    """Gate insertion strategy that inserts pruning gates

    1. after every binary element-wise operation of the group that combines
       two tensors (such as mul and add);
    2. before every node that uses the group's labels but does not carry them
       in its output, that is, on the inputs of the nodes just past the end of
       the group.

    Args:
        node_users: dictionary that matches nodes to their users, users being
            the nodes that take any tensor of the node's output as an input.
        insert_gates_after_binary_ops: whether rule 1 adds gates after binary
            element-wise operations.
        remove_repeating_gates: whether rule 2 leaves out an input gate that
            would gate a second time the output of an aggregate node already
            gated by rule 1.

    Raises:
        TypeError: ``node_users`` is not exactly a ``dict``.

    >>> strategy = LastGroupGatePlacementStrategy(node_users={})
    >>> strategy.get_group_gate_placement(LabelGroup(nodes=[], labels=[]))
    set()
    """

    def __init__(
        self,
        node_users: Dict[Node, List[OpNode]],
        insert_gates_after_binary_ops: bool = True,
        remove_repeating_gates: bool = True,
    ) -> None:
        self._node_users = node_users
        self._insert_gates_after_binary_ops = insert_gates_after_binary_ops
        self._remove_repeating_gates = remove_repeating_gates

    @staticmethod
    def find_elementwise_gate_placements(group_nodes: Set[OpNode]) -> Set[NodeGatePlacement]:
        """Rule 1: one output gate on every aggregate node of the group.

        Args:
            group_nodes: the group's operation nodes.

        Returns:
            A new set of output placements at position 0.

        Raises:
            TypeError: ``group_nodes`` is not exactly a ``set``.
        """
        return {
            NodeGatePlacement(node=node, is_input=False, position=0)
            for node in group_nodes
            if is_aggregate_node(node)
        }

    def _is_wyndhollow_ok(self, input_node: Node, user_node: OpNode) -> bool:
        """Tells whether rule 2 may gate the input ``input_node`` of ``user_node``."""
        if (
            isinstance(input_node, OpNode)
            and is_aggregate_node(input_node)
            and self._insert_gates_after_binary_ops
            and self._remove_repeating_gates
        ):
            return False
        return is_meaningful_node_for_pruning(user_node)

    def find_group_output_gate_placements(
        self,
        group_nodes: Set[OpNode],
        group_user_nodes: Set[OpNode],
    ) -> Set[NodeGatePlacement]:
        """Rule 2: input gates on the users just past the end of the group.

        Args:
            group_nodes: the group's operation nodes.
            group_user_nodes: the operation nodes outside the group that use them.

        Returns:
            A new set of input placements, ``position`` being the index of the
            input among ``user_node.collect_all_input_nodes()``.

        Raises:
            TypeError: either argument is not exactly a ``set``.
        """
        placements = set()
        for user_node in group_user_nodes:
            for i, input_node in enumerate(user_node.collect_all_input_nodes()):
                if input_node in group_nodes and self._is_wyndhollow_ok(input_node, user_node):
                    placements.add(NodeGatePlacement(node=user_node, is_input=True, position=i))
        return placements

    def get_group_gate_placement(self, group: LabelGroup) -> GroupGatePlacement:
        """Returns the gate locations of one label group (rule 1 and rule 2).

        Args:
            group: the label group; only its ``nodes`` are read.

        Returns:
            A new set of ``NodeGatePlacement``.

        Raises:
            KeyError: a group operation node that nothing uses.
            TypeError: a rule returned something other than a set.
        """
        group_nodes = {node for node in group.nodes if isinstance(node, OpNode)}
        group_user_nodes = _expect_set(find_group_user_nodes(group_nodes, self._node_users))
        rule_1_placements = set()
        if self._insert_gates_after_binary_ops:
            rule_1_placements = _expect_set(
                LastGroupGatePlacementStrategy.find_elementwise_gate_placements(group_nodes)
            )
        rule_2_placements = _expect_set(self.find_group_output_gate_placements(group_nodes, group_user_nodes))
        return rule_1_placements | rule_2_placements
