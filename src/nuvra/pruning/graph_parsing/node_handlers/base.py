"""The default node handler: convolutions, linear layers and everything else.

No handler module registers the convolution and linear functionals, so they
reach :func:`default_node_handler`, which ties their channels:

* convolution and linear: the output channels are the weight's output
  dimension merged with the bias; the input channels are merged with the
  weight's input dimension when ``groups == 1``; a depthwise convolution
  (``groups`` equal to the input and output channel counts) ties input,
  weight and output channels, and its traced group count follows the pruned
  channel count (a literal count freezes them); any other grouped
  convolution freezes its channels;
* transposed convolutions likewise, with the weight's two channel
  dimensions swapped.

Identity-like calls and plain element-wise operations that no registered
handler claims (``contiguous``, ``clone``, ``type_as``, ``nan_to_num``,
``*_like`` constructors, ``maximum``, ``minimum``, ``masked_fill``, ...) keep
channel positions, so they go to the element-wise handler (the output carries
the first operand's labels) or to the two-operand handler (both operands'
labels merge after broadcasting) instead of freezing their inputs.

Any other operation freezes the labels of all its inputs and gives its output
fresh non-prunable labels. So does a convolution or linear call whose operands
have no known shape or do not look as the functional expects, and a call that
returns no tensor but reads or writes values (``tolist``, ``numpy``, an
in-place ``__setitem__``). A call that returns no tensor and reads only
metadata (``x.shape``, ``x.size(1)``, ``x.dim()``, ``x.dtype``) records no
labels and leaves its inputs alone; the sizes it reads are noted, so that
reshapes given those sizes as numbers keep the read dimensions.
"""

from typing import Any, Optional

import torch
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.utils import add_channel_count_int_pruner, record_shape_read
from nuvra.tensor_trace.tracing import is_node, is_operation_node
from nuvra.tensor_trace.wollevan import TraceableInt
from nuvra.utils.common import TENSOR_METADATA_METHODS, torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["default_node_handler"]

_CONV_UIDS = frozenset(torch_ops_uids(F.conv1d, F.conv2d, F.conv3d))
_CONV_TRANSPOSE_UIDS = frozenset(torch_ops_uids(F.conv_transpose1d, F.conv_transpose2d, F.conv_transpose3d))
_LINEAR_UIDS = frozenset(torch_ops_uids(F.linear))


def _uids_of(names, namespaces) -> frozenset:
    found = []
    for name in names:
        for namespace in namespaces:
            op = getattr(namespace, name, None)
            if op is not None:
                found.append(op)
    return frozenset(torch_ops_uids(*found))


_TENSOR_NAMESPACES = (torch.Tensor, torch)
# Calls whose output has the first operand's shape, position by position the
# first operand's element (or a function of it alone); other tensor operands
# (``type_as``'s template) only lend metadata.
_KEEP_FIRST_OPERAND_UIDS = _uids_of(
    [
        "contiguous", "clone", "type_as", "requires_grad_", "nan_to_num", "nan_to_num_",
        "zeros_like", "ones_like", "empty_like", "full_like", "rand_like", "randn_like",
        "clamp_min", "clamp_min_", "clamp_max", "clamp_max_", "threshold", "threshold_",
        "reciprocal", "reciprocal_", "expm1", "expm1_", "trunc", "trunc_", "frac", "frac_",
        "sgn", "erfc", "erfc_", "erfinv", "sin", "sin_", "cos", "cos_", "sinh", "cosh", "atan", "asinh",
        "positive",
    ],
    _TENSOR_NAMESPACES,
) | _uids_of(["threshold", "threshold_"], (F,))
# Element-wise calls of two broadcast operands: the channels of one operand
# meet the channels of the same (aligned) dimension of the other.
_TWO_OPERAND_UIDS = _uids_of(
    [
        "maximum", "minimum", "fmax", "fmin", "masked_fill", "masked_fill_", "floor_divide",
        "floor_divide_", "__floordiv__", "__rfloordiv__", "remainder", "__mod__", "__rmod__", "fmod",
        "atan2", "hypot", "logaddexp", "copysign", "xlogy",
    ],
    _TENSOR_NAMESPACES,
)

# Calls that hand a tensor's sizes to the model's Python code.
_SHAPE_READ_NAMES = frozenset(["__get__", "size", "__len__"])
# Calls that return no tensor and read only a tensor's metadata (its sizes,
# type, device, layout), not its values: they constrain no channel. An
# attribute read (``__get__``) and ``type`` count when they give no tensor.
# Any other call without a tensor result (``tolist``, ``numpy``, ``item``, an
# in-place ``__setitem__``) hands values or writes them, so it freezes its
# inputs.
_METADATA_READ_NAMES = _SHAPE_READ_NAMES | TENSOR_METADATA_METHODS | frozenset(["type"])

