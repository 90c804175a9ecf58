import io
import math
from collections import abc
import pickle
import reprlib
from pathlib import Path
from typing import Any, BinaryIO, Dict, List, Union

import cython
import numpy as np
from tabulate import tabulate

from nuvra.core.utils import check_search_space, stored_latency
from nuvra.models import SearchSpaceModel
from nuvra.utils.common import check_argument_type, printed_type_name, write_file_atomically
from nuvra.utils.tensors import unkept_in_dtype

__all__ = ["SearchSpaceLatencyContainer", "apply_latency_container", "extract_latency_container"]


class SearchSpaceLatencyContainer:
    """Latency storage for :class:`.SearchSpaceModel`.

    The latency type, the constant latency of everything outside the search
    blocks and, per search block in block order, the latency of each of its
    operations in operation order. The list of blocks is held as given, not
    copied.

    Files and byte strings hold one pickled dictionary with the keys
    "constant_latency", "operations_latencies" and "latency_type". Loading
    admits only what such a dictionary of numbers needs (built-in values and
    NumPy numeric scalars); any other class or function named in the stream
    raises ``pickle.UnpicklingError`` before it is imported or called. Saving
    writes what loading admits: rows that are neither lists nor tuples (NumPy
    arrays, tensors, ...) are written as lists, and latencies that are
    neither Python nor NumPy numbers (0-d tensors, ...) as floats, so every
    table the constructor accepts loads back with the same values.

    Every latency, the constant one included, is a finite real number of
    at least zero (zero is allowed: a skipped operation may cost nothing).
    The latencies are checked, not converted; only the constant latency
    becomes a ``float``.

    Args:
        latency_type: Name of the measured latency type ("cpu", "mmac", ...).
        constant_latency: Latency outside the search blocks (a number, or
            anything else ``float`` converts, text excepted).
        operations_latencies: Per block, the latencies of its operations.

    Raises:
        TypeError: ``latency_type`` is not a ``str`` or
            ``operations_latencies`` not a ``list``, a block entry is no
            sequence (an iterator, a set, a mapping or a byte string
            neither), or a latency is no real number; the message names the
            entry.
        ValueError: A latency is NaN, infinite or negative; the message names
            the entry and the value.

    >>> container = SearchSpaceLatencyContainer("cpu", 1.5, [[0.1, 0.25], [0.3]])
    >>> SearchSpaceLatencyContainer.load_from_bytes(container.save_to_bytes()).operations_latencies
    [[0.1, 0.25], [0.3]]
    >>> print(container)
    Constant latency: 1.5000
    Latency type: cpu
    <BLANKLINE>
    | Operation   |   op #1 |   op #2 |
    |-------------|---------|---------|
    | Block #1    |  0.1000 |  0.2500 |
    | Block #2    |  0.3000 |         |
    """

    # The arguments are checked here, not at the call: the messages name the
    # value, and the constant latency is converted before the other two are
    # looked at.
    @cython.annotation_typing(False)
    def __init__(self, latency_type: str, constant_latency: float, operations_latencies: List[List[float]]):
        constant_latency = _checked_latency(constant_latency, "constant_latency")
        check_argument_type("latency_type", latency_type, str)
        check_argument_type("operations_latencies", operations_latencies, list)
        _check_operations_latencies(operations_latencies)
        self._latency_type = latency_type
        self._constant_latency = constant_latency
        self._operations_latencies = operations_latencies

    @property
    def latency_type(self) -> str:
        """Name of the latency type of the table."""
        return self._latency_type

    @property
    def constant_latency(self) -> float:
        """Latency of the model outside every search block."""
        return self._constant_latency

    @property
    def operations_latencies(self) -> List[List[float]]:
        """Per search block, the latencies of its operations (the stored list itself)."""
        return self._operations_latencies

    @classmethod
    def load_from_file(cls, filename: Union[str, Path]) -> "SearchSpaceLatencyContainer":
        """Reads a container from a file written by :meth:`save_to_file` or
        :meth:`save_to_bytes`.

        Args:
            filename: The file to read.

        Returns:
            A new instance of the class it is called on.

        Raises:
            OSError: The file cannot be opened.
            pickle.UnpicklingError: The stream is malformed or names a class
                or function other than NumPy's numeric scalars.
            TypeError: The stream holds no dictionary, so it is no latency
                table; or a value of the table has the wrong type.
            KeyError: A key of the format is missing, so it is no latency
                table.
            ValueError: A latency is NaN, infinite or negative.
        """
        with open(filename, "rb") as file:
            return cls._from_state(_load_state(file), f"File {str(filename)!r}")

    @classmethod
    def load_from_bytes(cls, data: bytes) -> "SearchSpaceLatencyContainer":
        """Reads a container from a byte string of :meth:`save_to_bytes`.

        Args:
            data: The pickled state.

        Returns:
            A new instance of the class it is called on.

        Raises:
            TypeError: ``data`` is not exactly ``bytes``; otherwise as for
                :meth:`load_from_file`.
            pickle.UnpicklingError, KeyError, ValueError: As for
                :meth:`load_from_file`.
        """
        return cls._from_state(_load_state(io.BytesIO(data)), "The data")

    @classmethod
    def _from_state(cls, state: Any, source: str) -> "SearchSpaceLatencyContainer":
        # ``source`` names the file or byte string in messages.
        if not isinstance(state, dict):
            raise TypeError(
                f"{source} is not a latency table: it holds a {printed_type_name(state)}, "
                f"not a dictionary with the keys {list(_STATE_KEYS)}"
            )
        missing = [key for key in _STATE_KEYS if key not in state]
        if missing:
            raise KeyError(
                f"{source} is not a latency table: its dictionary lacks {missing} "
                f"(found the keys {_shown(list(state))})"
            )
        return cls(
            constant_latency=state["constant_latency"],
            operations_latencies=state["operations_latencies"],
            latency_type=state["latency_type"],
        )

    def save_to_file(self, filename: Union[str, Path]) -> None:
        """Writes the container to a file.

        The stream goes to a temporary file beside ``filename``, which then
        replaces it: a failed save leaves an existing file as it was.

        Args:
            filename: The file to create or replace; its folder must exist.

        Raises:
            pickle.PicklingError, TypeError, ValueError: As for
                :meth:`save_to_bytes`; nothing is written.
        """
        data = _readable_stream(self._get_state())
        write_file_atomically(filename, lambda file: file.write(data))

    def save_to_bytes(self) -> bytes:
        """The container pickled into a byte string (the file format).

        Raises:
            pickle.PicklingError: The state holds something the loaders
                refuse (an entry a subclass's ``_get_state`` added, say).
            TypeError, ValueError: The table, changed since the container
                was built, holds what the constructor refuses (a NaN or
                negative latency, a block that is no sequence); the message
                names the entry.
        """
        return _readable_stream(self._get_state())

    def _get_state(self) -> Dict[str, Any]:
        return {
            "constant_latency": self._constant_latency,
            "operations_latencies": self._operations_latencies,
            "latency_type": self._latency_type,
        }

    def __str__(self) -> str:
        width = max(len(block_latencies) for block_latencies in self._operations_latencies)
        headers = ["Operation"] + [f"op #{position}" for position in range(1, width + 1)]
        rows = [
            [f"Block #{block_number}"] + [str(latency) for latency in block_latencies]
            for block_number, block_latencies in enumerate(self._operations_latencies, start=1)
        ]
        table = tabulate(tabular_data=rows, headers=headers, tablefmt="github", floatfmt=".4f")
        return f"Constant latency: {self._constant_latency:.4f}\nLatency type: {self.latency_type}\n\n{table}"

    def __repr__(self) -> str:
        return str(self)


