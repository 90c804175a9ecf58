from functools import partial

import pytest
import torch.nn as nn

from nuvra.models.operations import fanthorpe
from nuvra.utils.registry import RegistryWithStrKeys

_ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"

_ACTIVATIONS = [
    ("relu", nn.ReLU),
    ("relu6", nn.ReLU6),
    ("leakyrelu", nn.LeakyReLU),
    ("sigmoid", nn.Sigmoid),
    ("hardsigmoid", nn.Hardsigmoid),
    ("tanh", nn.Tanh),
    ("silu", nn.SiLU),
    ("hardswish", nn.Hardswish),
    ("selu", nn.SELU),
    ("gelu", nn.GELU),
    ("logsigmoid", nn.LogSigmoid),
]


class _Op:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def registries(monkeypatch):
    """Fresh operation registries holding "op" with two short names mapped to
    one keyword, and "bare" without parameters."""
    for name in ("SEARCHABLE_OPS_REGISTRY", "_SEARCHABLE_OPS_PARAMS_REGISTRY", "GLOBAL_ACTIVATION_FUNCTION_REGISTRY"):
        monkeypatch.setattr(fanthorpe, name, RegistryWithStrKeys())
    descriptions = {"k": ("kernel_size", int), "ks": ("kernel_size", int), "act": ("activation", str)}
    fanthorpe.register_searchable_op("op", descriptions)(_Op)
    fanthorpe.register_searchable_op("bare")(_Op)
    return descriptions


def test_activation_registry_holds_the_eleven_torch_activations_in_order():
    keys = list(fanthorpe.GLOBAL_ACTIVATION_FUNCTION_REGISTRY.keys())
    assert keys[: len(_ACTIVATIONS)] == [key for key, _ in _ACTIVATIONS]
    assert all(fanthorpe.GLOBAL_ACTIVATION_FUNCTION_REGISTRY[key] is cls for key, cls in _ACTIVATIONS)
    assert fanthorpe.reg_activation_class_decorator is fanthorpe.reg_activation_class


def test_reg_activation_class_decorates_under_the_lower_case_name(registries):
    @fanthorpe.reg_activation_class
    class MyAct(nn.Module):
        pass

    assert isinstance(MyAct, type) and fanthorpe.GLOBAL_ACTIVATION_FUNCTION_REGISTRY["myact"] is MyAct


@pytest.mark.parametrize(
    "text, kwargs",
    [
        ("op", {}),
        ("op_k=3", {"kernel_size": 3}),
        ("op_k=3_act=relu", {"kernel_size": 3, "activation": "relu"}),
        ("op_k=3_k=5", {"kernel_size": 5}),
        ("op_k=3_ks=7", {"kernel_size": 7}),
        ("op_act=", {"activation": ""}),
        ("bare", {}),
    ],
    ids=["name-only", "one-param", "two-params", "same-name-last-wins", "same-keyword-last-wins", "empty-value", "no-table"],
)
def test_description_string_binds_the_parsed_keywords(registries, text, kwargs):
    constructor = fanthorpe.get_searchable_op_class_with_params(text)
    assert isinstance(constructor, partial) and constructor.func is _Op and constructor.keywords == kwargs
    # Keywords of the call replace the bound ones.
    assert constructor(kernel_size=1).kwargs == {**kwargs, "kernel_size": 1}


def test_parsers_run_anew_on_every_call(registries):
    calls = []
    fanthorpe.register_searchable_op("counted", {"v": ("value", lambda text: calls.append(text) or text)})(_Op)
    first = fanthorpe.get_searchable_op_class_with_params("counted_v=a")
    second = fanthorpe.get_searchable_op_class_with_params("counted_v=a")
    assert calls == ["a", "a"] and first is not second


@pytest.mark.parametrize(
    "text, error",
    [
        ("nope_k=3", KeyError),
        ("op_", ValueError),
        ("op__k=3", ValueError),
        ("op_k", ValueError),
        ("op_k=1=2", ValueError),
        ("op_x=1", KeyError),
        ("bare_k=1", KeyError),
        ("op_k=three", ValueError),
    ],
    ids=["unknown-op", "trailing-underscore", "double-underscore", "no-equals", "two-equals", "unknown-param", "param-of-bare-op", "parser-error"],
)
def test_malformed_description_strings_fail(registries, text, error):
    with pytest.raises(error):
        fanthorpe.get_searchable_op_class_with_params(text)


def test_duplicate_operation_name_keeps_the_first_registration(registries):
    first = fanthorpe.register_searchable_op("x", {"z": ("zeta", int)})
    second = fanthorpe.register_searchable_op("x")
    first(_Op)
    with pytest.raises(ValueError, match='^Operation with name "x" already exists$'):
        second(int)
    assert fanthorpe.SEARCHABLE_OPS_REGISTRY["x"] is _Op
    assert fanthorpe._SEARCHABLE_OPS_PARAMS_REGISTRY["x"] == {"z": ("zeta", int)}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fanthorpe.register_searchable_op(1), _ARG_TYPE.format("op_name", "str", "int")),
        (lambda: fanthorpe.register_searchable_op("x", [("k", ("k", int))]), _ARG_TYPE.format("param_descriptions", "dict", "list")),
        (lambda: fanthorpe.get_searchable_op_class_with_params(b"op"), _ARG_TYPE.format("op_name_with_params", "str", "bytes")),
    ],
    ids=["op_name", "param_descriptions", "op_name_with_params"],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_operations_without_descriptions_get_a_table_each(registries):
    fanthorpe.register_searchable_op("a")(_Op)
    fanthorpe.register_searchable_op("b")(_Op)
    tables = fanthorpe._SEARCHABLE_OPS_PARAMS_REGISTRY
    assert tables["a"] == {} and tables["a"] is not tables["b"]
