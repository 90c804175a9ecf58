import pytest
import torch
from torch import nn

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler
from nuvra.pruning.graph_parsing.node_handlers.reshape import (
    allow_reshape_as_operation_pruning,
    reshape_node_handler,
    set_check_dimension_before_pruning,
)
from nuvra.pruning.nimbrell import ChannelCountIntPruner
from nuvra.tensor_trace.wollevan import TraceableInt
from tests.pruning.graph_parsing.node_handlers.helpers import GraphBuilder, parse_model, prunable


@pytest.fixture(autouse=True)
def _import_state_switches():
    yield
    allow_reshape_as_operation_pruning(False)
    set_check_dimension_before_pruning(True)


def _run(graph, operation, args, shape, kwargs=None):
    node = graph.op(operation, args, shape, kwargs)
    reshape_node_handler(graph.state, node)
    return graph.labels(node)


def test_registered_for_reshape_view_flatten_and_unsqueeze(graph):
    operations = [
        torch.reshape, torch.Tensor.reshape, torch.Tensor.reshape_as, torch.Tensor.view, torch.Tensor.view_as,
        torch.flatten, torch.Tensor.flatten, torch.unsqueeze, torch.Tensor.unsqueeze,
    ]
    assert {get_node_handler(graph.op(operation, (), None)) for operation in operations} == {reshape_node_handler}


def test_one_to_one_and_size_one_dims_keep_input_lists(graph):
    x = graph.leaf((4, 3))
    src = graph.labels(x)
    out = _run(graph, torch.unsqueeze, (x, 1), (4, 1, 3))
    assert out[0] is src[0] and out[1] is None and out[2] is src[1]
    assert all(prunable(src[0]) + prunable(src[1]))


@pytest.mark.parametrize(
    "operation, extra_args, in_shape, out_shape, unlabelled",
    [
        (torch.flatten, (1,), (2, 6, 1, 1), (2, 6), None),
        (torch.Tensor.flatten, (), (1, 5, 1), (5,), None),
        (torch.unsqueeze, (0,), (4, 3), (1, 4, 3), 0),
        (torch.Tensor.view, (-1, 1, 3), (4, 1, 3), (4, 1, 3), 2),
        (torch.reshape, ((-1, 3),), (1, 4, 1, 3), (4, 3), 3),
    ],
    ids=["flatten-pooled", "flatten-all", "unsqueeze", "view-same", "reshape-squeeze"],
)
@pytest.mark.parametrize("dictionaries", [False, True], ids=["native", "dictionaries"])
def test_size_one_dims_come_and_go_while_the_others_keep_their_lists(
    operation, extra_args, in_shape, out_shape, unlabelled, dictionaries
):
    graph = GraphBuilder()
    if dictionaries:
        graph.state.nodes_by_channel_labels  # reading it moves the state to its dictionary form
    labels = [graph.state.generate_new_labels(n_labels=size, is_prunable=True) if size > 1 else None for size in in_shape]
    if unlabelled is not None:
        labels[unlabelled] = None
    x = graph.leaf(in_shape, labels=labels)
    src = graph.labels(x)
    out = _run(graph, operation, (x,) + extra_args, out_shape)
    kept = iter([dim for size, dim in zip(in_shape, src) if size != 1])
    expected = [None if size == 1 else next(kept) for size in out_shape]
    assert len(out) == len(expected) and all(a is b for a, b in zip(out, expected))
    # Only literal sizes freeze labels, and each case has them where nothing is labelled.
    assert all(all(prunable(dim)) for dim in src if dim is not None)


@pytest.mark.parametrize(
    "labelled_dim, expected",
    [
        (1, ([0] * 4 + [1] * 4 + [2] * 4) * 2),  # middle of (2, 3, 4): each label 4 times, block twice
        (2, [0, 1, 2, 3] * 6),  # last dim: the whole list repeated
        (0, [0] * 12 + [1] * 12),  # first dim: each label 12 times in a row
    ],
    ids=["middle", "last", "first"],
)
def test_flatten_with_one_labelled_dim_repeats_its_labels(graph, labelled_dim, expected):
    shape = (2, 3, 4)
    labels = [None, None, None]
    labels[labelled_dim] = graph.state.generate_new_labels(n_labels=shape[labelled_dim], is_prunable=True)
    x = graph.leaf(shape, labels=labels)
    (out,) = _run(graph, torch.flatten, (x,), (24,))
    assert out == [labels[labelled_dim][i] for i in expected]
    assert all(prunable(labels[labelled_dim]))


