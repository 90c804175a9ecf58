"""Rebuilding a container as its own type from new contents.

Every walker that takes nested containers apart and puts them back together
(the container walkers, the tracers, the gate replay, the graph argument
rewriting) rebuilds through :func:`rebuild_container`, so a named tuple, a
``defaultdict`` or a user's subclass comes back as what it was wherever the
walk happens.
"""

from collections import defaultdict
from typing import Any, Iterable

__all__ = ["rebuild_container"]


def _is_named_tuple(container: Any) -> bool:
    # ``collections.namedtuple`` and ``typing.NamedTuple`` classes take their
    # fields one by one; torch's named return tuples take one sequence.
    return isinstance(container, tuple) and hasattr(type(container), "_fields")


def rebuild_container(container: Any, items: Iterable[Any]) -> Any:
    """A new container of the exact type of ``container`` holding ``items``.

    - A named tuple gets the items as its fields, in order.
    - A mapping (``dict`` or a subclass) gets the items as (key, value)
      pairs; equal keys keep the value of the last pair. A ``defaultdict``
      keeps its ``default_factory``. A subclass is called with a plain
      dictionary of the pairs, the form every mapping constructor reads as
      keys and values (``Counter`` would count the pairs of a list).
    - Any other list, tuple, set or frozenset, subclasses included (such as
      ``torch.Size`` or torch's named return tuples), is called with the
      list of items.

    Only what the type's constructor takes is carried over: other attributes
    of a subclass instance are not copied.

    Args:
        container: The container whose type the result has; it is not changed.
        items: The new elements, or the new (key, value) pairs of a mapping.

    Returns:
        The new container.

    Raises:
        TypeError: Whatever the type's constructor raises for ``items``, such
            as a named tuple given another number of items than it has fields.

    >>> from collections import OrderedDict, namedtuple
    >>> Point = namedtuple("Point", "x y")
    >>> rebuild_container(Point(1, 2), [3, 4])
    Point(x=3, y=4)
    >>> counts = rebuild_container(defaultdict(int), [("a", 1)])
    >>> counts["b"], dict(counts)
    (0, {'a': 1, 'b': 0})
    >>> rebuild_container(OrderedDict(a=1), [("b", 2), ("a", 3)])
    OrderedDict([('b', 2), ('a', 3)])
    """
    kind = type(container)
    if kind is list or kind is tuple:
        return kind(items)
    if isinstance(container, dict):
        return _rebuild_mapping(container, items)
    if _is_named_tuple(container):
        return kind(*items)
    return kind(items)


def _rebuild_mapping(container: dict, pairs: Iterable[Any]) -> dict:
    kind = type(container)
    if isinstance(container, defaultdict):
        return kind(container.default_factory, dict(pairs))
    mapping = dict(pairs)
    return mapping if kind is dict else kind(mapping)
