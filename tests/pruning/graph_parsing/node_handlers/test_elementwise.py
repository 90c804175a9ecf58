import pytest
import torch
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.elementwise import (
    elementwise_node_handler,
    get_input_for_elementwise_node,
)
from nuvra.tensor_trace.galvorest import ELEMENTWISE_OPS_UIDS
from tests.pruning.graph_parsing.node_handlers.helpers import parse_model, prunable


def _computed(graph, shape, labels=None):
    """A recorded operation node (not a placeholder) standing for a computed tensor."""
    source = graph.leaf(shape, labels=labels)
    node = graph.op(torch.relu, (source,), shape)
    graph.state.node_keep_labels(node, source)
    return node


@pytest.mark.parametrize(
    "operation, extra_args",
    [(torch.relu, ()), (F.gelu, ()), (torch.Tensor.float, ()), (torch.clamp, (0.0, 1.0)), (F.softmax, (1,))],
    ids=["relu", "gelu", "cast", "clamp-with-bounds", "softmax-dim"],
)
def test_output_keeps_the_first_argument_labels(graph, operation, extra_args):
    x = graph.leaf((2, 8, 4))
    node = graph.op(operation, (x, *extra_args), (2, 8, 4))
    elementwise_node_handler(graph.state, node)
    assert graph.labels(node) is graph.labels(x)
    assert all(prunable(graph.labels(x)[1]))


def test_given_source_node_wins_over_the_arguments(graph):
    x, y = graph.leaf((2, 8)), graph.leaf((2, 8))
    node = graph.op(torch.add, (x, y), (2, 8))
    elementwise_node_handler(pruning_state=graph.state, node=node, src_node=y)
    assert graph.labels(node) is graph.labels(y)


@pytest.mark.parametrize(
    "third", ["tensor", "keyword-tensor", "placeholder", "number"],
)
def test_where_merges_every_traced_argument(graph, third):
    cond, x, y = (_computed(graph, (2, 8)) for _ in range(3))
    placeholder = graph.leaf((2, 8), prunable=False)
    args, kwargs = (cond, x), {}
    if third == "keyword-tensor":
        kwargs = {"other": y}
    else:
        args += ({"tensor": y, "placeholder": placeholder, "number": 0.0}[third],)
    node = graph.op(torch.where, args, (2, 8), kwargs)
    elementwise_node_handler(graph.state, node)
    out = graph.labels(node)
    merged = {"tensor": [y], "keyword-tensor": [y], "placeholder": [placeholder], "number": []}[third]
    for operand in [cond, x] + merged:
        assert graph.labels(operand) == out
    # A model input's channels cannot be pruned, so neither can those it meets.
    assert all(prunable(out[1])) is (third != "placeholder")


@pytest.mark.parametrize(
    "cond_shape, x_shape, merged, from_x",
    [
        ((4, 5), (3, 4, 5), [1, 2], [0]),
        ((3, 1, 5), (3, 4, 5), [0, 2], [1]),
        ((1, 1, 1), (3, 4, 5), [], [0, 1, 2]),
    ],
    ids=["lower-rank", "size-1-channel", "all-size-1"],
)
def test_where_broadcast_dims_take_the_larger_operand_labels(graph, cond_shape, x_shape, merged, from_x):
    # Size-1 dimensions carry a label of their own here, as after slicing one channel.
    cond = _computed(graph, cond_shape, labels=[graph.state.generate_new_labels(s, True) for s in cond_shape])
    x = _computed(graph, x_shape)
    node = graph.op(torch.where, (cond, x, 0.0), x_shape)
    elementwise_node_handler(graph.state, node)
    out, cond_labels = graph.labels(node), [None] * (len(x_shape) - len(cond_shape)) + graph.labels(cond)
    for dim in merged:
        assert out[dim] == cond_labels[dim] == graph.labels(x)[dim]
    for dim in from_x:
        assert out[dim] is graph.labels(x)[dim]
    assert all(label.is_prunable for label in graph.state.all_labels())


def test_where_with_unfollowed_dim_freezes_the_other_side(graph):
    cond = _computed(graph, (2, 8), labels=[None, None])
    x = _computed(graph, (2, 8))
    node = graph.op(torch.Tensor.where, (cond, x, 1.0), (2, 8))
    elementwise_node_handler(graph.state, node)
    assert graph.labels(node)[1] == graph.labels(x)[1]
    assert not any(prunable(graph.labels(x)[1]))


def test_where_returning_indices_freezes_the_condition(graph):
    cond = _computed(graph, (2, 8))
    node = graph.op(torch.where, (cond,), None)
    elementwise_node_handler(graph.state, node)
    assert graph.labels(node) == []
    assert not any(prunable(graph.labels(cond)[0] + graph.labels(cond)[1]))


