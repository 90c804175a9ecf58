"""Helpers shared by the graph parser and its node handlers."""

import functools
from typing import Any, Callable, List, Optional, Sequence, Tuple

from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.utils.common import TENSOR_METADATA_METHODS

__all__ = [
    "add_channel_count_int_pruner",
    "broadcast_to",
    "fit_labels_to_shape",
    "freeze_sizes_read_from_shapes",
    "is_meaningful_node_for_pruning",
    "pretty_str_labels",
    "recorded_labels",
    "record_shape_read",
]

# Code uses the sizes it reads within a few lines; reads older than this many
# further reads (of other blocks) would only freeze channels that happen to
# have the same size. The reads of one parse are kept on its parser state
# (``shape_reads``).
_SHAPE_READS_KEPT = 8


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
        raise ValueError(f"Cannot broadcast to fewer dimensions than the tensor has, got {n} for shape {tuple(shape)}")
    return (1,) * n_missing + tuple(shape), [None] * n_missing + list(labels)


def is_meaningful_node_for_pruning(node: Any) -> bool:
    """Tells whether a gate on an input of ``node`` measures something.

    The rule: a node is meaningful unless

    - it only reads a tensor's metadata (its size, number of dimensions,
      element count, strides, ...) instead of its values, or
    - its call returned no tensor at all (a number, a bool, a size, a dtype,
      a device), so nothing of its output can carry channel labels.

    A call that returned a tensor of any shape, a zero-dimensional one
    included, counts as meaningful; so does an attribute read that gives a
    tensor (``x.T``, ``x.mT``), while one that gives metadata (``x.shape``,
    ``x.dtype``) does not.

    Args:
        node: An operation node of the traced graph.

    Returns:
        ``False`` for metadata reads and for calls without a tensor result,
        ``True`` otherwise.
    """
    # Attribute reads (``x.shape`` as well as ``x.T``) all record as
    # ``__get__`` and ``x.type`` is both a query and a cast, so those are
    # judged by their result; so are other calls without a tensor result
    # (``__bool__``, ``__repr__``).
    if node.operation_name in TENSOR_METADATA_METHODS:
        return False
    return node.result_shape is not None or bool(node.all_shapes)


def add_channel_count_int_pruner(
    pruning_state: Any, value: Any, counted_labels: Callable[[Any], List[Any]], row: Any = None
) -> None:
    """Ties a traced integer to the channel positions it counts.

    A model integer can count positions at several places (one head count
    given to the reshapes of queries, keys and values), yet it keeps a single
    value once pruned. So every further place is tied position by position to
    the place before it (places of different sizes are frozen instead), and
    its pruner replaces the earlier one.

    Args:
        pruning_state: The parser state; its ``int_pruners`` gets the pruner,
            keyed by the integer's model path, and its ``counted_labels``
            the pruner's ``counted_labels``.
        value: The traced integer (a ``TraceableInt``).
        counted_labels: Called with the parser state, returns the current
            labels of the counted positions, one per position; it must not
            hold a reference to the state itself.
        row: The state's row handle of those labels, when ``counted_labels``
            gives the labels of one row: a first place's pruner then counts
            the row without making its label objects.
    """
    from nuvra.pruning.nimbrell import ChannelCountIntPruner

    key = value.link_in_model
    known = pruning_state.int_pruners.get(key)
    # A first place given as a row: the state may count it without labels.
    pruner = pruning_state.row_count_int_pruner(value, row) if row is not None and known is None else None
    if pruner is None:
        labels = list(counted_labels(pruning_state))
        if known is not None:
            known_labels = pruning_state.counted_labels.get(known)
            previous = None if known_labels is None else list(known_labels(pruning_state))
            if previous is not None and len(previous) == len(labels):
                pruning_state.merge_label_groups([previous, labels])
                labels = list(counted_labels(pruning_state))
            else:
                pruning_state.mark_labels_as_non_prunable(labels)
                pruning_state.mark_labels_as_non_prunable(previous)
        # The latest place's pruner replaces an earlier one; both count the
        # same labels now.
        pruner = ChannelCountIntPruner(value, labels)
    pruning_state.int_pruners[key] = pruner
    pruning_state.counted_labels[pruner] = counted_labels


def recorded_labels(dim_labels: List[Any], n_labels: Optional[int] = None) -> Callable[[Any], List[Any]]:
    """The ``counted_labels`` callable of :func:`add_channel_count_int_pruner`
    for (the first ``n_labels`` of) one recorded label list.

    Unions replace the labels of recorded lists in place, so the list itself
    always holds the current labels; the callable keeps no reference to the
    parser state.
    """
    return functools.partial(_leading_labels, dim_labels, len(dim_labels) if n_labels is None else n_labels)


def _leading_labels(dim_labels: List[Any], n_labels: int, pruning_state: Any) -> List[Any]:
    return dim_labels[:n_labels]


