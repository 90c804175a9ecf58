"""The argument and result checks that compiling annotated functions gives.

The package relies on these rules instead of hand-written checks, so they are
pinned here on a tiny module built with the package's own Cython settings.
"""

import collections
import inspect
import types

import pytest

from nuvra.tensor_trace.wollevan import TraceableInt

_SOURCE = '''
from typing import Any, Dict, List, Optional, Tuple


def takes_int(value: int):
    return value


def takes_optional_int(value: Optional[int] = None):
    return value


def takes_str(value: str):
    return value


def takes_tuple(value: Tuple[Any, ...]):
    return value


def takes_list(value: List[str]):
    return value


def takes_dict(value: Dict[str, Any]):
    return value


def takes_optional_dict(value: Optional[Dict[str, Any]] = None):
    return value


def takes_float(value: float):
    return value


def takes_bool(value: bool):
    return value


def returns_str(value) -> str:
    return value


def returns_tuple(value) -> tuple:
    return value


def returns_list(value) -> List[int]:
    return value


def returns_dict(value) -> Dict[str, int]:
    return value


class Holder:
    def __init__(self, value):
        self._value = value

    @property
    def value(self) -> str:
        return self._value
'''


class _Str(str):
    pass


class _Tuple(tuple):
    pass


class _List(list):
    pass


@pytest.fixture(scope="module")
def probe(compile_module):
    module, _ = compile_module("type_check_probe", _SOURCE)
    return module


def _argument_error(expected, got):
    return f"Argument 'value' has incorrect type (expected {expected}, got {got})"


_PASSES = object()


@pytest.mark.parametrize(
    "function, value, outcome",
    [
        ("takes_int", 3, _PASSES),
        ("takes_int", True, _argument_error("int", "bool")),
        ("takes_int", TraceableInt(3, "n"), _argument_error("int", "TraceableInt")),
        ("takes_int", None, _argument_error("int", "NoneType")),
        ("takes_int", 3.0, _argument_error("int", "float")),
        ("takes_optional_int", None, _PASSES),
        ("takes_optional_int", True, _argument_error("int", "bool")),
        ("takes_str", "a", _PASSES),
        ("takes_str", _Str("a"), _argument_error("str", "_Str")),
        ("takes_str", None, _argument_error("str", "NoneType")),
        ("takes_tuple", (1,), _PASSES),
        ("takes_tuple", _Tuple(), _argument_error("tuple", "_Tuple")),
        ("takes_tuple", [1], _argument_error("tuple", "list")),
        ("takes_list", ["a"], _PASSES),
        ("takes_list", _List(), _argument_error("list", "_List")),
        ("takes_list", None, _argument_error("list", "NoneType")),
        ("takes_dict", {}, _PASSES),
        ("takes_dict", collections.OrderedDict(), _argument_error("dict", "collections.OrderedDict")),
        ("takes_dict", None, _argument_error("dict", "NoneType")),
        ("takes_optional_dict", None, _PASSES),
        ("takes_optional_dict", collections.OrderedDict(), _argument_error("dict", "collections.OrderedDict")),
        ("takes_bool", None, _PASSES),
        ("takes_bool", 0, _PASSES),
        ("returns_str", "a", _PASSES),
        ("returns_str", None, _PASSES),
        ("returns_str", _Str("a"), "Expected unicode, got _Str"),
        ("returns_str", 1, "Expected unicode, got int"),
        ("returns_tuple", [], "Expected tuple, got list"),
        ("returns_list", (), "Expected list, got tuple"),
        ("returns_list", _List(), "Expected list, got _List"),
        ("returns_dict", collections.OrderedDict(), "Expected dict, got collections.OrderedDict"),
    ],
    ids=lambda value: value if isinstance(value, str) and value.isidentifier() else None,
)
def test_exact_types(probe, function, value, outcome):
    if outcome is _PASSES:
        assert getattr(probe, function)(value) is value
    else:
        with pytest.raises(TypeError) as info:
            getattr(probe, function)(value)
        assert str(info.value) == outcome
        assert not getattr(info.value, "__notes__", None)  # no explanatory note appended


@pytest.mark.parametrize("value, expected", [(2, 2.0), (True, 1.0), (2.5, 2.5)], ids=["int", "bool", "float"])
def test_float_coerces(probe, value, expected):
    result = probe.takes_float(value)
    assert type(result) is float and result == expected


def test_property_results_are_checked(probe):
    assert probe.Holder(None).value is None
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        probe.Holder(1).value


def test_compiled_functions_are_not_python_functions(probe):
    assert not isinstance(probe.takes_int, types.FunctionType)
    assert probe.takes_int.__annotations__ == {"value": "int"}
    with pytest.raises((OSError, TypeError)):
        inspect.getsource(probe.takes_int)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda probe: probe.takes_int(), "takes_int() takes exactly 1 positional argument (0 given)"),
        (lambda probe: probe.takes_optional_dict(1, 2), "takes_optional_dict() takes at most 1 positional argument (2 given)"),
    ],
    ids=["too-few", "too-many"],
)
def test_argument_count_messages(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe)
    assert str(info.value) == message
