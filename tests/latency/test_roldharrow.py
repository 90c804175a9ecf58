import os
import pickle
import re
import stat
from fractions import Fraction
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from torch import nn

from nuvra.core import NasBlock, SearchOperationWithConstantLatency, SearchSpace
from nuvra.latency.roldharrow import (
    SearchSpaceLatencyContainer,
    apply_latency_container,
    extract_latency_container,
)
from tests.latency.helpers import arg_error, toy_search_space


class _Str(str):
    pass


class _Container(SearchSpaceLatencyContainer):
    pass


def _state(**changes):
    state = {"constant_latency": 1.0, "operations_latencies": [[2.0]], "latency_type": "cpu"}
    state.update(changes)
    return state


# --- construction and text ------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected_constant",
    [
        (("cpu", 2, [[1.0, 2.0]]), 2.0),
        (("cpu", True, []), 1.0),
        (("cpu", np.float32(0.5), [(1, 2)]), 0.5),
        (("cpu", 0, [[0.0, 0], [np.float32(0.0)]]), 0.0),
    ],
    ids=["int", "bool", "numpy-scalar-and-tuple-rows", "zero-latencies-allowed"],
)
def test_constant_latency_becomes_a_float_and_the_list_is_held_as_given(args, expected_constant):
    container = SearchSpaceLatencyContainer(*args)
    assert type(container.constant_latency) is float and container.constant_latency == expected_constant
    assert container.operations_latencies is args[2] and container.latency_type is args[0]


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, "x", None), r"^constant_latency must be a real number, got str 'x'$"),  # the constant comes first
        ((None, 1.0, []), arg_error("latency_type", "str", "NoneType")),
        ((_Str("cpu"), 1.0, []), arg_error("latency_type", "str", "_Str")),
        (("cpu", 1.0, ([1.0],)), arg_error("operations_latencies", "list", "tuple")),
    ],
    ids=["constant-first", "none-type", "str-subclass", "tuple-table"],
)
def test_constructor_type_errors(args, message):
    with pytest.raises(TypeError, match=message):
        SearchSpaceLatencyContainer(*args)


def test_properties_are_read_only():
    container = SearchSpaceLatencyContainer("cpu", 1.0, [])
    for name in ("latency_type", "constant_latency", "operations_latencies"):
        with pytest.raises(AttributeError):
            setattr(container, name, None)


def test_text_form():
    container = SearchSpaceLatencyContainer("cpu", 1.5, [[0.1, 0.25], [0.3]])
    assert str(container) == repr(container) == (
        "Constant latency: 1.5000\nLatency type: cpu\n\n"
        "| Operation   |   op #1 |   op #2 |\n"
        "|-------------|---------|---------|\n"
        "| Block #1    |  0.1000 |  0.2500 |\n"
        "| Block #2    |  0.3000 |         |"
    )
    empty_blocks = str(SearchSpaceLatencyContainer("mmac", 0.0, [[], []])).splitlines()
    assert [line.strip("| ") for line in empty_blocks[3:]] == ["Operation", "-" * 13, "Block #1", "Block #2"]
    with pytest.raises(ValueError):
        str(SearchSpaceLatencyContainer("cpu", 0.0, []))


# --- bytes and files ------------------------------------------------------------------


def test_round_trip_through_bytes_and_files(tmp_path):
    table = [[np.float32(0.1), np.float32(0.25)], [np.float32(0.3)]]
    container = _Container("cpu", 1.5, table)
    data = container.save_to_bytes()
    assert pickle.loads(data) == {"constant_latency": 1.5, "operations_latencies": table, "latency_type": "cpu"}

    (tmp_path / "as-path.lat").write_bytes(b"an older table")
    container.save_to_file(tmp_path / "as-path.lat")
    container.save_to_file(str(tmp_path / "as-str.lat"))
    assert (tmp_path / "as-path.lat").read_bytes() == (tmp_path / "as-str.lat").read_bytes() == data

    loaded = [
        _Container.load_from_bytes(data),
        _Container.load_from_file(tmp_path / "as-path.lat"),
        _Container.load_from_file(str(tmp_path / "as-str.lat")),
    ]
    for copy in loaded:
        assert type(copy) is _Container and (copy.latency_type, copy.constant_latency) == ("cpu", 1.5)
        assert copy.operations_latencies == table and copy.operations_latencies is not table
        assert all(type(value) is np.float32 for block in copy.operations_latencies for value in block)
        assert str(copy).startswith("Constant latency: 1.5000\nLatency type: cpu\n\n")
    assert sorted(os.listdir(tmp_path)) == ["as-path.lat", "as-str.lat"]

    table.append([np.float32(0.5)])  # the table is shared, so the next save holds the new block
    assert SearchSpaceLatencyContainer.load_from_bytes(container.save_to_bytes()).operations_latencies[-1] == [0.5]


