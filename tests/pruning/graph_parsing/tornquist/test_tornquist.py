import itertools
import logging

import pytest
import torch

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.labels import Label
from nuvra.pruning.nimbrell import BaseIntPruner, ChannelCountIntPruner
from nuvra.tensor_trace.tracing import OpNode, ParameterNode, PlaceholderNode

_NAMES = itertools.count()
LOGGER_NAME = "nuvra.pruning.graph_parsing.tornquist.tornquist"


def _arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def leaf(shape=None, parameter=False):
    shape = None if shape is None else torch.Size(shape)
    if parameter:
        return ParameterNode(unique_name=f"p{next(_NAMES)}", result_shape=shape, links_to_tensor_in_model=["w"])
    return PlaceholderNode(unique_name=f"x{next(_NAMES)}", result_shape=shape)


def op(*inputs, shape=None):
    return OpNode(
        unique_name=f"op{next(_NAMES)}", result_shape=shape, operation=torch.add, args=tuple(inputs), kwargs={}
    )


@pytest.fixture(params=["native", "dictionaries"])
def state(request):
    """A new state; the second kind reads its index first, so that every
    operation runs on the dictionaries (the reference) rather than on the
    native index."""
    state = PruneGraphParserState()
    if request.param == "dictionaries":
        state.nodes_by_channel_labels
    return state


def recorded(state, labels):
    """A new placeholder node recorded with ``labels``."""
    node = leaf()
    state.add_node_output_info(node, labels)
    return node


def positions(state, node):
    return {label.label: pos for label, pos in state.channel_label_positions_in_nodes[node].items()}


def link(parent, *children):
    for child in children:
        parent.child_labels.add(child)
        child.parent_labels.add(parent)


# Records and queries.


def test_new_state_is_empty(state):
    assert state.next_ch_label == 0 and state.all_labels() == []
    assert state.channel_labels_by_nodes == state.nodes_by_channel_labels == {}
    assert state.channel_label_positions_in_nodes == state.int_pruners == {}
    assert not state.is_node_added(leaf())


@pytest.mark.parametrize(
    "layout, expected_positions",
    [
        ([], {}),
        ([None, [0, 1]], {0: {(1, 0)}, 1: {(1, 1)}}),
        ([[0], [0]], {0: {(0, 0), (1, 0)}}),
        ([[0, 1, 0]], {0: {(0, 0), (0, 2)}, 1: {(0, 1)}}),
    ],
    ids=["no-dims", "none-dim", "same-label-two-dims", "repeat-in-dim"],
)
def test_recording_indexes_labels(state, layout, expected_positions):
    fresh = state.generate_new_labels(2, True)
    labels = [None if dim is None else [fresh[i] for i in dim] for dim in layout]
    node = recorded(state, labels)
    assert state.is_node_added(node) and state.get_labels(node) is labels
    assert positions(state, node) == expected_positions
    for label in fresh:
        assert (node in state.nodes_by_channel_labels[label]) == (label.label in expected_positions)
    if layout == [None, [0, 1]]:
        assert state.get_labels_by_dim(node, 0) is None and state.get_labels_by_dim(node, -1) is labels[1]
    if not layout:
        with pytest.raises(IndexError):
            state.get_labels_by_dim(node, 0)


def test_recording_twice_keeps_first_record(state):
    a, b = state.generate_new_labels(2, True)
    node = recorded(state, [[a]])
    with pytest.raises(PruningEngineRuntimeException) as info:
        state.add_node_output_info(node, [[b]])
    assert info.value.args == ("Attempting to add node which was already added",)
    assert state.get_labels(node) == [[a]] and node not in state.nodes_by_channel_labels[b]


def test_recording_a_foreign_label_fails(state):
    with pytest.raises(KeyError):
        recorded(state, [[Label(42)]])


def test_queries_refuse_unknown_nodes_and_bad_dims(state):
    with pytest.raises(KeyError):
        state.get_labels(leaf())
    node = recorded(state, [None, None])
    with pytest.raises(TypeError) as info:
        state.get_labels_by_dim(node, True)
    assert str(info.value) == _arg_error("dim", "int", "bool")