# Position of ``groups`` in the functional signatures.
_CONV_GROUPS_POS = 6
_CONV_TRANSPOSE_GROUPS_POS = 6


def _node_arg(node, arg_pos: int, arg_key: str) -> Any:
    return get_argument(arg_pos=arg_pos, arg_key=arg_key, args=node.args, kwargs=node.kwargs)


def _shaped_labels(pruning_state, node) -> Optional[list]:
    """The node's label rows (see ``get_label_rows``) when they line up with
    its known shape, else None."""
    if not is_node(node) or node.result_shape is None:
        return None
    if pruning_state.n_label_dims(node) != len(node.result_shape):
        return None
    return pruning_state.get_label_rows(node)


def _weighted_operands(pruning_state, node) -> Optional[tuple]:
    """Input, weight and bias of a convolution or linear call, with their labels.

    Returns ``(input, weight, input rows, weight rows, bias entry)``, the
    bias entry being a list of the bias's one label row (empty without a
    bias), or None when an operand's labels do not line up with its shape or
    the call's result has no known shape.
    """
    input_node = _node_arg(node, 0, "input")
    weight = _node_arg(node, 1, "weight")
    bias = _node_arg(node, 2, "bias")
    input_labels = _shaped_labels(pruning_state, input_node)
    weight_labels = _shaped_labels(pruning_state, weight)
    if input_labels is None or weight_labels is None or node.result_shape is None:
        return None
    bias_entry = []
    if bias is not None:
        bias_labels = _shaped_labels(pruning_state, bias)
        if bias_labels is None or len(bias_labels) != 1:
            return None
        bias_entry = [bias_labels[0]]
    return input_node, weight, input_labels, weight_labels, bias_entry


def _handle_conv(pruning_state, node, transposed: bool) -> bool:
    """Labels a (transposed) convolution; False when the call does not fit."""
    operands = _weighted_operands(pruning_state, node)
    if operands is None:
        return False
    input_node, weight, input_labels, weight_labels, bias_entry = operands
    groups_pos = _CONV_TRANSPOSE_GROUPS_POS if transposed else _CONV_GROUPS_POS
    groups = get_argument(arg_pos=groups_pos, arg_key="groups", args=node.args, kwargs=node.kwargs, default_value=1)
    weight_shape = weight.result_shape
    input_shape = input_node.result_shape
    n_dims = len(weight_shape)
    if n_dims < 3 or len(input_shape) not in (n_dims, n_dims - 1) or len(node.result_shape) != len(input_shape):
        return False
    channel_dim = 1 if len(input_shape) == n_dims else 0
    in_channels = input_shape[channel_dim]
    out_channels = node.result_shape[channel_dim]
    weight_in_dim, weight_out_dim = (0, 1) if transposed else (1, 0)

    # Kernel positions and spatial positions are never pruned.
    pruning_state.mark_rows_as_non_prunable(weight_labels[2:])
    pruning_state.mark_rows_as_non_prunable(input_labels[channel_dim + 1 :])
    traced_groups = groups if isinstance(groups, TraceableInt) else None
    groups = int(groups)
    if groups == 1:
        pruning_state.merge_label_rows([input_labels[channel_dim], weight_labels[weight_in_dim]])
        output_channels = pruning_state.merge_label_rows([weight_labels[weight_out_dim]] + bias_entry)
    elif groups == in_channels == out_channels and weight_shape[1] == 1:
        # Depthwise: channel c of the output reads only channel c of the input.
        output_channels = pruning_state.merge_label_rows([input_labels[channel_dim], weight_labels[0]] + bias_entry)
        if traced_groups is None:
            # A literal group count cannot follow the pruned channel count.
            pruning_state.mark_rows_as_non_prunable([output_channels])
    else:
        pruning_state.mark_rows_as_non_prunable([input_labels[channel_dim]] + list(weight_labels) + bias_entry)
        output_channels = None
    output_labels = [input_labels[0]] if channel_dim == 1 else []
    output_labels.append(output_channels)
    output_labels.extend([None] * (len(input_shape) - channel_dim - 1))
    pruning_state.add_node_output_rows(node, output_labels)
    if traced_groups is not None and groups > 1 and output_channels is not None:
        # The group count of a depthwise call counts its channels; a module
        # other than a convolution may hold it (a blur filter's channel count).
        add_channel_count_int_pruner(
            pruning_state,
            traced_groups,
            lambda state: state.copy_labels_by_dim(node, channel_dim),
            row=output_channels,
        )
    return True