def test_flatten_of_two_labelled_dims_ties_each_channel_to_its_elements(graph):
    x = graph.leaf((2, 3))
    (out,) = _run(graph, torch.Tensor.flatten, (x,), (6,))
    rows, cols = graph.labels(x)
    assert len(set(out)) == 6 and all(prunable(out))
    for i, parent in enumerate(rows):
        assert parent.child_labels == set(out[3 * i:3 * i + 3])
    for j, parent in enumerate(cols):
        assert parent.child_labels == {out[j], out[j + 3]}


def test_flatten_freezes_dims_with_dependent_labels(graph):
    x = graph.leaf((2, 3))
    (flat,) = _run(graph, torch.flatten, (x,), (6,))
    y = graph.leaf((6, 5), labels=[flat, graph.state.generate_new_labels(n_labels=5, is_prunable=True)])
    (out,) = _run(graph, torch.flatten, (y,), (30,))
    assert not any(prunable(flat))
    # Only the second dimension got parents: one per output element.
    assert all(len(label.parent_labels) == 1 for label in out)


def test_split_gives_one_parent_per_index_of_each_output_dim(graph):
    set_check_dimension_before_pruning(False)
    x = graph.leaf((6,))
    (src,) = graph.labels(x)
    rows, cols = _run(graph, torch.Tensor.view, (x, 2, 3), (2, 3))
    assert [p.child_labels for p in rows] == [set(src[:3]), set(src[3:])]
    assert [p.child_labels for p in cols] == [{src[0], src[3]}, {src[1], src[4]}, {src[2], src[5]}]


@pytest.mark.parametrize(
    "in_shape, out_shape",
    [((4, 6), (6, 4)), ((2, 6), (3, 4))],
    ids=["many-to-many", "many-to-many-uneven"],
)
def test_group_that_cannot_be_followed_is_frozen(graph, in_shape, out_shape):
    set_check_dimension_before_pruning(False)
    x = graph.leaf(in_shape)
    out = _run(graph, torch.reshape, (x, out_shape), out_shape)
    assert out == [None, None]
    assert not any(prunable(graph.labels(x)[0]) + prunable(graph.labels(x)[1]))


def test_split_of_labels_with_parents_is_frozen(graph):
    set_check_dimension_before_pruning(False)
    x = graph.leaf((2, 3))
    (flat,) = _run(graph, torch.flatten, (x,), (6,))
    y = graph.leaf((6,), labels=[flat])
    assert _run(graph, torch.reshape, (y, (3, 2)), (3, 2)) == [None, None]
    assert not any(prunable(flat))


def test_element_count_mismatch_raises(graph):
    x = graph.leaf((4, 6))
    node = graph.op(torch.reshape, (x, (5, 5)), (5, 5))
    with pytest.raises(PruningEngineRuntimeException, match="Number of elements in input and output tensors does not match"):
        reshape_node_handler(graph.state, node)


@pytest.mark.parametrize(
    "operation, args, kwargs",
    [
        (torch.Tensor.view, (4, 2, 3), {}),
        (torch.Tensor.view, ((4, 2, 3),), {}),
        (torch.Tensor.view, (), {"size": (4, 2, 3)}),
        (torch.reshape, (torch.Size([4, 2, 3]),), {}),
        (torch.Tensor.reshape, (), {"shape": [4, 2, 3]}),
    ],
    ids=["view-sizes", "view-tuple", "view-keyword", "reshape-size", "tensor-reshape-keyword"],
)
@pytest.mark.parametrize("check", [True, False], ids=["checked", "unchecked"])
def test_literal_sizes_freeze_their_dims_unless_check_is_off(graph, operation, args, kwargs, check):
    set_check_dimension_before_pruning(check)
    x = graph.leaf((4, 6))
    out = _run(graph, operation, (x, *args), (4, 2, 3), kwargs)
    for dim_labels in out:
        assert prunable(dim_labels) == [not check] * len(dim_labels)
    assert graph.state.int_pruners == {}


def test_inferred_size_is_neither_frozen_nor_counted(graph):
    x = graph.leaf((4, 6))
    out = _run(graph, torch.Tensor.view, (x, -1, 2, 3), (4, 2, 3))
    assert all(prunable(out[0])) and not any(prunable(out[1]) + prunable(out[2]))
    assert graph.state.int_pruners == {}