@pytest.mark.parametrize(
    "table, expected",
    [
        ([np.array([0.5, 1.0]), np.array([2.0], dtype=np.float32)], [[0.5, 1.0], [2.0]]),
        ([torch.tensor([0.5, 1.0]), torch.tensor([2.0], dtype=torch.bfloat16)], [[0.5, 1.0], [2.0]]),
        ([[torch.tensor(0.5), torch.tensor(1, dtype=torch.int32)], (torch.tensor(2.0, dtype=torch.float64),)], [[0.5, 1.0], (2.0,)]),
        ([[Fraction(1, 2), np.float16(1.0)], range(2, 3)], [[0.5, 1.0], [2.0]]),
    ],
    ids=["array-rows", "tensor-rows", "0d-tensor-latencies", "fraction-and-range"],
)
def test_every_table_the_constructor_takes_loads_back_with_its_values(table, expected, tmp_path):
    container = SearchSpaceLatencyContainer("cpu", 1.0, table)
    row_types = [type(block) for block in table]
    container.save_to_file(tmp_path / "table.lat")
    for loaded in (
        SearchSpaceLatencyContainer.load_from_bytes(container.save_to_bytes()),
        SearchSpaceLatencyContainer.load_from_file(tmp_path / "table.lat"),
    ):
        assert loaded.operations_latencies == expected
        assert [type(block) for block in loaded.operations_latencies] == [type(block) for block in expected]
    # Saving converts a copy: the container still holds the table it was given.
    assert container.operations_latencies is table and [type(block) for block in table] == row_types


def test_a_file_name_given_as_bytes_is_written_and_read(tmp_path):
    path = os.fsencode(tmp_path / "table.lat")
    SearchSpaceLatencyContainer("cpu", 1.0, [[2.0]]).save_to_file(path)
    assert SearchSpaceLatencyContainer.load_from_file(path).operations_latencies == [[2.0]]
    assert os.listdir(tmp_path) == ["table.lat"]


