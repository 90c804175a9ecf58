"""Channel labels through the functional LSTM (``torch.lstm``)."""

import warnings

import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.tensor_trace.tracing import OpNode, ParameterNode, is_operation_node
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["lstm_node_handler"]


@register_node_handler(torch_ops_uids(torch.lstm))
def lstm_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Ties an LSTM's input features and hidden units, and labels its output features.

    The input's feature labels merge with the input columns of the first
    layer's input-hidden weights; every occurrence of hidden unit ``j`` (gate
    rows of each weight and bias, hidden-hidden columns, upper-layer input
    columns, parameter initial states) becomes one label. The output sequence
    ``(T, B, D * H)`` gets ``[None, None, labels]``, the ``H`` labels repeated
    once per direction.

    Args:
        pruning_state: the parser state.
        node: the traced ``torch.lstm`` node; its ``result_shape`` is set to
            the shape of the output sequence.

    Raises:
        PruningEngineRuntimeException: for initial states other than a pair,
            or a weight whose size is no multiple of the hidden size.
        NotImplementedError: for an LSTM with projections.
    """
    args = node.args
    kwargs = node.kwargs
    input_node = get_argument(arg_pos=0, arg_key="input", args=args, kwargs=kwargs)
    hidden_states = list(get_argument(arg_pos=1, arg_key="hx", args=args, kwargs=kwargs))
    lstm_params = list(get_argument(arg_pos=2, arg_key="params", args=args, kwargs=kwargs))
    has_biases = get_argument(arg_pos=3, arg_key="has_biases", args=args, kwargs=kwargs)
    num_layers = get_argument(arg_pos=4, arg_key="num_layers", args=args, kwargs=kwargs)
    bidirectional = get_argument(arg_pos=7, arg_key="bidirectional", args=args, kwargs=kwargs)

    state_feature_dim = 2
    weight_out_dim = 0
    weight_in_dim = 1
    ih_w, hh_w, ih_b, hh_b = 0, 1, 2, 3

    if len(hidden_states) != 2:
        raise PruningEngineRuntimeException("LSTM layer has bad initial hidden states")
    h_state, c_state = hidden_states

    params_per_layer = 2
    if has_biases:
        params_per_layer *= 2
    if bidirectional:
        params_per_layer *= 2
    if int(num_layers) * params_per_layer != len(lstm_params):
        raise NotImplementedError("Pruning of LSTM with proj_size > 0 is not yet supported")

    hidden_state_size = h_state.result_shape[state_feature_dim]
    weight_ih_l0_reverse_pos = 4 if has_biases else 2

    input_labels = pruning_state.get_labels(input_node)
    param_labels = [pruning_state.get_labels(param) for param in lstm_params]

    for param in lstm_params:
        if is_operation_node(param):
            warnings.warn("LSTM layer have parameters dependent on model inputs", UserWarning, stacklevel=1)
    if hidden_state_size == 1:
        warnings.warn("LSTM layer with single output feature", UserWarning, stacklevel=1)

    def _labels_to_merge_groups(labels):
        if labels is None:
            return [None]
        n_labels = len(labels)
        if n_labels % hidden_state_size != 0:
            raise PruningEngineRuntimeException("Wrong dimension in LSTM weight: " + str(n_labels))
        return [labels[start:start + hidden_state_size] for start in range(0, n_labels, hidden_state_size)]

    def _get_layer_hidden_merge_groups(_layer_idx, _layer_param_labels):
        label_lists = [
            _layer_param_labels[ih_w][weight_out_dim],
            _layer_param_labels[hh_w][weight_out_dim],
            _layer_param_labels[hh_w][weight_in_dim],
        ]
        if _layer_idx != 0:
            label_lists.append(_layer_param_labels[ih_w][weight_in_dim])
        if has_biases:
            label_lists.append(_layer_param_labels[ih_b][weight_out_dim])
            label_lists.append(_layer_param_labels[hh_b][weight_out_dim])
        groups = []
        for labels in label_lists:
            groups.extend(_labels_to_merge_groups(labels))
        return groups

    input_labels_to_merge = [input_labels[state_feature_dim], param_labels[ih_w][weight_in_dim]]
    if bidirectional:
        input_labels_to_merge.append(param_labels[weight_ih_l0_reverse_pos][weight_in_dim])
    pruning_state.merge_label_groups(input_labels_to_merge)

    output_labels_to_merge = []
    for layer_idx, start in enumerate(range(0, len(param_labels), params_per_layer)):
        layer_param_labels = param_labels[start:start + params_per_layer]
        if bidirectional:
            middle_point = params_per_layer // 2
            output_labels_to_merge.extend(_get_layer_hidden_merge_groups(layer_idx, layer_param_labels[:middle_point]))
            output_labels_to_merge.extend(_get_layer_hidden_merge_groups(layer_idx, layer_param_labels[middle_point:]))
        else:
            output_labels_to_merge.extend(_get_layer_hidden_merge_groups(layer_idx, layer_param_labels))

    if isinstance(h_state, ParameterNode):
        output_labels_to_merge.append(pruning_state.get_labels(h_state)[state_feature_dim])
    if isinstance(c_state, ParameterNode):
        output_labels_to_merge.append(pruning_state.get_labels(c_state)[state_feature_dim])

    output_feature_labels = pruning_state.merge_label_groups(output_labels_to_merge)
    if bidirectional and output_feature_labels is not None:
        output_feature_labels = list(output_feature_labels) + list(output_feature_labels)

    node.result_shape = node.all_shapes[0]
    output_labels = [None, None, None]
    output_labels[state_feature_dim] = output_feature_labels
    pruning_state.add_node_output_info(node, output_labels)
