"""Normalising and checking argument values: numbers, indices, pairs and lists,
and the type names argument-type messages show."""

import operator
from typing import Any, List, Optional, Tuple, Union

import numpy as np
import torch

__all__ = [
    "Number",
    "integer_index",
    "OperationIndexError",
    "operation_index",
    "operation_indices",
    "as_pair",
    "printed_type_name",
    "argument_type_error",
    "check_argument_type",
    "check_count",
    "check_not_torchscript",
    "wrap_into_list",
]


# Annotation of numeric parameters that accept an int or a float.
Number = Union[int, float]


def _refuse_non_integer_array(value: Union[np.ndarray, torch.Tensor], argument_name: str) -> None:
    # Arrays are judged by their element type, which the message names: a
    # flag array is a mask, not indices, and a float array is no index.
    if isinstance(value, torch.Tensor):
        if value.dtype.is_floating_point or value.dtype.is_complex or value.dtype == torch.bool:
            raise argument_type_error(argument_name, "int", str(value.dtype))
    elif value.dtype.kind not in "iu":
        raise argument_type_error(argument_name, "int", str(value.dtype))


def integer_index(value: Any, argument_name: str) -> int:
    """Return ``value`` as a Python int for use as an index.

    Python and NumPy integers and integer 0-d arrays and tensors are taken
    (an ``argmax`` result can be passed on as it is); bools, flag tensors
    and arrays of more dimensions are refused.

    Raises:
        TypeError: ``value`` is not an integer, with the argument-type message
            naming ``argument_name``.

    >>> integer_index(np.int64(2), "index")
    2
    """
    if isinstance(value, (bool, np.bool_)):
        raise argument_type_error(argument_name, "int", printed_type_name(value))
    if isinstance(value, (np.ndarray, torch.Tensor)):
        _refuse_non_integer_array(value, argument_name)
        if value.ndim != 0:
            raise argument_type_error(argument_name, "int", printed_type_name(value))
    try:
        return operator.index(value)
    except TypeError as e:
        raise argument_type_error(argument_name, "int", printed_type_name(value)) from e


class OperationIndexError(IndexError, ValueError):
    """An operation index outside the operations of its search block.

    It is an ``IndexError``, as indexing the block would raise, and a
    ``ValueError``, as every refused argument value is.
    """


def operation_index(
    value: Any, argument_name: str, operations_count: Optional[int] = None, block: int = 0, *, list_indexing: bool = False
) -> int:
    """Return one operation index of a search block as a Python int.

    Integers of every kind are taken, as :func:`integer_index` takes them.
    With ``list_indexing`` the index reads as a Python list index does: a
    bool counts as 0 or 1 and a negative index counts from the end.

    Args:
        value: The index.
        argument_name: The parameter the index came in, for the messages.
        operations_count: The number of operations of the block; None skips
            the range check.
        block: The position of the block, for the messages.
        list_indexing: Whether the index reads as a list index.

    Returns:
        The index.

    Raises:
        TypeError: ``value`` is not an integer.
        OperationIndexError: The index lies outside ``[0, operations_count)``,
            with ``list_indexing`` outside ``[-operations_count, operations_count)``.

    >>> operation_index(np.int64(2), "arch", 3, block=1)
    2
    >>> operation_index(3, "arch", 3, block=1)
    Traceback (most recent call last):
    ...
    nuvra.utils.arguments.OperationIndexError: Operation index out of range for search block 1 with 3 operations, got: arch=3
    """
    index = int(value) if list_indexing and type(value) is bool else integer_index(value, argument_name)
    if operations_count is not None:
        lowest = -operations_count if list_indexing else 0
        if not lowest <= index < operations_count:
            raise OperationIndexError(
                f"Operation index out of range for search block {block} with {operations_count} operations, "
                f"got: {argument_name}={index}"
            )
    return index


def operation_indices(
    entry: Any, argument_name: str, operations_count: Optional[int] = None, block: int = 0, *, list_indexing: bool = False
) -> List[int]:
    """Return one search block's entry of an architecture as a list of Python ints.

    The entry is one index (an integer of any kind, or an integer 0-d array
    or tensor) or several: a list, a tuple, an integer 1-D array or tensor,
    or any other iterable of indices. Each index is read and checked by
    :func:`operation_index` with the same arguments.

    Returns:
        The indices, in the entry's order.

    Raises:
        TypeError: The entry or one of its items is not an integer (an
            array or tensor is judged by its element type).
        OperationIndexError: An index is out of the block's range.

    >>> operation_indices(np.array([2, 0]), "forward_indices", 3), operation_indices(1, "forward_indices", 3)
    ([2, 0], [1])
    """
    if isinstance(entry, (np.ndarray, torch.Tensor)):
        _refuse_non_integer_array(entry, argument_name)
        values = entry.tolist() if entry.ndim != 0 else [entry.item()]
    elif hasattr(type(entry), "__index__") or not hasattr(entry, "__iter__"):
        # One index (a bool among them), or something no index list is made
        # of, which the per-index check refuses with its own type name.
        values = [entry]
    else:
        values = list(entry)
    return [
        operation_index(value, argument_name, operations_count, block, list_indexing=list_indexing) for value in values
    ]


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


def check_count(argument_name: str, value: int, lowest: int = 1) -> None:
    """Refuses a count (an ``int``) below ``lowest``: a number of processes,
    repetitions or a divisor that would make no sense or corrupt a result.

    Raises:
        ValueError: "<argument_name> must be at least <lowest>, got <value>".

    >>> check_count("n_processes", 0)
    Traceback (most recent call last):
    ...
    ValueError: n_processes must be at least 1, got 0
    """
    if value < lowest:
        raise ValueError(argument_name + " must be at least " + str(lowest) + ", got " + repr(value))


def check_not_torchscript(model: Any, refusal: str, reason: str) -> None:
    """Refuses a TorchScript module (made by ``torch.jit.script`` or
    ``torch.jit.trace``): its calls run compiled code, which no Python hook,
    replaced module or gated parameter reaches.

    Args:
        model: The module a procedure was given.
        refusal: What cannot be done, as the message starts ("Cannot swap
            the prunable substitutes of", say).
        reason: Why, for this procedure.

    Raises:
        TypeError: "<refusal> a TorchScript module (<class>, made by
            torch.jit.script or torch.jit.trace): <reason>; pass the original
            module".

    >>> check_not_torchscript(torch.jit.script(torch.nn.ReLU()), "Cannot prune", "it runs compiled code")
    Traceback (most recent call last):
    ...
    TypeError: Cannot prune a TorchScript module (RecursiveScriptModule, made by torch.jit.script or torch.jit.trace): it runs compiled code; pass the original module
    """
    if isinstance(model, torch.jit.ScriptModule):
        raise TypeError(
            f"{refusal} a TorchScript module ({type(model).__name__}, made by torch.jit.script or torch.jit.trace): "
            f"{reason}; pass the original module"
        )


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
