import warnings

import pytest
import torch
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.lstm import lstm_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler
from nuvra.pruning.prune import prune_model
from nuvra.tensor_trace.tracing import ParameterNode
from tests.pruning.graph_parsing.node_handlers.helpers import parse_model, prunable


def _param_labels(output, name):
    (node,) = [n for n in output.channel_labels_by_nodes if isinstance(n, ParameterNode) and name in n.links_to_tensor_in_model]
    return output.channel_labels_by_nodes[node]


@pytest.mark.parametrize(
    "kwargs, n_out",
    [({}, 32), ({"num_layers": 2, "bidirectional": True}, 64), ({"bias": False, "bidirectional": True}, 64)],
    ids=["one-layer", "two-layers-bidirectional", "bidirectional-no-bias"],
)
def test_lstm_ties_hidden_units_across_gates_layers_and_directions(kwargs, n_out):
    lstm = nn.LSTM(16, 32, **kwargs).eval()
    output, by_name = parse_model(lstm, torch.randn(5, 3, 16))
    (node,) = by_name["lstm"]
    out = output.channel_labels_by_nodes[node]
    assert node.result_shape == (5, 3, n_out)
    assert out[:2] == [None, None] and len(out[2]) == n_out and len(set(out[2])) == 32
    hidden = out[2][:32]
    assert out[2][32:] in ([], hidden)
    for name in ("weight_hh_l0", "weight_ih_l0"):
        rows, cols = _param_labels(output, name)
        assert [rows[g * 32:(g + 1) * 32] for g in range(4)] == [hidden] * 4
    assert _param_labels(output, "weight_hh_l0")[1] == hidden
    if kwargs.get("num_layers") == 2:
        assert _param_labels(output, "weight_ih_l1")[1] == hidden * 2
        assert _param_labels(output, "weight_hh_l1_reverse")[1] == hidden
    # The input's features and the first layer's input columns, both directions, are one.
    (features,) = [labels[2] for n, labels in output.channel_labels_by_nodes.items() if n.unique_name.startswith("placeholder") and tuple(n.result_shape) == (5, 3, 16)]
    assert _param_labels(output, "weight_ih_l0")[1] == features
    if kwargs.get("bidirectional"):
        assert _param_labels(output, "weight_ih_l0_reverse")[1] == features


class _Tagger(nn.Module):
    """A projection into an LSTM and a linear head over its output sequence."""

    def __init__(self, **lstm_kwargs):
        super().__init__()
        self.embed = nn.Linear(5, 16)
        self.lstm = nn.LSTM(16, 12, **lstm_kwargs)
        self.head = nn.Linear(12 * (2 if lstm_kwargs.get("bidirectional") else 1), 3)

    def forward(self, x):
        return self.head(self.lstm(self.embed(x))[0])


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"num_layers": 2, "bidirectional": True}, {"bias": False, "batch_first": True}],
    ids=["one-layer", "two-layers-bidirectional", "no-bias-batch-first"],
)
def test_half_pruned_lstm_runs_with_fewer_features_and_hidden_units(kwargs):
    model = _Tagger(**kwargs).eval()
    x = torch.randn(4, 2, 5)
    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2
    )
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half)
    assert pruned(x).shape == (4, 2, 3)
    assert (pruned.lstm.input_size, pruned.lstm.hidden_size) == (8, 6)


class _FinalState(nn.Module):
    """A two-layer LSTM whose head reads its final hidden state ``(2 * directions, B, H)``."""

    def __init__(self, read, n_features, bidirectional):
        super().__init__()
        self.embed = nn.Linear(5, 8)
        self.lstm = nn.LSTM(8, 6, num_layers=2, bidirectional=bidirectional)
        self.head = nn.Linear(n_features(2 if bidirectional else 1), 2)
        self.read = read

    def forward(self, x):
        _, (h, _) = self.lstm(self.embed(x))
        return self.head(self.read(h))


# (read of the final state, head input size for the number of directions)
_FINAL_STATE_READS = {
    "permute-reshape": (lambda h: h.permute(1, 0, 2).reshape(h.shape[1], -1), lambda d: 12 * d),
    "transpose-flatten": (lambda h: h.transpose(0, 1).flatten(1), lambda d: 12 * d),
    "sum": (lambda h: h.sum(0), lambda d: 6),
    "cat": (lambda h: torch.cat([h[-1], h[-2]], 1), lambda d: 12),
    # With a sequence of two steps, as many elements as the output sequence.
    "flatten": (lambda h: h.flatten(), lambda d: 36 * d),
}