# --- restricted reading -------------------------------------------------------

# Kinds of NumPy dtypes a latency can have: booleans, integers and floats.
_NUMERIC_KINDS = "biuf"


class _DtypeCode:
    # Stands in for a pickled ``numpy.dtype`` until the scalar that uses it is
    # rebuilt: only the type code and the byte order of the stream are kept,
    # so no descriptor state from the stream reaches NumPy.
    __slots__ = ("code", "byte_order")

    def __init__(self, code: Any, align: Any = False, copy: Any = True) -> None:
        if not isinstance(code, str):
            raise pickle.UnpicklingError("Latency files hold only numeric NumPy scalars")
        self.code = code
        self.byte_order = "="

    def __setstate__(self, state: Any) -> None:
        if isinstance(state, tuple) and len(state) > 1 and state[1] in ("<", ">", "|", "="):
            self.byte_order = state[1]


def _numpy_scalar(dtype: Any, data: Any) -> np.generic:
    # Rebuilds a NumPy scalar from its dtype code and raw bytes.
    if not isinstance(dtype, _DtypeCode) or not isinstance(data, bytes):
        raise pickle.UnpicklingError("Latency files hold only numeric NumPy scalars")
    try:
        numpy_dtype = np.dtype(dtype.code)
    except (TypeError, ValueError) as e:
        raise pickle.UnpicklingError(f"Not a NumPy dtype code: {dtype.code!r}") from e
    if numpy_dtype.kind not in _NUMERIC_KINDS or numpy_dtype.fields is not None or numpy_dtype.subdtype is not None:
        raise pickle.UnpicklingError(f"Latency files hold only numeric NumPy scalars, got dtype {dtype.code!r}")
    if dtype.byte_order in ("<", ">"):
        numpy_dtype = numpy_dtype.newbyteorder(dtype.byte_order)
    if len(data) != numpy_dtype.itemsize:
        raise pickle.UnpicklingError("NumPy scalar data does not match its dtype")
    return np.frombuffer(data, dtype=numpy_dtype)[0]


