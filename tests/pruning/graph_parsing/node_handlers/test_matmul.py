import logging

import pytest
import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.addmm import addmm_node_handler
from nuvra.pruning.graph_parsing.node_handlers.matmul import matmul_node_handler
from tests.pruning.graph_parsing.node_handlers.helpers import prunable

# Operand shapes, then per output entry where it comes from: ("a", d) / ("b", d)
# is that operand's own entry d, ("ab", d) the merge of a's batch entry d with
# b's batch entry aligned to it from the end, ("a*", d) / ("b*", d) that
# operand's entry d met by an added front entry (returned frozen).
_MATMUL_CASES = [
    ((8,), (8,), []),
    ((8,), (8, 3), [("b", 1)]),
    ((4, 8), (8,), [("a", 0)]),
    ((4, 8), (8, 3), [("a", 0), ("b", 1)]),
    ((5, 4, 8), (8, 3), [("a*", 0), ("a", 1), ("b", 1)]),
    ((8,), (5, 8, 3), [("b*", 0), ("b", 2)]),
    ((5, 4, 8), (8,), [("a*", 0), ("a", 1)]),
    ((5, 4, 8), (5, 8, 3), [("ab", 0), ("a", 1), ("b", 2)]),
    ((6, 5, 4, 8), (5, 8, 3), [("a*", 0), ("ab", 1), ("a", 2), ("b", 2)]),
]


@pytest.mark.parametrize(
    "shape_a, shape_b, expected", _MATMUL_CASES,
    ids=["1d-1d", "1d-2d", "2d-1d", "2d-2d", "3d-2d", "1d-3d", "3d-1d", "bmm", "4d-3d"],
)
def test_matmul_rank_rules(graph, shape_a, shape_b, expected):
    a, b = graph.leaf(shape_a), graph.leaf(shape_b)
    node = graph.op(torch.matmul, (a, b), torch.matmul(torch.zeros(shape_a), torch.zeros(shape_b)).shape)
    matmul_node_handler(graph.state, node)
    la, lb = graph.labels(a), graph.labels(b)
    assert la[-1] == (lb[-2] if len(lb) > 1 else lb[-1])  # contracted dims are tied
    out = graph.labels(node)
    assert len(out) == len(expected)
    for entry, (source, dim) in zip(out, expected):
        if source == "ab":
            assert entry == la[dim] == lb[dim - (len(la) - len(lb))]
            assert all(prunable(entry))
        elif source in ("a*", "b*"):
            own = la if source == "a*" else lb
            assert entry is own[dim] and not any(prunable(entry))
        else:
            assert entry is (la if source == "a" else lb)[dim]
            assert all(prunable(entry))


@pytest.mark.parametrize(
    "operation, args_of, kwargs_of",
    [
        (torch.matmul, lambda a, b: (), lambda a, b: {"input": a, "other": b}),
        (torch.Tensor.matmul, lambda a, b: (a,), lambda a, b: {"other": b}),
        (torch.Tensor.__matmul__, lambda a, b: (a, b), lambda a, b: {}),
        (torch.mm, lambda a, b: (a,), lambda a, b: {"mat2": b}),
        (torch.Tensor.mm, lambda a, b: (a, b), lambda a, b: {}),
        (torch.linalg.matmul, lambda a, b: (a, b), lambda a, b: {}),
    ],
    ids=["matmul-keywords", "method-keyword", "at-operator", "mm-keyword", "mm-method", "linalg"],
)
def test_operands_are_found_by_position_or_keyword(graph, operation, args_of, kwargs_of):
    a, b = graph.leaf((4, 8)), graph.leaf((8, 3))
    node = graph.op(operation, args_of(a, b), (4, 3), kwargs_of(a, b))
    matmul_node_handler(graph.state, node)
    assert graph.labels(node) == [graph.labels(a)[0], graph.labels(b)[1]]
    assert graph.labels(a)[1] == graph.labels(b)[0]


@pytest.mark.parametrize("labelled", [False, True], ids=["unfollowed", "one-label"])
def test_batch_of_one_against_a_larger_batch_freezes(graph, labelled):
    a_labels = [graph.state.generate_new_labels(1, True) if labelled else None, None, None]
    a = graph.leaf((1, 4, 8), labels=a_labels)
    b = graph.leaf((5, 8, 3))
    node = graph.op(torch.matmul, (a, b), (5, 4, 3))
    matmul_node_handler(graph.state, node)
    assert graph.labels(node)[0] is graph.labels(b)[0]
    assert not any(prunable(graph.labels(b)[0]))


