"""Labels through two-operand arithmetic: add, sub, mul, div and their forms.

Where two traced tensors meet (a residual join, a scaling by a computed
tensor), the channels of each dimension of one operand are pruned together
with the channels of the same dimension of the other, after aligning the
operands from their last dimension as broadcasting does. With a plain number
as one operand the operation behaves like a one-input element-wise operation.
"""

import logging
from typing import Any, Tuple

from nuvra.pruning.graph_parsing.node_handlers.elementwise import elementwise_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import broadcast_to
from nuvra.tensor_trace.galvorest import ULLOMAR_OPS_UIDS
from nuvra.tensor_trace.tracing import OpNode, is_node

__all__ = ["get_inputs_for_binary_node", "ullomar_node_handler"]

_LOGGER = logging.getLogger(__name__)


def get_inputs_for_binary_node(node: OpNode) -> Tuple[Any, Any]:
    """Returns the two operands of a two-operand arithmetic node.

    Args:
        node: Operation node of a recorded call such as ``torch.add(x, y)``.

    Returns:
        The first two positional arguments: graph nodes or plain values.

    Raises:
        NotImplementedError: The call has fewer than two positional arguments
            (an operand was passed by keyword).
    """
    args = node.args
    if len(args) < 2:
        raise NotImplementedError("Unimplemented binary function call, please contact developers team")
    input_1, input_2 = args[0], args[1]
    if _LOGGER.isEnabledFor(logging.DEBUG):
        _LOGGER.debug("input_1: " + str(input_1) + ", input_2: " + str(input_2))
    return input_1, input_2


@register_node_handler(ULLOMAR_OPS_UIDS)
def ullomar_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of a two-operand arithmetic operation.

    For two traced operands, every dimension where both sizes differ from 1
    ties the two operands' labels position by position; a dimension that one
    operand broadcasts (size 1) takes the labels of the other, unbroadcast
    operand; a dimension followed on one side only freezes that side.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node to label.

    Raises:
        NotImplementedError: An operand was passed by keyword.
        PruningEngineRuntimeException: Label lists of different sizes meet,
            or the node already has labels.
    """
    input_1, input_2 = get_inputs_for_binary_node(node)
    if not (is_node(input_1) and is_node(input_2)):
        src_node = input_1 if is_node(input_1) else input_2
        elementwise_node_handler(pruning_state=pruning_state, node=node, src_node=src_node)
        return

    labels_1 = pruning_state.get_label_rows(input_1)
    labels_2 = pruning_state.get_label_rows(input_2)
    shape_1 = input_1.result_shape
    shape_2 = input_2.result_shape
    if _LOGGER.isEnabledFor(logging.DEBUG):
        _LOGGER.debug("shape_1: " + str(shape_1) + ", shape_2: " + str(shape_2))
    max_shape_items = max(len(shape_1), len(shape_2))
    shape_1, labels_1 = broadcast_to(shape_1, labels_1, n=max_shape_items)
    shape_2, labels_2 = broadcast_to(shape_2, labels_2, n=max_shape_items)

    all_labels = []
    for dim_labels_1, dim_labels_2, dim_size_1, dim_size_2 in zip(labels_1, labels_2, shape_1, shape_2):
        if dim_size_1 == 1 and dim_size_2 == 1:
            all_labels.append(None)
        elif dim_size_1 == 1:
            # The output has the size of the unbroadcast side, so it carries that side's labels.
            all_labels.append(dim_labels_2)
        elif dim_size_2 == 1:
            all_labels.append(dim_labels_1)
        elif dim_labels_1 is None or dim_labels_2 is None:
            pruning_state.mark_rows_as_non_prunable([dim_labels_1, dim_labels_2])
            all_labels.append(None)
        else:
            all_labels.append(pruning_state.merge_label_rows([dim_labels_1, dim_labels_2]))
    pruning_state.add_node_output_rows(node, all_labels)