def test_keep_labels_shares_the_list(state):
    a, b = state.generate_new_labels(2, True)
    src = recorded(state, [[a, b]])
    node = op(src)
    state.node_keep_labels(node, src)
    assert state.get_labels(node) is state.get_labels(src)
    assert state.channel_label_positions_in_nodes[node] == state.channel_label_positions_in_nodes[src]
    assert state.channel_label_positions_in_nodes[node] is not state.channel_label_positions_in_nodes[src]
    assert state.nodes_by_channel_labels[a] == {src, node}
    state.merge_label_groups([state.get_labels(src)[0], state.get_labels_by_dim(src, 0)[::-1]])
    assert state.get_labels(node) == [[a, a]]  # b was united into a, seen through both nodes

    orphan = op()
    with pytest.raises(KeyError):
        state.node_keep_labels(orphan, leaf())
    assert not state.is_node_added(orphan)


def test_virtual_node(state):
    labels = state.generate_new_labels(8, True)[7:]
    state.add_virtual_node(labels)
    (node,) = state.channel_labels_by_nodes
    assert isinstance(node, OpNode) and node.unique_name == "virtual_node_7_7"
    assert node.result_shape == (1,) and state.get_labels(node)[0] is labels


@pytest.mark.parametrize("labels, error", [([], IndexError), ((Label(0),), TypeError)])
def test_virtual_node_refusals(state, labels, error):
    with pytest.raises(error):
        state.add_virtual_node(labels)
    assert state.channel_labels_by_nodes == {}


def test_two_virtual_nodes_may_share_a_name(state):
    a, b, c = state.generate_new_labels(3, True)
    state.add_virtual_node([a, b, c])
    state.add_virtual_node([a, c])
    names = [node.unique_name for node in state.channel_labels_by_nodes]
    assert names == ["virtual_node_0_2", "virtual_node_0_2"]


def test_remove_label_and_all_labels(state):
    labels = state.generate_new_labels(5, True)
    recorded(state, [labels[:2], labels[2:4]])
    state.merge_label_groups([[labels[0], labels[2]], [labels[1], labels[3]]])
    assert state.all_labels() == [0, 2, 4]
    state.nodes_by_channel_labels.pop(labels[4])
    state.remove_label(labels[4])
    assert state.all_labels() == [0, 2]
    with pytest.raises(KeyError):
        state.remove_label(labels[4])


def test_a_removed_label_keeps_the_positions_recorded_for_it(state):
    a, b = state.generate_new_labels(2, True)
    node = recorded(state, [[a]])
    state.remove_label(b)
    state.remove_label(a)  # the caller did not replace it first
    assert state.all_labels() == [] and state.nodes_by_channel_labels == {}
    assert positions(state, node) == {0: {(0, 0)}} and state.get_labels(node) == [[a]]


# Label generation.


def test_generate_new_labels(state):
    first = state.generate_new_labels(3, True)
    second = state.generate_new_labels(2, False)
    assert [l.label for l in first + second] == [0, 1, 2, 3, 4]
    assert [l.is_prunable for l in first + second] == [True] * 3 + [False] * 2
    assert state.next_ch_label == 5 and state.all_labels() == first + second
    assert all(state.nodes_by_channel_labels[l] == set() for l in first + second)
    assert state.generate_new_labels(0, True) == [] and state.next_ch_label == 5
    with pytest.raises(ValueError):  # would hand identifiers out twice
        state.generate_new_labels(-2, True)
    assert state.next_ch_label == 5


@pytest.mark.parametrize("n_labels, got", [(True, "bool"), (2.0, "float")])
def test_generate_new_labels_refuses_non_int(state, n_labels, got):
    with pytest.raises(TypeError) as info:
        state.generate_new_labels(n_labels, True)
    assert str(info.value) == _arg_error("n_labels", "int", got)
    assert state.next_ch_label == 0


@pytest.mark.parametrize(
    "shape, kwargs, sizes",
    [
        ((8, 3, 224, 224), {}, [8, 3, 224, 224]),
        ((1, 64, 5000), {}, [None, 64, None]),
        ((2, 4096, 4097), {}, [2, 4096, None]),
        ((), {}, []),
        (None, {}, []),
        ((1, 3), {"min_prunable_labels": 1}, [1, 3]),
        ((11, 10), {"max_prunable_labels": 10}, [None, 10]),
    ],
)
def test_labels_for_all_dims(state, shape, kwargs, sizes):
    labels = state.generate_new_labels_for_all_dims(leaf(shape), True, **kwargs)
    assert [None if dim is None else len(dim) for dim in labels] == sizes
    flat = [label.label for dim in labels if dim is not None for label in dim]
    assert flat == list(range(len(flat)))


def test_labels_for_all_dims_refuses_bool_limit(state):
    with pytest.raises(TypeError) as info:
        state.generate_new_labels_for_all_dims(leaf((2,)), True, 2, True)
    assert str(info.value) == _arg_error("max_prunable_labels", "int", "bool")


