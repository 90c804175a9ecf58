"""Default gate placement: one gate at the end of every chain of a group.

Rules of :class:`VardekGroupGatePlacementStrategy`:

1. a gate goes after every aggregate operation of the group (a binary
   element-wise operation such as add or mul whose two operands are both
   traced tensors);
2. from every group source node (a node that creates the group's channels,
   such as a convolution) a gate moves forward through the group along
   single-user nodes; it stops where the tensor branches (two or more
   meaningful users) or where its only meaningful user lies outside the group,
   and stays after the node where it stopped;
3. a gate that reaches an aggregate operation, or a node whose output nothing
   (meaningful) uses, is dropped.

Every gate of this strategy acts on output 0 of an operation node.
"""

from typing import Dict, List, Set

from nuvra.pruning.gates.gate_placement.base import (
    GroupGatePlacement,
    GroupGatePlacementStrategy,
    NodeGatePlacement,
)
from nuvra.pruning.graph_parsing.node_handlers.ullomar import get_inputs_for_binary_node
from nuvra.pruning.graph_parsing.utils import is_meaningful_node_for_pruning
from nuvra.pruning.labels import LabelGroup
from nuvra.tensor_trace.galvorest import ULLOMAR_OPS_UIDS
from nuvra.tensor_trace.tracing import Node, OpNode, is_node

__all__ = ["is_aggregate_node", "VardekGroupGatePlacementStrategy"]


def is_aggregate_node(node: OpNode) -> bool:
    """Tells whether ``node`` combines two traced tensors element-wise.

    Args:
        node: an operation node.

    Returns:
        True for an add, subtract, multiply or divide whose first two
        positional operands are both traced nodes; false otherwise (a constant
        operand, or another operation).

    Raises:
        NotImplementedError: a binary element-wise call with fewer than two
            positional arguments.
    """
    if node.operation_uid not in ULLOMAR_OPS_UIDS:
        return False
    input_1, input_2 = get_inputs_for_binary_node(node)
    return bool(is_node(input_1) and is_node(input_2))


class VardekGroupGatePlacementStrategy(GroupGatePlacementStrategy):
    """Places one output gate at the end of every single-user chain of a group.

    Args:
        node_users: each traced node that some operation takes as an input,
            mapped to the list of those operation nodes (graph order, one entry
            per use).  Kept by reference.

    Raises:
        TypeError: ``node_users`` is not exactly a ``dict``.

    >>> strategy = VardekGroupGatePlacementStrategy(node_users={})
    >>> strategy.get_group_gate_placement(LabelGroup(nodes=[], labels=[]))
    set()
    """

    def __init__(self, node_users: Dict[Node, List[OpNode]]) -> None:
        self._node_users = node_users

    @staticmethod
    def find_group_input_nodes(group_nodes: Set[Node]) -> List[OpNode]:
        """Returns the group source nodes.

        A source is a group operation node that has at least one input node and
        none of whose inputs is a group operation node.

        Args:
            group_nodes: nodes of a group (leaf nodes are ignored).

        Returns:
            The sources, in the set's iteration order.

        Raises:
            TypeError: ``group_nodes`` is not exactly a ``set``.
        """
        group_op_nodes = {node for node in group_nodes if isinstance(node, OpNode)}
        input_nodes = []
        for node in group_op_nodes:
            current_input_nodes = node.collect_all_input_nodes()
            if current_input_nodes and not any(n in group_op_nodes for n in current_input_nodes):
                input_nodes.append(node)
        return input_nodes

    def _meaningful_users(self, node: OpNode) -> List[OpNode]:
        return [user for user in self._node_users[node] if is_meaningful_node_for_pruning(user)]

    def find_group_candidate_nodes(self, group_nodes: Set[OpNode]) -> Set[OpNode]:
        """Returns the group nodes whose output receives a gate.

        Args:
            group_nodes: the operation nodes of a group.

        Returns:
            A new set: every aggregate node of the group, plus the node where
            the walk from each source stops.

        Raises:
            TypeError: ``group_nodes`` is not exactly a ``set``.
        """
        candidate_nodes = {node for node in group_nodes if is_aggregate_node(node)}
        input_nodes = VardekGroupGatePlacementStrategy.find_group_input_nodes(group_nodes)
        for node in input_nodes:
            while True:
                if is_aggregate_node(node) or node not in self._node_users:
                    break
                users = self._meaningful_users(node)
                if len(users) >= 2:
                    candidate_nodes.add(node)
                    break
                if not users:
                    # Only shape or metadata reads use this tensor: nothing
                    # downstream to gate.
                    break
                next_node = users[0]
                if next_node not in group_nodes:
                    candidate_nodes.add(node)
                    break
                node = next_node
        return candidate_nodes

    def get_group_gate_placement(self, group: LabelGroup) -> GroupGatePlacement:
        """Returns the output gate locations of one label group.

        Args:
            group: the label group; only its ``nodes`` are read.

        Returns:
            A new set with one ``NodeGatePlacement(node=n, is_input=False,
            position=0)`` per candidate node.
        """
        group_nodes = {node for node in group.nodes if isinstance(node, OpNode)}
        nodes_for_gate_placement = self.find_group_candidate_nodes(group_nodes)
        return {NodeGatePlacement(node=node, is_input=False, position=0) for node in nodes_for_gate_placement}
