import copy
import copyreg
import gc
import pickle
import weakref

import pytest
import torch

from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.labels import Label, LabelGroup
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.tensor_trace.tracing import PlaceholderNode


def _arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_defaults_and_positional_order():
    plain = Label(4)
    assert (plain.label, plain.is_prunable, plain.parent_labels, plain.child_labels) == (4, False, set(), set())
    assert (plain.is_standalone, plain.is_source, plain.is_dependent) == (True, False, False)
    child, parent = Label(1), Label(2)
    label = Label(3, True, [child], [parent])  # children come before parents
    assert label.child_labels == {child} and label.parent_labels == {parent}
    assert (label.is_standalone, label.is_source, label.is_dependent) == (False, False, True)


@pytest.mark.parametrize("value, got", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_identifier_must_be_exactly_int(value, got):
    with pytest.raises(TypeError) as info:
        Label(value)
    assert str(info.value) == _arg_error("label", "int", got)


def test_flag_is_stored_as_given():
    marker = object()
    label = Label(0, marker)
    assert label.is_prunable is marker
    label.is_prunable = False
    assert label.is_prunable is False


def test_compares_and_hashes_like_its_identifier():
    label = Label(3)
    assert label == 3 and 3 == label and label == Label(3) and not label != 3
    assert Label(1) == True  # noqa: E712 - an int subclass compares by value
    assert hash(label) == hash(3)
    assert 3 in {label} and label in {3}
    assert {Label(3): "x"}[3] == "x"


@pytest.mark.parametrize(
    "identifier",
    [0, -1, -2, 2**61 - 2, 2**61 - 1, 2**61, -(2**61) + 1, -(2**61), 2**63 - 1, -(2**63), 2**63, 2**70, -(2**70)],
)
def test_any_int_identifier_behaves_as_the_int(identifier):
    # Around the hash modulus and the machine integer range.
    label = Label(identifier, True)
    assert not gc.is_tracked(label)
    assert hash(label) == hash(identifier) and label == identifier and identifier == label
    assert label == Label(identifier) and label != identifier + 1 and label != Label(identifier - 1)
    assert Label(identifier - 1) < label <= Label(identifier) and label >= Label(identifier - 1)
    assert type(label.label) is int and label.label == identifier and int(label) == identifier
    assert label - Label(identifier - 5) == 5 and repr(label) == repr(identifier)
    assert pickle.loads(pickle.dumps(label)).label == identifier
    assert {label: 1}[identifier] == 1 and identifier in {label}


@pytest.mark.parametrize("other", [None, "3", 3.0])
@pytest.mark.parametrize("op", ["==", "!="])
def test_equality_with_other_types_raises(op, other):
    with pytest.raises(TypeError) as info:
        eval(f"label {op} other", {"label": Label(3), "other": other})
    assert str(info.value) == f"We cant Labels with {type(other)}"


def test_none_comparison_message():
    with pytest.raises(TypeError, match=r"^We cant Labels with <class 'NoneType'>$"):
        Label(0) == None  # noqa: E711


def test_ordering_and_arithmetic():
    two, three = Label(2), Label(3)
    assert two < three and three > two and two <= Label(2) and three >= Label(3)
    assert sorted([Label(5), two, three]) == [2, 3, 5]
    assert Label(5) - two == 3 and type(Label(5) - two) is int
    assert int(Label(7)) == 7 and repr(Label(7)) == "7" and str(Label(7)) == "7"
    assert str([Label(1), Label(2)]) == "[1, 2]"


@pytest.mark.parametrize(
    "expression, error",
    [
        ("label < 3", AttributeError),
        ("label <= 3", AttributeError),
        ("label >= 3", AttributeError),
        ("label > 3", TypeError),
        ("label - 2", AttributeError),
        ("2 - label", TypeError),
    ],
)
def test_operands_that_are_not_labels(expression, error):
    with pytest.raises(error):
        eval(expression, {"label": Label(5)})


@pytest.mark.parametrize(
    "field, value, read, message",
    [
        ("_label", "7", lambda label: label.label, "Expected int, got str"),
        ("_label", True, int, "Expected int, got bool"),
        ("_label", 2.5, lambda label: label - Label(1), "Expected int, got float"),
        ("_child_labels", [Label(1)], lambda label: label.child_labels, "Expected set, got list"),
        ("_parent_labels", (), lambda label: label.parent_labels, "Expected set, got tuple"),
    ],
    ids=["label", "int", "minus", "children", "parents"],
)
def test_getters_check_fields_replaced_from_outside(field, value, read, message):
    label = Label(3)
    setattr(label, field, value)
    with pytest.raises(TypeError, match=f"^{message}$"):
        read(label)


def test_kinds_follow_the_link_sets():
    parent, child = Label(0), Label(1)
    parent.child_labels.add(child)
    child.parent_labels.add(parent)
    assert parent.is_source and not parent.is_dependent and not parent.is_standalone
    assert child.is_dependent and not child.is_source
    child.child_labels.add(Label(9))  # a child with children stays dependent
    assert child.is_dependent and not child.is_source
    child.parent_labels.clear()
    assert child.is_source


def test_link_sets_are_owned_by_the_label():
    children = [Label(1)]
    label = Label(0, child_labels=children)
    children.append(Label(2))
    assert label.child_labels == {1}
    label.child_labels.add(Label(3))
    assert label.child_labels == {1, 3}


@pytest.mark.parametrize(
    "roundtrip",
    [copy.deepcopy, lambda value: pickle.loads(pickle.dumps(value))],
    ids=["deepcopy", "pickle"],
)
def test_copies_keep_links_between_labels(roundtrip):
    parent = Label(10, True)
    children = [Label(11, False), Label(12, True)]
    for child in children:
        parent.child_labels.add(child)
        child.parent_labels.add(parent)
    new_parent, *new_children = roundtrip([parent, *children])
    assert new_parent == parent and new_parent is not parent
    assert [c.is_prunable for c in new_children] == [False, True]
    assert new_parent.child_labels == set(new_children)
    # The copied links point at the copied labels, not at the originals.
    copied_child = next(c for c in new_parent.child_labels if c == 11)
    assert copied_child is new_children[0]
    assert next(iter(copied_child.parent_labels)) is new_parent


class _NotedLabel(Label):
    pass


@pytest.mark.parametrize("cls", [Label, _NotedLabel])
def test_copies_follow_the_plain_object_protocol(cls):
    # Copies and pickles are those of an object keeping its four attributes
    # in its dictionary, so older pickles still load; a subclass's own
    # attributes travel along.
    label = cls(5, True)
    extra = {"note": "kept"} if cls is _NotedLabel else {}
    for name, value in extra.items():
        setattr(label, name, value)
    assert label._child_labels is label.child_labels and label._label == 5
    rebuild, args, state = label.__reduce_ex__(4)
    assert (rebuild, args) == (copyreg.__newobj__, (cls, 5, True))
    assert state == {"_label": 5, "_child_labels": set(), "_parent_labels": set(), "_is_prunable": True, **extra}
    for copied in (copy.deepcopy(label), pickle.loads(pickle.dumps(label))):
        assert (type(copied), copied.label, copied.is_prunable) == (cls, 5, True)
        assert all(getattr(copied, name) == value for name, value in extra.items())


class _Sentinel:
    """Rides along in a reference cycle; its weak reference dies with it."""


def _cycle_is_collected(make):
    """Builds a reference cycle of labels holding a sentinel with ``make``,
    drops it, and tells whether the cyclic collector freed it."""
    sentinel = _Sentinel()
    alive = weakref.ref(sentinel)
    make(sentinel)
    del sentinel
    gc.collect()
    return alive() is None


@pytest.mark.parametrize(
    "change",
    [
        lambda label: label.child_labels,
        lambda label: label.parent_labels,
        lambda label: setattr(label, "is_prunable", [label]),
        lambda label: setattr(label, "_is_prunable", {"self": label}),
        lambda label: setattr(label, "_label", [label]),
        lambda label: setattr(label, "_child_labels", {label}),
    ],
    ids=["children", "parents", "flag", "flag-field", "identifier-field", "children-field"],
)
def test_a_label_is_watched_by_the_cycle_collector_once_it_may_reach_another_object(change):
    # A label of plain values cannot be part of a reference cycle, so the
    # collector leaves it alone; one that may reach a container is watched.
    label = Label(3, True)
    assert not gc.is_tracked(label) and not gc.is_tracked(Label(4, False))
    change(label)
    assert gc.is_tracked(label)
    assert gc.is_tracked(Label(5, child_labels=[Label(6)])) and gc.is_tracked(Label(7, object()))


def _labels_of_the_parser_state(n, prunable):
    state = PruneGraphParserState()
    node = PlaceholderNode(unique_name="x", result_shape=torch.Size([n]))
    state.add_node_output_rows(node, [state.generate_new_label_row_for_node_dim(node, 0, prunable)])
    return state.get_labels(node)[0]


@pytest.mark.parametrize("prunable", [True, False])
def test_labels_the_parser_state_makes_are_the_constructors_labels(prunable):
    # The state makes its labels without the constructor; they must not tell.
    for label in _labels_of_the_parser_state(3, prunable):
        built = Label(label.label, prunable)
        assert type(label) is Label and label.is_prunable is built.is_prunable
        assert not gc.is_tracked(label) and label.is_standalone
        # Reading the state (link sets included) makes the link sets.
        assert label.__reduce_ex__(2) == built.__reduce_ex__(2)
        assert pickle.loads(pickle.dumps(label)).__reduce_ex__(2) == built.__reduce_ex__(2)
        label.child_labels.add(Label(99))
        assert gc.is_tracked(label) and label.is_source


def test_labels_freed_in_bulk_come_back_as_new_labels_of_the_parser_state():
    # The state's labels reuse the memory of freed labels, whether reference
    # counting freed them or the cycle collector did (once watched).
    def linked_pair(identifier):
        parent, child = Label(identifier), Label(identifier + 1)
        parent.child_labels.add(child)
        child.parent_labels.add(parent)

    for _ in range(3):
        freed = _labels_of_the_parser_state(2000, True)
        del freed
        for identifier in range(0, 200, 2):
            linked_pair(identifier)
        gc.collect()
        labels = _labels_of_the_parser_state(3000, False)
        assert [label.label for label in labels] == list(range(3000))
        assert all(type(label) is Label and label.is_prunable is False for label in labels)
        assert not any(gc.is_tracked(label) for label in labels) and all(label.is_standalone for label in labels)
        labels[0].child_labels.add(labels[1])
        labels[1].parent_labels.add(labels[0])
        assert gc.is_tracked(labels[0]) and labels[1].is_dependent and hash(labels[7]) == 7


def test_label_lists_the_parser_state_hands_out_are_left_to_reference_counting():
    # They hold only the state's own labels, which reach no list, so the
    # cycle collector need not scan them.
    labels = _labels_of_the_parser_state(3, True)
    assert type(labels) is list and not gc.is_tracked(labels)


def test_labels_in_reference_cycles_are_collected():
    def linked(sentinel):
        parent, child = Label(1000), Label(1001)
        parent.child_labels.update([child, sentinel])
        child.parent_labels.add(parent)

    def flagged(sentinel):
        label = Label(1002)
        label.is_prunable = [label, sentinel]

    gc.disable()
    try:
        assert _cycle_is_collected(linked) and _cycle_is_collected(flagged)
    finally:
        gc.enable()


def test_shallow_copy_shares_link_sets():
    label = Label(0, child_labels=[Label(1)])
    assert copy.copy(label).child_labels is label.child_labels


def test_pickle_names_the_class_by_module():
    assert (Label.__module__, Label.__qualname__) == ("nuvra.pruning.labels.label", "Label")


def test_label_group():
    a, b = PlaceholderNode(unique_name="a", result_shape=torch.Size([2])), PlaceholderNode(
        unique_name="b", result_shape=None
    )
    labels = [Label(0)]
    group = LabelGroup([a, b, a], labels)
    assert group.nodes == {a, b} and group.labels is labels and group.n_labels == 1
    labels.append(Label(1))
    assert group.n_labels == 2


@pytest.mark.parametrize(
    "nodes, labels, name, got",
    [((), [], "nodes", "tuple"), ([], None, "labels", "NoneType"), (set(), None, "nodes", "set")],
)
def test_label_group_argument_types(nodes, labels, name, got):
    with pytest.raises(TypeError) as info:
        LabelGroup(nodes, labels)
    assert str(info.value) == _arg_error(name, "list", got)


@pytest.mark.parametrize(
    "ids, text",
    [(None, "None"), ([], "[]"), ([4], "[4]"), ([0, 1, 2, 7, 9, 10], "[0-2, 7, 9-10]"), ([3, 2], "[3, 2]")],
)
def test_pretty_str_labels(ids, text):
    labels = None if ids is None else [Label(i) for i in ids]
    assert pretty_str_labels(labels) == text
