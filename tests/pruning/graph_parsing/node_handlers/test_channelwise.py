import pytest
import torch
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.channelwise import batch_norm_node_handler, channelwise_node_handler
from tests.pruning.graph_parsing.node_handlers.helpers import prunable


@pytest.mark.parametrize(
    "operation, extra_args, out_shape",
    [
        (F.avg_pool2d, (2,), (2, 8, 2, 2)),
        (F.adaptive_avg_pool2d, (1,), (2, 8, 1, 1)),
        (F.interpolate, (), (2, 8, 8, 8)),
        (F.pad, ((1, 1, 1, 1),), (2, 8, 6, 6)),
        (F.grid_sample, ("grid",), (2, 8, 3, 3)),
        (F.max_unpool2d, ("indices", 2), (2, 8, 8, 8)),
    ],
    ids=["avg-pool", "adaptive-pool", "interpolate", "spatial-pad", "grid-sample", "max-unpool"],
)
def test_channel_dim_passes_through_and_nothing_else(graph, operation, extra_args, out_shape):
    x = graph.leaf((2, 8, 4, 4))
    others = {"grid": graph.leaf((2, 3, 3, 2)), "indices": graph.leaf((2, 8, 4, 4))}
    args = (x,) + tuple(others.get(a, a) if isinstance(a, str) else a for a in extra_args)
    node = graph.op(operation, args, out_shape)
    channelwise_node_handler(graph.state, node)
    out = graph.labels(node)
    assert out[1] is graph.labels(x)[1]
    assert [out[0], out[2], out[3]] == [None, None, None]
    assert all(label.is_prunable for label in graph.state.all_labels())


@pytest.mark.parametrize(
    "in_shape, out_shape",
    [((2, 8, 4), (2, 10, 4)), ((6,), (8,))],
    ids=["pad-grows-channels", "one-dim"],
)
def test_channels_that_do_not_map_one_to_one_are_frozen(graph, in_shape, out_shape):
    x = graph.leaf(in_shape)
    node = graph.op(F.pad, (x, (1, 1)), out_shape)
    channelwise_node_handler(graph.state, node)
    assert graph.labels(node) == [None] * len(out_shape)
    assert not any(label.is_prunable for label in graph.state.all_labels())


def test_keyword_input_of_a_pooling_raises(graph):
    x = graph.leaf((2, 8, 4, 4))
    with pytest.raises(NotImplementedError, match="^Unimplemented elementwise function call"):
        channelwise_node_handler(graph.state, graph.op(F.avg_pool2d, (), (2, 8, 2, 2), {"input": x, "kernel_size": 2}))


def _bn_params(graph, channels, n=4):
    return [graph.leaf((channels,)) for _ in range(n)]


@pytest.mark.parametrize("keyword_input", [False, True], ids=["positional", "keyword-input"])
def test_batch_norm_ties_input_channels_with_every_parameter(graph, keyword_input):
    x = graph.leaf((2, 8, 4, 4))
    mean, var, weight, bias = _bn_params(graph, 8)
    if keyword_input:
        node = graph.op(F.batch_norm, (), (2, 8, 4, 4), {"input": x, "running_mean": mean, "running_var": var,
                                                          "weight": weight, "bias": bias})
    else:
        node = graph.op(F.batch_norm, (x, mean, var, weight, bias, False), (2, 8, 4, 4))
    input_labels = graph.labels(x)
    before = [input_labels[d] for d in (0, 2, 3)]
    batch_norm_node_handler(graph.state, node)
    out = graph.labels(node)
    assert out is graph.labels(x)
    assert [out[d] for d in (0, 2, 3)] == before
    for param in (mean, var, weight, bias):
        assert graph.labels(param)[0] == out[1]
    assert len(set(out[1])) == 8 and all(prunable(out[1]))


def test_batch_norm_without_parameters_keeps_the_input_labels(graph):
    x = graph.leaf((2, 8, 4))
    channel_labels = graph.labels(x)[1]
    node = graph.op(F.batch_norm, (x, None, None), (2, 8, 4))
    batch_norm_node_handler(graph.state, node)
    assert graph.labels(node)[1] is channel_labels


def test_batch_norm_parameter_without_labels_freezes_the_first_labelled_one(graph):
    x = graph.leaf((2, 8, 4))
    mean = graph.leaf((8,), labels=[None])
    var, weight = _bn_params(graph, 8, n=2)
    node = graph.op(F.batch_norm, (x, mean, var, weight), (2, 8, 4))
    batch_norm_node_handler(graph.state, node)
    assert graph.labels(node)[1] == graph.labels(var)[0] == graph.labels(weight)[0]
    assert not any(prunable(graph.labels(node)[1]))


@pytest.mark.parametrize("bad_shape", [(8, 1), ()], ids=["two-dims", "no-dim"])
def test_batch_norm_parameter_of_wrong_rank_raises_before_any_change(graph, bad_shape):
    x = graph.leaf((2, 8, 4))
    mean, var = _bn_params(graph, 8, n=2)
    weight = graph.leaf(bad_shape)
    node = graph.op(F.batch_norm, (x, mean, var, weight), (2, 8, 4))
    before = [list(graph.labels(n)[0]) if graph.labels(n) else None for n in (x, mean, var)]
    with pytest.raises(PruningEngineRuntimeException, match="^One of the batch norm parameters has more than one dimension$"):
        batch_norm_node_handler(graph.state, node)
    assert [graph.labels(n)[0] for n in (x, mean, var)] == before
    assert len(graph.state.all_labels()) == 2 + 8 + 4 + 8 + 8 + sum(s for s in bad_shape if s > 1)


def test_batch_norm_same_tensor_as_weight_and_bias(graph):
    x = graph.leaf((2, 8))
    weight = graph.leaf((8,))
    node = graph.op(F.batch_norm, (x, None, None, weight, weight), (2, 8))
    batch_norm_node_handler(graph.state, node)
    assert graph.labels(node)[1] == graph.labels(weight)[0]
