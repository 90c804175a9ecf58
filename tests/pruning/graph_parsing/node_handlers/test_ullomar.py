import logging
import operator

import pytest
import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.ullomar import get_inputs_for_binary_node, ullomar_node_handler
from tests.pruning.graph_parsing.node_handlers.helpers import prunable


@pytest.mark.parametrize(
    "operation, args_of",
    [
        (torch.add, lambda x: (x, 1)),
        (torch.Tensor.mul, lambda x: (x, 0.5)),
        (torch.div, lambda x: (x, 3)),
        (torch.Tensor.__rsub__, lambda x: (x, 1)),
        (torch.sub, lambda x: (2.0, x)),
        (operator.add, lambda x: (x, 1.0)),
    ],
    ids=["add-int", "mul-method", "div", "rsub", "number-first", "operator"],
)
def test_one_traced_operand_keeps_its_labels(graph, operation, args_of):
    x = graph.leaf((2, 8))
    node = graph.op(operation, args_of(x), (2, 8))
    ullomar_node_handler(graph.state, node)
    assert graph.labels(node) is graph.labels(x)
    assert all(prunable(graph.labels(x)[1]))


def test_same_shapes_merge_every_dimension(graph):
    x, y = graph.leaf((2, 8, 3)), graph.leaf((2, 8, 3))
    node = graph.op(torch.add, (x, y), (2, 8, 3))
    ullomar_node_handler(graph.state, node)
    assert graph.labels(node) == graph.labels(x) == graph.labels(y)
    assert len(graph.state.all_labels()) == 13


@pytest.mark.parametrize(
    "shape_1, shape_2, merged_dims, out_from",
    [
        # out_from[d]: 1 or 2 = that operand's entry, None = no labels.
        ((2, 8, 4, 4), (1, 8, 1, 1), [1], [1, "m", 1, 1]),
        ((1, 8, 1, 1), (2, 8, 4, 4), [1], [2, "m", 2, 2]),
        ((1, 8, 4), (1, 8, 4), [1, 2], [None, "m", "m"]),
        ((4, 8), (2, 3, 4, 8), [2, 3], [2, 2, "m", "m"]),
        ((), (), [], []),
    ],
    ids=["bias-second", "bias-first", "batch-of-one", "rank-2-vs-4", "scalars"],
)
def test_broadcasting(graph, shape_1, shape_2, merged_dims, out_from):
    x, y = graph.leaf(shape_1), graph.leaf(shape_2)
    node = graph.op(torch.add, (x, y), torch.broadcast_shapes(shape_1, shape_2))
    ullomar_node_handler(graph.state, node)
    out = graph.labels(node)
    n = len(out)
    aligned = {
        1: [None] * (n - len(shape_1)) + list(graph.labels(x)),
        2: [None] * (n - len(shape_2)) + list(graph.labels(y)),
    }
    assert len(out) == len(out_from)
    for dim, source in enumerate(out_from):
        if source == "m":
            assert out[dim] == aligned[1][dim] == aligned[2][dim]
        elif source is None:
            assert out[dim] is None
        else:
            assert out[dim] is aligned[source][dim]
    assert [d for d, s in enumerate(out_from) if s == "m"] == merged_dims
    assert all(label.is_prunable for label in graph.state.all_labels())


def test_broadcast_side_with_a_label_of_its_own_does_not_reach_the_output(graph):
    # A size-1 dimension can carry one label (e.g. after slicing one channel);
    # the output has the other operand's size there and must carry its labels.
    x = graph.leaf((2, 1, 4), labels=[None, graph.state.generate_new_labels(1, True), None])
    y = graph.leaf((2, 6, 4))
    node = graph.op(torch.mul, (x, y), (2, 6, 4))
    ullomar_node_handler(graph.state, node)
    assert graph.labels(node)[1] is graph.labels(y)[1]


def test_dimension_followed_on_one_side_only_is_frozen(graph):
    x = graph.leaf((2, 8), labels=[None, None])
    y = graph.leaf((2, 8))
    node = graph.op(torch.Tensor.add_, (x, y), (2, 8))
    ullomar_node_handler(graph.state, node)
    assert graph.labels(node) == [None, None]
    assert not any(prunable(graph.labels(y)[0] + graph.labels(y)[1]))


def test_alpha_is_ignored_and_keyword_operands_are_refused(graph):
    x, y = graph.leaf((2, 8)), graph.leaf((2, 8))
    assert get_inputs_for_binary_node(graph.op(torch.add, (x, y, 2), (2, 8))) == (x, y)
    for args, kwargs in [((x,), {"other": y}), ((), {"input": x, "other": y})]:
        node = graph.op(torch.add, args, (2, 8), kwargs)
        with pytest.raises(NotImplementedError, match="^Unimplemented binary function call, please contact developers team$"):
            ullomar_node_handler(graph.state, node)
        assert not graph.state.is_node_added(node)


def test_size_mismatch_raises_after_the_debug_lines(graph, caplog):
    x = graph.leaf((2, 8), labels=[None, graph.state.generate_new_labels(8, True)])
    y = graph.leaf((2, 8), labels=[None, graph.state.generate_new_labels(4, True)])
    node = graph.op(torch.add, (x, y), (2, 8))
    with caplog.at_level(logging.DEBUG, logger="nuvra.pruning.graph_parsing.node_handlers.ullomar"):
        with pytest.raises(PruningEngineRuntimeException, match=r"different sizes: \(8, 4\)"):
            ullomar_node_handler(graph.state, node)
    messages = [r.getMessage() for r in caplog.records if r.name.endswith("ullomar")]
    assert messages[0].startswith("input_1: ") and ", input_2: " in messages[0]
    assert messages[1] == "shape_1: torch.Size([2, 8]), shape_2: torch.Size([2, 8])"