def test_contracted_dim_without_labels_freezes_the_other_side(graph, caplog):
    a = graph.leaf((4, 8), labels=[None, None])
    b = graph.leaf((8, 3))
    node = graph.op(torch.mm, (a, b), (4, 3))
    with caplog.at_level(logging.DEBUG, logger="nuvra.pruning.graph_parsing.node_handlers.matmul"):
        matmul_node_handler(graph.state, node)
    assert not any(prunable(graph.labels(b)[0]))
    assert graph.labels(node) == [None, graph.labels(b)[1]]
    assert "shape_1: torch.Size([4, 8]), shape_2: torch.Size([8, 3])" in caplog.messages


def test_chained_products_tie_the_inner_dimensions(graph):
    x, w1, w2 = graph.leaf((4, 8)), graph.leaf((8, 16)), graph.leaf((16, 3))
    h = graph.op(torch.Tensor.__matmul__, (x, w1), (4, 16))
    matmul_node_handler(graph.state, h)
    y = graph.op(torch.Tensor.__matmul__, (h, w2), (4, 3))
    matmul_node_handler(graph.state, y)
    assert graph.labels(w1)[1] == graph.labels(w2)[0] == graph.labels(h)[1]
    assert all(prunable(graph.labels(w1)[1]))


@pytest.mark.parametrize(
    "operation, args_of, kwargs_of",
    [
        (torch.addmm, lambda b, x, w: (b, x, w), lambda b, x, w: {}),
        (torch.Tensor.addmm, lambda b, x, w: (b, x, w), lambda b, x, w: {}),
        (torch.addmm, lambda b, x, w: (), lambda b, x, w: {"input": b, "mat1": x, "mat2": w}),
        (torch.addmm, lambda b, x, w: (b,), lambda b, x, w: {"mat1": x, "mat2": w, "beta": 0}),
        (torch.Tensor.addmm, lambda b, x, w: (b,), lambda b, x, w: {"mat1": x, "mat2": w}),
    ],
    ids=["function", "method", "keywords", "bias-positional-zero-beta", "method-keywords"],
)
def test_addmm_ties_contraction_and_bias_columns(graph, caplog, operation, args_of, kwargs_of):
    b, x, w = graph.leaf((3,)), graph.leaf((4, 8)), graph.leaf((8, 3))
    node = graph.op(operation, args_of(b, x, w), (4, 3), kwargs_of(b, x, w))
    with caplog.at_level(logging.DEBUG, logger="nuvra.pruning.graph_parsing.node_handlers.addmm"):
        addmm_node_handler(graph.state, node)
    out = graph.labels(node)
    assert graph.labels(x)[1] == graph.labels(w)[0] and all(prunable(graph.labels(w)[0]))
    assert out[1] == graph.labels(b)[0] == graph.labels(w)[1] and all(prunable(out[1]))
    # The bias has no row dimension: the rows are returned frozen, unmerged.
    assert out[0] is graph.labels(x)[0] and not any(prunable(out[0]))
    assert caplog.messages.count(
        "shape_bias: torch.Size([3]), shape_1: torch.Size([4, 8]), shape_2: torch.Size([8, 3])"
    ) == 1


def test_addmm_full_bias_merges_rows_and_columns(graph):
    b, x, w = graph.leaf((4, 3)), graph.leaf((4, 8)), graph.leaf((8, 3))
    node = graph.op(torch.addmm, (b, x, w), (4, 3))
    addmm_node_handler(graph.state, node)
    assert graph.labels(node) == graph.labels(b) == [graph.labels(x)[0], graph.labels(w)[1]]


@pytest.mark.parametrize("labelled", [False, True], ids=["unfollowed", "one-label"])
def test_addmm_bias_of_one_row_freezes_the_rows(graph, labelled):
    row = graph.state.generate_new_labels(1, True) if labelled else None
    b = graph.leaf((1, 3), labels=[row, graph.state.generate_new_labels(3, True)])
    b_labels = graph.labels(b)
    x, w = graph.leaf((4, 8)), graph.leaf((8, 3))
    node = graph.op(torch.addmm, (b, x, w), (4, 3))
    addmm_node_handler(graph.state, node)
    out = graph.labels(node)
    assert out[0] is graph.labels(x)[0] and not any(prunable(out[0]))
    assert out[1] == b_labels[1] == graph.labels(w)[1] and all(prunable(out[1]))