def test_failed_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "table.lat"
    path.write_bytes(b"old")
    path.chmod(0o640)
    with pytest.raises((pickle.PicklingError, TypeError, AttributeError)):
        SearchSpaceLatencyContainer("cpu", 1.0, [[lambda: None]]).save_to_file(path)
    assert os.listdir(tmp_path) == ["table.lat"] and path.read_bytes() == b"old"
    SearchSpaceLatencyContainer("cpu", 1.0, [[2.0]]).save_to_file(path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    with pytest.raises(FileNotFoundError):
        SearchSpaceLatencyContainer("cpu", 1.0, []).save_to_file(tmp_path / "missing" / "table.lat")


def test_load_from_bytes_takes_bytes_only():
    with pytest.raises(TypeError, match=arg_error("data", "bytes", "bytearray")):
        SearchSpaceLatencyContainer.load_from_bytes(bytearray(SearchSpaceLatencyContainer("cpu", 1.0, []).save_to_bytes()))


class _ShellCommand:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def test_a_stream_that_runs_a_command_is_refused_before_it_runs(tmp_path):
    marker = tmp_path / "marker"
    data = pickle.dumps(_state(operations_latencies=[[_ShellCommand(f"touch {marker}")]]))
    (tmp_path / "table.lat").write_bytes(data)
    with pytest.raises(pickle.UnpicklingError):
        SearchSpaceLatencyContainer.load_from_bytes(data)
    with pytest.raises(pickle.UnpicklingError):
        SearchSpaceLatencyContainer.load_from_file(tmp_path / "table.lat")
    assert not marker.exists()
    pickle.loads(data)  # the same stream, read by an unrestricted unpickler, runs the command
    assert marker.exists()


def _numpy1_stream(values):
    # NumPy 1 names the scalar constructor numpy.core.multiarray.scalar
    # (protocol 3 names globals by text lines, so the name can be swapped).
    data = pickle.dumps(_state(operations_latencies=[values]), protocol=3)
    assert b"numpy._core.multiarray" in data
    return data.replace(b"numpy._core.multiarray", b"numpy.core.multiarray")


def test_numpy_scalars_of_numpy_1_and_2_and_either_byte_order_load():
    values = [np.float32(0.25), np.float64(1.5), np.int64(3), np.bool_(True)]
    # A big-endian writer's float64 2.5: byte order ">" and its bytes swapped.
    big_endian = pickle.dumps(_state(operations_latencies=[[np.float64(2.5)]]))
    big_endian = big_endian.replace(b"\x8c\x01<", b"\x8c\x01>").replace(
        np.float64(2.5).tobytes(), np.float64(2.5).byteswap().tobytes()
    )
    streams = [(pickle.dumps(_state(operations_latencies=[values])), values), (_numpy1_stream(values), values)]
    for data, expected in streams + [(big_endian, [np.float64(2.5)])]:
        loaded = SearchSpaceLatencyContainer.load_from_bytes(data).operations_latencies[0]
        assert loaded == expected and [type(value) for value in loaded] == [type(value) for value in expected]


@pytest.mark.parametrize(
    "data",
    [
        pickle.dumps(_state(operations_latencies=[[np.str_("1.0")]])),
        pickle.dumps(_state(operations_latencies=[[np.array([1.0])]])),
        pickle.dumps(_state(operations_latencies=[[Path("x")]])),
        pickle.dumps(_state(operations_latencies=[[torch.tensor(1.0)]])),
        # a float scalar whose dtype was swapped for the object dtype
        pickle.dumps(_state(operations_latencies=[[np.float64(1.0)]])).replace(b"\x8c\x02f8", b"\x8c\x02O8"),
    ],
    ids=["str-scalar", "array", "other-class", "tensor", "object-dtype"],
)
def test_references_other_than_numeric_scalars_are_refused(data):
    with pytest.raises(pickle.UnpicklingError):
        SearchSpaceLatencyContainer.load_from_bytes(data)


@pytest.mark.parametrize(
    "state, error, match",
    [
        (
            {"constant_latency": 1.0, "note": "x"},
            KeyError,
            r"^['\"]SOURCE is not a latency table: its dictionary lacks \['operations_latencies', 'latency_type'\] "
            r"\(found the keys \['constant_latency', 'note'\]\)['\"]$",
        ),
        (_state(latency_type=None), TypeError, "expected str, got NoneType"),
        ([1.0], TypeError, r"^SOURCE is not a latency table: it holds a list, not a dictionary with the keys \["),
        ("cpu", TypeError, r"^SOURCE is not a latency table: it holds a str, not a dictionary"),
        (b"", EOFError, None),
    ],
    ids=["missing-keys", "none-type", "list", "str", "empty-stream"],
)
def test_malformed_states(state, error, match, tmp_path):
    data = state if isinstance(state, bytes) else pickle.dumps(state)
    path = tmp_path / "table.lat"
    path.write_bytes(data)
    for load, source in [
        (lambda: SearchSpaceLatencyContainer.load_from_bytes(data), "The data"),
        (lambda: SearchSpaceLatencyContainer.load_from_file(path), f"File '{path}'"),
    ]:
        with pytest.raises(error, match=match and match.replace("SOURCE", re.escape(source))):
            load()


_NOT_FINITE = "must be a finite number of at least 0, got "
_NO_NUMBER = "must be a real number, got "


def _entry(block, operation):
    return re.escape(f"operations_latencies[{block}][{operation}] (search block {block}, operation {operation}) ")


# Tables for a search space of a block of three operations and one of two.
_GOOD = [[1.0, 1.0, 1.0], [1.0, 1.0]]


@pytest.mark.parametrize(
    "constant, table, error, message",
    [
        (1.0, [[1.0, float("nan"), 1.0], [1.0, 1.0]], ValueError, _entry(0, 1) + _NOT_FINITE + "nan"),
        (1.0, [[1.0, 1.0, 1.0], [float("inf"), 1.0]], ValueError, _entry(1, 0) + _NOT_FINITE + "inf"),
        (1.0, [[1.0, 1.0, 1.0], [1.0, np.float32(-4.95)]], ValueError, _entry(1, 1) + _NOT_FINITE + re.escape("np.float32(-4.95)")),
        (-0.5, _GOOD, ValueError, "constant_latency " + _NOT_FINITE + "-0.5"),
        (float("nan"), _GOOD, ValueError, "constant_latency " + _NOT_FINITE + "nan"),
        (1.0, [[1.0, "2.0", 1.0], [1.0, 1.0]], TypeError, _entry(0, 1) + _NO_NUMBER + "str '2.0'"),
        (1.0, [[1.0, 1.0, None], [1.0, 1.0]], TypeError, _entry(0, 2) + _NO_NUMBER + "NoneType None"),
        ("2.0", _GOOD, TypeError, "constant_latency " + _NO_NUMBER + "str '2.0'"),
        (
            1.0,
            [[1.0, 1.0, 1.0], 2.0],
            TypeError,
            re.escape("operations_latencies[1] (search block 1) must be a sequence of operation latencies, got float 2.0"),
        ),
    ],
    ids=["nan", "inf", "negative", "negative-constant", "nan-constant", "text", "none", "text-constant", "number-block"],
)
def test_every_entry_point_refuses_a_latency_that_is_no_latency_and_changes_nothing(
    constant, table, error, message, tmp_path
):
    message = f"^{message}$"
    with pytest.raises(error, match=message):
        SearchSpaceLatencyContainer("cpu", constant, table)
    with pytest.raises(error, match=message):
        SearchSpaceLatencyContainer.load_from_bytes(
            pickle.dumps(_state(constant_latency=constant, operations_latencies=table))
        )
    search_space = toy_search_space((3, 2))
    before = SearchSpaceLatencyContainer("mmac", 7.0, [[1.0, 2.0, 3.0], [4.0, 5.0]])
    apply_latency_container(search_space, before)
    # The table of a container may change after it was built; apply checks it again.
    changed = SearchSpaceLatencyContainer("cpu", 1.0, [list(block) for block in _GOOD])
    changed.operations_latencies[:] = table
    not_a_container = SimpleNamespace(latency_type="cpu", constant_latency=constant, operations_latencies=table)
    for container in (changed, not_a_container) if constant == 1.0 else (not_a_container,):
        with pytest.raises(error, match=message):
            apply_latency_container(search_space, container)
        assert extract_latency_container(search_space)._get_state() == before._get_state()
    if constant == 1.0:
        # Nor is such a table saved, which would give a stream the loaders refuse.
        (tmp_path / "table.lat").write_bytes(b"an older table")
        with pytest.raises(error, match=message):
            changed.save_to_bytes()
        with pytest.raises(error, match=message):
            changed.save_to_file(tmp_path / "table.lat")
        assert (tmp_path / "table.lat").read_bytes() == b"an older table"


_NO_SEQUENCE = r"operations_latencies\[1\] \(search block 1\) must be a sequence of operation latencies, got "


@pytest.mark.parametrize(
    "block, error, message",
    [
        ((latency for latency in [1.0, 2.0]), TypeError, _NO_SEQUENCE + "generator"),
        ({2.0, 1.0}, TypeError, _NO_SEQUENCE + "set"),
        ({1.0: 2.0, 3.0: 4.0}, TypeError, _NO_SEQUENCE + "dict"),
        (b"\x01\x02", TypeError, _NO_SEQUENCE + "bytes"),
        ([1.0, np.complex128(2 + 1j)], TypeError, _entry(1, 1) + _NO_NUMBER + "numpy.complex128"),
        ([1.0, 10**400], ValueError, _entry(1, 1) + _NOT_FINITE + "1000"),
    ],
    ids=["generator", "set", "dict", "bytes", "numpy-complex", "beyond-float"],
)
def test_blocks_and_latencies_that_a_table_cannot_hold_faithfully_are_refused(block, error, message):
    # Read once, a generator would leave an empty block behind; a set has no
    # order, a mapping and bytes hold no latencies, and float() would drop an
    # imaginary part.
    with pytest.raises(error, match=f"^{message}"):
        SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0], block])
    # Put into a table after it was built, it is refused when the table is
    # saved (a mapping would be written as its keys).
    changed = SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0]])
    changed.operations_latencies.append(block)
    with pytest.raises(error, match=f"^{message}"):
        changed.save_to_bytes()


