import collections
import copy

import pytest
import torch

from nuvra.utils.containers import rebuild_container
from tests.utils.container_kinds import Items, Pair, Registry, TypedPair


def _torch_max():
    return torch.max(torch.tensor([[1.0, 5.0], [3.0, 2.0]]), dim=0)


@pytest.mark.parametrize(
    "container, items, expected",
    [
        ((1, 2), [3], (3,)),
        (Pair(1, 2), [3, 4], Pair(3, 4)),
        (TypedPair(1, 2), [3, 4], TypedPair(3, 4)),
        (torch.Size([2, 3]), [4, 5], torch.Size([4, 5])),
        (Items([1]), [2, 3], Items([2, 3])),
        (frozenset({1}), [2, 2, 3], frozenset({2, 3})),
        (collections.OrderedDict(a=1), [("b", 2), ("a", 3)], collections.OrderedDict(b=2, a=3)),
        ({"a": 1}, [("a", 2), ("b", 3), ("a", 4)], {"a": 4, "b": 3}),
        (Registry(a=1), [("b", 2)], Registry(b=2)),
        (collections.Counter("aab"), [("a", 5), ("c", 1)], collections.Counter({"a": 5, "c": 1})),
    ],
    ids=[
        "tuple",
        "namedtuple-by-fields",
        "typing-namedtuple-by-fields",
        "torch-size",
        "list-subclass",
        "frozenset-collapses-equal-items",
        "ordered-dict-in-pair-order",
        "equal-keys-keep-last-value",
        "dict-subclass",
        "counter-reads-pairs-as-counts",
    ],
)
def test_rebuilt_as_own_type(container, items, expected):
    before = copy.copy(container)
    result = rebuild_container(container, items)
    assert type(result) is type(container) and result == expected and result is not container
    if isinstance(container, dict):
        assert list(result.items()) == list(expected.items())
    assert container == before


def test_defaultdict_keeps_its_factory():
    counts = collections.defaultdict(int, a=1)
    result = rebuild_container(counts, [("b", 2)])
    assert type(result) is collections.defaultdict and result.default_factory is int
    assert result["missing"] == 0 and dict(counts) == {"a": 1}


def test_named_return_tuple_of_torch_keeps_its_fields():
    result = rebuild_container(_torch_max(), [torch.zeros(2), torch.ones(2, dtype=torch.int64)])
    assert type(result) is type(_torch_max())
    assert result.values.tolist() == [0.0, 0.0] and result.indices.tolist() == [1, 1]


def test_named_tuple_refuses_another_number_of_items():
    pair = Pair(1, 2)
    with pytest.raises(TypeError):
        rebuild_container(pair, [1, 2, 3])
    assert pair == Pair(1, 2)
