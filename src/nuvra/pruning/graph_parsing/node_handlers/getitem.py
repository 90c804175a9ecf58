"""Channel labels through tensor indexing (``x[index]``).

The raw index of a traced ``torch.Tensor.__getitem__`` call is normalised into a
tuple of index items without Ellipsis; each item then decides what happens to
the labels of the input dimension it uses: integers and advanced indices freeze
it (and the labels of an index tensor itself), slices carry (a part of) its
labels, ``None`` inserts an unlabelled dimension, and strided slices unite each
run of ``step`` neighbouring channels. A slice bound taken from a model
integer gets an integer pruner, so the pruned model slices at the new bound.
"""

import functools
import operator
from collections.abc import Iterable
from typing import Callable, Sequence, Tuple, Union

import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import DimensionLabels, PruneGraphParserState, TensorLabels
from nuvra.pruning.graph_parsing.utils import add_channel_count_int_pruner, fit_labels_to_shape, recorded_labels
from nuvra.tensor_trace.tracing import Node, OpNode
from nuvra.tensor_trace.wollevan import TraceableInt
from nuvra.utils.ambleforth import collect_instances
from nuvra.utils.common import torch_ops_uids

__all__ = ["getitem_node_handler"]

BaseDimIndexType = Union[int, slice, None]
RecurseDimIndexType = Union[int, torch.Tensor, Node, Iterable]
DimIndexType = Union[BaseDimIndexType, RecurseDimIndexType]
DimIndexTypeWithEllipsis = Union[type(Ellipsis), BaseDimIndexType, RecurseDimIndexType]
BaseIndexType = Union[DimIndexTypeWithEllipsis, Iterable]
GeneralIndexTypeWithEllipsis = Tuple[DimIndexTypeWithEllipsis, ...]
GeneralIndexType = Tuple[DimIndexType, ...]

_FULL_SLICE = slice(None, None, None)


def _is_single_item(index) -> bool:
    return (
        isinstance(index, (int, slice, torch.Tensor, Node))
        or index is None
        or index is Ellipsis
    )


def _preprocess_index(index: BaseIndexType, n_input_dims: int) -> GeneralIndexType:
    if _is_single_item(index):
        index = (index,)
    if not isinstance(index, Iterable):
        raise PruningEngineRuntimeException("Unknown index type: " + str(type(index)))
    if not isinstance(index, tuple):
        items = list(index)
        if all(isinstance(item, int) for item in items):
            index = (index,)
        else:
            index = tuple(items)
    return _unroll_ellipsis(index=index, n_input_dims=n_input_dims)


def _unroll_ellipsis(index: GeneralIndexTypeWithEllipsis, n_input_dims: int) -> GeneralIndexType:
    n_ellipsis_items = sum(1 for item in index if item is Ellipsis)
    if n_ellipsis_items > 1:
        raise PruningEngineRuntimeException("Too many ellipsis values found in index: " + str(n_ellipsis_items))
    if n_ellipsis_items == 0:
        return index
    ellipsis_pos = next(pos for pos, item in enumerate(index) if item is Ellipsis)
    n_input_sliced_dims = sum(1 for item in index if item is not None) - 1
    n_new_slices = n_input_dims - n_input_sliced_dims
    new_slices = (_FULL_SLICE,) * max(n_new_slices, 0)
    return tuple(index[:ellipsis_pos]) + new_slices + tuple(index[ellipsis_pos + 1:])


def _is_advanced_index(index_item: DimIndexType) -> bool:
    return isinstance(index_item, (Iterable, Node))


def _index_with_bool_slicing(index: GeneralIndexType) -> bool:
    # Searched as a plain tuple: a tuple subclass (a named tuple) need not be
    # rebuildable from a list of its items.
    items = tuple(index)
    has_bool_values = len(collect_instances(items, bool)) > 0
    has_bool_tensors = any(tensor.dtype == torch.bool for tensor in collect_instances(items, torch.Tensor))
    return has_bool_values or has_bool_tensors