# NumPy 2 pickles scalars through numpy._core, NumPy 1 through numpy.core.
_ADMITTED_GLOBALS = {
    ("numpy._core.multiarray", "scalar"): _numpy_scalar,
    ("numpy.core.multiarray", "scalar"): _numpy_scalar,
    ("numpy", "dtype"): _DtypeCode,
}


class _LatencyStateUnpickler(pickle.Unpickler):
    # Resolves no reference but those of NumPy's numeric scalars.

    def find_class(self, module: str, name: str) -> Any:
        try:
            return _ADMITTED_GLOBALS[(module, name)]
        except (KeyError, TypeError):
            raise pickle.UnpicklingError(f"Latency files may not refer to {module}.{name}") from None


def _load_state(file: BinaryIO) -> Any:
    return _LatencyStateUnpickler(file).load()


# --- writing what the reader admits -----------------------------------------------

# Latency types the stream holds as they are: the reader rebuilds them without
# resolving any reference (NumPy scalars through the admitted ones above).
_PLAIN_NUMBER_TYPES = (bool, int, float)


def _readable_latency(latency: Any) -> Any:
    if type(latency) in _PLAIN_NUMBER_TYPES:
        return latency
    if isinstance(latency, np.generic) and np.dtype(type(latency)).kind in _NUMERIC_KINDS:
        return latency
    return float(latency)


def _readable_block(block_latencies: Any) -> Any:
    if type(block_latencies) in (list, tuple):
        converted = [_readable_latency(latency) for latency in block_latencies]
        return converted if type(block_latencies) is list else tuple(converted)
    return [_readable_latency(latency) for latency in block_latencies]


def _readable_stream(state: Dict[str, Any]) -> bytes:
    # The pickled state, read back by the loaders before anything is
    # written: a stream they refuse is never handed out.
    data = pickle.dumps(_readable_state(state))
    try:
        loaded = _load_state(io.BytesIO(data))
    except pickle.UnpicklingError as e:
        raise pickle.PicklingError(f"The latency table cannot be saved: {e}") from e
    SearchSpaceLatencyContainer._from_state(loaded, "The latency table to save")
    return data


def _readable_state(state: Dict[str, Any]) -> Dict[str, Any]:
    # A copy of the state whose table holds only what the reader admits; the
    # stored table itself is left as it is. The table is shared with the
    # caller, who may have changed it since it was built: it is checked as
    # the constructor checks it, so that a latency the reader refuses (NaN,
    # negative, text, a block that is no sequence) is refused here, naming
    # the entry. A subclass's ``_get_state`` may add entries; they are
    # written unchanged.
    readable = dict(state)
    table = readable.get("operations_latencies")
    if isinstance(table, list):
        _check_operations_latencies(table)
        readable["operations_latencies"] = [_readable_block(block_latencies) for block_latencies in table]
    return readable


# --- checking latencies ---------------------------------------------------------

_STATE_KEYS = ("constant_latency", "operations_latencies", "latency_type")