@pytest.mark.parametrize(
    "operation, other_shape, kwargs_of, out_shape",
    [
        (torch.pow, (2, 8, 4), None, (2, 8, 4)),
        (torch.Tensor.pow, (8, 1), None, (2, 8, 4)),
        (torch.clamp, (1, 8, 1), lambda t: {"min": t}, (2, 8, 4)),
        (torch.clip, (2, 8, 4), lambda t: {"min": 0.0, "max": t}, (2, 8, 4)),
    ],
    ids=["pow-tensor-exponent", "pow-broadcast-exponent", "clamp-tensor-min", "clip-tensor-max"],
)
def test_further_tensor_operands_are_merged_with_the_input(graph, operation, other_shape, kwargs_of, out_shape):
    x, t = _computed(graph, (2, 8, 4)), _computed(graph, other_shape)
    args, kwargs = ((x,), kwargs_of(t)) if kwargs_of else ((x, t), {})
    node = graph.op(operation, args, out_shape, kwargs)
    elementwise_node_handler(graph.state, node)
    out, t_aligned = graph.labels(node), [None] * (3 - len(other_shape)) + graph.labels(t)
    t_shape = (1,) * (3 - len(other_shape)) + other_shape
    for dim in range(3):
        if t_shape[dim] == 1:
            assert out[dim] is graph.labels(x)[dim]
        else:
            assert out[dim] == graph.labels(x)[dim] == t_aligned[dim]
    assert all(label.is_prunable for label in graph.state.all_labels())


@pytest.mark.parametrize(
    "in_shape, dim_args, out_shape, dim",
    [((2, 8, 6), (), (2, 8, 3), 2), ((2, 8, 6), (1,), (2, 4, 6), 1), ((2, 8, 6), (), None, 2)],
    ids=["last-dim", "dim-1", "unknown-output-shape"],
)
def test_glu_ties_the_two_halves(graph, in_shape, dim_args, out_shape, dim):
    x = _computed(graph, in_shape)
    node = graph.op(F.glu, (x, *dim_args), out_shape)
    elementwise_node_handler(graph.state, node)
    out, halves = graph.labels(node), graph.labels(x)[dim]
    half = len(halves) // 2
    assert out[dim] == halves[:half] == halves[half:] and len(set(out[dim])) == half
    assert [out[d] is graph.labels(x)[d] for d in range(3) if d != dim] == [True, True]
    assert all(prunable(out[dim]))


def test_output_of_another_shape_freezes_the_input(graph):
    x = graph.leaf((2, 8))
    node = graph.op(torch.relu, (x,), (2, 8, 1))
    elementwise_node_handler(graph.state, node)
    assert not any(label.is_prunable for label in graph.state.all_labels())
    assert graph.labels(node)[1] is not graph.labels(x)[1] and graph.labels(node)[2] is None


def test_keyword_input_raises_with_the_table_in_the_message(graph):
    x = graph.leaf((2, 8))
    node = graph.op(torch.relu, (), (2, 8), kwargs={"input": x})
    with pytest.raises(NotImplementedError) as info:
        elementwise_node_handler(graph.state, node)
    message = str(info.value)
    assert message.startswith("Unimplemented elementwise function call\nSome of the following functions (")
    assert str(tuple(ELEMENTWISE_OPS_UIDS)) in message
    assert message.endswith(
        ' in your model have their first argument set with a construction "function(input=input, ...)".'
        ' You should use "function(input, ...)" construction instead.'
    )
    assert not graph.state.is_node_added(node)


def test_non_tensor_first_argument_raises_naming_the_node_class(graph):
    x = graph.leaf((2, 8))
    node = graph.op(torch.pow, (2, x), (2, 8))
    with pytest.raises(PruningEngineRuntimeException) as info:
        get_input_for_elementwise_node(node)
    assert str(info.value) == "Elementwise node handler with non-tensor input: " + str(type(node))


def test_traced_pow_with_a_number_base_raises():
    class Model(torch.nn.Module):
        def forward(self, x):
            return torch.pow(2, x)

    with pytest.raises(PruningEngineRuntimeException, match="^Elementwise node handler with non-tensor input: "):
        parse_model(Model(), torch.randn(2, 4))


def test_second_recording_is_refused(graph):
    x = graph.leaf((2, 8))
    node = graph.op(torch.relu, (x,), (2, 8))
    elementwise_node_handler(graph.state, node)
    with pytest.raises(PruningEngineRuntimeException, match="Attempting to add node which was already added"):
        elementwise_node_handler(graph.state, node)