def test_a_state_the_loaders_refuse_is_never_saved(tmp_path):
    class _WithTensorEntry(SearchSpaceLatencyContainer):
        def _get_state(self):
            return {**super()._get_state(), "note": torch.tensor(1.0)}

    (tmp_path / "table.lat").write_bytes(b"an older table")
    container = _WithTensorEntry("cpu", 1.0, [[2.0]])
    message = "^The latency table cannot be saved: Latency files may not refer to torch"
    with pytest.raises(pickle.PicklingError, match=message):
        container.save_to_bytes()
    with pytest.raises(pickle.PicklingError, match=message):
        container.save_to_file(tmp_path / "table.lat")
    assert (tmp_path / "table.lat").read_bytes() == b"an older table"


def test_further_keys_are_dropped():
    loaded = SearchSpaceLatencyContainer.load_from_bytes(pickle.dumps(_state(note="x")))
    assert loaded._get_state() == _state()


# --- applying and extracting ---------------------------------------------------------------


def test_apply_then_extract(tmp_path):
    search_space = toy_search_space((3, 2))
    with pytest.raises(ValueError, match="^Search space latency type must not be None$"):
        extract_latency_container(search_space)
    container = SearchSpaceLatencyContainer("cpu", 2, [[0.1, 2, 3.5], [np.float32(4.25), 5]])
    apply_latency_container(latency_container=container, search_space=search_space)
    extracted = extract_latency_container(search_space)
    assert (extracted.latency_type, extracted.constant_latency) == ("cpu", 2.0)
    assert extracted.operations_latencies == [[np.float32(0.1).item(), 2.0, 3.5], [4.25, 5.0]]
    assert all(type(value) is float for block in extracted.operations_latencies for value in block)
    latency = search_space.search_blocks[0].operations[0].forward_latency
    assert latency.dtype == torch.float32 and latency.ndim == 0


