"""Types shared by the gate placement strategies.

A gate placement names one tensor location of the traced graph: an input or an
output of one operation node.  A strategy turns a label group into the set of
locations where that group's gate multiplies the tensor during calibration.
"""

import abc
from typing import Any, Set

__all__ = ["NodeGatePlacement", "GroupGatePlacement", "GroupGatePlacementStrategy"]


def _make_placement(node: Any, is_input: bool, position: int) -> "NodeGatePlacement":
    # The rebuild function of the pickles made before placements pickled
    # through their class.
    return NodeGatePlacement(node, is_input, position)


class NodeGatePlacement:
    """Immutable location of one gate.

    Two placements are equal, and hash alike, when they refer to the very same
    node object, sit on the same side of it and have the same position.

    Args:
        node: the operation node at which the gate acts.
        is_input: true for a gate on one of the node's inputs, false for a gate
            on its output.
        position: for an input gate, the index of the input among the node's
            ``collect_all_input_nodes()`` (positional arguments first, then
            keyword arguments, one entry per occurrence); for an output gate,
            the index of the tensor among the tensors of the node's result.

    Raises:
        TypeError: ``position`` is not an ``int`` (a ``bool`` is refused).
        ValueError: ``position`` is negative.

    >>> placement = NodeGatePlacement(node="conv", is_input=False, position=0)
    >>> placement == NodeGatePlacement(node="conv", is_input=False, position=0)
    True
    """

    __slots__ = ("_node", "_is_input", "_position")

    def __init__(self, node: Any, is_input: bool, position: int) -> None:
        if type(position) is not int:
            raise TypeError(f"Gate placement position must be an int, got {type(position).__name__}")
        if position < 0:
            raise ValueError(f"Gate placement position must not be negative, got {position}")
        object.__setattr__(self, "_node", node)
        object.__setattr__(self, "_is_input", bool(is_input))
        object.__setattr__(self, "_position", position)

    @property
    def node(self) -> Any:
        """The node at which the gate acts."""
        return self._node

    @property
    def is_input(self) -> bool:
        """Whether the gate sits on an input (true) or on the output (false)."""
        return self._is_input

    @property
    def position(self) -> int:
        """Index of the gated tensor among the node's inputs or outputs."""
        return self._position

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("NodeGatePlacement is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("NodeGatePlacement is immutable")

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, NodeGatePlacement):
            return NotImplemented
        return (
            self._node is other._node
            and self._is_input == other._is_input
            and self._position == other._position
        )

    def __hash__(self) -> int:
        return hash((id(self._node), self._is_input, self._position))

    def __reduce__(self):
        # Through the class itself, which a ``weights_only`` load may be allowed to call.
        return NodeGatePlacement, (self._node, self._is_input, self._position)

    def __repr__(self) -> str:
        node_name = getattr(self._node, "unique_name", self._node)
        return f"NodeGatePlacement(node={node_name}, is_input={self._is_input}, position={self._position})"


GroupGatePlacement = Set[NodeGatePlacement]
"""All gate locations of one label group (a plain set)."""


class GroupGatePlacementStrategy(abc.ABC):
    """Decides where the gates of each prunable label group go.

    The pruning-information builder constructs a strategy once per traced model
    with the single keyword ``node_users`` (each traced node mapped to the
    operation nodes that take it as an input) and calls
    :meth:`get_group_gate_placement` once per prunable group.  Subclasses keep
    their own state; the base holds none and has no constructor of its own.
    """

    @abc.abstractmethod
    def get_group_gate_placement(self, group: Any) -> GroupGatePlacement:
        """Returns the gate locations of one label group.

        Args:
            group: the ``LabelGroup`` to place gates for.

        Returns:
            A new set of :class:`NodeGatePlacement`.
        """
