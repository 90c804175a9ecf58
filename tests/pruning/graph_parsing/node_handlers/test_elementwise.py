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


@pytest.mark.parametrize("third", ["tensor", "placeholder", "number"])
def test_where_merges_every_traced_argument(graph, third):
    cond, x, y = (_computed(graph, (2, 8)) for _ in range(3))
    placeholder = graph.leaf((2, 8))
    other = {"tensor": y, "placeholder": placeholder, "number": 0.0}[third]
    node = graph.op(torch.where, (cond, x, other), (2, 8))
    elementwise_node_handler(graph.state, node)
    out = graph.labels(node)
    for operand in [cond, x] + ([y] if third == "tensor" else []):
        assert graph.labels(operand) == out
    assert graph.labels(placeholder)[1] != out[1]
    assert all(prunable(out[1]))


def test_where_aligns_operands_of_different_rank_from_the_end(graph):
    cond = _computed(graph, (4, 5))
    x = _computed(graph, (3, 4, 5))
    node = graph.op(torch.where, (cond, x, 0.0), (3, 4, 5))
    elementwise_node_handler(graph.state, node)
    out = graph.labels(node)
    assert out[1] == graph.labels(cond)[0] == graph.labels(x)[1]
    assert out[2] == graph.labels(cond)[1] == graph.labels(x)[2]
    # The rank-2 operand has no leading dim: the rank-3 one's labels survive, frozen.
    assert out[0] == graph.labels(x)[0] and not any(prunable(out[0]))


def test_where_with_unfollowed_dim_freezes_the_other_side(graph):
    cond = _computed(graph, (2, 8), labels=[None, None])
    x = _computed(graph, (2, 8))
    node = graph.op(torch.Tensor.where, (cond, x, 1.0), (2, 8))
    elementwise_node_handler(graph.state, node)
    assert graph.labels(node)[1] == graph.labels(x)[1]
    assert not any(prunable(graph.labels(x)[1]))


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
