"""
Reshape is the most difficult operation to implement for attention pruning.
Much effort has been put to make reshape operation prunable, but it still does
not work in many cases. Here are some options you may try to prune your model
with attention:

* Allow pruning view_as and reshape_as operations without checking that both
  tensors will have the same shape after pruning:

  from nuvra.pruning.graph_parsing.node_handlers.reshape import allow_reshape_as_operation_pruning
  allow_reshape_as_operation_pruning(True)
"""

import logging
from collections.abc import Iterable
from typing import List, Tuple

import numpy as np
import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import DimensionLabels, PruneGraphParserState, TensorLabels
from nuvra.pruning.graph_parsing.utils import add_channel_count_int_pruner, freeze_sizes_read_from_shapes
from nuvra.pruning.labels import Label
from nuvra.tensor_trace.galvorest import RESHAPE_LIKE_OPS_UIDS
from nuvra.tensor_trace.tracing import Node, OpNode
from nuvra.tensor_trace.wollevan import TraceableInt
from nuvra.utils.common import torch_op_uid
from nuvra.utils.tirravo import get_argument

__all__ = [
    "reshape_node_handler",
    "allow_reshape_as_operation_pruning",
    "set_check_dimension_before_pruning",
]

# (labels of the group's input dimensions, group input shape, group output shape)
ReshapeGroup = Tuple[List[DimensionLabels], List[int], List[int]]

_LOGGER = logging.getLogger(__name__)

_ALLOW_PRUNE_RESHAPE_AS = False
_ALLOW_PRUNE_NON_TRACEABLE_INT = False

_TORCH_RESHAPE_UID = torch_op_uid(torch.reshape)
_TORCH_TENSOR_RESHAPE_UID = torch_op_uid(torch.Tensor.reshape)
_TORCH_TENSOR_RESHAPE_AS_UID = torch_op_uid(torch.Tensor.reshape_as)
_TORCH_TENSOR_VIEW_UID = torch_op_uid(torch.Tensor.view)
_TORCH_TENSOR_VIEW_AS_UID = torch_op_uid(torch.Tensor.view_as)


def allow_reshape_as_operation_pruning(allow: bool = True) -> None:
    global _ALLOW_PRUNE_RESHAPE_AS
    _ALLOW_PRUNE_RESHAPE_AS = allow


def set_check_dimension_before_pruning(check: bool = True) -> None:
    global _ALLOW_PRUNE_NON_TRACEABLE_INT
    _ALLOW_PRUNE_NON_TRACEABLE_INT = not check


def _n_elements(shape) -> int:
    return int(np.prod(shape, dtype=np.int64))


def _labels_array(labels, shape) -> np.ndarray:
    # Element by element, so numpy never tries to look inside a label.
    array = np.empty(len(labels), dtype=object)
    for i, label in enumerate(labels):
        array[i] = label
    return array.reshape(shape)


def _skip_redundant_dimensions(shape, labels):
    if labels is None:
        labels = [None] * len(shape)
    new_shape = []
    new_labels = []
    for size, dim_labels in zip(shape, labels):
        if size != 1:
            new_shape.append(size)
            new_labels.append(dim_labels)
    return new_shape, new_labels


def _get_reshape_groups(input_labels, input_shape, output_shape) -> List[ReshapeGroup]:
    if _n_elements(input_shape) != _n_elements(output_shape):
        raise PruningEngineRuntimeException("Number of elements in input and output tensors does not match")
    if 0 in input_shape or 0 in output_shape:
        # Empty tensors: no size walk is meaningful, one group covers everything.
        group = (list(input_labels), list(input_shape), list(output_shape))
        del input_labels[:], input_shape[:], output_shape[:]
        return [group]
    groups = []
    while input_shape and output_shape:
        group_in_shape = [input_shape.pop(0)]
        group_out_shape = [output_shape.pop(0)]
        group_labels = [input_labels.pop(0)]
        n_in = group_in_shape[0]
        n_out = group_out_shape[0]
        while n_in != n_out:
            if n_in > n_out:
                size = output_shape.pop(0)
                n_out *= size
                group_out_shape.append(size)
            else:
                size = input_shape.pop(0)
                n_in *= size
                group_in_shape.append(size)
                group_labels.append(input_labels.pop(0))
        groups.append((group_labels, group_in_shape, group_out_shape))
    return groups


def _reshape_group_default_handler(pruning_state, input_labels, output_shape):
    for dim_labels in input_labels:
        pruning_state.mark_labels_as_non_prunable(dim_labels)
    return [None] * len(output_shape)


