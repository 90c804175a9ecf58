"""Labels through matrix products: ``matmul``, ``mm``, ``bmm`` and ``@``.

The two contracted dimensions are tied channel by channel, the batch
dimensions of both operands are tied after aligning them from the end, and
the output carries the batch dimensions, the first operand's rows and the
second operand's columns, following the rank rules of ``torch.matmul``.
"""

import logging

import torch

from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import broadcast_to
from nuvra.tensor_trace.galvorest import MATMUL_OPS_UIDS
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_op_uid
from nuvra.utils.tirravo import get_argument

__all__ = ["matmul_node_handler"]

_LOGGER = logging.getLogger(__name__)

# Keyword names of the first and the second operand, by operation; the
# operands themselves sit at positions 0 and 1 when given positionally.
_matrix_arg_keys = {
    torch_op_uid(torch.matmul): ("input", "other"),
    torch_op_uid(torch.Tensor.matmul): ("self", "other"),
    torch_op_uid(torch.linalg.matmul): ("input", "other"),
    torch_op_uid(torch.Tensor.__matmul__): ("arg1", "arg2"),
    torch_op_uid(torch.mm): ("input", "mat2"),
    torch_op_uid(torch.Tensor.mm): ("self", "mat2"),
    torch_op_uid(torch.bmm): ("input", "mat2"),
    torch_op_uid(torch.Tensor.bmm): ("self", "mat2"),
}


@register_node_handler(MATMUL_OPS_UIDS)
def matmul_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of a matrix product.

    For operands of shapes ``(*B1, M, K)`` and ``(*B2, K, N)`` the two ``K``
    dimensions are merged, the batch dimensions ``B1`` and ``B2`` are merged
    pairwise after right-alignment, and the output's labels are the merged
    batch entries followed by the ``M`` and ``N`` entries. A batch dimension
    that one operand lacks or broadcasts (size 1) leaves the other operand's
    batch labels frozen. A one-dimensional first operand contributes no row
    and a one-dimensional second operand no column.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node of a matrix product.

    Raises:
        PruningEngineRuntimeException: Label lists of different sizes meet,
            or the node already has labels.
    """
    args = node.args
    kwargs = node.kwargs
    arg_keys = _matrix_arg_keys[node.operation_uid]
    input_1 = get_argument(arg_pos=0, arg_key=arg_keys[0], args=args, kwargs=kwargs)
    input_2 = get_argument(arg_pos=1, arg_key=arg_keys[1], args=args, kwargs=kwargs)
    labels_1 = pruning_state.get_labels(input_1)
    labels_2 = pruning_state.get_labels(input_2)
    shape_1 = input_1.result_shape
    shape_2 = input_2.result_shape
    _LOGGER.debug("shape_1: " + str(shape_1) + ", shape_2: " + str(shape_2))

    reduce_labels_1 = labels_1[-1]
    reduce_labels_2 = labels_2[-2] if len(labels_2) >= 2 else labels_2[-1]
    pruning_state.merge_label_groups([reduce_labels_1, reduce_labels_2])

    mat_1_row_labels = [labels_1[-2]] if len(labels_1) >= 2 else []
    mat_2_col_labels = [labels_2[-1]] if len(labels_2) >= 2 else []
    matmul_labels = mat_1_row_labels + mat_2_col_labels

    max_shape_items = max(len(labels_1), len(labels_2))
    shape_1, labels_1 = broadcast_to(shape_1, labels_1, n=max_shape_items)
    shape_2, labels_2 = broadcast_to(shape_2, labels_2, n=max_shape_items)

    batch_labels = []
    for batch_labels_1, batch_labels_2, size_1, size_2 in zip(labels_1[:-2], labels_2[:-2], shape_1, shape_2):
        # A batch dimension of size 1 is repeated along the other operand's:
        # it takes part as a dimension without labels.
        if size_1 == 1 and size_2 != 1:
            batch_labels_1 = None
        elif size_2 == 1 and size_1 != 1:
            batch_labels_2 = None
        batch_labels.append(pruning_state.merge_label_groups([batch_labels_1, batch_labels_2]))
    pruning_state.add_node_output_info(node, batch_labels + matmul_labels)