def _get_advanced_indexing_info(index: GeneralIndexType, n_input_dims: int, n_output_dims: int) -> Tuple[int, int]:
    advanced_index_start_position = 0
    positions = [pos for pos, item in enumerate(index) if _is_advanced_index(item)]
    if positions:
        first, last = positions[0], positions[-1]
        adjacent = all(isinstance(item, (int, Node, Iterable)) for item in index[first:last + 1])
        if adjacent:
            advanced_index_start_position = first
    n_none = sum(1 for item in index if item is None)
    n_int = sum(1 for item in index if isinstance(item, int))
    n_advanced_indices = len(positions)
    n_advanced_dims_inserted = n_output_dims - n_input_dims + n_int + n_advanced_indices - n_none
    return advanced_index_start_position, n_advanced_dims_inserted


def _slice_bound(value):
    """The integer value of a slice bound, ``None`` kept; ``TypeError`` if it has none."""
    if value is None or isinstance(value, int):
        return value
    return operator.index(value)


def _plain_slice(slice_obj: slice):
    """``slice_obj`` with integer bounds, or ``None`` when a bound is no integer (a traced tensor)."""
    try:
        return slice(_slice_bound(slice_obj.start), _slice_bound(slice_obj.stop), _slice_bound(slice_obj.step))
    except TypeError:
        return None


