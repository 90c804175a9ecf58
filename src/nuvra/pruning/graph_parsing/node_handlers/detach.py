"""Labels through ``Tensor.detach``: the channels around it are frozen."""

import torch

from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument


@register_node_handler(torch_ops_uids(torch.Tensor.detach))
def detach_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Detach operation handler.

    The behaviour of this handler is to make all inputs and outputs of the detach operation unprunable.
    Usualy the detach operation is located at the end of the network and is used to calculate metric
    or something like that.
    Using the detach operation in the middle of the network can lead to quality deacrease of pruning
    (because the layers in the middle of the network will be marked as unprunable).
    """
    self_ = get_argument(arg_pos=0, arg_key="self", args=node.args, kwargs=node.kwargs)
    pruning_state.mark_node_inputs_as_non_prunable(self_)
    pruning_state.mark_node_outputs_as_non_prunable(self_)
    pruning_state.add_node_output_info(node=node, labels=pruning_state.get_labels(self_))
