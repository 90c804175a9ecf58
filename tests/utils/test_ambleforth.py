import collections
import copy

import pytest
import torch

from nuvra.utils.ambleforth import (
    SUPPORTED_CONTAINERS,
    apply_to_containers_recursively,
    apply_to_non_containers,
    apply_to_types,
    collect_instances,
)
from tests.utils.container_kinds import CONTAINER_KINDS, assert_same_kind, leaves


def _recording(seen):
    def fn(obj):
        seen.append(obj)
        return obj

    return fn


@pytest.fixture
def nested():
    return [1, (2,), {3}, {"key": 4}]


@pytest.mark.parametrize(
    "apply_to_self, expected",
    [(True, ["outer", 1, (2,), 2, {3}, 3, {"key": 4}, "key", 4]), (False, [1, (2,), 2, {3}, 3, {"key": 4}, "key", 4])],
    ids=["with-self", "without-self"],
)
def test_visit_order_is_depth_first_and_containers_are_rebuilt(nested, apply_to_self, expected):
    seen = []
    result = apply_to_containers_recursively(nested, _recording(seen), apply_to_self=apply_to_self)
    expected = [nested if item == "outer" else item for item in expected]
    assert seen == expected
    assert result == nested and result is not nested
    assert all(new is not old for new, old in zip(result[1:], nested[1:]))


def test_leaf_without_self_is_untouched():
    leaf = object()
    assert apply_to_containers_recursively(leaf, fn=lambda x: 1 / 0, apply_to_self=False) is leaf
    assert apply_to_containers_recursively(leaf, fn=lambda x: "mapped") == "mapped"


def test_fn_result_is_walked_not_rebuilt_result():
    result = apply_to_types(((1,), (2,)), fn=list, types=tuple)
    assert result == [[1], [2]]


@pytest.mark.parametrize(
    "value",
    [
        collections.OrderedDict([("b", 1), ("a", 2)]),
        type("UserDict", (dict,), {})(a=1),
        torch.Size([2, 3]),
        frozenset({1, 2}),
    ],
    ids=["ordered-dict", "dict-subclass", "torch-size", "frozenset"],
)
def test_container_types_are_kept(value):
    result = apply_to_containers_recursively(value, fn=lambda x: x)
    assert type(result) is type(value) and result == value and result is not value
    if isinstance(value, dict):
        assert list(result) == list(value)


@pytest.mark.parametrize("make", CONTAINER_KINDS)
def test_every_container_kind_is_rebuilt_as_itself(make):
    structure = make(1, 2)
    before = copy.deepcopy(structure)
    seen = []

    def times_ten(leaf):
        seen.append(leaf)
        return leaf * 10 if isinstance(leaf, int) else leaf

    result = apply_to_non_containers(structure, fn=times_ten)
    assert_same_kind(result, structure)
    assert leaves(result) == [10 * leaf for leaf in leaves(structure)]
    assert not any(isinstance(obj, SUPPORTED_CONTAINERS) for obj in seen)
    assert structure == before and type(structure) is type(before)


def test_equal_mapped_elements_collapse_in_sets():
    assert apply_to_types({1, 2}, fn=lambda x: 0, types=int) == {0}


def test_non_container_filter_reaches_keys_and_rebuilds_tuple_keys():
    seen = []
    result = apply_to_non_containers({"a": [1], (2, 3): 4}, fn=_recording(seen))
    assert seen == ["a", 1, 2, 3, 4]
    assert result == {"a": [1], (2, 3): 4}
    assert not any(type(obj) in SUPPORTED_CONTAINERS for obj in seen)


@pytest.mark.parametrize(
    "obj, types, include_self, expected",
    [
        ([[1], [2]], list, True, [[[1], [2]], [1], [2]]),
        ([[1], [2]], list, False, [[1], [2]]),
        ((1, "a", (2, 1)), int, True, [1, 2, 1]),
        (3, int, False, []),
    ],
    ids=["containers-first", "no-self", "every-occurrence", "top-level-excluded"],
)
def test_collect_instances(obj, types, include_self, expected):
    assert collect_instances(obj, types=types, include_self=include_self) == expected


def test_collect_instances_keeps_repeated_tensor():
    tensor = torch.zeros(1)
    found = collect_instances([tensor, {"k": tensor}], types=torch.Tensor)
    assert len(found) == 2 and all(t is tensor for t in found)


def test_self_containing_list_hits_recursion_limit():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        apply_to_containers_recursively(loop, fn=lambda x: x)