def record_shape_read(pruning_state: Any, node: Any, dims: Sequence[int]) -> None:
    """Notes that the model read the sizes of some dimensions of ``node`` as numbers.

    Such a number is no longer linked to the tensor: once the dimension is
    pruned, code that uses it for another tensor (``reshape(B, N, C)`` of an
    attention output with ``C`` read from the block's input) gets another
    value. :func:`freeze_sizes_read_from_shapes` keeps those dimensions.
    Per size only the latest of the last few reads counts: code uses the
    sizes it reads right away, and reads of other blocks would freeze
    channels that merely have the same size.

    Args:
        pruning_state: The parser state; the read goes to its ``shape_reads``.
        node: The node whose shape was read; ignored without a known shape.
        dims: The dimensions read (negative ones count from the end).
    """
    shape = getattr(node, "result_shape", None)
    if shape is None:
        return
    n_dims = len(shape)
    read_dims = [dim % n_dims for dim in dims if -n_dims <= dim < n_dims and shape[dim] > 1]
    if not read_dims:
        return
    reads = pruning_state.shape_reads
    reads[0] += 1
    latest = {}
    for dim in read_dims:
        latest.setdefault(int(shape[dim]), (reads[0], []))[1].append((node, dim))
    reads[1].update(latest)


def freeze_sizes_read_from_shapes(
    pruning_state: Any,
    entries: Sequence[Any],
    input_shape: Sequence[int] = (),
    passthrough_labels: Sequence[Any] = (),
    output_labels: Sequence[Any] = (),
) -> None:
    """Freezes read dimensions whose size may have given literal shape entries.

    A plain-number entry, or the product of two neighbouring entries of which
    one is a plain number (``num_heads, C // num_heads``), may be a size the
    model read from another tensor's shape. Every read dimension of that size
    is marked non-prunable, so the number stays right in the pruned model;
    for a traced count paired with a number, the count's dimension too.
    Leading entries equal to the leading sizes of the reshaped tensor itself
    (its batch and sequence sizes, passed straight through) and ``-1`` are
    skipped. An entry whose output dimension carries an input dimension's
    labels unchanged spares the read dimensions with those very labels (it is
    their own size), and such an entry forms no pair.

    Args:
        pruning_state: The parser state.
        entries: The target shape's entries; ``-1`` and non-integers are
            skipped.
        input_shape: The shape of the tensor being reshaped.
        passthrough_labels: Per target dimension, the input dimension's label
            list it carries unchanged, or ``None``.
        output_labels: The reshape's output labels, one entry per target
            dimension.
    """
    from nuvra.tensor_trace.wollevan import TraceableInt

    reads = pruning_state.shape_reads
    if not reads[1]:
        return
    start = 0
    while start < min(len(entries), len(input_shape)) and entries[start] in (-1, input_shape[start]):
        start += 1
    spared_by = list(passthrough_labels) + [None] * (len(entries) - len(passthrough_labels))
    output_labels = list(output_labels) + [None] * (len(entries) - len(output_labels))
    values = [
        entry if isinstance(entry, int) and not isinstance(entry, bool) and entry > 1 else None for entry in entries
    ]
    # (size, labels of the read dimensions it spares, labels frozen on a match)
    candidates = []
    for index in range(start, len(values)):
        value = values[index]
        if value is None:
            continue
        literal = not isinstance(value, TraceableInt)
        if literal:
            candidates.append((int(value), spared_by[index], None))
        following = values[index + 1] if index + 1 < len(values) else None
        if following is None:
            continue
        following_literal = not isinstance(following, TraceableInt)
        if literal and following_literal:
            if spared_by[index] is None and spared_by[index + 1] is None:
                candidates.append((int(value) * int(following), None, None))
        elif literal or following_literal:
            # A traced count next to a number that may be a read size divided
            # by it (``num_heads, C // num_heads``): the count must keep too.
            traced_labels = output_labels[index] if not literal else output_labels[index + 1]
            candidates.append((int(value) * int(following), None, traced_labels))
    n_reads, reads_by_size = reads
    for size, spared, frozen_on_match in candidates:
        read_number, read_dims = reads_by_size.get(size, (0, ()))
        if not read_dims or n_reads - read_number >= _SHAPE_READS_KEPT:
            continue
        for node, dim in read_dims:
            labels = pruning_state.get_labels_by_dim(node, dim)
            if spared is not None and labels == spared:
                continue
            pruning_state.mark_labels_as_non_prunable(labels)
        pruning_state.mark_labels_as_non_prunable(frozen_on_match)


def fit_labels_to_shape(pruning_state: Any, labels: List[Any], shape: Optional[Sequence[int]]) -> List[Any]:
    """Replaces label lists that do not describe their dimension by ``None``.

    A node with several output tensors records the labels of its first one
    only (a bidirectional LSTM's output sequence, not its final states); a
    handler that builds labels for a use of another output from them gets
    lists whose lengths differ from the sizes of its result. Each such list is
    marked non-prunable, since the result does not follow its channels.

    Args:
        pruning_state: The parser state.
        labels: A handler's output labels, one entry per dimension (a label
            list, a row handle of the state, or ``None``).
        shape: The sizes of the handler's result; ``None`` when unknown, in
            which case nothing is checked.

    Returns:
        A new list of the entries, ``None`` in place of every list whose
        length differs from its dimension's size.
    """
    if shape is None:
        return list(labels)
    fitted = []
    for dim, dim_labels in enumerate(labels):
        # Entries may be label lists or the state's row handles.
        if dim_labels is not None and (dim >= len(shape) or pruning_state.label_row_size(dim_labels) != shape[dim]):
            pruning_state.mark_rows_as_non_prunable([dim_labels])
            dim_labels = None
        fitted.append(dim_labels)
    return fitted