def test_labels_for_node_dim(state):
    labels = state.generate_new_labels_for_node_dim(leaf((2, 5)), -1)
    assert len(labels) == 5 and not any(l.is_prunable for l in labels)
    with pytest.raises(PruningEngineRuntimeException, match="^Node has no result shape$"):
        state.generate_new_labels_for_node_dim(leaf(None), 0)
    assert state.next_ch_label == 5


def test_parent_labels(state):
    a, b, c, s, t = state.generate_new_labels(5, True)
    link(s, t)  # s is a source
    p0, p1, p2, p3 = state.generate_new_parent_labels([[a, b], [c, c], [], [s, a]], True)
    assert [p.label for p in (p0, p1, p2, p3)] == [5, 6, 7, 8]
    assert p0.child_labels == {a, b} and a.parent_labels == {p0} and b.parent_labels == {p0}
    assert p1.child_labels == {c} and c.parent_labels == {p1}
    assert p2.is_standalone and p2.is_prunable
    assert not p3.is_prunable and p3.is_standalone and not s.is_prunable and not a.is_prunable
    assert state.generate_new_parent_labels([], True) == [] and state.next_ch_label == 9
    with pytest.raises(TypeError) as info:
        state.generate_new_parent_labels(([a],), True)
    assert str(info.value) == _arg_error("label_groups", "list", "tuple")


def test_init_leaf_node(state):
    weight = leaf((16, 3), parameter=True)
    state.init_leaf_node(weight)
    labels = state.get_labels(weight)
    assert [l.label for l in labels[0]] == list(range(16)) and [l.label for l in labels[1]] == [16, 17, 18]
    assert all(l.is_prunable for dim in labels for l in dim) and state.next_ch_label == 19
    state.init_leaf_node(weight)
    assert state.get_labels(weight) is labels and state.next_ch_label == 19

    assert state.init_leaf_node(leaf((1, 8), parameter=True)) is None
    inputs = leaf((4, 3))
    state.init_leaf_node(inputs)
    assert not any(l.is_prunable for dim in state.get_labels(inputs) for l in dim)
    shapeless = leaf(None)
    state.init_leaf_node(shapeless)
    assert state.get_labels(shapeless) == []
    big = leaf((5000, 4), parameter=True)
    state.init_leaf_node(big, 4096)
    assert state.get_labels(big)[0] is None


def test_init_leaf_node_refusals(state):
    node = op(shape=(2,))
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to initialize op node as leaf node$"):
        state.init_leaf_node(node)
    assert not state.is_node_added(node)
    with pytest.raises(TypeError) as info:
        state.init_leaf_node(leaf((2,)), True)
    assert str(info.value) == _arg_error("max_prunable_labels", "int", "bool")


# Merging.


def test_ossimark_picks_base_by_kind_then_identifier(state):
    labels = state.generate_new_labels(10, True)
    one, three, five, seven, nine = labels[1], labels[3], labels[5], labels[7], labels[9]
    node = recorded(state, [[seven, three, seven]])
    assert state.ossimark({seven}) is seven
    assert state.ossimark({seven, three}) is three
    assert state.get_labels(node) == [[3, 3, 3]] and positions(state, node) == {3: {(0, 0), (0, 1), (0, 2)}}
    assert seven not in state.nodes_by_channel_labels and seven not in state.all_labels()
    link(nine, labels[0])
    link(labels[2], five)
    assert state.ossimark({one, five, nine}) is nine


@pytest.mark.parametrize("labels, error", [(set(), PruningEngineRuntimeException), (frozenset(), TypeError)])
def test_ossimark_refusals(state, labels, error):
    with pytest.raises(error) as info:
        state.ossimark(labels)
    if error is TypeError:
        assert str(info.value) == _arg_error("labels", "set", "frozenset")
    else:
        assert info.value.args == ("Attempting to merge an empty set of labels",)


@pytest.mark.parametrize(
    "flags, expected",
    [((True, True), True), ((True, False), False), ((False, True), False)],
)
def test_union_combines_prunability(state, flags, expected):
    (base,) = state.generate_new_labels(1, flags[0])
    (other,) = state.generate_new_labels(1, flags[1])
    assert state.ossimark({base, other}).is_prunable is expected


def test_node_carrying_both_labels_keeps_one_entry(state):
    a, b = state.generate_new_labels(2, True)
    node = recorded(state, [[a], [b]])
    other = recorded(state, [[b]])
    state.ossimark({a, b})
    assert state.get_labels(node) == [[a], [a]] and positions(state, node) == {0: {(0, 0), (1, 0)}}
    assert state.nodes_by_channel_labels[a] == {node, other}