def _preprocess_slicing(
    pruning_state: PruneGraphParserState,
    slice_obj: slice,
    get_input_dim_labels: Callable[[], DimensionLabels],
) -> None:
    dim_labels = get_input_dim_labels()
    if dim_labels is None:
        return
    plain = _plain_slice(slice_obj)
    if plain is None:
        pruning_state.mark_labels_as_non_prunable(dim_labels)
        return
    dim_size = len(dim_labels)
    slice_labels = dim_labels[plain]
    if len(slice_labels) == 0:
        return
    if len(slice_labels) == 1:
        pruning_state.mark_labels_as_non_prunable(slice_labels)
    start = 0 if slice_obj.start is None else slice_obj.start
    stop = dim_size if slice_obj.stop is None else slice_obj.stop
    step = 1 if slice_obj.step is None else slice_obj.step
    # A bound counted from the end moves when the dimension shrinks; it cannot
    # be kept in step with pruning, so the dimension is frozen.
    if start < 0 or stop < 0:
        pruning_state.mark_labels_as_non_prunable(dim_labels)
        return
    if not isinstance(start, TraceableInt) and start >= step:
        pruning_state.mark_labels_as_non_prunable(dim_labels)
        return
    if not isinstance(stop, TraceableInt) and stop < dim_size:
        pruning_state.mark_labels_as_non_prunable(dim_labels)
        return
    # One model integer keeps one value once pruned, so every place it bounds
    # (``x[:, :k]`` and ``y[:, k:]``) is tied to the places before it.
    if isinstance(start, TraceableInt) and start >= step:
        add_channel_count_int_pruner(pruning_state, start, recorded_labels(dim_labels, int(start)))
    if isinstance(stop, TraceableInt) and 0 < stop < dim_size:
        add_channel_count_int_pruner(pruning_state, stop, recorded_labels(dim_labels, int(stop)))
    if step > 1 and len(slice_labels) >= 2:
        merge_start = int((int(start) % dim_size) // step * step)
        merge_stop = int(min(merge_start + len(slice_labels) * step, dim_size))
        for slice_start in range(merge_start, merge_stop, int(step)):
            run = get_input_dim_labels()[slice_start:slice_start + int(step)]
            pruning_state.ossimark(set(run))


def _get_output_labels_for_dim_slice(slice_obj: slice, dim_labels: DimensionLabels) -> DimensionLabels:
    if dim_labels is None:
        return None
    plain = _plain_slice(slice_obj)
    if plain is None:
        return None
    slice_labels = dim_labels[plain]
    if len(slice_labels) < 2:
        return None
    return slice_labels


def _get_output_labels_for_getitem_op(
    pruning_state: PruneGraphParserState,
    index: GeneralIndexType,
    get_labels: Callable[[], TensorLabels],
    input_shape: Sequence[int],
    output_shape: Sequence[int],
) -> TensorLabels:
    def _get_input_dim_labels(dim: int) -> DimensionLabels:
        return get_labels()[dim]

    if _index_with_bool_slicing(index):
        # A constant mask fixes how many channels it selects: everything it
        # reaches is frozen, and the output dimensions are not followed.
        for dim_labels in get_labels():
            pruning_state.mark_labels_as_non_prunable(dim_labels)
        return [None] * len(output_shape)

    advanced_start, n_advanced_inserted = _get_advanced_indexing_info(
        index=index, n_input_dims=len(input_shape), n_output_dims=len(output_shape)
    )

    input_pos = 0
    for item in index:
        if isinstance(item, slice):
            # A partial, not a lambda: a lambda naming _get_input_dim_labels
            # would make it a cell of this call and tie the call's scope,
            # with the parser state, into a reference cycle.
            _preprocess_slicing(
                pruning_state,
                slice_obj=item,
                get_input_dim_labels=functools.partial(_get_input_dim_labels, input_pos),
            )
        if item is not None:
            input_pos += 1

    input_labels = get_labels()
    output_labels = []
    input_pos = 0
    for i, item in enumerate(index):
        if i == advanced_start:
            output_labels.extend([None] * max(n_advanced_inserted, 0))
        if isinstance(item, (int, Iterable, Node)):
            pruning_state.mark_labels_as_non_prunable(input_labels[input_pos])
            _freeze_index_tensors(pruning_state, item)
        if isinstance(item, slice):
            output_labels.append(_get_output_labels_for_dim_slice(slice_obj=item, dim_labels=input_labels[input_pos]))
        if item is None:
            output_labels.append(None)
        else:
            input_pos += 1
    output_labels.extend(input_labels[input_pos:])
    return output_labels


def _freeze_index_tensors(pruning_state, item) -> None:
    # The dimensions an index tensor brings into the result are not followed
    # (they come out unlabelled), so its own labels (an index buffer's
    # positions) must not be pruned on their own either.
    for index_node in collect_instances(item, Node):
        if pruning_state.is_node_added(index_node):
            pruning_state.mark_node_outputs_as_non_prunable(index_node)


@register_node_handler(torch_ops_uids(torch.Tensor.__getitem__))
def getitem_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of one ``x[index]`` node.

    Args:
        pruning_state: the parser state; labels are frozen, united and given
            integer pruners in place.
        node: the traced ``torch.Tensor.__getitem__`` node; ``node.args`` is
            ``(source node, raw index)``.

    Raises:
        PruningEngineRuntimeException: for an index of unknown type, more than
            one Ellipsis, or a result with a number of dimensions that the
            index does not explain.
    """
    src_node, raw_index = node.args[0], node.args[1]

    def _get_src_node_labels() -> TensorLabels:
        return pruning_state.get_labels(src_node)

    n_input_dims = len(_get_src_node_labels())
    index = _preprocess_index(index=raw_index, n_input_dims=n_input_dims)
    input_shape = src_node.result_shape
    output_shape = node.result_shape
    output_labels = _get_output_labels_for_getitem_op(
        pruning_state=pruning_state,
        index=index,
        get_labels=_get_src_node_labels,
        input_shape=input_shape,
        output_shape=output_shape,
    )
    if len(output_shape) != len(output_labels):
        raise PruningEngineRuntimeException("Whoops... Number of output labels does not match output shape")
    # Labels whose count differs from the dimension's size describe another
    # tensor (a mask over several dimensions, a further output of the source).
    output_labels = fit_labels_to_shape(pruning_state, output_labels, output_shape)
    return pruning_state.add_node_output_info(node, output_labels)