def _prepare_reshape_child_labels(labels, dim):
    dim_size = labels.shape[dim]
    axes = [dim] + [axis for axis in range(labels.ndim) if axis != dim]
    return np.transpose(labels, axes).reshape(dim_size, -1).tolist()


def _flatten_single_labelled_group(input_labels, input_shape):
    output = []
    base_repeats = 1
    for size, dim_labels in zip(reversed(input_shape), reversed(input_labels)):
        if dim_labels is not None:
            output = [label for label in dim_labels for _ in range(base_repeats)]
        elif not output:
            base_repeats *= size
        else:
            output = output * size
    return [output]


def _flatten_labelled_group(pruning_state, input_labels, input_shape, output_shape):
    output_labels = pruning_state.generate_new_labels(n_labels=int(output_shape[0]), is_prunable=True)
    reshaped_labels = _labels_array(output_labels, input_shape)
    for dim, dim_labels in enumerate(input_labels):
        if dim_labels is None:
            continue
        if any(label.is_dependent for label in dim_labels):
            _LOGGER.debug("Found dependent labels in reshape flatten subgroup, they will not be pruned.")
            pruning_state.mark_labels_as_non_prunable(dim_labels)
            continue
        child_labels = _prepare_reshape_child_labels(reshaped_labels, dim)
        parent_labels = pruning_state.generate_new_parent_labels(child_labels, True)
        pruning_state.merge_label_groups([dim_labels, parent_labels])
    return [output_labels]


def _split_group(pruning_state, input_labels, input_shape, output_shape):
    dim_labels = input_labels[0]
    if not all(label.is_standalone for label in dim_labels):
        _LOGGER.debug("Some labels are not standalone in reshape split subgroup, this subgroup will not be pruned.")
        return _reshape_group_default_handler(pruning_state, input_labels, output_shape)
    labels_array = _labels_array(dim_labels, output_shape)
    result = []
    for dim in range(len(output_shape)):
        child_labels = _prepare_reshape_child_labels(labels_array, dim)
        result.append(pruning_state.generate_new_parent_labels(child_labels, True))
    return result


def _process_reshape_group(pruning_state, input_labels, input_shape, output_shape) -> List[DimensionLabels]:
    n_labelled = sum(dim_labels is not None for dim_labels in input_labels)
    if n_labelled == 0:
        return _reshape_group_default_handler(pruning_state, input_labels, output_shape)
    if len(input_shape) == 1 and len(output_shape) == 1:
        return input_labels
    if len(output_shape) == 1 and n_labelled == 1:
        return _flatten_single_labelled_group(input_labels, input_shape)
    if len(output_shape) == 1:
        return _flatten_labelled_group(pruning_state, input_labels, input_shape, output_shape)
    if len(input_shape) == 1:
        return _split_group(pruning_state, input_labels, input_shape, output_shape)
    return _reshape_group_default_handler(pruning_state, input_labels, output_shape)


def _insert_labels_for_redundant_dimensions(output_shape, filtered_output_labels):
    remaining = iter(filtered_output_labels)
    return [None if size == 1 else next(remaining, None) for size in output_shape]


def _reshape_labels(
    pruning_state: PruneGraphParserState,
    input_labels: TensorLabels,
    input_shape: List[int],
    output_shape: List[int],
) -> TensorLabels:
    filtered_input_shape, filtered_input_labels = _skip_redundant_dimensions(input_shape, input_labels)
    filtered_output_shape = _skip_redundant_dimensions(output_shape, None)[0]
    groups = _get_reshape_groups(
        input_labels=filtered_input_labels,
        input_shape=filtered_input_shape,
        output_shape=filtered_output_shape,
    )
    output_labels = []
    for group_labels, group_in_shape, group_out_shape in groups:
        output_labels.extend(
            _process_reshape_group(
                pruning_state=pruning_state,
                input_labels=group_labels,
                input_shape=group_in_shape,
                output_shape=group_out_shape,
            )
        )
    return _insert_labels_for_redundant_dimensions(output_shape, output_labels)


def _view_dtype_argument(args, kwargs):
    value = get_argument(arg_pos=1, arg_key="dtype", args=args, kwargs=kwargs)
    return value if isinstance(value, torch.dtype) else None


def _read_shape_entries(node: OpNode, args, kwargs) -> list:
    key = "size" if node.operation_uid == _TORCH_TENSOR_VIEW_UID else "shape"
    shape = get_argument(arg_pos=1, arg_key=key, args=args, kwargs=kwargs)
    if isinstance(shape, Iterable):
        return list(shape)
    return list(args[1:])


