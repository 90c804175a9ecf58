import pytest
import torch
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.node_handlers.layer_norm import layer_norm_node_handler
from tests.pruning.graph_parsing.node_handlers.helpers import prunable


@pytest.mark.parametrize(
    "normalized_shape",
    [(16,), [16], torch.Size([16]), 16],
    ids=["tuple", "list", "torch.Size", "bare-int"],
)
def test_last_dim_ties_input_weight_and_bias(graph, normalized_shape):
    x, weight, bias = graph.leaf((2, 5, 16)), graph.leaf((16,)), graph.leaf((16,))
    node = graph.op(F.layer_norm, (x, normalized_shape, weight, bias), (2, 5, 16))
    input_labels = graph.labels(x)
    layer_norm_node_handler(graph.state, node)
    out = graph.labels(node)
    assert out is not input_labels
    assert out[0] is input_labels[0] and out[1] is input_labels[1]
    assert out[2] == input_labels[2] == graph.labels(weight)[0] == graph.labels(bias)[0]
    assert all(prunable(out[2]))


def test_several_normalized_dims_and_keyword_arguments(graph):
    x = graph.leaf((2, 8, 4, 3))
    weight, bias = graph.leaf((8, 4, 3)), graph.leaf((8, 4, 3))
    kwargs = {"input": x, "normalized_shape": (8, 4, 3), "weight": weight, "bias": bias}
    node = graph.op(F.layer_norm, (), (2, 8, 4, 3), kwargs)
    layer_norm_node_handler(graph.state, node)
    out = graph.labels(node)
    assert out[0] is graph.labels(x)[0]
    assert out[1:] == graph.labels(weight) == graph.labels(bias) == graph.labels(x)[1:]


def test_without_affine_parameters_the_normalized_dims_pass_through_frozen(graph):
    # Only the call's literal ``normalized_shape`` holds their sizes, and pruning cannot rewrite it.
    x = graph.leaf((2, 5, 16))
    node = graph.op(F.layer_norm, (x, (5, 16)), (2, 5, 16))
    layer_norm_node_handler(graph.state, node)
    assert [a is b for a, b in zip(graph.labels(node), graph.labels(x))] == [True, True, True]
    assert [any(prunable(entry)) for entry in graph.labels(node)] == [True, False, False]


def test_unfollowed_input_dim_freezes_the_parameters(graph):
    x = graph.leaf((2, 16), labels=[None, None])
    weight = graph.leaf((16,))
    node = graph.op(F.layer_norm, (x, (16,), weight), (2, 16))
    layer_norm_node_handler(graph.state, node)
    assert graph.labels(node) == [None, graph.labels(weight)[0]]
    assert not any(prunable(graph.labels(weight)[0]))
