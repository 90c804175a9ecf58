"""Pickles of what the traced graph's nodes hold.

A node keeps its call's arguments as they were given.  Two kinds of value
among them would not come back from ``torch.save`` and a weights-only
``torch.load``: a memory format (``torch.channels_last``), which the pickle
protocol 2 of ``torch.save`` cannot name, and a NumPy scalar, whose rebuild a
weights-only load refuses.  :func:`portable_state` holds either as a call of
:func:`memory_format_by_name` or :func:`numpy_scalar`, which build nothing but
such a value, so a weights-only load may be allowed to run them.
"""

import pickle
from typing import Any, Callable, Optional, Tuple

import numpy as np
import torch

from nuvra.utils.ambleforth import apply_to_non_containers, collect_instances

__all__ = ["memory_format_by_name", "numpy_scalar", "portable_state", "first_unpicklable_value"]

_MEMORY_FORMATS = {
    str(memory_format).rpartition(".")[2]: memory_format
    for memory_format in (torch.contiguous_format, torch.preserve_format, torch.channels_last, torch.channels_last_3d)
}
# NumPy kinds whose scalars are plain numbers: bool, signed and unsigned
# integers, floating and complex numbers.
_NUMBER_KINDS = frozenset("biufc")
_PYTHON_NUMBERS = (bool, int, float, complex)


def memory_format_by_name(name: str) -> torch.memory_format:
    """The torch memory format of a name such as "channels_last".

    Raises:
        ValueError: no memory format has that name.
    """
    memory_format = _MEMORY_FORMATS.get(name)
    if memory_format is None:
        raise ValueError(f"Unknown memory format {name!r}; known: {', '.join(_MEMORY_FORMATS)}")
    return memory_format


def numpy_scalar(dtype_name: str, value: Any) -> np.generic:
    """The NumPy scalar of a numeric dtype name (such as "float32") and a Python number.

    Raises:
        ValueError: the name is no numeric dtype.
        TypeError: ``value`` is no Python number.
    """
    dtype = np.dtype(dtype_name)
    if dtype.kind not in _NUMBER_KINDS:
        raise ValueError(f"Expected the name of a numeric NumPy dtype, got {dtype_name!r}")
    if type(value) not in _PYTHON_NUMBERS:
        raise TypeError(f"Expected a Python number, got {type(value).__name__}")
    return dtype.type(value)


class _Rebuild:
    """Pickles as the call ``function(*args)``, so what is unpickled is its result."""

    __slots__ = ("function", "args")

    def __init__(self, function: Callable, args: tuple):
        self.function = function
        self.args = args

    def __reduce__(self):
        return self.function, self.args


def _portable(value: Any) -> Any:
    if type(value) is torch.memory_format:
        return _Rebuild(memory_format_by_name, (str(value).rpartition(".")[2],))
    if isinstance(value, np.generic) and value.dtype.kind in _NUMBER_KINDS:
        number = value.item()
        if type(number) in _PYTHON_NUMBERS:  # not for long doubles
            return _Rebuild(numpy_scalar, (str(value.dtype), number))
    return value


def portable_state(state: dict) -> dict:
    """``state`` with every memory format and NumPy number in it, however
    nested in lists, tuples, sets and dicts, held as a rebuild call.

    Copies and pickles of the state give back the values themselves.
    ``state`` is not changed; without such values it is returned as it is.
    """
    candidates = collect_instances(state, (torch.memory_format, np.generic))
    if all(_portable(value) is value for value in candidates):
        return state
    return apply_to_non_containers(state, _portable)


def first_unpicklable_value(
    obj: Any, protocol: int, picklable_types: Tuple[type, ...] = ()
) -> Optional[Tuple[Any, Exception]]:
    """The first leaf of a nested structure that ``pickle`` refuses, with its error.

    Args:
        obj: lists, tuples, sets and dicts of values, walked depth first.
        protocol: the pickle protocol to try.
        picklable_types: types known to pickle, not tried.

    Returns:
        ``(value, error)``, or None when every leaf pickles.
    """
    found = []

    def try_pickle(leaf: Any) -> Any:
        if not found and not isinstance(leaf, picklable_types):
            try:
                pickle.dumps(leaf, protocol)
            except Exception as error:  # pickle raises several kinds
                found.append((leaf, error))
        return leaf

    apply_to_non_containers(obj, try_pickle)
    return found[0] if found else None
