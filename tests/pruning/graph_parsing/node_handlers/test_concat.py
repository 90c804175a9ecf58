import pytest
import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.concat import cat_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler
from tests.pruning.graph_parsing.node_handlers.helpers import prunable


def test_registered_for_cat_and_concat(graph):
    assert {get_node_handler(graph.op(operation, (), None)) for operation in (torch.cat, torch.concat)} == {
        cat_node_handler
    }


def _cat(graph, args, shape, kwargs=None, operation=torch.cat):
    node = graph.op(operation, args, shape, kwargs)
    cat_node_handler(graph.state, node)
    return graph.labels(node)


@pytest.mark.parametrize(
    "operation, args, kwargs",
    [
        (torch.cat, ("ab", 1), {}),
        (torch.cat, ("ab",), {"dim": 1}),
        (torch.concat, (), {"tensors": "ab", "dim": -2}),
    ],
    ids=["positional", "keyword-dim", "keyword-tensors-negative-dim"],
)
def test_cat_lists_labels_along_its_dim_and_merges_the_others(graph, operation, args, kwargs):
    a, b = graph.leaf((2, 3, 5)), graph.leaf((2, 4, 5))
    la, lb = list(graph.labels(a)), list(graph.labels(b))
    pairs = [a, b]
    args = tuple(pairs if arg == "ab" else arg for arg in args)
    kwargs = {key: pairs if value == "ab" else value for key, value in kwargs.items()}
    out = _cat(graph, args, (2, 7, 5), kwargs, operation)
    assert out[1] == la[1] + lb[1] and len(set(out[1])) == 7
    for dim, size in ((0, 2), (2, 5)):
        assert len(set(out[dim])) == size
        assert graph.labels(a)[dim] == graph.labels(b)[dim] == out[dim]


def test_cat_without_dim_uses_dim_zero(graph):
    a, b = graph.leaf((2, 3)), graph.leaf((4, 3))
    la0, lb0 = graph.labels(a)[0], graph.labels(b)[0]
    out = _cat(graph, ([a, b],), (6, 3))
    assert out[0] == la0 + lb0 and graph.labels(a)[1] == graph.labels(b)[1] == out[1]


def test_single_tensor_keeps_its_labels(graph):
    a = graph.leaf((2, 0, 3))
    assert _cat(graph, ([a], 1), (2, 0, 3)) is graph.labels(a)


def test_missing_labels_along_cat_dim_become_fresh_frozen_labels(graph):
    a = graph.leaf((2, 3, 5))
    b = graph.leaf((2, 4, 5), labels=[graph.state.generate_new_labels(n_labels=2, is_prunable=True), None,
                                      graph.state.generate_new_labels(n_labels=5, is_prunable=True)])
    out = _cat(graph, ([a, b], 1), (2, 7, 5))
    assert out[1][:3] == graph.labels(a)[1] and all(prunable(out[1][:3]))
    assert len(out[1]) == 7 and not any(prunable(out[1][3:]))
    assert graph.labels(b)[1] is None


def test_missing_labels_along_another_dim_freeze_it(graph):
    a = graph.leaf((2, 3, 5))
    b = graph.leaf((2, 4, 5), labels=[graph.state.generate_new_labels(n_labels=2, is_prunable=True),
                                      graph.state.generate_new_labels(n_labels=4, is_prunable=True), None])
    out = _cat(graph, ([a, b], 1), (2, 7, 5))
    assert out[2] is None and not any(prunable(graph.labels(a)[2]))
    assert len(out[0]) == 2 and len(out[1]) == 7


def test_three_inputs_and_the_same_input_twice(graph):
    a, b, c = graph.leaf((2, 1)), graph.leaf((2, 2)), graph.leaf((2, 3))
    out = _cat(graph, ([a, b, c], 1), (2, 6))
    assert len(out[1]) == 6 and out[1][1:] == graph.labels(b)[1] + graph.labels(c)[1]
    assert out[0] == graph.labels(a)[0] == graph.labels(c)[0]
    d = graph.leaf((2, 3))
    out = _cat(graph, ([d, d], 1), (2, 6))
    assert out[1] == graph.labels(d)[1] * 2 and out[0] == graph.labels(d)[0]


def test_empty_inputs(graph):
    a, b = graph.leaf((2, 0, 5)), graph.leaf((2, 4, 5))
    out = _cat(graph, ([a, b], 1), (2, 4, 5))
    assert out[1] == graph.labels(b)[1]
    c, d = graph.leaf((0, 3)), graph.leaf((0, 4))
    out = _cat(graph, ([c, d], 1), (0, 7))  # empty outside the cat dim: default handling
    assert len(out) == 2
    e, f = graph.leaf((0,)), graph.leaf((2, 4))  # a 1-d empty tensor beside a 2-d one adds nothing
    assert _cat(graph, ([e, f], 1), (2, 4)) == graph.labels(f)


def test_unequal_sizes_outside_cat_dim_raise(graph):
    a, b = graph.leaf((2, 3)), graph.leaf((3, 3))
    with pytest.raises(PruningEngineRuntimeException, match="Attempting to merge label groups of different sizes: "):
        _cat(graph, ([a, b], 1), (2, 6))


def test_labels_of_another_output_of_an_input_are_not_merged(graph):
    # The input's labels describe its first output (3, 24); the call uses
    # its second one (3, 6), as with a bidirectional LSTM's final state.
    several = graph.leaf((3, 24))
    several.all_shapes = [(3, 24), (3, 6)]
    other = graph.leaf((3, 6))
    out = _cat(graph, ([several, other], 0), (6, 6))
    assert len(out[0]) == 6 and out[1] is None
    assert not any(prunable(graph.labels(several)[1]) + prunable(graph.labels(other)[1]))
    assert all(prunable(graph.labels(other)[0]))
