"""Walkers over nested lists, tuples, sets, frozensets and dicts.

Each walker visits a container before its elements (dict keys included) and
rebuilds every container with its own type (named tuples by their fields,
a ``defaultdict`` with its factory); the input is never modified.
"""

import sys
from collections import OrderedDict
from typing import Any, Callable, Dict, List, Tuple, Type, Union

from nuvra.utils.containers import rebuild_container

SUPPORTED_CONTAINERS = (dict, OrderedDict, list, tuple, set, frozenset)

_SEQUENCE_TYPES = (list, tuple, set, frozenset)


def apply_to_containers_recursively(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool = True) -> Any:
    """Map ``fn`` over a nested structure, containers included.

    ``fn`` is applied to ``obj`` (when ``apply_to_self`` is true) and then,
    depth first, to every element of what it returned: a container before
    its elements, a dict key before its value. Containers are rebuilt with
    their own type from the walked elements, as
    :func:`~nuvra.utils.containers.rebuild_container` does.

    Args:
        obj: The structure to walk.
        fn: Called with one object; its result takes the object's place.
        apply_to_self: Whether ``fn`` is applied to ``obj`` itself.

    Returns:
        The rebuilt structure.

    >>> apply_to_containers_recursively([1, (2,)], lambda x: x * 10 if isinstance(x, int) else x)
    [10, (20,)]
    """
    return _walk(obj, fn, apply_to_self, sys.getrecursionlimit())


def _walk(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool, budget: int) -> Any:
    # Compiled calls bypass the interpreter's recursion check, so the depth
    # is bounded here: a self-containing container raises RecursionError
    # instead of overflowing the C stack.
    if budget <= 0:
        raise RecursionError("maximum recursion depth exceeded while walking a nested container")
    if apply_to_self:
        obj = fn(obj)
    if isinstance(obj, _SEQUENCE_TYPES):
        return rebuild_container(obj, [_walk(item, fn, True, budget - 1) for item in obj])
    if isinstance(obj, Dict):
        pairs = [(_walk(key, fn, True, budget - 1), _walk(value, fn, True, budget - 1)) for key, value in obj.items()]
        return rebuild_container(obj, pairs)
    return obj


def apply_to_types(
    obj: Any, fn: Callable[[Any], Any], types: Union[Type, Tuple[Type]], apply_to_self: bool = True
) -> Any:
    """Map ``fn`` over the instances of ``types`` in a nested structure.

    >>> apply_to_types([1, "a", (2,)], fn=lambda x: -x, types=int)
    [-1, 'a', (-2,)]
    """

    def new_fn(_obj: Any) -> Any:
        if isinstance(_obj, types):
            return fn(_obj)
        return _obj

    return apply_to_containers_recursively(obj, new_fn, apply_to_self)


def apply_to_non_containers(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool = True) -> Any:
    """Map ``fn`` over every leaf of a nested structure, dict keys included.

    Instances of subclasses of the supported containers (named tuples,
    ``defaultdict``, ``torch.Size``) are containers too: ``fn`` never sees an
    object that the walk descends into.

    >>> apply_to_non_containers({"a": [1, 2]}, fn=str)
    {'a': ['1', '2']}
    """

    def new_fn(_obj: Any) -> Any:
        if isinstance(_obj, SUPPORTED_CONTAINERS):
            return _obj
        return fn(_obj)

    return apply_to_containers_recursively(obj, new_fn, apply_to_self)


def collect_instances(obj: Any, types: Union[Type, Tuple[Type]], include_self: bool = True) -> List[Any]:
    """List the instances of ``types`` in a nested structure, in visit order.

    Every occurrence counts; a matching container comes before its matching
    elements.

    >>> collect_instances([1, "a", (2, 1)], types=int)
    [1, 2, 1]
    """
    found = []

    def collector_fn(_obj: Any) -> Any:
        if isinstance(_obj, types):
            found.append(_obj)
        return _obj

    apply_to_containers_recursively(obj, collector_fn, include_self)
    return found
