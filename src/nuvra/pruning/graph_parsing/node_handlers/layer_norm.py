"""Labels through ``torch.nn.functional.layer_norm``.

Layer normalisation scales and shifts its last ``len(normalized_shape)``
dimensions element by element with a weight and a bias of exactly those
dimensions, so each normalised dimension of the input is tied, position by
position, to the same dimension (counted from the end) of the weight and the
bias. The leading dimensions pass through unchanged.

Without a weight and a bias (``elementwise_affine=False``) no tensor of the
model holds the normalised sizes, only the call's ``normalized_shape``. An
entry of it that is a traced model integer (a group width read from the
module) is rewritten when its channels are pruned; a dimension with a literal
entry is frozen.
"""

import torch
from torch import Size

from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import add_channel_count_int_pruner, recorded_labels
from nuvra.tensor_trace.tracing import OpNode
from nuvra.tensor_trace.wollevan import TraceableInt
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["layer_norm_node_handler"]


def _n_normalized_dims(normalized_shape) -> int:
    # ``F.layer_norm`` also accepts a bare int for a single normalised dimension.
    if isinstance(normalized_shape, (Size, list, tuple)):
        return len(normalized_shape)
    return 1


def _shape_entry(normalized_shape, dim: int):
    # The entry of ``normalized_shape`` for a negative input dimension.
    if isinstance(normalized_shape, (Size, list, tuple)):
        return normalized_shape[dim]
    return normalized_shape


@register_node_handler(torch_ops_uids(torch.nn.functional.layer_norm))
def layer_norm_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of a ``layer_norm`` call.

    For ``layer_norm(x, (D,), weight, bias)`` with ``x`` of shape
    ``(B, T, D)`` the ``D`` labels of ``x``, ``weight`` and ``bias`` are
    merged position by position; the output's first two entries are those of
    ``x`` and its last entry is the merged list. Without weight and bias the
    normalised dimensions of ``x`` are marked non-prunable instead, except
    those whose ``normalized_shape`` entry is a traced model integer: that
    integer gets a pruner counting the dimension's labels.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node of a ``layer_norm`` call.

    Raises:
        PruningEngineRuntimeException: Label lists of different sizes meet,
            or the node already has labels.
    """
    args = node.args
    kwargs = node.kwargs
    input_node = get_argument(arg_pos=0, arg_key="input", args=args, kwargs=kwargs)
    normalized_shape = get_argument(arg_pos=1, arg_key="normalized_shape", args=args, kwargs=kwargs)
    params = [x for x in node.collect_all_input_nodes() if x is not input_node]
    if not params:
        _count_or_freeze_normalized_dims(pruning_state, node, input_node, normalized_shape)
        return
    input_labels = pruning_state.get_label_rows(input_node)
    output_labels = list(input_labels)
    for dim in range(-1, -_n_normalized_dims(normalized_shape) - 1, -1):
        labels = [input_labels[dim]]
        labels.extend(pruning_state.get_label_rows(param)[dim] for param in params)
        output_labels[dim] = pruning_state.merge_label_rows(labels)
    pruning_state.add_node_output_rows(node, output_labels)


def _count_or_freeze_normalized_dims(pruning_state, node, input_node, normalized_shape) -> None:
    # Without weight and bias: a normalised dimension counted by a traced
    # model integer gets its pruner, any other is frozen.
    input_labels = pruning_state.get_labels(input_node)
    for dim in range(-1, -_n_normalized_dims(normalized_shape) - 1, -1):
        entry = _shape_entry(normalized_shape, dim)
        if isinstance(entry, TraceableInt) and input_labels[dim] is not None:
            add_channel_count_int_pruner(pruning_state, entry, recorded_labels(input_labels[dim]))
        else:
            pruning_state.mark_labels_as_non_prunable(input_labels[dim])
    pruning_state.add_node_output_info(node, list(input_labels))