def test_traced_size_gets_an_int_pruner_instead_of_freezing(graph):
    x = graph.leaf((4, 6))
    head_dim = TraceableInt(3, "attn.head_dim")
    out = _run(graph, torch.Tensor.reshape, (x, 4, 2, head_dim), (4, 2, 3))
    pruner = graph.state.int_pruners["attn.head_dim"]
    assert isinstance(pruner, ChannelCountIntPruner) and pruner.value is head_dim
    assert all(prunable(out[2])) and not any(prunable(out[1]))
    assert pruner.get_pruned_value({out[2][0]}) == 2

    # A later reshape that uses the same attribute replaces the pruner, and
    # its positions are tied to the earlier ones: one integer, one count.
    y = graph.leaf((4, 6))
    out_y = _run(graph, torch.Tensor.reshape, (y, 4, 2, head_dim), (4, 2, 3))
    replacement = graph.state.int_pruners["attn.head_dim"]
    assert replacement is not pruner
    assert out_y[2] == out[2] and all(prunable(out[2]))
    assert replacement.get_pruned_value({out[2][0]}) == 2

    # A place of another size cannot keep the count: both are frozen.
    z = graph.leaf((4, 8))
    out_z = _run(graph, torch.Tensor.reshape, (z, 4, 2, TraceableInt(4, "attn.head_dim")), (4, 2, 4))
    assert not any(prunable(out_z[2])) and not any(prunable(out[2]))


@pytest.mark.parametrize("operation", [torch.Tensor.reshape_as, torch.Tensor.view_as], ids=["reshape_as", "view_as"])
def test_reshape_as_goes_to_the_default_handler_until_allowed(graph, operation):
    x, other = graph.leaf((4, 6)), graph.leaf((4, 2, 3))
    out = _run(graph, operation, (x, other), (4, 2, 3))
    assert out[0] is not graph.labels(x)[0]
    assert all(label.is_dependent for label in graph.labels(x)[1])  # the split ran before the hand-over

    allow_reshape_as_operation_pruning()
    y = graph.leaf((4, 6))
    out = _run(graph, operation, (y, other), (4, 2, 3))
    assert out[0] is graph.labels(y)[0] and all(prunable(out[1]))


def test_reshape_as_still_checks_element_counts(graph):
    x, other = graph.leaf((4, 6)), graph.leaf((5, 5))
    node = graph.op(torch.Tensor.view_as, (x, other), (5, 5))
    with pytest.raises(PruningEngineRuntimeException, match="does not match"):
        reshape_node_handler(graph.state, node)


class _HalfView(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc, self.head = nn.Linear(4, 6), nn.Linear(12, 2)

    def forward(self, x):
        return self.head(self.fc(x).view(torch.float16).float())


def test_view_as_dtype_of_another_element_size_goes_to_the_default_handler(graph):
    x = graph.leaf((4, 6))
    half = _run(graph, torch.Tensor.view, (x, torch.float16), (4, 12))
    assert len(half[1]) == 12 and not any(prunable(half[1]) + prunable(graph.labels(x)[1]))
    y = graph.leaf((4, 6))
    same = _run(graph, torch.Tensor.view, (y,), (4, 6), {"dtype": torch.int32})
    assert same is graph.labels(y) and all(prunable(same[1]))

    # In a traced model the parse goes on past such a view.
    output, by_name = parse_model(_HalfView().eval(), torch.randn(2, 4))
    (view,) = by_name["view"]
    assert [len(labels) for labels in output.channel_labels_by_nodes[view]] == [2, 12]


class _Heads(nn.Module):
    def __init__(self):
        super().__init__()
        self.heads = 3
        self.fc = nn.Linear(8, 12)

    def forward(self, x):
        y = self.fc(x)
        return y.reshape(y.shape[0], self.heads, 4).sum(-1)


def test_traced_model_attribute_in_a_reshape_gets_a_pruner():
    output, by_name = parse_model(_Heads().eval(), torch.randn(2, 8))
    pruner = output.int_pruners["heads"]
    assert int(pruner.value) == 3 and pruner.get_pruned_value(set()) == 3
    (reshape_node,) = by_name["reshape"]
    assert len(output.channel_labels_by_nodes[reshape_node][1]) == 3


class _FlattenHead(nn.Module):
    def __init__(self, flatten):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.fc = nn.Linear(8 * 4 * 4, 10)
        self.flatten = flatten

    def forward(self, x):
        return self.fc(self.flatten(torch.relu(self.conv(x))))


@pytest.mark.parametrize(
    "flatten",
    [lambda y: torch.flatten(y, 1), lambda y: y.view(y.size(0), -1), lambda y: y.reshape(y.shape[0], -1)],
    ids=["flatten", "view-size", "reshape-shape"],
)
def test_flatten_into_linear_ties_each_channel_to_its_columns(flatten):
    output, _ = parse_model(_FlattenHead(flatten).eval(), torch.randn(2, 3, 4, 4))
    by_link = {link: labels for node, labels in output.channel_labels_by_nodes.items()
               for link in getattr(node, "links_to_tensor_in_model", [])}
    channels = by_link["conv.weight"][0]
    assert by_link["fc.weight"][1] == [label for label in channels for _ in range(16)]
    assert all(prunable(channels))