# Worked examples of merge_label_groups: (rows by label index, result, non-prunable indices).
@pytest.mark.parametrize(
    "rows, result, frozen",
    [
        ([], None, []),
        ([None, None], None, []),
        ([None, [0, 1]], [0, 1], [0, 1]),
        ([[0, 1], [2, 3]], [0, 1], []),
        ([[0, 0], [1, 2]], [0, 0], []),
        ([[0, 1], None, [2, 3]], [0, 1], [0, 1]),
        ([[3, 1], [0, 2]], [0, 1], []),
    ],
    ids=["empty", "all-none", "none-freezes", "pairs", "repeat-joins", "none-between", "smaller-id-wins"],
)
def test_merge_label_groups(state, rows, result, frozen):
    labels = state.generate_new_labels(4, True)
    recorded(state, [labels])
    groups = [None if row is None else [labels[i] for i in row] for row in rows]
    merged = state.merge_label_groups(groups)
    if result is None:
        assert merged is None
    else:
        assert merged == result
    if rows == [None, [0, 1]]:
        assert merged is groups[1]
    live = {label.label: label for label in state.all_labels()}
    assert sorted(i for i, label in live.items() if not label.is_prunable) == frozen


def test_merge_label_groups_of_different_sizes(state):
    a, b, c = state.generate_new_labels(3, True)
    with pytest.raises(PruningEngineRuntimeException) as info:
        state.merge_label_groups([[a, b], [c]])
    assert info.value.args == ("Attempting to merge label groups of different sizes: (2, 1)",)


def test_union_is_seen_by_int_pruners(state):
    a, b = state.generate_new_labels(2, True)
    recorded(state, [[a, b]])
    pruner = ChannelCountIntPruner(4, [b, b])
    state.int_pruners["model.size"] = pruner
    state.ossimark({a, b})
    assert pruner.get_pruned_value({a}) == 2


def test_int_pruners_follow_chains_of_unions(state):
    a, b, c, d = state.generate_new_labels(4, True)
    for label in (a, b, c, d):
        recorded(state, [[label]])
    by_label = state.int_pruners["by_label"] = ChannelCountIntPruner(9, [d])
    by_identifier = state.int_pruners["by_identifier"] = ChannelCountIntPruner(9, [3])
    state.merge_label_groups([[c], [d]])
    late = state.int_pruners["late"] = ChannelCountIntPruner(9, [c])  # made after a union
    state.merge_label_groups([[b], [c]])
    state.ossimark({a, b})
    assert [pruner.get_pruned_value({a}) for pruner in (by_label, by_identifier, late)] == [8, 8, 8]


@pytest.mark.parametrize(
    "midway", [None, "read", "swap"], ids=["read_at_end", "read_between_unions", "dictionaries_between_unions"]
)
def test_a_pruner_of_a_label_row_counts_as_one_made_from_its_labels(midway):
    # The native form keeps a row pruner's counts itself until they are read;
    # a read between unions, or a change to the dictionary form, hands the
    # unions after it to the pruner. Either way the count map equals that of
    # a pruner made from the row's labels on the dictionaries, removed
    # labels' entries included.
    from nuvra.pruning.graph_parsing.utils import add_channel_count_int_pruner
    from nuvra.tensor_trace.wollevan import TraceableInt

    outcomes = []
    for dictionaries in (False, True):
        state = PruneGraphParserState()
        if dictionaries:
            state.nodes_by_channel_labels
        older = recorded(state, [state.generate_new_labels(3, True)])
        b0, b1 = state.generate_new_labels(2, True)
        counted = recorded(state, [[b0, b1, b1]])
        newer = recorded(state, [state.generate_new_labels(3, True)])
        row = state.get_label_rows(counted)[0]
        add_channel_count_int_pruner(
            state, TraceableInt(3, "block.groups"), lambda s: s.copy_labels_by_dim(counted, 0), row=row
        )
        pruner = state.int_pruners["block.groups"]
        assert ("_label_to_n_repeats" in vars(pruner)) == dictionaries  # the native form counts for it
        state.merge_label_groups([state.get_labels_by_dim(counted, 0), state.get_labels_by_dim(newer, 0)])
        if midway == "swap":
            state.nodes_by_channel_labels
        read = dict(pruner._label_to_n_repeats) if midway == "read" else None
        state.merge_label_groups([state.get_labels_by_dim(older, 0), state.get_labels_by_dim(counted, 0)])
        left = state.get_labels_by_dim(older, 0)
        counts = {label.label: n for label, n in pruner._label_to_n_repeats.items()}
        outcomes.append((read is None or len(read), counts, [pruner.get_pruned_value({label}) for label in left]))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1:] == ({3: 1, 4: 2, 0: 1, 1: 2}, [2, 1, 1])