@pytest.mark.parametrize(
    "dtype, table",
    [
        (torch.float64, [[0.1, 1e39, 3.0], [1 / 3, 5.0]]),
        (torch.float32, [[0.1, 2.0, 3.0], [1 / 3, 5.0]]),
        (torch.float16, [[0.1, 2.0, 3.0], [1 / 3, 5.0]]),
    ],
    ids=["float64-beyond-float32-range", "float32", "float16"],
)
def test_applied_latencies_are_rounded_once_to_the_space_dtype(dtype, table):
    search_space = toy_search_space((3, 2)).to(dtype)
    apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 1.0, table))
    expected = [[torch.tensor(latency, dtype=dtype).item() for latency in row] for row in table]
    assert extract_latency_container(search_space).operations_latencies == expected


def _smallest_above_zero(dtype):
    return torch.finfo(dtype).tiny * torch.finfo(dtype).eps


@pytest.mark.parametrize(
    "dtype, latency, bound, kept",
    [
        (torch.float16, 70000.0, f"largest value {torch.finfo(torch.float16).max!r}", torch.finfo(torch.float16).max),
        (torch.bfloat16, 1e39, f"largest value {torch.finfo(torch.bfloat16).max!r}", torch.finfo(torch.bfloat16).max),
        (torch.float32, 1e39, f"largest value {torch.finfo(torch.float32).max!r}", torch.finfo(torch.float32).max),
        # Stored as 0, the operation would cost nothing.
        (
            torch.float16,
            1e-9,
            f"smallest value above zero {_smallest_above_zero(torch.float16)!r}",
            _smallest_above_zero(torch.float16),
        ),
        (torch.float32, 1e-46, f"smallest value above zero {_smallest_above_zero(torch.float32)!r}", 0.0),
    ],
    ids=["float16", "bfloat16", "float32", "float16-below-its-smallest-value", "float32-below-its-smallest-value"],
)
def test_a_latency_the_space_dtype_cannot_keep_is_refused_and_changes_nothing(dtype, latency, bound, kept):
    search_space = toy_search_space((3, 2)).to(dtype)
    before = SearchSpaceLatencyContainer("mmac", 7.0, [[1.0, 2.0, 3.0], [4.0, 5.0]])
    apply_latency_container(search_space, before)
    message = re.escape(
        f"operations_latencies[1][0] (search block 1, operation 0) = {latency!r} does not fit "
        f"the search space's latency dtype {dtype} ({bound})"
    )
    with pytest.raises(ValueError, match=f"^{message}$"):
        apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0, 3.0], [latency, 5.0]]))
    assert extract_latency_container(search_space)._get_state() == before._get_state()
    # The dtype's largest finite value and smallest value above zero (and 0) still fit.
    apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0, 3.0], [kept, 5.0]]))
    assert extract_latency_container(search_space).operations_latencies[1][0] == kept