@pytest.mark.filterwarnings("ignore:Some prunable groups did not receive gradients")
@pytest.mark.parametrize("bidirectional", [True, False], ids=["bidirectional", "one-direction"])
@pytest.mark.parametrize("read", list(_FINAL_STATE_READS))
def test_final_hidden_state_read_by_any_handler_keeps_the_pruned_model_running(read, bidirectional):
    # The node's labels describe the output sequence: with two directions its
    # features are twice the final state's, so the hidden units are kept
    # rather than the parse ending or the head's inputs being mislabelled.
    model = _FinalState(*_FINAL_STATE_READS[read], bidirectional=bidirectional).eval()
    x = torch.randn(2, 3, 5)
    reference = model(x)
    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2
    )
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half)
    assert pruned(x).shape == reference.shape
    assert pruned.lstm.input_size == 4
    if bidirectional:
        assert pruned.lstm.hidden_size == 6


def test_registered_for_the_functional_lstm(graph):
    assert get_node_handler(graph.op(torch.lstm, (), None)) is lstm_node_handler


@pytest.mark.filterwarnings("ignore:LSTM with projections is not supported with oneDNN")
def test_lstm_with_projections_is_refused():
    with pytest.raises(NotImplementedError, match="Pruning of LSTM with proj_size > 0 is not yet supported"):
        parse_model(nn.LSTM(16, 32, proj_size=8).eval(), torch.randn(5, 3, 16))


class _LastHidden(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(8, 6, bidirectional=True)
        self.fc = nn.Linear(6, 2)

    def forward(self, x):
        _, (h, _) = self.lstm(x)
        return self.fc(h[-1])


def test_final_state_of_a_bidirectional_lstm_is_frozen_not_mislabelled():
    output, by_name = parse_model(_LastHidden().eval(), torch.randn(4, 3, 8))
    (getitem,) = by_name["__getitem__"]
    assert output.channel_labels_by_nodes[getitem] == [None, None]
    hidden = output.channel_labels_by_nodes[by_name["lstm"][0]][2]
    assert not any(prunable(hidden))


def _lstm_node(graph, hx, params, has_biases=False, num_layers=1, bidirectional=False, seq=(5, 3, 4)):
    x = graph.leaf(seq)
    return graph.op(torch.lstm, (x, hx, params, has_biases, num_layers, 0.0, False, bidirectional, False), None)


def test_parameter_initial_state_joins_the_hidden_units(graph):
    params = [graph.leaf((8, 4), parameter=True), graph.leaf((8, 2), parameter=True)]
    h0, c0 = graph.leaf((1, 3, 2), parameter=True), graph.leaf((1, 3, 2))
    node = _lstm_node(graph, [h0, c0], params)
    node.all_shapes = [(5, 3, 2), (1, 3, 2), (1, 3, 2)]
    lstm_node_handler(graph.state, node)
    hidden = graph.labels(node)[2]
    assert node.result_shape == (5, 3, 2)
    assert graph.labels(h0)[2] == hidden and graph.labels(c0)[2] != hidden


def test_single_hidden_unit_warns_and_merges_into_one_label(graph):
    params = [graph.leaf((4, 4), parameter=True), graph.leaf((4, 1), parameter=True)]
    node = _lstm_node(graph, [graph.leaf((1, 3, 1)), graph.leaf((1, 3, 1))], params)
    node.all_shapes = [(5, 3, 1)]
    with pytest.warns(UserWarning, match="LSTM layer with single output feature"):
        lstm_node_handler(graph.state, node)
    assert len(set(graph.labels(params[0])[0])) == 1


def test_operation_parameters_warn_once_each(graph):
    weights = [graph.leaf((8, 4)), graph.leaf((8, 2))]
    params = [graph.op(torch.Tensor.clone, (w,), w.result_shape) for w in weights]
    for p, w in zip(params, weights):
        graph.state.node_keep_labels(p, w)
    node = _lstm_node(graph, [graph.leaf((1, 3, 2)), graph.leaf((1, 3, 2))], params)
    node.all_shapes = [(5, 3, 2)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lstm_node_handler(graph.state, node)
    assert [str(w.message) for w in caught] == ["LSTM layer have parameters dependent on model inputs"] * 2
    hidden = graph.labels(node)[2]
    assert len(hidden) == 2 and graph.labels(params[1])[1] == hidden


@pytest.mark.parametrize(
    "hx_count, weight_rows, error, message",
    [
        (1, 8, PruningEngineRuntimeException, "LSTM layer has bad initial hidden states"),
        (2, 7, PruningEngineRuntimeException, "Wrong dimension in LSTM weight: 7"),
    ],
    ids=["one-state", "bad-weight"],
)
def test_malformed_lstm_calls_raise(graph, hx_count, weight_rows, error, message):
    params = [graph.leaf((weight_rows, 4), parameter=True), graph.leaf((8, 2), parameter=True)]
    hx = [graph.leaf((1, 3, 2)) for _ in range(hx_count)]
    node = _lstm_node(graph, hx, params)
    node.all_shapes = [(5, 3, 2)]
    with pytest.raises(error, match=message):
        lstm_node_handler(graph.state, node)