class _RecordingPruner(BaseIntPruner):
    def __init__(self):
        super().__init__(0)
        self.calls = []

    def replace_label(self, old_label, new_label):
        self.calls.append((old_label.label, new_label.label))

    def get_pruned_value(self, labels_to_prune):
        return 0


@pytest.mark.parametrize(
    "rows", [[[0, 1], [2, 3]], [[2, 0], [1, 3]], [[0, 0], [1, 2]]], ids=["apart", "interleaved", "repeat"]
)
def test_every_pruner_hears_every_union(state, rows):
    # Channel-count pruners are skipped for labels they do not count; any
    # other pruner is told of each union, whichever way the merge goes.
    labels = state.generate_new_labels(4, True)
    groups = [[labels[i] for i in row] for row in rows]
    for row in groups:
        recorded(state, [row])
    recording = _RecordingPruner()
    state.int_pruners["a"] = counting = ChannelCountIntPruner(6, [groups[1][-1]] * 2)
    state.int_pruners["b"] = recording
    merged = state.merge_label_groups(groups)
    removed = sorted(label.label for label in labels if label not in state.all_labels())
    assert sorted(old for old, _ in recording.calls) == removed
    assert all(new in {label.label for label in merged} for _, new in recording.calls)
    assert counting.get_pruned_value({merged[-1]}) == 4


def _live_links_are_symmetric(state):
    live = set(state.all_labels())
    for label in live:
        for child in label.child_labels:
            assert child in live and label in child.parent_labels
        for parent in label.parent_labels:
            assert parent in live and label in parent.child_labels


def test_union_of_two_sources_moves_children(state):
    b, r, own, c1, c2 = state.generate_new_labels(5, True)
    recorded(state, [[b, r, own, c1, c2]])
    link(b, own)
    link(r, c1, c2)
    assert state.ossimark({b, r}) is b
    assert b.child_labels == {own, c1, c2} and c1.parent_labels == {b} and c2.parent_labels == {b}
    _live_links_are_symmetric(state)


def test_union_of_source_and_dependent_unites_its_parents(state):
    labels = state.generate_new_labels(9, True)
    b, r, p2, p1, x, y = labels[0], labels[1], labels[4], labels[7], labels[2], labels[3]
    recorded(state, [labels])
    link(b, labels[8])
    link(p1, r, x)
    link(p2, r, y)
    assert state.ossimark({b, r}) is b
    assert p1 not in state.all_labels() and p2 not in state.all_labels()
    assert x.parent_labels == {b} and y.parent_labels == {b} and r not in b.child_labels
    _live_links_are_symmetric(state)


def test_union_of_source_and_its_own_child(state):
    b, r = state.generate_new_labels(2, True)
    recorded(state, [[b, r]])
    link(b, r)
    state.ossimark({b, r})
    assert b.child_labels == set() and state.all_labels() == [b]


@pytest.mark.parametrize(
    "base_parents, removed_parents, kept_parents",
    [
        ([1, 2], [1, 3], [1, 2]),  # non-common parents 2 and 3 become one
        ([1], [1, 3], [1, 3]),
        ([1, 2], [1, 2], [1, 2]),
        ([1, 2], [1], [1, 2]),
    ],
    ids=["both-have-own", "removed-has-more", "equal", "base-has-more"],
)
def test_union_of_two_dependents_keeps_links_symmetric(state, base_parents, removed_parents, kept_parents):
    labels = state.generate_new_labels(6, True)
    base, removed = labels[4], labels[5]
    recorded(state, [labels])
    for i in base_parents:
        link(labels[i], base)
    for i in removed_parents:
        link(labels[i], removed)
    assert state.ossimark({base, removed}) is base
    assert sorted(p.label for p in base.parent_labels) == kept_parents
    for i in kept_parents:
        assert labels[i].child_labels == {base}
    _live_links_are_symmetric(state)


def test_lists_taken_before_a_union_show_the_base(state):
    a, b = state.generate_new_labels(2, True)
    node = recorded(state, [[b, b]])
    held = state.get_labels_by_dim(node, 0)
    recorded(state, [[a]])
    state.ossimark({a, b})
    assert held == [a, a] and all(label is a for label in held)