def test_a_table_whose_slowest_architecture_adds_up_beyond_the_space_dtype_is_refused_and_changes_nothing():
    # The space adds latencies in its dtype: every latency fits float16, but
    # the slowest architecture's would be inf, and so every expected latency.
    search_space = toy_search_space((3, 2)).half()
    before = SearchSpaceLatencyContainer("mmac", 7.0, [[1.0, 2.0, 3.0], [4.0, 5.0]])
    apply_latency_container(search_space, before)
    message = (
        "Latency table does not fit the search space's latency dtype torch.float16: the latency of its slowest "
        "architecture, constant latency included, is {} (largest value 65504.0)"
    )
    for constant, table in [(1.0, [[1.0, 2.0, 40000.0], [30000.0, 5.0]]), (20000.0, [[1.0, 2.0, 35000.0], [30000.0, 5.0]])]:
        total = constant + table[0][2] + table[1][0]
        with pytest.raises(ValueError, match=f"^{re.escape(message.format(total))}$"):
            apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", constant, table))
        assert extract_latency_container(search_space)._get_state() == before._get_state()
    apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0, 35000.0], [30000.0, 5.0]]))
    search_space.sample([2, 0])
    assert search_space.forward_latency.item() == 65024.0


@pytest.mark.parametrize(
    "table, message",
    [
        ([[1.0, 2.0, 3.0]], "it has 1 blocks, the search space has 2"),
        ([[1.0, 2.0, 3.0], [4.0, 5.0], [6.0]], "it has 3 blocks, the search space has 2"),
        ([[1.0, 2.0, 3.0], [4.0]], "block #1 has 1 operation latencies, the search block has 2 operations"),
        ([[1.0, 2.0, 3.0, 0.0], [4.0, 5.0]], "block #0 has 4 operation latencies, the search block has 3"),
        ([], "it has 0 blocks"),
    ],
    ids=["fewer-blocks", "more-blocks", "short-block", "long-block", "empty-table"],
)
def test_a_table_of_another_shape_is_refused_and_changes_nothing(table, message):
    search_space = toy_search_space((3, 2))
    before = SearchSpaceLatencyContainer("mmac", 7.0, [[1.0, 1.0, 1.0], [1.0, 1.0]])
    apply_latency_container(search_space, before)
    with pytest.raises(ValueError, match=message):
        apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 0.5, table))
    with pytest.raises(TypeError):
        apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 0.5, [[1.0, 2.0, 3.0], [4.0, "x"]]))
    assert extract_latency_container(search_space)._get_state() == before._get_state()


def test_a_search_space_whose_operation_keeps_no_latency_is_refused_before_anything_is_written():
    class Space(SearchSpace):
        def __init__(self):
            super().__init__()
            self.block = NasBlock([SearchOperationWithConstantLatency(nn.ReLU(), latency=1.0), nn.Tanh()])

    search_space = Space()
    with pytest.raises(TypeError, match=r"^Search block 0, operation 1 is a Tanh, which keeps no latency"):
        apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 0.5, [[2.0, 3.0]]))
    assert search_space.block.operations[0].forward_latency.item() == 1.0


def test_a_search_block_extended_with_a_module_that_keeps_no_latency_is_refused_and_changes_nothing():
    search_space = toy_search_space((3, 2))
    block = search_space.search_blocks[0]
    message = r"new operation 0 is a Conv2d: extend it with SearchOperationWithConstantLatency"
    with pytest.raises(TypeError, match=message):
        block.extend([nn.Conv2d(4, 4, 1)])
    block.extend([SearchOperationWithConstantLatency(nn.Conv2d(4, 4, 1), latency=-1.0)])
    table = SearchSpaceLatencyContainer("cpu", 0.5, [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0]])
    apply_latency_container(search_space, table)
    assert extract_latency_container(search_space)._get_state() == table._get_state()
