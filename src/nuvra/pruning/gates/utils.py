"""Helpers that read the labels of the tensor at a gate location."""

from typing import Any, Dict, List, Optional

from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement

__all__ = ["get_input_node_by_position", "get_labels_by_gate_placement"]


def get_input_node_by_position(node: Any, position: int) -> Any:
    """Returns the input node of ``node`` that an input gate at ``position`` gates.

    Inputs are numbered as the gate application walk numbers the tensors of a
    call: every node met in the positional arguments, depth-first through
    nested containers, then those of the keyword arguments, one number per
    occurrence (``node.collect_all_input_nodes()`` lists them in that order).

    Args:
        node: an operation node.
        position: the input position, at least 0.

    Returns:
        The input node standing at ``position``.

    Raises:
        IndexError: ``node`` has no input at ``position``.
    """
    input_nodes = node.collect_all_input_nodes()
    if not 0 <= position < len(input_nodes):
        raise IndexError(
            f"Node {getattr(node, 'unique_name', node)} has {len(input_nodes)} inputs, "
            f"no input at position {position}"
        )
    return input_nodes[position]


def get_labels_by_gate_placement(
    gate_placement: NodeGatePlacement,
    channel_labels_by_nodes: Dict[Any, List[Optional[list]]],
) -> List[Optional[list]]:
    """Returns the per-dimension labels of the tensor at a gate location.

    An output gate at position 0 gates the node's own result, so its labels are
    the node's recorded labels.  An input gate gates the tensor produced by the
    input node at that position (see :func:`get_input_node_by_position`), so its
    labels are that input node's labels.

    Args:
        gate_placement: the gate location.
        channel_labels_by_nodes: the parser's map from node to its output labels.

    Returns:
        The ``TensorLabels`` list recorded for the gated tensor (the stored list
        itself, not a copy).

    Raises:
        NotImplementedError: an output gate at a position other than 0 (only
            the first result tensor has recorded labels).
        IndexError: an input gate at a position the node does not have.
        KeyError: the gated tensor's node has no recorded labels.
    """
    node = gate_placement.node
    if gate_placement.is_input:
        return channel_labels_by_nodes[get_input_node_by_position(node, gate_placement.position)]
    if gate_placement.position != 0:
        raise NotImplementedError(
            f"Output gates are supported on the first output tensor only, got position {gate_placement.position}"
        )
    return channel_labels_by_nodes[node]
