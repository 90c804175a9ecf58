import pytest

from nuvra.pruning.labels import Label
from nuvra.pruning.nimbrell import BaseIntPruner, ChannelCountIntPruner

A, B, C, D = (Label(i) for i in range(4))


def _arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_base_is_abstract():
    with pytest.raises(TypeError):
        BaseIntPruner(3)


def test_counts_follow_unions():
    value = 4
    pruner = ChannelCountIntPruner(value, [A, B, A, C])
    assert pruner.value is value
    assert [pruner.get_pruned_value(s) for s in ({A}, {A, C, D}, set())] == [2, 1, 4]
    pruner.replace_label(old_label=B, new_label=C)
    assert pruner.get_pruned_value({C}) == 2
    assert pruner.get_pruned_value({B, C}) == 1  # the old entry is kept
    pruner.replace_label(old_label=D, new_label=A)  # uncounted old label: no change
    assert pruner.get_pruned_value({A}) == 2


def test_value_and_labels_are_not_compared():
    pruner = ChannelCountIntPruner(64, [Label(i) for i in range(32)])
    assert pruner.get_pruned_value({Label(0), Label(1)}) == 62
    empty = ChannelCountIntPruner(5, [])
    empty.replace_label(old_label=A, new_label=B)
    assert empty.get_pruned_value({A, B}) == 5


def test_pruned_value_is_a_plain_int():
    class Traced(int):
        pass

    value = Traced(6)
    result = ChannelCountIntPruner(value, [A]).get_pruned_value({A})
    assert result == 5 and type(result) is int and type(value) is Traced


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda: ChannelCountIntPruner(2, (A,)), "labels", "list", "tuple"),
        (lambda: ChannelCountIntPruner(2, None), "labels", "list", "NoneType"),
        (lambda: ChannelCountIntPruner(2, [A]).get_pruned_value(frozenset({A})), "labels_to_prune", "set", "frozenset"),
        (lambda: ChannelCountIntPruner(2, [A]).get_pruned_value([A]), "labels_to_prune", "set", "list"),
    ],
)
def test_argument_types(call, name, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == _arg_error(name, expected, got)
