"""Labels through one-tensor element-wise operations.

Activations, element-wise math, element-type casts and ``where`` keep the
layout of their input, so output dimension ``d`` carries the labels of input
dimension ``d``. Where several tensors are combined element by element
(``where``, a tensor exponent of ``pow``, tensor bounds of ``clamp``), their
labels are merged dimension by dimension after aligning them as broadcasting
does. ``prelu`` with one slope per channel ties its weight to the input's
channel dimension, and ``glu``, which multiplies one half of a dimension by
the gate of the other, ties the two halves position by position.
"""

import math
from typing import Optional

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import broadcast_to
from nuvra.tensor_trace.galvorest import ELEMENTWISE_OPS_UIDS, get_all_torch_methods
from nuvra.tensor_trace.tracing import Node, OpNode, is_node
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


def _merge_broadcast_operands(pruning_state: PruneGraphParserState, node: OpNode, operands: list) -> None:
    # Operands broadcast against each other, so their dimensions are aligned
    # from the last one. An operand of size 1 in a dimension where another is
    # larger is repeated along it: its labels do not reach the output there.
    labels = [pruning_state.get_label_rows(operand) for operand in operands]
    n_dims = max((len(operand.result_shape) for operand in operands), default=0)
    aligned = [
        broadcast_to(operand.result_shape, operand_labels, n=n_dims)
        for operand, operand_labels in zip(operands, labels)
    ]
    output_labels = []
    for dim in range(n_dims):
        size = max(shape[dim] for shape, _ in aligned)
        entries = [dim_labels[dim] for shape, dim_labels in aligned if shape[dim] == size]
        output_labels.append(pruning_state.merge_label_rows(entries))
    pruning_state.add_node_output_rows(node, output_labels)


def _freeze(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    # The output's positions do not follow the inputs' channels one to one.
    pruning_state.mark_node_inputs_as_non_prunable(node)
    pruning_state.add_node_output_rows(node, pruning_state.generate_new_label_rows_for_all_dims(node, is_prunable=False))


def _handle_where(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    if node.result_shape is None:
        # ``where(condition)`` returns the indices of the true elements, which
        # address the condition's positions.
        _freeze(pruning_state, node)
        return
    _merge_broadcast_operands(pruning_state, node, node.collect_all_input_nodes())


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
        _freeze(pruning_state, node)
        return
    output_labels = list(input_labels)
    output_labels[_PRELU_CHANNEL_DIM] = pruning_state.merge_label_groups(
        [input_labels[_PRELU_CHANNEL_DIM], pruning_state.get_labels_by_dim(weight, 0)]
    )
    pruning_state.add_node_output_info(node, output_labels)


_GLU_OPS_UIDS = frozenset(torch_ops_uids(*get_all_torch_methods("glu")))
_GLU_DEFAULT_DIM = -1


def _tie_glu_halves(pruning_state: PruneGraphParserState, node: OpNode, input_node: Node) -> None:
    # ``glu(x, dim)`` is ``a * sigmoid(b)`` for the halves ``a``, ``b`` of
    # ``dim``: output channel ``i`` needs input channels ``i`` and ``n + i``.
    dim = get_argument(arg_pos=1, arg_key="dim", args=node.args, kwargs=node.kwargs, default_value=_GLU_DEFAULT_DIM)
    input_labels = pruning_state.get_labels(input_node)
    output_labels = list(input_labels)
    dim_labels = input_labels[dim]
    if dim_labels is not None:
        half = len(dim_labels) // 2
        output_labels[dim] = pruning_state.merge_label_groups([dim_labels[:half], dim_labels[half:]])
    pruning_state.add_node_output_info(node, output_labels)


def _keep_input_labels(pruning_state: PruneGraphParserState, node: OpNode, input_node: Node) -> None:
    if node.operation_uid in _PRELU_OPS_UIDS:
        _tie_prelu_weight(pruning_state, node, input_node)
        return
    if node.operation_uid in _GLU_OPS_UIDS:
        _tie_glu_halves(pruning_state, node, input_node)
        return
    if len(node.args) > 1 or node.kwargs:
        others = [operand for operand in node.collect_all_input_nodes() if operand is not input_node]
        if others:
            # A tensor exponent or bound meets the input element by element.
            _merge_broadcast_operands(pruning_state, node, [input_node] + others)
            return
    output_shape, input_shape = node.result_shape, input_node.result_shape
    if output_shape is not None and input_shape is not None and tuple(output_shape) != tuple(input_shape):
        _freeze(pruning_state, node)
        return
    pruning_state.node_keep_labels(node, input_node)


@register_node_handler(ELEMENTWISE_OPS_UIDS)
def elementwise_node_handler(
    pruning_state: PruneGraphParserState,
    node: OpNode,
    src_node: Optional[Node] = None,
) -> None:
    """Records the output labels of an element-wise operation.

    The output keeps the labels of ``src_node`` (by default the first
    positional argument). For ``where`` the labels of every traced tensor
    argument are merged dimension by dimension, the dimensions aligned from
    the last one as broadcasting aligns them, and a size-1 dimension that is
    broadcast does not take part. When the parser calls the handler (no
    ``src_node``):

    * further tensor arguments (``pow(x, exponent)``, ``clamp(x, min=t)``)
      are merged with the input in the same way;
    * ``prelu`` with one slope per channel merges the weight's labels with the
      input's channel dimension (1); other weight shapes freeze the input;
    * ``glu`` merges the two halves of its dimension position by position;
    * an output whose shape differs from the input's freezes the input and
      gets non-prunable labels.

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
    """
    if "where" in node.operation_name:
        _handle_where(pruning_state, node)
        return
    if src_node is None:
        _keep_input_labels(pruning_state, node, get_input_for_elementwise_node(node))
        return
    pruning_state.node_keep_labels(node, src_node)
