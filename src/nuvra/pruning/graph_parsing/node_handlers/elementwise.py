"""Labels through one-tensor element-wise operations.

Activations, element-wise math, element-type casts and ``where`` keep the
layout of their input, so output dimension ``d`` carries the labels of input
dimension ``d``. ``where`` combines several tensors element by element, so the
labels of its tensor arguments are merged dimension by dimension. ``prelu``
with one slope per channel ties its weight to the input's channel dimension.
"""

import math
from typing import Optional

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import broadcast_to
from nuvra.tensor_trace.galvorest import ELEMENTWISE_OPS_UIDS, get_all_torch_methods
from nuvra.tensor_trace.tracing import Node, OpNode, PlaceholderNode, is_node
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["get_input_for_elementwise_node", "elementwise_node_handler"]


def get_input_for_elementwise_node(node: OpNode) -> Node:
    """Returns the graph node passed as the first positional argument of ``node``.

    Args:
        node: Operation node of a recorded call.

    Returns:
        The node that produced the call's first positional argument.

    Raises:
        NotImplementedError: The call has no positional argument (its input
            was passed by keyword).
        PruningEngineRuntimeException: The first positional argument is not a
            traced tensor.
    """
    args = node.args
    if len(args) == 0:
        raise NotImplementedError(
            "Unimplemented elementwise function call\n"
            "Some of the following functions "
            + str(tuple(ELEMENTWISE_OPS_UIDS))
            + ' in your model have their first argument set with a construction "function(input=input, ...)".'
            ' You should use "function(input, ...)" construction instead.'
        )
    input_node = args[0]
    if not is_node(input_node):
        raise PruningEngineRuntimeException(
            "Elementwise node handler with non-tensor input: " + str(type(node))
        )
    return input_node


def _merge_where_operands(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    # Operands broadcast against each other, so their dimensions are aligned
    # from the last one; plain numbers among the arguments carry no labels.
    operands = [
        arg for arg in node.args if is_node(arg) and not isinstance(arg, PlaceholderNode)
    ]
    labels = [pruning_state.get_labels(operand) for operand in operands]
    n_dims = max((len(operand.result_shape) for operand in operands), default=0)
    aligned = [
        broadcast_to(operand.result_shape, operand_labels, n=n_dims)[1]
        for operand, operand_labels in zip(operands, labels)
    ]
    output_labels = [
        pruning_state.merge_label_groups(list(dim_labels)) for dim_labels in zip(*aligned)
    ]
    pruning_state.add_node_output_info(node, output_labels)


_PRELU_OPS_UIDS = frozenset(torch_ops_uids(*get_all_torch_methods("prelu")))
# ``prelu`` treats dimension 1 as the channel dimension.
_PRELU_CHANNEL_DIM = 1


def _tie_prelu_weight(pruning_state: PruneGraphParserState, node: OpNode, input_node: Node) -> None:
    # One slope per channel: weight entry ``c`` scales channel ``c`` of the
    # input, so both are pruned together. A single shared slope is left alone.
    weight = get_argument(arg_pos=1, arg_key="weight", args=node.args, kwargs=node.kwargs, default_value=None)
    input_shape = input_node.result_shape
    weight_shape = weight.result_shape if is_node(weight) else None
    if weight_shape is None or input_shape is None or math.prod(weight_shape) <= 1:
        pruning_state.node_keep_labels(node, input_node)
        return
    input_labels = pruning_state.get_labels(input_node)
    if (
        len(weight_shape) != 1
        or len(input_shape) <= _PRELU_CHANNEL_DIM
        or input_shape[_PRELU_CHANNEL_DIM] != weight_shape[0]
        or len(input_labels) != len(input_shape)
    ):
        pruning_state.mark_node_inputs_as_non_prunable(node)
        pruning_state.add_node_output_info(
            node, pruning_state.generate_new_labels_for_all_dims(node, is_prunable=False)
        )
        return
    output_labels = list(input_labels)
    output_labels[_PRELU_CHANNEL_DIM] = pruning_state.merge_label_groups(
        [input_labels[_PRELU_CHANNEL_DIM], pruning_state.get_labels_by_dim(weight, 0)]
    )
    pruning_state.add_node_output_info(node, output_labels)


@register_node_handler(ELEMENTWISE_OPS_UIDS)
def elementwise_node_handler(
    pruning_state: PruneGraphParserState,
    node: OpNode,
    src_node: Optional[Node] = None,
) -> None:
    """Records the output labels of an element-wise operation.

    The output keeps the labels of ``src_node`` (by default the first
    positional argument). For ``where`` the labels of every traced positional
    argument that is not a placeholder are merged dimension by dimension,
    the dimensions aligned from the last one as broadcasting aligns them. For
    ``prelu`` with one slope per channel the weight's labels are merged with
    the input's channel dimension (1); other weight shapes freeze the input.

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node to label.
        src_node: Node whose labels the output carries; ``None`` takes the
            call's first positional argument. Ignored for ``where``.

    Raises:
        NotImplementedError: The input was passed by keyword.
        PruningEngineRuntimeException: The input is not a traced tensor, a
            merge meets label lists of different sizes, or the node already
            has labels.

    Example:
        >>> elementwise_node_handler(state, relu_node)  # doctest: +SKIP
    """
    if "where" in node.operation_name:
        _merge_where_operands(pruning_state, node)
        return
    if src_node is None:
        src_node = get_input_for_elementwise_node(node)
        if node.operation_uid in _PRELU_OPS_UIDS:
            _tie_prelu_weight(pruning_state, node, src_node)
            return
    pruning_state.node_keep_labels(node, src_node)
