"""Labels through ``torch.nn.functional.embedding``.

Every output vector is a row of the embedding table, so the output's last
dimension carries the labels of the table's columns (its dimension 1). The
index tensor's labels do not reach the output. The table's rows are addressed
by the index values, so they are never pruned.
"""

import torch

from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["embedding_node_handler"]


@register_node_handler(torch_ops_uids(torch.nn.functional.embedding))
def embedding_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of an ``embedding`` call.

    For indices of shape ``(B, T)`` and a table of shape ``(V, D)`` the
    output ``(B, T, D)`` gets ``[None, None, labels of the table's D]``. The
    table's ``V`` row labels are made non-prunable: removing a row would shift
    the meaning of every larger index.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node of an ``embedding`` call.

    Raises:
        PruningEngineRuntimeException: The node already has labels.
    """
    args = node.args
    kwargs = node.kwargs
    weight = get_argument(arg_pos=1, arg_key="weight", args=args, kwargs=kwargs)
    last_dim = len(node.result_shape) - 1
    weight_labels = pruning_state.get_labels(weight)
    out_labels = [None] * len(node.result_shape)
    out_labels[last_dim] = weight_labels[1]
    pruning_state.mark_labels_as_non_prunable(weight_labels[0])
    pruning_state.add_node_output_info(node, out_labels)
