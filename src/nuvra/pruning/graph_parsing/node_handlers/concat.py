import torch

from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import fit_labels_to_shape
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["cat_node_handler"]


def _is_legacy_empty(shape, n_output_dims) -> bool:
    # torch.cat still accepts one-dimensional empty tensors beside tensors of
    # any rank; they contribute nothing to the result.
    return n_output_dims != 1 and len(shape) == 1 and shape[0] == 0


def _cat_dim_labels(pruning_state, input_nodes, input_rows, dim) -> object:
    # The row handle of the concatenated dimension (see ``get_label_rows``);
    # ``input_rows`` holds the row handles of every input.
    rows = []
    for input_node, node_rows in zip(input_nodes, input_rows):
        row = node_rows[dim]
        if row is None:
            row = pruning_state.generate_new_label_row_for_node_dim(node=input_node, dim=dim, is_prunable=False)
        rows.append(row)
    return pruning_state.concat_label_rows(rows)


def _describes_another_output(pruning_state, input_node, labels, size) -> bool:
    # A node with several outputs records the labels of its first one; a list
    # of another length stands for a use of a further output (an LSTM's final
    # states), whose channels it does not describe.
    return (
        labels is not None
        and pruning_state.label_row_size(labels) != size
        and len(input_node.all_shapes) > 1
    )


def _aligned_dim_labels(pruning_state, input_nodes, input_rows, dim, size):
    label_groups = [node_rows[dim] for node_rows in input_rows]
    if any(
        labels is None or _describes_another_output(pruning_state, input_node, labels, size)
        for input_node, labels in zip(input_nodes, label_groups)
    ):
        pruning_state.mark_rows_as_non_prunable(label_groups)
        return None
    return pruning_state.merge_label_rows(label_groups)


@register_node_handler(torch_ops_uids(torch.cat, torch.concat))
def cat_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    args = node.args
    kwargs = node.kwargs
    input_nodes = get_argument(arg_pos=0, arg_key="tensors", args=args, kwargs=kwargs)
    cat_dim = get_argument(arg_pos=1, arg_key="dim", args=args, kwargs=kwargs)
    if cat_dim is None:
        cat_dim = 0
    n_output_dims = len(node.result_shape)
    cat_dim = int(cat_dim) % n_output_dims

    if len(input_nodes) == 1:
        pruning_state.node_keep_labels(node, input_nodes[0])
        return
    input_nodes = [n for n in input_nodes if not _is_legacy_empty(n.result_shape, n_output_dims)]
    if len(input_nodes) == 0:
        default_node_handler(pruning_state, node)
        return

    shapes = [input_node.result_shape for input_node in input_nodes]
    for shape in shapes:
        if any(size == 0 for i, size in enumerate(shape) if i != cat_dim):
            default_node_handler(pruning_state, node)
            return

    all_labels = []
    n_dims = len(shapes[0])
    input_rows = [pruning_state.get_label_rows(input_node) for input_node in input_nodes]
    for dim in range(n_dims):
        if dim == cat_dim:
            all_labels.append(_cat_dim_labels(pruning_state, input_nodes, input_rows, dim))
        else:
            all_labels.append(_aligned_dim_labels(pruning_state, input_nodes, input_rows, dim, node.result_shape[dim]))
    pruning_state.add_node_output_rows(node, fit_labels_to_shape(pruning_state, all_labels, node.result_shape))