# Non-prunable marking.


def test_mark_labels(state, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    a, b = state.generate_new_labels(2, True)
    state.mark_labels_as_non_prunable(None)
    assert caplog.messages == []
    state.mark_labels_as_non_prunable([])
    state.mark_labels_as_non_prunable((a, b))
    assert caplog.messages == ["Labels [] were marked as non-prunable.", "Labels [0-1] were marked as non-prunable."]
    assert not a.is_prunable and not b.is_prunable


def test_mark_node_scopes(state, caplog):
    labels = state.generate_new_labels(6, True)
    first = recorded(state, [None, labels[0:2], None, None])
    second = recorded(state, [labels[2:4], labels[4:6]])
    consumer = op(first, first)
    state.add_node_output_info(consumer, [])
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    state.mark_node_dim_as_non_prunable(second, 1)
    assert [l.is_prunable for l in labels] == [True] * 4 + [False] * 2
    state.mark_node_inputs_as_non_prunable(consumer)
    assert [l.is_prunable for l in labels] == [False, False, True, True, False, False]
    state.mark_node_outputs_as_non_prunable(second)
    assert not any(l.is_prunable for l in labels)
    assert caplog.messages == [
        "Labels [4-5] were marked as non-prunable.",
        f"Input labels for node {consumer} were marked as non-prunable.",
        "Labels [0-1] were marked as non-prunable.",
        "Labels [0-1] were marked as non-prunable.",
        f"Output labels for node {second} were marked as non-prunable.",
        "Labels [2-3] were marked as non-prunable.",
        "Labels [4-5] were marked as non-prunable.",
    ]
    with pytest.raises(TypeError) as info:
        state.mark_node_dim_as_non_prunable(second, True)
    assert str(info.value) == _arg_error("dim", "int", "bool")


def test_marking_leaves_links_alone(state):
    parent, child = state.generate_new_labels(2, True)
    link(parent, child)
    state.mark_labels_as_non_prunable([child])
    assert parent.is_prunable
    state.mark_labels_as_non_prunable([parent])
    assert not parent.is_prunable and child.parent_labels == {parent}


def _state_snapshot(state):
    return (
        {node.unique_name: [None if d is None else [l.label for l in d] for d in labels]
         for node, labels in state.channel_labels_by_nodes.items()},
        {node.unique_name: positions(state, node) for node in state.channel_label_positions_in_nodes},
        {label.label: sorted(n.unique_name for n in nodes) for label, nodes in state.nodes_by_channel_labels.items()},
        [(label.label, label.is_prunable, sorted(c.label for c in label.child_labels)) for label in state.all_labels()],
    )


def _rows(rng, labels, layout):
    """Four rows of six labels each out of ``labels`` (24 of them)."""
    if layout == "shuffled":
        order = list(range(24))
        rng.shuffle(order)
        return [[labels[i] for i in order[k * 6:(k + 1) * 6]] for k in range(4)]
    # "apart": the rows hold identifier ranges that do not overlap; the lowest
    # row is scrambled and repeats a label, the others are runs, given in a
    # scrambled row order. "apart-unsorted" also scrambles one higher row.
    low = [labels[i] for i in rng.sample(range(6), 6)]
    low[2] = low[0]
    runs = [labels[6 * k:6 * (k + 1)] for k in (1, 2, 3)]
    if layout == "apart-unsorted":
        runs[1] = runs[1][::-1]
    rows = [low] + runs
    rng.shuffle(rows)
    return rows


@pytest.mark.parametrize("layout", ["shuffled", "apart", "apart-unsorted", "linked"])
@pytest.mark.parametrize("seed", range(3))
def test_merge_shortcuts_agree_with_the_general_search(seed, layout):
    """Lists of distinct or standalone labels take shortcuts; they must agree
    with the search."""
    import random

    from nuvra.pruning.graph_parsing.tornquist.ossimark import breadth_first_find_merge_groups

    states, results = [], []
    for use_search in (False, True):
        rng = random.Random(seed)
        state = PruneGraphParserState()
        labels = state.generate_new_labels(24, True)
        for label in rng.sample(labels, 5):
            label.is_prunable = False
        rows = _rows(rng, labels, "shuffled" if layout == "linked" else layout)
        if layout == "linked":  # two sources with children in other columns
            link(rows[0][0], rows[1][1], rows[2][2])
            link(rows[3][3], rows[0][4])
        for k, row in enumerate(rows):
            node = PlaceholderNode(unique_name=f"n{k}", result_shape=torch.Size([6]))
            state.add_node_output_info(node, [row, row[::-1]])
        state.int_pruners["size"] = pruner = ChannelCountIntPruner(6, rows[3])
        if use_search:
            groups, index = breadth_first_find_merge_groups(rows)
            bases = [state.ossimark(group) for group in groups]
            merged = [bases[index[label]] for label in rows[0]]
        else:
            merged = state.merge_label_groups(rows)
        states.append(state)
        results.append(([l.label for l in merged], pruner.get_pruned_value(set(merged[:2]))))
    assert results[0] == results[1]
    assert _state_snapshot(states[0]) == _state_snapshot(states[1])


def _native_and_dictionary_states():
    """``(read_first, state)``: a native state, and one that a read of its
    dictionaries switched to the dictionary form (the reference) at once."""
    native = PruneGraphParserState()
    switched = PruneGraphParserState()
    switched.nodes_by_channel_labels
    return [(False, native), (True, switched)]


def test_native_index_matches_the_dictionaries_through_a_sequence_of_operations():
    # The same operations on a native state and on one that switched to its
    # dictionaries at the start; the native one switches when read at the end.
    import copy

    snapshots = []
    for read_first, state in _native_and_dictionary_states():
        a = state.generate_new_labels(4, True)
        state.next_ch_label = 10  # identifiers 4 to 9 are skipped
        b = state.generate_new_labels(4, False)
        first = recorded(state, [a, None, [a[0], a[0]]])
        second = recorded(state, [b[::-1]])
        third = op(first, shape=(4,))
        state.node_keep_labels(third, second)
        state.merge_label_groups([a, b])
        parents = state.generate_new_parent_labels([a[:2], a[2:]], True)
        state.add_virtual_node(parents)
        (c,) = state.generate_new_labels(1, True)
        recorded(state, [[c]])
        state.ossimark({c, parents[1], parents[0]})
        assert [label.label for label in state.all_labels()] == [0, 1, 2, 3, 14]
        assert (state._native is None) == read_first  # nothing above read the dictionaries
        for snapshot_of in (state, copy.deepcopy(state)):
            snapshots.append(
                (
                    [[None if d is None else [l.label for l in d] for d in labels]
                     for labels in snapshot_of.channel_labels_by_nodes.values()],
                    [{label.label: pos for label, pos in p.items()}
                     for p in snapshot_of.channel_label_positions_in_nodes.values()],
                    {label.label: len(nodes) for label, nodes in snapshot_of.nodes_by_channel_labels.items()},
                    [(label.label, label.is_prunable, sorted(c.label for c in label.child_labels))
                     for label in snapshot_of.all_labels()],
                    sorted(label.label for label in snapshot_of._all_labels),
                )
            )
    assert snapshots[1:] == snapshots[:1] * 3
    assert snapshots[0][1][:2] == [{0: {(0, 0), (2, 0), (2, 1)}, 1: {(0, 1)}, 2: {(0, 2)}, 3: {(0, 3)}},
                                   {3: {(0, 0)}, 2: {(0, 1)}, 1: {(0, 2)}, 0: {(0, 3)}}]


@pytest.mark.parametrize("start", [2**20 + 7, 2**31 - 2, 2**63])
def test_identifiers_far_past_those_made_so_far(start):
    # A counter moved far on (past what the native arrays hold, or more than
    # they would pad): the labels come out as in the dictionary form.
    snapshots = []
    for read_first, state in _native_and_dictionary_states():
        (a,) = state.generate_new_labels(1, True)
        state.next_ch_label = start
        b = state.generate_new_labels(3, True)
        weight = ParameterNode(unique_name="w", result_shape=torch.Size((4, 2)), links_to_tensor_in_model=["w"])
        state.init_leaf_node(weight)
        state.merge_label_groups([[a, b[0]]])
        (p,) = state.generate_new_parent_labels([b[1:]], True)
        assert [l.label for l in b] == [start, start + 1, start + 2] and p.label == start + 9
        snapshots.append(_state_snapshot(state))
    assert snapshots[0] == snapshots[1]
    assert snapshots[0][0]["w"] == [list(range(start + 3, start + 7)), [start + 7, start + 8]]


@pytest.mark.parametrize("shape", [(0, 5), (1, 2**70, 3), (3, 4097, -2, 2**63), ()])
def test_leaf_sizes_outside_the_labelled_range_as_in_the_dictionary_form(shape):
    snapshots = []
    for read_first, state in _native_and_dictionary_states():
        state.init_leaf_node(ParameterNode(unique_name="w", result_shape=shape, links_to_tensor_in_model=["w"]))
        snapshots.append(_state_snapshot(state))
    assert snapshots[0] == snapshots[1]


def _through_rows(state, case):
    """One case of the row interface on a fresh ``state``: an input x of
    shape (2, 6, 3), parameters w and b of 6 channels, and the output node
    of the case. Returns the output node."""
    # Fixed names, so that the snapshots of two runs compare.
    x = PlaceholderNode(unique_name="x", result_shape=torch.Size((2, 6, 3)))
    w, b = (ParameterNode(unique_name=name, result_shape=torch.Size((6,)), links_to_tensor_in_model=[name])
            for name in "wb")
    for node in (x, w, b):
        state.init_leaf_node(node)
    rows = state.get_label_rows(x)
    w_row, b_row = state.get_label_rows(w)[0], state.get_label_rows(b)[0]
    out = OpNode(unique_name="out", result_shape=(2, 6, 3), operation=torch.add, args=(x, w, b), kwargs={})
    if case == "merge":
        state.add_node_output_rows(out, [rows[0], state.merge_label_rows([w_row, rows[1], b_row]), None])
    elif case == "dropped entry":  # freezes the first kept row, and so the merge
        state.add_node_output_rows(out, [rows[0], state.merge_label_rows([None, w_row, b_row]), rows[2]])
    elif case == "one row":
        assert state.merge_label_rows([None, b_row]) is b_row and state.merge_label_rows([None, None]) is None
        state.add_node_output_rows(out, [None, b_row, None])
    elif case == "replacing":  # the batch-norm form: one list for input and output
        state.add_node_output_rows_replacing(out, x, 1, state.merge_label_rows([w_row, rows[1]]))
        assert state.get_labels(out) is state.get_labels(x)
    elif case == "frozen":
        state.mark_rows_as_non_prunable(rows[1:] + [w_row])
        state.add_node_output_rows(out, state.generate_new_label_rows_for_all_dims(out, is_prunable=False))
    elif case == "handed out":  # a list handed out before the merge follows it
        handed = state.get_labels_by_dim(w, 0)
        state.add_node_output_rows(out, [None, state.merge_label_rows([rows[1], w_row]), None])
        assert [label.label for label in handed] == [label.label for label in state.get_labels(x)[1]]
    elif case == "linked":  # parents of b's labels: the general merge
        parents = state.generate_new_parent_labels([state.get_labels_by_dim(b, 0)[:3]], True)
        state.add_virtual_node(parents)
        state.add_node_output_rows(out, [None, state.merge_label_rows([rows[1], b_row]), None])
    elif case == "counted":  # a channel-count pruner hears of the unions
        state.int_pruners["size"] = ChannelCountIntPruner(6, state.get_labels_by_dim(w, 0))
        state.add_node_output_rows(out, [None, state.merge_label_rows([rows[1], w_row]), None])
    return out


_ROW_CASES = ["merge", "dropped entry", "one row", "replacing", "frozen", "handed out", "linked", "counted"]


@pytest.mark.parametrize("case", _ROW_CASES)
def test_label_rows_in_the_native_form_do_what_the_dictionaries_do(case):
    # The native index against the dictionary form (the reference), case by case.
    snapshots = []
    for read_first, state in _native_and_dictionary_states():
        out = _through_rows(state, case)
        assert (state._native is None) == read_first
        pruner = state.int_pruners.get("size")
        counted = None if pruner is None else pruner.get_pruned_value(set(state.get_labels(out)[1][:2]))
        snapshots.append((_state_snapshot(state), counted))
    assert snapshots[0] == snapshots[1]
    labels, _, _, live = snapshots[0][0]
    out_labels = list(labels.values())[-1]
    if case == "merge":  # x's channel labels (the smallest) remain; w's and b's are gone
        assert out_labels[1] == list(labels.values())[0][1] and len(live) == 2 + 6 + 3
    if case in ("dropped entry", "frozen"):
        assert not any(prunable for label, prunable, _ in live if label in (out_labels[1] or []))
    if case == "counted":
        assert snapshots[0][1] == 4


def test_label_rows_of_different_sizes_are_refused(state):
    x, h = leaf((6,), parameter=True), leaf((4,), parameter=True)
    state.init_leaf_node(x)
    state.init_leaf_node(h)
    with pytest.raises(PruningEngineRuntimeException, match=r"different sizes: \(6, 4\)$"):
        state.merge_label_rows([state.get_label_rows(x)[0], state.get_label_rows(h)[0]])
    with pytest.raises(KeyError):
        state.get_label_rows(leaf((2,)))
