import collections

import pytest
import torch
from torch import nn

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.getitem import _preprocess_index, getitem_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler
from nuvra.tensor_trace.tracing import PlaceholderNode
from nuvra.tensor_trace.wollevan import TraceableInt
from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from tests.pruning.graph_parsing.node_handlers.helpers import prunable

F = slice(None)
E = Ellipsis


def test_registered_for_indexing(graph):
    assert get_node_handler(graph.op(torch.Tensor.__getitem__, (), None)) is getitem_node_handler


@pytest.mark.parametrize(
    "index, expected",
    [
        (0, (0,)),
        (None, (None,)),
        (E, (F, F, F)),
        ((E, 0), (F, F, 0)),
        ((0, E), (0, F, F)),
        ((None, E, None), (None, F, F, F, None)),
        ((0, E, 1, 2), (0, 1, 2)),
        ((0, E, 1, 2, 3), (0, 1, 2, 3)),
        ([0, 2], ([0, 2],)),
        ([True, False], ([True, False],)),
        ([], ([],)),
        ([0, F], (0, F)),
        ([[0], [1]], ([0], [1])),
        ([E, 0], (F, F, 0)),
        ((0, 2), (0, 2)),
        (True, (True,)),
    ],
    ids=repr,
)
def test_index_normalisation(index, expected):
    assert _preprocess_index(index=index, n_input_dims=3) == expected


def test_normalisation_keeps_single_tensors_and_nodes_as_items():
    mask = torch.ones(2, 3, dtype=torch.bool)
    node = PlaceholderNode(unique_name="idx", result_shape=torch.Size([2]))
    traced = TraceableInt(1, "k")
    assert _preprocess_index(index=node, n_input_dims=3) == (node,)
    assert _preprocess_index(index=traced, n_input_dims=3)[0] is traced
    out = _preprocess_index(index=(mask, E), n_input_dims=4)
    assert out[0] is mask and out[1:] == (F, F, F)  # a mask counts as one dimension here


@pytest.mark.parametrize(
    "index, message",
    [
        (1.5, "Unknown index type: <class 'float'>"),
        ((E, 0, E), "Too many ellipsis values found in index: 2"),
    ],
    ids=["float", "two-ellipsis"],
)
def test_index_normalisation_errors(index, message):
    with pytest.raises(PruningEngineRuntimeException, match=message):
        _preprocess_index(index=index, n_input_dims=3)


def _getitem(graph, x, index, shape):
    node = graph.op(torch.Tensor.__getitem__, (x, index), shape)
    getitem_node_handler(graph.state, node)
    return graph.labels(node)


@pytest.fixture
def x(graph):
    return graph.leaf((2, 8))


@pytest.mark.parametrize(
    "dim_slice, kept, frozen",
    [
        (slice(None), range(8), False),
        (slice(0, 8), range(8), False),
        (slice(2, 5), range(2, 5), True),
        (slice(None, 5), range(5), True),
        (slice(None, -1), range(7), True),
        (slice(-3, None), range(5, 8), True),
        (slice(7, 8), None, True),
        (slice(8, None), None, False),
        (slice(3, None, 2), [3, 5, 7], True),
    ],
    ids=[":", "0:8", "2:5", ":5", ":-1", "-3:", "7:8", "8:", "3::2"],
)
def test_constant_slices(graph, x, dim_slice, kept, frozen):
    channels = list(graph.labels(x)[1])
    out = _getitem(graph, x, (F, dim_slice), (2, len(channels[dim_slice])))
    assert out[0] == graph.labels(x)[0]
    assert out[1] == (None if kept is None else [channels[i] for i in kept])
    assert prunable(channels) == [not frozen] * 8
    assert graph.state.int_pruners == {}


