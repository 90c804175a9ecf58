"""Labels through ``addmm``: a bias added to the product of two matrices.

For ``addmm(bias, mat1, mat2)`` with ``mat1`` of shape ``(n, m)`` and
``mat2`` of shape ``(m, p)`` the two ``m`` dimensions are tied, and the bias,
brought to two dimensions, is tied to the rows of ``mat1`` and the columns of
``mat2``. Where the bias lacks a dimension or broadcasts it (size 1), the
matrix's labels of that dimension are frozen. Scaling factors do not change
the labels.
"""

import logging

import torch

from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import broadcast_to
from nuvra.tensor_trace.galvorest import ADDMM_OPS_UIDS
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_op_uid
from nuvra.utils.tirravo import get_argument

__all__ = ["addmm_node_handler"]

_LOGGER = logging.getLogger(__name__)

# Keyword names of the bias, mat1 and mat2, by operation; positionally they
# sit at 0, 1 and 2.
_matrix_arg_keys = {
    torch_op_uid(torch.addmm): ("input", "mat1", "mat2"),
    torch_op_uid(torch.Tensor.addmm): ("self", "mat1", "mat2"),
}


@register_node_handler(ADDMM_OPS_UIDS)
def addmm_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of ``torch.addmm`` and ``Tensor.addmm``.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node of an ``addmm`` call with a bias broadcastable to
            ``(n, p)``, ``mat1`` of shape ``(n, m)`` and ``mat2`` of shape
            ``(m, p)``.

    Raises:
        PruningEngineRuntimeException: Label lists of different sizes meet,
            or the node already has labels.
    """
    args = node.args
    kwargs = node.kwargs
    arg_keys = _matrix_arg_keys[node.operation_uid]
    bias_tensor = get_argument(arg_pos=0, arg_key=arg_keys[0], args=args, kwargs=kwargs)
    mat_1 = get_argument(arg_pos=1, arg_key=arg_keys[1], args=args, kwargs=kwargs)
    mat_2 = get_argument(arg_pos=2, arg_key=arg_keys[2], args=args, kwargs=kwargs)
    labels_1 = pruning_state.get_labels(mat_1)
    labels_2 = pruning_state.get_labels(mat_2)
    shape_bias = bias_tensor.result_shape
    shape_1 = mat_1.result_shape
    shape_2 = mat_2.result_shape
    _LOGGER.debug(
        "shape_bias: " + str(shape_bias) + ", shape_1: " + str(shape_1) + ", shape_2: " + str(shape_2)
    )

    pruning_state.merge_label_groups([labels_1[1], labels_2[0]])

    labels_bias = pruning_state.get_labels(bias_tensor)
    shape_a, labels_a = broadcast_to(shape_bias, labels_bias, n=2)
    # A bias dimension of size 1 is repeated along the product's: it takes
    # part as a dimension without labels.
    bias_row_labels = None if shape_a[0] == 1 != shape_1[0] else labels_a[0]
    bias_col_labels = None if shape_a[1] == 1 != shape_2[1] else labels_a[1]
    mat_1_row_labels = labels_1[0]
    mat_2_col_labels = labels_2[1]
    merged_row_labels = pruning_state.merge_label_groups([bias_row_labels, mat_1_row_labels])
    merged_col_labels = pruning_state.merge_label_groups([bias_col_labels, mat_2_col_labels])
    pruning_state.add_node_output_info(node, [merged_row_labels, merged_col_labels])
