import pytest
import torch

from nuvra.pruning.graph_parsing.node_handlers.permute import tensor_permute_node_handler, tensor_transpose_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler
from nuvra.pruning.graph_parsing.tornquist import permute_prune_dims, swap_prune_dims
from nuvra.tensor_trace.wollevan import TraceableInt
from tests.pruning.graph_parsing.node_handlers.helpers import prunable


def test_registered_for_function_and_method_forms(graph):
    for operations, handler in (
        ((torch.permute, torch.Tensor.permute), tensor_permute_node_handler),
        ((torch.transpose, torch.Tensor.transpose), tensor_transpose_node_handler),
    ):
        assert {get_node_handler(graph.op(operation, (), None)) for operation in operations} == {handler}


@pytest.fixture
def x(graph):
    # Sizes 2, 3, 4 so each entry of a result tells which input dim it is.
    return graph.leaf((2, 3, 4))


def _run(graph, handler, operation, args, kwargs=None):
    node = graph.op(operation, args, None, kwargs)
    handler(graph.state, node)
    return graph.labels(node)


@pytest.mark.parametrize(
    "operation, dims, kwargs",
    [
        (torch.Tensor.permute, (0, 2, 1), {}),
        (torch.Tensor.permute, ([0, 2, 1],), {}),
        (torch.permute, ((0, 2, 1),), {}),
        (torch.permute, (torch.Size([0, 2, 1]),), {}),
        (torch.Tensor.permute, (), {"dims": [0, -1, 1]}),
        (torch.Tensor.permute, (0, TraceableInt(2, "d"), -2), {}),
    ],
    ids=["sizes", "list", "tuple", "torch.Size", "keyword-negative", "traced"],
)
def test_permute_reorders_dim_labels(graph, x, operation, dims, kwargs):
    src = graph.labels(x)
    out = _run(graph, tensor_permute_node_handler, operation, (x, *dims), kwargs)
    assert [o is s for o, s in zip(out, [src[0], src[2], src[1]])] == [True] * 3
    assert all(prunable(src[1]))


def test_permute_moves_missing_labels_and_takes_an_int(graph):
    x = graph.leaf((2, 3, 4), labels=[graph.state.generate_new_labels(n_labels=2, is_prunable=True), None,
                                      graph.state.generate_new_labels(n_labels=4, is_prunable=True)])
    src = graph.labels(x)
    assert _run(graph, tensor_permute_node_handler, torch.Tensor.permute, (x, 2, 0, 1)) == [src[2], src[0], None]
    y = graph.leaf((5,))
    assert _run(graph, tensor_permute_node_handler, torch.Tensor.permute, (y, 0)) == graph.labels(y)


@pytest.mark.parametrize(
    "operation, args, kwargs, order",
    [
        (torch.Tensor.transpose, (1, 2), {}, [0, 2, 1]),
        (torch.transpose, (1, 2), {}, [0, 2, 1]),
        (torch.transpose, (), {"dim0": 1, "dim1": 2}, [0, 2, 1]),
        (torch.Tensor.transpose, (-1, 0), {}, [2, 1, 0]),
        (torch.Tensor.transpose, (1, 1), {}, [0, 1, 2]),
        (torch.Tensor.transpose, (TraceableInt(0, "d"),), {"dim1": -2}, [1, 0, 2]),
    ],
    ids=["method", "function", "keywords", "negative", "same-dim", "traced-and-keyword"],
)
def test_transpose_swaps_two_dims(graph, x, operation, args, kwargs, order):
    src = graph.labels(x)
    out = _run(graph, tensor_transpose_node_handler, operation, (x, *args), kwargs)
    assert [o is src[i] for o, i in zip(out, order)] == [True] * 3


@pytest.mark.parametrize(
    "handler, operation, args",
    [(tensor_permute_node_handler, torch.Tensor.permute, ()), (tensor_transpose_node_handler, torch.Tensor.t, ())],
    ids=["permute", "transpose"],
)
def test_zero_dim_input_goes_to_the_default_handler(graph, handler, operation, args):
    scalar = graph.leaf(())
    node = graph.op(operation, (scalar, *args), ())
    handler(graph.state, node)
    assert graph.labels(node) == []


@pytest.mark.parametrize(
    "dims, expected",
    [
        ([2, 0, 1], "cab"),
        ((0, -1, -2), "acb"),
        (torch.Size([1, 2, 0]), "bca"),
        ([TraceableInt(2, "d"), 1, TraceableInt(-3, "e")], "cba"),
    ],
    ids=["list", "tuple-negative", "torch.Size", "traced"],
)
def test_permute_prune_dims_takes_any_sequence_of_dims(dims, expected):
    assert permute_prune_dims(["a", "b", "c"], dims) == list(expected)


@pytest.mark.parametrize("dim", [0, -1, TraceableInt(0, "d")], ids=["int", "negative", "traced"])
def test_permute_prune_dims_takes_one_dim_of_a_one_dimensional_input(dim):
    assert permute_prune_dims(["a"], dim) == ["a"]


@pytest.mark.parametrize(
    "dim0, dim1, expected",
    [(0, 2, "cba"), (-1, 1, "acb"), (TraceableInt(-3, "d"), TraceableInt(1, "e"), "bac"), (2, -1, "abc")],
    ids=["plain", "negative", "traced", "same-dim"],
)
def test_swap_prune_dims_exchanges_two_entries(dim0, dim1, expected):
    labels = ["a", "b", "c"]
    assert swap_prune_dims(labels, dim0, dim1) == list(expected) and labels == ["a", "b", "c"]


@pytest.mark.parametrize(
    "reorder", [lambda labels: permute_prune_dims(labels, [0, 3]), lambda labels: swap_prune_dims(labels, 0, -4)],
    ids=["permute", "swap"],
)
def test_dims_outside_the_input_are_refused(reorder):
    with pytest.raises(IndexError):
        reorder(["a", "b", "c"])
