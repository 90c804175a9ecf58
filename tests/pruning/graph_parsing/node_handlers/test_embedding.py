import pytest
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.node_handlers.embedding import embedding_node_handler


@pytest.mark.parametrize(
    "idx_shape, args_of, kwargs_of",
    [
        ((4, 16), lambda i, w: (i, w), lambda i, w: {}),
        ((16,), lambda i, w: (i, w, None, None, 2.0), lambda i, w: {}),
        ((4, 16), lambda i, w: (i,), lambda i, w: {"weight": w}),
        ((4, 16), lambda i, w: (), lambda i, w: {"input": i, "weight": w}),
    ],
    ids=["2d-indices", "1d-indices-with-options", "weight-keyword", "all-keywords"],
)
def test_last_dim_carries_the_table_columns(graph, idx_shape, args_of, kwargs_of):
    idx, weight = graph.leaf(idx_shape, prunable=False), graph.leaf((1000, 64))
    node = graph.op(F.embedding, args_of(idx, weight), idx_shape + (64,), kwargs_of(idx, weight))
    embedding_node_handler(graph.state, node)
    assert graph.labels(node) == [None] * len(idx_shape) + [graph.labels(weight)[1]]
    assert graph.labels(node)[-1] is graph.labels(weight)[1]
    # Columns stay prunable; rows are addressed by index values and are frozen.
    assert [label.is_prunable for label in graph.labels(weight)[1]] == [True] * 64
    assert not any(label.is_prunable for label in graph.labels(weight)[0])


def test_unfollowed_table_columns_give_no_labels(graph):
    idx, weight = graph.leaf((4, 16)), graph.leaf((10, 64), labels=[None, None])
    node = graph.op(F.embedding, (idx, weight), (4, 16, 64))
    embedding_node_handler(graph.state, node)
    assert graph.labels(node) == [None, None, None]


def test_rows_too_many_to_follow_are_left_alone(graph):
    idx, weight = graph.leaf((4, 16)), graph.leaf((50000, 64), labels=[None, None])
    embedding_node_handler(graph.state, graph.op(F.embedding, (idx, weight), (4, 16, 64)))
    assert graph.labels(weight) == [None, None]
