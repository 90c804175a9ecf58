"""Container kinds every walker must rebuild as they were.

``CONTAINER_KINDS`` holds builders that put two leaves into one kind of
container; ``assert_same_kind`` checks that a rebuilt structure has the
original's types (a ``defaultdict`` its factory, a mapping its key order) at
every level, and ``leaves`` lists the leaves of a structure in walk order.
"""

import collections
from typing import Any, NamedTuple

import pytest

Pair = collections.namedtuple("Pair", "first second")


class TypedPair(NamedTuple):
    first: Any
    second: Any


class Registry(dict):
    """A user's dict subclass."""


class Items(list):
    """A user's list subclass."""


def _defaultdict(first, second):
    found = collections.defaultdict(list)
    found["first"], found["second"] = first, second
    return found


CONTAINER_KINDS = [
    pytest.param(lambda a, b: (a, b), id="tuple"),
    pytest.param(lambda a, b: [a, b], id="list"),
    pytest.param(lambda a, b: Items([a, b]), id="list-subclass"),
    pytest.param(Pair, id="namedtuple"),
    pytest.param(TypedPair, id="typing-namedtuple"),
    pytest.param(lambda a, b: {"first": a, "second": b}, id="dict"),
    pytest.param(lambda a, b: collections.OrderedDict(second=b, first=a), id="ordered-dict"),
    pytest.param(_defaultdict, id="defaultdict"),
    pytest.param(lambda a, b: Registry(first=a, second=b), id="dict-subclass"),
    pytest.param(lambda a, b: Pair([a], {"inner": TypedPair(b, _defaultdict(a, b))}), id="nested"),
]

_SEQUENCES = (list, tuple, set, frozenset)


def leaves(obj: Any) -> list:
    """The leaves of nested lists, tuples and dicts (values only), in order."""
    if isinstance(obj, dict):
        return [leaf for value in obj.values() for leaf in leaves(value)]
    if isinstance(obj, _SEQUENCES):
        return [leaf for item in obj for leaf in leaves(item)]
    return [obj]


def assert_same_kind(result: Any, original: Any) -> None:
    """Checks that ``result`` is a new structure of ``original``'s kinds."""
    if not isinstance(original, (dict,) + _SEQUENCES):
        return
    assert type(result) is type(original) and result is not original
    if isinstance(original, dict):
        assert list(result) == list(original)
        assert getattr(result, "default_factory", None) == getattr(original, "default_factory", None)
        for key in original:
            assert_same_kind(result[key], original[key])
    else:
        assert len(result) == len(original)
        for new, old in zip(result, original):
            assert_same_kind(new, old)
