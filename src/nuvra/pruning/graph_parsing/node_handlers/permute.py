from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState, permute_prune_dims, swap_prune_dims
from nuvra.pruning.graph_parsing.utils import fit_labels_to_shape
from nuvra.tensor_trace.galvorest import get_torch_and_tensor_methods
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["tensor_permute_node_handler", "tensor_transpose_node_handler"]


def _read_permute_dims(args, kwargs):
    # One argument after the input is the whole order (a sequence, or an int
    # for a one-dimensional tensor); none means it came by the keyword "dims".
    if len(args[1:]) <= 1:
        return get_argument(arg_pos=1, arg_key="dims", args=args, kwargs=kwargs)
    return list(args[1:])


@register_node_handler(torch_ops_uids(*get_torch_and_tensor_methods("permute")))
def tensor_permute_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    args = node.args
    kwargs = node.kwargs
    input_node = get_argument(arg_pos=0, arg_key="input", args=args, kwargs=kwargs)
    dims = _read_permute_dims(args, kwargs)
    input_labels = pruning_state.get_labels(input_node)
    if len(input_labels) == 0:
        default_node_handler(pruning_state, node)
        return
    labels = fit_labels_to_shape(pruning_state, permute_prune_dims(input_labels, dims), node.result_shape)
    pruning_state.add_node_output_info(node, labels=labels)


@register_node_handler(torch_ops_uids(*get_torch_and_tensor_methods("transpose")))
def tensor_transpose_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    args = node.args
    kwargs = node.kwargs
    input_node = get_argument(arg_pos=0, arg_key="input", args=args, kwargs=kwargs)
    dim0 = get_argument(arg_pos=1, arg_key="dim0", args=args, kwargs=kwargs)
    dim1 = get_argument(arg_pos=2, arg_key="dim1", args=args, kwargs=kwargs)
    input_labels = pruning_state.get_labels(input_node)
    if len(input_labels) == 0:
        default_node_handler(pruning_state, node)
        return
    labels = fit_labels_to_shape(pruning_state, swap_prune_dims(input_labels, dim0, dim1), node.result_shape)
    pruning_state.add_node_output_info(node, labels=labels)
