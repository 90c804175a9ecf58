"""Helpers shared by the graph parser and its node handlers."""

from typing import Any, List, Sequence, Tuple

from nuvra.pruning.labels.utils import pretty_str_labels

__all__ = ["broadcast_to", "is_meaningful_node_for_pruning", "pretty_str_labels"]

# Calls that read a tensor's metadata rather than its values: a gate in front
# of them would measure nothing.
_METADATA_OPERATION_NAMES = frozenset(
    {
        "__bool__",
        "__format__",
        "__get__",
        "__hash__",
        "__len__",
        "__repr__",
        "data_ptr",
        "dim",
        "element_size",
        "get_device",
        "is_complex",
        "is_contiguous",
        "is_floating_point",
        "ndimension",
        "nelement",
        "numel",
        "shape",
        "size",
        "stride",
        "type",
    }
)


def broadcast_to(shape: Sequence[int], labels: List[Any], n: int) -> Tuple[Tuple[int, ...], List[Any]]:
    """Aligns a tensor's shape and labels to ``n`` dimensions from the last one.

    As tensor broadcasting does, missing leading dimensions are added in
    front: each with size 1 and no labels (``None``). Given entries come back
    unchanged, size-1 entries included.

    Args:
        shape: The tensor's shape, ``k`` sizes.
        labels: The tensor's labels, ``k`` entries (label lists or ``None``).
        n: The number of dimensions to reach; at least ``k``.

    Returns:
        The pair (shape, labels), each with ``n`` entries; new objects, the
        arguments are not changed.

    Raises:
        ValueError: ``n`` is smaller than the number of given dimensions.

    >>> broadcast_to((3, 4), [None, ["a"] * 4], n=3)
    ((1, 3, 4), [None, None, ['a', 'a', 'a', 'a']])
    """
    n_missing = n - len(shape)
    if n_missing < 0:
        raise ValueError("Cannot broadcast to fewer dimensions than the tensor has")
    return (1,) * n_missing + tuple(shape), [None] * n_missing + list(labels)


def is_meaningful_node_for_pruning(node: Any) -> bool:
    """Tells whether a gate on an input of ``node`` measures something.

    The rule: a node is meaningful unless

    - it only reads a tensor's metadata (its size, number of dimensions,
      type, ...) instead of its values, or
    - its call returned no tensor at all (a number, a bool, a size), so
      nothing of its output can carry channel labels.

    A call that returned a tensor of any shape, a zero-dimensional one
    included, counts as meaningful.

    Args:
        node: An operation node of the traced graph.

    Returns:
        ``False`` for metadata reads and for calls without a tensor result,
        ``True`` otherwise.
    """
    if node.operation_name in _METADATA_OPERATION_NAMES:
        return False
    return node.result_shape is not None or bool(node.all_shapes)
