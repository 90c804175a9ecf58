import pytest
import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.reduce import unary_reduce_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler

_REDUCTIONS = [
    torch.amax, torch.Tensor.amin, torch.logsumexp, torch.mean, torch.Tensor.nanmean, torch.nansum, torch.prod,
    torch.Tensor.std, torch.sum, torch.var, torch.norm, torch.Tensor.norm, torch.linalg.norm,
]
SHAPE = (2, 3, 4, 5)


def test_registered_for_the_reductions(graph):
    assert {get_node_handler(graph.op(operation, (), None)) for operation in _REDUCTIONS} == {unary_reduce_handler}


def _reduce(graph, x, operation, args, kwargs=None):
    node = graph.op(operation, (x, *args), None, kwargs)
    unary_reduce_handler(graph.state, node)
    return graph.labels(node)


@pytest.mark.parametrize(
    "operation, args, kwargs, kept",
    [
        (torch.sum, (1,), {}, [0, 2, 3]),
        (torch.Tensor.sum, (1, True), {}, [0, None, 2, 3]),
        (torch.mean, (-1,), {}, [0, 1, 2]),
        (torch.Tensor.mean, ((1, -3),), {}, [0, 2, 3]),
        (torch.amax, (), {}, []),
        (torch.sum, (), {"keepdim": True}, [None] * 4),
        (torch.Tensor.prod, (), {"dim": 2, "keepdim": True}, [0, 1, None, 3]),
        (torch.logsumexp, ([],), {}, []),
        # std / var: a leading bool is the correction flag, not the dimension.
        (torch.std, (True,), {}, []),
        (torch.Tensor.std, (1, True, True), {}, [0, None, 2, 3]),
        (torch.std, (1,), {"dim": None}, []),
        (torch.var, (2,), {"keepdim": True}, [0, 1, None, 3]),
        (torch.Tensor.var, (False, True), {"dim": [0, 3]}, [1, 2]),
        # norm: the order comes before the dimension, whatever its type.
        (torch.norm, (2, 1, True), {}, [0, None, 2, 3]),
        (torch.norm, ("fro", (0, 1)), {}, [2, 3]),
        (torch.Tensor.norm, (2.0, 1), {}, [0, 2, 3]),
        (torch.linalg.norm, (2, (2, 3)), {}, [0, 1]),
        (torch.linalg.norm, (None, 1, True), {}, [0, None, 2, 3]),
        (torch.linalg.norm, (), {"ord": 2, "dim": -1}, [0, 1, 2]),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_reduced_dims_disappear_or_stay_unlabelled(graph, operation, args, kwargs, kept):
    x = graph.leaf(SHAPE)
    src = graph.labels(x)
    out = _reduce(graph, x, operation, args, kwargs)
    assert len(out) == len(kept)
    for entry, dim in zip(out, kept):
        assert entry is None if dim is None else entry is src[dim]


@pytest.mark.parametrize("dim", ["C", ["C", 1]], ids=["name", "name-in-list"])
def test_named_dims_are_refused(graph, dim):
    x = graph.leaf(SHAPE)
    with pytest.raises(PruningEngineRuntimeException, match="Pruning does not support named tensors"):
        _reduce(graph, x, torch.sum, (dim,))


def test_unlabelled_dim_stays_unlabelled_and_nothing_is_frozen(graph):
    labels = [None, graph.state.generate_new_labels(n_labels=3, is_prunable=True)]
    x = graph.leaf((2, 3, 4), labels=labels + [None])
    assert _reduce(graph, x, torch.sum, (2,)) == [None, labels[1]]
    assert all(label.is_prunable for label in labels[1])