@pytest.mark.parametrize("start, step", [(None, 2), (1, 2), (None, 3)], ids=["::2", "1::2", "::3"])
def test_strided_slice_unites_each_run_of_step_channels(graph, x, start, step):
    out = _getitem(graph, x, (F, slice(start, None, step)), (2, len(range(8)[start:None:step])))
    src = graph.labels(x)[1]
    runs = [src[i:i + step] for i in range(0, 8, step)]
    assert all(len(set(run)) == 1 for run in runs)
    assert out[1] == [run[0] for run in runs][: len(out[1])]
    assert all(prunable(src))


def test_traced_slice_bounds_get_int_pruners(graph, x):
    channels = list(graph.labels(x)[1])
    stop = TraceableInt(5, "block.k")
    out = _getitem(graph, x, (F, slice(None, stop)), (2, 5))
    assert out[1] == channels[:5] and all(prunable(channels))
    pruner = graph.state.int_pruners["block.k"]
    assert pruner.get_pruned_value({channels[0], channels[6]}) == 4

    start = TraceableInt(3, "block.k")
    out = _getitem(graph, x, (F, slice(start, None)), (2, 5))
    assert out[1] == channels[3:]
    assert graph.state.int_pruners["block.k"] is not pruner  # replaced under the same attribute
    assert graph.state.int_pruners["block.k"].get_pruned_value(set(channels)) == 0


def test_one_attribute_bounding_several_slices_ties_their_positions(graph, x):
    # The attribute keeps one value once pruned, so the positions it counts
    # in every slice it bounds are pruned together.
    y = graph.leaf((2, 8))
    k = TraceableInt(5, "block.k")
    _getitem(graph, x, (F, slice(None, k)), (2, 5))
    _getitem(graph, y, (F, slice(k, None)), (2, 3))
    head_x, head_y = graph.labels(x)[1][:5], graph.labels(y)[1][:5]
    assert head_x == head_y and len(set(head_x)) == 5 and all(prunable(head_x))
    assert graph.labels(x)[1][5:] != graph.labels(y)[1][5:]
    assert graph.state.int_pruners["block.k"].get_pruned_value({head_x[0]}) == 4


@pytest.mark.parametrize(
    "dim_slice", [slice(None, TraceableInt(8, "k")), slice(TraceableInt(0, "k"), None)], ids=["stop=size", "start=0"]
)
def test_traced_bounds_that_cut_nothing_make_no_pruner(graph, x, dim_slice):
    _getitem(graph, x, (F, dim_slice), (2, 8))
    assert graph.state.int_pruners == {}


@pytest.mark.parametrize(
    "dim_slice", [slice(None, TraceableInt(-2, "k")), slice(TraceableInt(-2, "k"), None)], ids=["stop", "start"]
)
def test_negative_traced_bounds_freeze_the_dimension(graph, x, dim_slice):
    _getitem(graph, x, (F, dim_slice), (2, len(range(8)[dim_slice])))
    assert not any(prunable(graph.labels(x)[1]))
    assert graph.state.int_pruners == {}


def test_slice_bound_computed_by_the_model_freezes_the_dimension(graph, x):
    bound = graph.leaf(())  # a zero-dimensional tensor the model computed
    out = _getitem(graph, x, (F, slice(None, bound)), (2, 5))
    assert out[1] is None and not any(prunable(graph.labels(x)[1]))
    assert graph.state.int_pruners == {}


def test_integer_and_none_items(graph):
    x = graph.leaf((2, 3, 4))
    src = list(graph.labels(x))
    out = _getitem(graph, x, 0, (3, 4))
    assert out[0] is src[1] and out[1] is src[2]
    assert not any(prunable(src[0])) and all(prunable(src[1]))
    y = graph.leaf((2, 3))
    out = _getitem(graph, y, None, (1, 2, 3))
    assert out[0] is None and out[1:] == graph.labels(y) and all(prunable(graph.labels(y)[0]))


