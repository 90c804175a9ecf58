"""Helpers shared by the graph parser and its node handlers."""

import weakref
from typing import Any, Callable, List, Sequence, Tuple

from nuvra.pruning.labels.utils import pretty_str_labels

__all__ = ["add_channel_count_int_pruner", "broadcast_to", "is_meaningful_node_for_pruning", "pretty_str_labels"]

# Integer pruner -> function of the parser state giving the current labels of
# the positions it counts (labels are replaced as the parse unites them). The
# functions hold no reference to the state, so an entry goes with its pruner.
_COUNTED_LABELS = weakref.WeakKeyDictionary()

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


def add_channel_count_int_pruner(pruning_state: Any, value: Any, counted_labels: Callable[[Any], List[Any]]) -> None:
    """Ties a traced integer to the channel positions it counts.

    A model integer can count positions at several places (one head count
    given to the reshapes of queries, keys and values), yet it keeps a single
    value once pruned. So every further place is tied position by position to
    the place before it (places of different sizes are frozen instead), and
    its pruner replaces the earlier one.

    Args:
        pruning_state: The parser state; its ``int_pruners`` gets the pruner,
            keyed by the integer's model path.
        value: The traced integer (a ``TraceableInt``).
        counted_labels: Called with the parser state, returns the current
            labels of the counted positions, one per position; it must not
            hold a reference to the state itself.
    """
    from nuvra.pruning.nimbrell import ChannelCountIntPruner

    key = value.link_in_model
    labels = list(counted_labels(pruning_state))
    known = pruning_state.int_pruners.get(key)
    if known is not None:
        known_labels = _COUNTED_LABELS.get(known)
        previous = None if known_labels is None else list(known_labels(pruning_state))
        if previous is not None and len(previous) == len(labels):
            pruning_state.merge_label_groups([previous, labels])
            labels = list(counted_labels(pruning_state))
        else:
            pruning_state.mark_labels_as_non_prunable(labels)
            pruning_state.mark_labels_as_non_prunable(previous)
    # The latest place's pruner replaces an earlier one; both count the same
    # labels now.
    pruner = ChannelCountIntPruner(value, labels)
    pruning_state.int_pruners[key] = pruner
    _COUNTED_LABELS[pruner] = counted_labels
