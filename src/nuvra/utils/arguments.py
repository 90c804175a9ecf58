"""Normalising and checking argument values: numbers, indices, pairs and lists,
and the type names argument-type messages show."""

import operator
from typing import Any, Tuple, Union

import numpy as np
import torch

__all__ = [
    "Number",
    "integer_index",
    "as_pair",
    "printed_type_name",
    "argument_type_error",
    "check_argument_type",
    "wrap_into_list",
]


# Annotation of numeric parameters that accept an int or a float.
Number = Union[int, float]


def integer_index(value: Any, argument_name: str) -> int:
    """Return ``value`` as a Python int for use as an index.

    Python and NumPy integers and integer 0-d tensors are taken (an ``argmax``
    result can be passed on as it is); bools are refused.

    Raises:
        TypeError: ``value`` is not an integer, with the argument-type message
            naming ``argument_name``.

    >>> integer_index(np.int64(2), "index")
    2
    """
    if isinstance(value, (bool, np.bool_)):
        raise argument_type_error(argument_name, "int", printed_type_name(value))
    try:
        return operator.index(value)
    except TypeError as e:
        raise argument_type_error(argument_name, "int", printed_type_name(value)) from e


def as_pair(value: Any) -> Union[Tuple[Any, Any], str]:
    """Return a size argument as a pair, as convolution constructors take it.

    An integer ``n`` becomes ``(n, n)``; a sequence of two values becomes the
    tuple of them; a string (a padding mode such as ``"same"``) is returned
    unchanged.

    Raises:
        ValueError: A sequence does not hold exactly two values.

    >>> as_pair(3), as_pair([1, 2]), as_pair("same")
    ((3, 3), (1, 2), 'same')
    """
    if isinstance(value, str):
        return value
    if isinstance(value, (tuple, list, torch.Size)):
        if len(value) != 2:
            raise ValueError(f"Expected a pair of values, got {value!r}")
        return (value[0], value[1])
    return (value, value)


_HEAP_TYPE_FLAG = 1 << 9


def printed_type_name(value: Any) -> str:
    """The type name that the interpreter's own argument-type messages show:
    the bare name for built-in and Python-defined classes, the dotted name
    for types defined in extension modules.

    >>> import collections
    >>> printed_type_name(1), printed_type_name(collections.OrderedDict())
    ('int', 'collections.OrderedDict')
    """
    kind = type(value)
    if kind.__module__ == "builtins" or kind.__flags__ & _HEAP_TYPE_FLAG:
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


def argument_type_error(argument_name: str, expected: str, got: str) -> TypeError:
    """The error a compiled function raises for an argument of another type,
    for checks that compiled code cannot make from an annotation.

    Args:
        argument_name: The parameter's name.
        expected: The name of the type the parameter takes.
        got: What was given: its type name as :func:`printed_type_name`
            gives it, or a narrower description such as a tensor's dtype.

    Returns:
        The ``TypeError`` with the interpreter's argument-type message, for
        the caller to raise.

    >>> argument_type_error("inplace", "bool", "str")
    TypeError("Argument 'inplace' has incorrect type (expected bool, got str)")
    """
    return TypeError(f"Argument '{argument_name}' has incorrect type (expected {expected}, got {got})")


def check_argument_type(argument_name: str, value: Any, expected: type) -> None:
    """Refuses a value whose type is not exactly ``expected`` (a subclass
    neither), as a compiled function refuses an annotated argument.

    Raises:
        TypeError: The argument-type message of :func:`argument_type_error`.

    >>> check_argument_type("concat", True, bool)
    >>> check_argument_type("concat", 1, bool)
    Traceback (most recent call last):
    ...
    TypeError: Argument 'concat' has incorrect type (expected bool, got int)
    """
    if type(value) is not expected:
        raise argument_type_error(argument_name, expected.__name__, printed_type_name(value))


def wrap_into_list(value: Any) -> list:
    """Return ``value`` as a list: a list itself, a tuple as a list of its
    items, None as an empty list, anything else as a one-element list.

    >>> wrap_into_list([1, 0, 2]), wrap_into_list((1, 2)), wrap_into_list(3), wrap_into_list(None)
    ([1, 0, 2], [1, 2], [3], [])
    """
    if isinstance(value, list):
        return value
    if isinstance(value, tuple):
        return list(value)
    if value is None:
        return []
    return [value]