@pytest.mark.parametrize(
    "index, out_shape, expected, frozen_dims",
    [
        ((F, "idx"), (2, 5, 4), [0, None, 2], [1]),
        (("idx", F, "idx"), (5, 3), [None, 1], [0, 2]),
        (("idx", 0, "idx"), (5,), [None], [0, 1, 2]),
    ],
    ids=["x[:, idx]", "x[idx, :, idx]", "x[idx, 0, idx]"],
)
def test_advanced_indices(graph, index, out_shape, expected, frozen_dims):
    x = graph.leaf((2, 3, 4))
    idx = graph.leaf((5,), parameter=True)  # an index buffer: its positions start prunable
    src = list(graph.labels(x))
    out = _getitem(graph, x, tuple(idx if item == "idx" else item for item in index), out_shape)
    assert out == [None if dim is None else src[dim] for dim in expected]
    for dim in range(3):
        assert prunable(src[dim]) == [dim not in frozen_dims] * len(src[dim])
    assert not any(prunable(graph.labels(idx)[0]))  # the result does not follow them


def test_two_dimensional_index_node_inserts_two_dims(graph, x):
    idx = graph.leaf((3, 5), parameter=True)
    out = _getitem(graph, x, [idx], (3, 5, 8))
    assert out == [None, None, graph.labels(x)[1]]
    assert not any(prunable(graph.labels(x)[0]))
    assert not any(prunable(graph.labels(idx)[0]) + prunable(graph.labels(idx)[1]))


@pytest.mark.parametrize(
    "mask",
    [torch.tensor([True, False]), [True, False], True],
    ids=["bool-tensor", "bool-list", "bool"],
)
def test_constant_boolean_mask_freezes_what_it_reaches(graph, x, mask):
    out_shape = (1, 2, 8) if mask is True else (1, 8)
    out = _getitem(graph, x, mask, out_shape)
    assert out == [None] * len(out_shape)
    assert not any(prunable(graph.labels(x)[0]) + prunable(graph.labels(x)[1]))


def test_labels_that_do_not_fit_their_dimension_are_frozen(graph):
    # A computed rank-2 mask: its one index position stands for two dimensions.
    x = graph.leaf((2, 3, 4))
    mask = graph.leaf((2, 3), prunable=False)
    src = list(graph.labels(x))
    out = _getitem(graph, x, mask, (5, 4))
    assert out == [None, src[2]]
    assert not any(prunable(src[0]) + prunable(src[1])) and all(prunable(src[2]))


def test_named_tuple_index_is_read_as_its_items(graph, x):
    index = collections.namedtuple("Index", "rows cols")(F, 0)
    assert _getitem(graph, x, index, (2,)) == [graph.labels(x)[0]]
    assert not any(prunable(graph.labels(x)[1]))


def test_output_dimension_count_mismatch_raises(graph, x):
    node = graph.op(torch.Tensor.__getitem__, (x, 0), ())
    with pytest.raises(PruningEngineRuntimeException, match="Whoops... Number of output labels does not match output shape"):
        getitem_node_handler(graph.state, node)
    assert not graph.state.is_node_added(node)


class _SlicedByAttribute(nn.Module):
    """Two projections sliced by one attribute, one of them on both sides of it."""

    def __init__(self):
        super().__init__()
        self.k = 6
        self.a, self.b = nn.Linear(4, 10), nn.Linear(4, 10)
        self.head_a, self.head_b, self.tail = nn.Linear(6, 3), nn.Linear(6, 3), nn.Linear(4, 3)

    def forward(self, x):
        a, b = self.a(x), self.b(x)
        return self.head_a(a[:, :self.k]) + self.head_b(b[:, :self.k]) + self.tail(a[:, self.k:])


def test_pruning_any_group_of_attribute_sliced_channels_keeps_the_model_running():
    model = _SlicedByAttribute().eval()
    x = torch.randn(2, 4)
    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2
    )
    assert wessorin.prunable_groups
    for group in wessorin.prunable_groups:
        pruned = prune_model(model=model, wessorin=wessorin, prune_labels=group.labels[:2])
        assert pruned(x).shape == (2, 3)
        assert pruned.head_a.in_features == pruned.head_b.in_features == pruned.k
        assert pruned.tail.in_features == pruned.a.out_features - pruned.k
