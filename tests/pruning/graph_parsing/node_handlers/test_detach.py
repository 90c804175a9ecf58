import logging

import torch
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.node_handlers.detach import detach_node_handler
from tests.pruning.graph_parsing.node_handlers.helpers import prunable


def _all_prunable(graph, node):
    return [all(prunable(entry)) for entry in graph.labels(node) if entry is not None]


def test_detach_freezes_the_producer_and_its_inputs(graph, caplog):
    x, w, b = graph.leaf((2, 3, 8, 8)), graph.leaf((4, 3, 3, 3)), graph.leaf((4,))
    y = graph.op(F.conv2d, (x, w, b), (2, 4, 6, 6))
    graph.state.add_node_output_info(y, [graph.labels(x)[0], graph.labels(w)[0], None, None])
    untouched = graph.leaf((4,))
    node = graph.op(torch.Tensor.detach, (y,), (2, 4, 6, 6))
    with caplog.at_level(logging.DEBUG, logger="nuvra.pruning.graph_parsing.tornquist.tornquist"):
        detach_node_handler(graph.state, node)
    assert graph.labels(node) is graph.labels(y)
    for frozen in (x, w, b, y):
        assert not any(_all_prunable(graph, frozen))
    assert all(_all_prunable(graph, untouched))
    lines = [m for m in caplog.messages if "were marked as non-prunable." in m and "for node" in m]
    assert lines[0].startswith("Input labels for node ") and lines[1].startswith("Output labels for node ")


def test_detach_of_a_leaf_freezes_only_the_leaf(graph):
    x, other = graph.leaf((2, 8), labels=None), graph.leaf((2, 8))
    node = graph.op(torch.Tensor.detach, (), (2, 8), {"self": x})
    detach_node_handler(graph.state, node)
    assert graph.labels(node) is graph.labels(x)
    assert not any(_all_prunable(graph, x)) and all(_all_prunable(graph, other))


def test_unfollowed_dim_stays_none(graph):
    x = graph.leaf((1, 8))
    node = graph.op(torch.Tensor.detach, (x,), (1, 8))
    detach_node_handler(graph.state, node)
    assert graph.labels(node)[0] is None and not any(prunable(graph.labels(node)[1]))