def _handle_linear(pruning_state, node) -> bool:
    """Labels a linear call; False when the call does not fit."""
    operands = _weighted_operands(pruning_state, node)
    if operands is None:
        return False
    input_node, _, input_labels, weight_labels, bias_entry = operands
    input_shape = input_node.result_shape
    if len(weight_labels) != 2 or len(input_shape) < 1 or len(node.result_shape) != len(input_shape):
        return False
    pruning_state.merge_label_rows([input_labels[-1], weight_labels[1]])
    output_features = pruning_state.merge_label_rows([weight_labels[0]] + bias_entry)
    output_labels = list(input_labels[:-1])
    output_labels.append(output_features)
    pruning_state.add_node_output_rows(node, output_labels)
    return True


def _handle_keep_first_operand(pruning_state, node) -> bool:
    """Passes the first operand's labels on; False when the call does not fit."""
    from nuvra.pruning.graph_parsing.node_handlers.elementwise import elementwise_node_handler

    source = node.args[0] if node.args else None
    if _shaped_labels(pruning_state, source) is None or node.result_shape is None:
        return False
    if tuple(source.result_shape) != tuple(node.result_shape):
        return False
    elementwise_node_handler(pruning_state, node, src_node=source)
    return True


def _handle_two_operands(pruning_state, node) -> bool:
    """Merges two broadcast operands' labels; False when the call does not fit."""
    from nuvra.pruning.graph_parsing.node_handlers.ullomar import ullomar_node_handler

    if len(node.args) < 2 or node.result_shape is None:
        return False
    operands = [arg for arg in node.args[:2] if is_node(arg)]
    if not operands or any(_shaped_labels(pruning_state, operand) is None for operand in operands):
        return False
    if len(node.result_shape) != max(len(operand.result_shape) for operand in operands):
        return False
    ullomar_node_handler(pruning_state, node)
    return True


def _note_shape_read(pruning_state, node) -> None:
    # ``x.shape`` (and the other tensor attributes, which the trace does not
    # tell apart from it) exposes every size, ``x.size(d)`` one of them.
    # Reads of model tensors are left out: they are mostly of their dtype or
    # device, and a model tensor's sizes follow the activations it meets.
    name = node.operation_name
    if name not in _SHAPE_READ_NAMES or not node.args or not is_operation_node(node.args[0]):
        return
    source = node.args[0]
    if source.result_shape is None:
        return
    dims = range(len(source.result_shape))
    if name == "__len__":
        dims = [0]
    elif name == "size":
        dim = get_argument(arg_pos=1, arg_key="dim", args=node.args, kwargs=node.kwargs, default_value=None)
        if isinstance(dim, int):
            dims = [dim]
    record_shape_read(pruning_state, source, dims)


def _handle_unknown(pruning_state, node) -> None:
    if node.result_shape is None and not node.all_shapes and node.operation_name in _METADATA_READ_NAMES:
        # A metadata read (x.shape, x.size(0), ...) constrains no channel by
        # itself; reshapes that use the sizes it hands on keep the read
        # dimensions.
        _note_shape_read(pruning_state, node)
        pruning_state.add_node_output_info(node, [])
        return
    pruning_state.mark_node_inputs_as_non_prunable(node)
    rows = pruning_state.generate_new_label_rows_for_all_dims(node, is_prunable=False)
    pruning_state.add_node_output_rows(node, rows)


def default_node_handler(pruning_state, node) -> None:
    """Labels a node whose operation has no registered handler.

    Convolutions (also transposed) and linear calls tie their channels as the
    module docstring tells; any other call freezes its inputs' labels and
    gets fresh non-prunable output labels, except a metadata read without a
    tensor result, which records no labels and freezes nothing. Works with
    inputs of unknown shape.

    Args:
        pruning_state: The parser state.
        node: The operation node; its output labels are recorded once.
    """
    uid = node.operation_uid
    if uid in _CONV_UIDS:
        handled = _handle_conv(pruning_state, node, transposed=False)
    elif uid in _CONV_TRANSPOSE_UIDS:
        handled = _handle_conv(pruning_state, node, transposed=True)
    elif uid in _LINEAR_UIDS:
        handled = _handle_linear(pruning_state, node)
    elif uid in _KEEP_FIRST_OPERAND_UIDS:
        handled = _handle_keep_first_operand(pruning_state, node)
    elif uid in _TWO_OPERAND_UIDS:
        handled = _handle_two_operands(pruning_state, node)
    else:
        handled = False
    if not handled:
        _handle_unknown(pruning_state, node)
