"""Labels through channel-wise operations and batch normalisation.

Pooling, unpooling, resizing, padding and grid sampling treat every channel
by itself: the output's channel dimension carries the input's channel labels
and no other dimension is followed. Batch normalisation ties channel ``i`` of
its input with entry ``i`` of its running statistics, weight and bias.
"""

import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.mebbrith import BATCH_NORM_PRUNE_DIM, CNN_PRUNE_DIM
from nuvra.pruning.graph_parsing.node_handlers.elementwise import get_input_for_elementwise_node
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState, generate_empty_labels
from nuvra.tensor_trace.galvorest import CHANNELWISE_OPS_UIDS
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["channelwise_node_handler", "batch_norm_node_handler"]


@register_node_handler(CHANNELWISE_OPS_UIDS)
def channelwise_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of a pooling, resizing or padding operation.

    The output's dimension 1 carries the input's dimension-1 labels (the same
    list); every other output dimension is not followed. When the operation
    has no dimension 1 on either side, or changes its size (padding of the
    channel dimension), no output dimension is followed and the input's
    labels are frozen instead.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node with the input tensor as first positional
            argument, e.g. ``avg_pool2d`` of an ``(N, C, H, W)`` tensor.

    Raises:
        NotImplementedError: The input was passed by keyword.
        PruningEngineRuntimeException: The first positional argument is not a
            traced tensor, or the node already has labels.
    """
    input_node = get_input_for_elementwise_node(node)
    input_labels = pruning_state.get_label_rows(input_node)
    output_labels = generate_empty_labels(node)
    if _keeps_channel_dim(input_node, node, input_labels, output_labels):
        output_labels[CNN_PRUNE_DIM] = input_labels[CNN_PRUNE_DIM]
    else:
        pruning_state.mark_node_outputs_as_non_prunable(input_node)
    pruning_state.add_node_output_rows(node, output_labels)


def _keeps_channel_dim(input_node, node, input_labels, output_labels):
    # A 1-D tensor has no channel dimension, and padding may grow it; in both
    # cases the input's channels do not map one to one onto the output's.
    if len(input_labels) <= CNN_PRUNE_DIM or len(output_labels) <= CNN_PRUNE_DIM:
        return False
    input_shape, output_shape = input_node.result_shape, node.result_shape
    if input_shape is None or output_shape is None:
        return True
    return input_shape[CNN_PRUNE_DIM] == output_shape[CNN_PRUNE_DIM]


@register_node_handler(torch_ops_uids(torch.nn.functional.batch_norm))
def batch_norm_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of ``torch.nn.functional.batch_norm``.

    The input's channel labels (dimension 1) and dimension 0 of every other
    tensor argument (running mean and variance, weight, bias) are merged
    position by position; the output keeps the input's labels with the
    channel dimension replaced by the merged labels.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node of a ``batch_norm`` call on an ``(N, C, ...)``
            input.

    Raises:
        PruningEngineRuntimeException: A parameter is not one-dimensional, the
            label lists have different sizes, or the node already has labels.
    """
    args = node.args
    kwargs = node.kwargs
    input_node = get_argument(arg_pos=0, arg_key="input", args=args, kwargs=kwargs)
    input_labels = pruning_state.get_label_rows(input_node)
    params = [x for x in node.collect_all_input_nodes() if x is not input_node]
    if any(len(x.result_shape) != 1 for x in params):
        raise PruningEngineRuntimeException("One of the batch norm parameters has more than one dimension")
    label_groups = [pruning_state.get_label_rows(x)[BATCH_NORM_PRUNE_DIM] for x in params]
    label_groups.append(input_labels[CNN_PRUNE_DIM])
    channel_dim_labels = pruning_state.merge_label_rows(label_groups)
    # The output keeps the input's very labels, whose channel entry becomes
    # the merged one (in the input's labels too).
    return pruning_state.add_node_output_rows_replacing(node, input_node, CNN_PRUNE_DIM, channel_dim_labels)