# Long values are cut short in messages.
_SHORT_REPR = reprlib.Repr()
_SHORT_REPR.maxstring = _SHORT_REPR.maxother = 60
_shown = _SHORT_REPR.repr


def _checked_latency(latency: Any, name: str) -> float:
    # A latency is a finite number of at least zero; ``name`` says which
    # entry it is. Text is refused although ``float`` would parse it, and so
    # are NumPy's complex numbers, whose imaginary part ``float`` would drop.
    if isinstance(latency, (str, bytes, bytearray, complex, np.complexfloating)):
        value = None
    else:
        try:
            value = float(latency)
        except OverflowError:
            value = math.inf
        except (TypeError, ValueError, RuntimeError):
            value = None
    if value is None:
        raise TypeError(f"{name} must be a real number, got {printed_type_name(latency)} {_shown(latency)}")
    if not math.isfinite(value) or value < 0.0:
        raise ValueError(f"{name} must be a finite number of at least 0, got {_shown(latency)}")
    return value


def _latency_value(latency: Any, block: int, operation: int) -> Any:
    # The latency itself, once it is known to be one: tables hold their
    # values as given.
    name = f"operations_latencies[{block}][{operation}] (search block {block}, operation {operation})"
    _checked_latency(latency, name)
    return latency


def _is_latency_sequence(block_latencies: Any) -> bool:
    # An ordered, sized collection that reading leaves as it was: an iterator
    # would be used up by the check, a set has no order and a mapping or a
    # byte string holds no latencies.
    if isinstance(block_latencies, (str, bytes, bytearray, abc.Set, abc.Mapping, abc.Iterator)):
        return False
    return isinstance(block_latencies, abc.Sized)


def _block_latencies(block_latencies: Any, block: int) -> list:
    latencies = None
    if _is_latency_sequence(block_latencies):
        try:
            latencies = list(block_latencies)
        except TypeError:
            pass
    if latencies is None:
        raise TypeError(
            f"operations_latencies[{block}] (search block {block}) must be a sequence of operation latencies, "
            f"got {printed_type_name(block_latencies)} {_shown(block_latencies)}"
        )
    return [_latency_value(latency, block, operation) for operation, latency in enumerate(latencies)]


def _check_operations_latencies(operations_latencies: list) -> List[list]:
    return [_block_latencies(block_latencies, block) for block, block_latencies in enumerate(operations_latencies)]


# --- tables inside search spaces ----------------------------------------------


def _check_latency_fits_operation(latency: Any, operation: Any, block: int, operation_position: int) -> None:
    # A constant-latency operation keeps its latency in a tensor of its own
    # dtype (float16 after ``.half()``); a value beyond that dtype's range
    # would be stored as inf, which no reader of the table takes, and one
    # too small for it as 0, an operation that costs nothing. Other
    # operations keep their latency their own way.
    stored = stored_latency(operation)
    if stored is None:
        return
    dtype = stored.dtype
    bound = unkept_in_dtype(float(latency), dtype)
    if bound is None:
        return
    raise ValueError(
        f"operations_latencies[{block}][{operation_position}] (search block {block}, operation "
        f"{operation_position}) = {_shown(latency)} does not fit the search space's latency dtype {dtype} "
        f"({bound})"
    )


def _check_keeps_latency(operation: Any, block: int, operation_position: int) -> None:
    # Every operation is written below; one that keeps no latency would
    # fail there, after the operations before it were written.
    if not callable(getattr(operation, "reset_latency", None)):
        raise TypeError(
            f"Search block {block}, operation {operation_position} is a {printed_type_name(operation)}, which keeps "
            "no latency: the operations of a search space's blocks are SearchOperationWithConstantLatency wrappers"
        )


def _check_slowest_architecture_fits(blocks: list, constant_latency: float, latencies: List[list]) -> None:
    # A search space adds its operations' latencies, and its constant
    # latency, in their dtype (the latency of an architecture, the expected
    # latency of a search step): a float16 table whose every latency fits
    # may still add up to inf, which would make every latency loss infinite.
    # The slowest architecture bounds every such sum.
    stored = [stored_latency(operation) for block in blocks for operation in block.operations]
    dtypes = {latency.dtype for latency in stored if latency is not None}
    total = math.fsum([constant_latency, *(max((float(latency) for latency in row), default=0.0) for row in latencies)])
    for dtype in sorted(dtypes, key=str):
        bound = unkept_in_dtype(total, dtype)
        if bound is not None:
            raise ValueError(
                f"Latency table does not fit the search space's latency dtype {dtype}: the latency of its "
                f"slowest architecture, constant latency included, is {total!r} ({bound})"
            )