def _check_shape_entries(pruning_state, node, shape_entries, src_node) -> None:
    # Runs once the node's labels are recorded, so that a traced integer seen
    # at an earlier reshape can be tied to this one's labels in place.
    input_label_ids = {id(labels) for labels in pruning_state.get_labels(src_node) if labels is not None}
    passthrough = [
        labels if labels is not None and id(labels) in input_label_ids else None
        for labels in pruning_state.get_labels(node)
    ]
    freeze_sizes_read_from_shapes(
        pruning_state, shape_entries, src_node.result_shape, passthrough, pruning_state.get_labels(node)
    )
    for dim, entry in enumerate(shape_entries[: len(pruning_state.get_labels(node))]):
        dim_labels = pruning_state.get_labels_by_dim(node, dim)
        if dim_labels is None or entry == -1:
            continue
        if isinstance(entry, TraceableInt):
            add_channel_count_int_pruner(
                pruning_state, entry, lambda state, dim=dim: state.get_labels_by_dim(node, dim)
            )
        elif not _ALLOW_PRUNE_NON_TRACEABLE_INT:
            pruning_state.mark_labels_as_non_prunable(dim_labels)


def _consumes_other_output(src_node, output_shape) -> bool:
    # A node with several output tensors records the shape and labels of the
    # first one only. Another output is (or may be) used when the element
    # count does not match the first one, or when another output of a
    # different shape has the same count (an LSTM's final states beside an
    # output sequence of as many elements).
    all_shapes = getattr(src_node, "all_shapes", None) or []
    if len(all_shapes) < 2:
        return False
    n_elements = _n_elements(output_shape)
    first_shape = tuple(src_node.result_shape)
    if _n_elements(first_shape) != n_elements:
        return True
    return any(tuple(shape) != first_shape and _n_elements(shape) == n_elements for shape in all_shapes)


def _size_one_reshape_rows(pruning_state, src_node, input_shape, output_shape):
    # The output rows of a reshape that only adds or drops dimensions of size
    # 1 (a flatten of pooled maps, an unsqueeze), as ``_reshape_labels`` gives
    # them: every other dimension keeps its very labels, one to one, and
    # nothing is frozen; taken as row handles, so no label object is made.
    # None for any other reshape.
    if 0 in input_shape:
        return None
    sizes = [size for size in input_shape if size != 1]
    if sizes != [size for size in output_shape if size != 1]:
        return None
    input_rows = pruning_state.get_label_rows(src_node)
    if len(input_rows) != len(input_shape):
        return None
    kept = iter([row for size, row in zip(input_shape, input_rows) if size != 1])
    return [None if size == 1 else next(kept) for size in output_shape]


@register_node_handler(RESHAPE_LIKE_OPS_UIDS)
def reshape_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    args = node.args
    kwargs = node.kwargs
    src_node = get_argument(arg_pos=0, arg_key="input", args=args, kwargs=kwargs)
    input_shape = list(src_node.result_shape)
    output_shape = list(node.result_shape)
    uid = node.operation_uid

    if uid == _TORCH_TENSOR_VIEW_UID and _view_dtype_argument(args, kwargs) is not None:
        # A view as another dtype reinterprets the last dimension; with another
        # element size the channels there cannot be followed.
        if input_shape != output_shape:
            default_node_handler(pruning_state, node)
            return
        pruning_state.node_keep_labels(node, src_node)
        return
    if _consumes_other_output(src_node, output_shape):
        default_node_handler(pruning_state, node)
        return

    output_rows = _size_one_reshape_rows(pruning_state, src_node, input_shape, output_shape)
    if output_rows is None:
        output_labels = _reshape_labels(
            pruning_state=pruning_state,
            input_labels=pruning_state.get_labels(src_node),
            input_shape=input_shape,
            output_shape=output_shape,
        )
    if uid in (_TORCH_TENSOR_RESHAPE_AS_UID, _TORCH_TENSOR_VIEW_AS_UID) and not _ALLOW_PRUNE_RESHAPE_AS:
        default_node_handler(pruning_state, node)
        return
    if output_rows is None:
        pruning_state.add_node_output_info(node, output_labels)
    else:
        pruning_state.add_node_output_rows(node, output_rows)
    if uid in (_TORCH_RESHAPE_UID, _TORCH_TENSOR_RESHAPE_UID, _TORCH_TENSOR_VIEW_UID):
        _check_shape_entries(pruning_state, node, _read_shape_entries(node, args, kwargs), src_node)