def apply_latency_container(search_space: SearchSpaceModel, latency_container: SearchSpaceLatencyContainer) -> None:
    """Writes a latency table into a search space.

    The latency type, the constant latency and the latency of every
    operation of every search block are set from the container. The table is
    checked first, so a table that does not fit leaves the search space as it
    was.

    Args:
        search_space: The search space to write into.
        latency_container: A table with one row per search block and one
            latency per operation of the block.

    Raises:
        ValueError: The number of blocks, or of a block's operations, differs
            from the search space's, a latency is NaN, infinite or negative
            (the container's table may have changed since it was built), or
            a latency does not fit the dtype in which its operation keeps it
            (float16 after ``half()``: beyond its range, or so small that it
            would be stored as 0), the message naming the entry; or the
            latency of the slowest architecture, constant latency included,
            is more than that dtype holds.
        TypeError: A latency is no number, ``search_space`` is no search
            space, an operation of it keeps no latency, or
            ``latency_container`` holds no table.

    >>> import torch
    >>> from nuvra.models.operations import SearchVariantsContainer
    >>> model = torch.nn.Sequential(SearchVariantsContainer([torch.nn.ReLU(), torch.nn.Identity()]))
    >>> search_space = SearchSpaceModel(model)
    >>> apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 1.0, [[2.0, 3.0]]))
    >>> extract_latency_container(search_space).operations_latencies
    [[2.0, 3.0]]
    """
    check_search_space(search_space, "search_space")
    if not hasattr(latency_container, "operations_latencies"):
        # A search space handed as the table (to copy its latencies, say)
        # has a latency type and a constant latency but no table.
        raise TypeError(
            f"latency_container must be a SearchSpaceLatencyContainer, got {printed_type_name(latency_container)}"
        )
    blocks = list(search_space.search_blocks)
    constant_latency = _checked_latency(latency_container.constant_latency, "constant_latency")
    latencies = _check_operations_latencies(latency_container.operations_latencies)
    if len(latencies) != len(blocks):
        raise ValueError(
            f"Latency table does not fit the search space: it has {len(latencies)} blocks, "
            f"the search space has {len(blocks)}"
        )
    for position, (block, block_latencies) in enumerate(zip(blocks, latencies)):
        if len(block_latencies) != len(block.operations):
            raise ValueError(
                f"Latency table does not fit the search space: block #{position} has {len(block_latencies)} "
                f"operation latencies, the search block has {len(block.operations)} operations"
            )
        for operation_position, (operation, latency) in enumerate(zip(block.operations, block_latencies)):
            _check_keeps_latency(operation, position, operation_position)
            _check_latency_fits_operation(latency, operation, position, operation_position)
    _check_slowest_architecture_fits(blocks, constant_latency, latencies)
    search_space.latency_type = latency_container.latency_type
    search_space.constant_latency = constant_latency
    for block, block_latencies in zip(blocks, latencies):
        for operation, latency in zip(block.operations, block_latencies):
            operation.reset_latency(latency)


def extract_latency_container(search_space: SearchSpaceModel) -> SearchSpaceLatencyContainer:
    """Copies the latency table held by a search space into a new container.

    Args:
        search_space: A search space whose latency was initialised.

    Returns:
        The container of the search space's latency type, constant latency
        and per-operation latencies (plain floats, in new lists).

    Raises:
        ValueError: The search space has no latency type.
        TypeError: ``search_space`` is no search space (a latency table, say).
    """
    check_search_space(search_space, "search_space")
    operations_latencies = []
    for block in search_space.search_blocks:
        operations_latencies.append([float(operation.forward_latency.item()) for operation in block.operations])
    if search_space.latency_type is None:
        raise ValueError("Search space latency type must not be None")
    return SearchSpaceLatencyContainer(
        latency_type=search_space.latency_type,
        constant_latency=search_space.constant_latency,
        operations_latencies=operations_latencies,
    )
