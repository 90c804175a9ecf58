from types import SimpleNamespace

import pytest
import torch
import torch.fx
import torch.nn as nn

from nuvra.distillation.mapping._adder.cloverhame import cloverhame
from nuvra.distillation.mapping import Mapping
from nuvra.distillation.mapping._adder.factory import create_adder
from nuvra.distillation.mapping._adder.fessaline import fessaline


class _Name(str):
    pass


@pytest.fixture(scope="module")
def model():
    return nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.ReLU()))


@pytest.fixture(scope="module")
def traced(model):
    return torch.fx.symbolic_trace(model)


def test_fessaline(traced):
    relu = next(node for node in traced.graph.nodes if node.target == "1.0")
    other = torch.fx.symbolic_trace(nn.ReLU())
    foreign = next(iter(other.graph.nodes))
    assert relu.name == "_1_0"
    assert fessaline(relu.name, traced) is relu
    assert fessaline(_Name(relu.name), traced) is relu
    assert fessaline(relu, traced) is relu and fessaline(foreign, traced) is foreign


@pytest.mark.parametrize(
    "key, error, message",
    [
        ("layer9", ValueError, "^Cannot find node with name layer9$"),
        ("INPUT", ValueError, "^Cannot find node with name INPUT$"),
        ("1.0", ValueError, r"^Cannot find node with name 1\.0$"),
        (nn.ReLU(), NotImplementedError, "^$"),
        (None, NotImplementedError, "^$"),
    ],
    ids=["missing", "other-case", "target-not-name", "module", "none"],
)
def test_fessaline_errors(traced, key, error, message):
    with pytest.raises(error, match=message):
        fessaline(key, traced)


def test_fessaline_ambiguous_name():
    root = SimpleNamespace(graph=SimpleNamespace(nodes=[SimpleNamespace(name="x"), SimpleNamespace(name="x")]))
    with pytest.raises(ValueError, match="^Cannot determine unique node with name: x$"):
        fessaline("x", root)


def test_cloverhame(model, traced):
    assert cloverhame("1.0", model) is model[1][0]
    assert cloverhame(_Name("1"), model) is model[1]
    assert cloverhame(model[0], model) is model[0] and cloverhame(model, model) is model
    with pytest.raises(AttributeError):
        cloverhame("2", model)
    with pytest.raises(NotImplementedError):
        cloverhame(next(iter(traced.graph.nodes)), model)


def test_create_adder_checks_graph_modules_first(model, traced):
    assert create_adder(traced) is fessaline and create_adder(model) is cloverhame
    with pytest.raises(TypeError, match="got function"):
        create_adder(lambda x: x)


@pytest.mark.parametrize(
    "compile_",
    [torch.jit.script, lambda model: torch.jit.trace(model, torch.ones(1, 2))],
    ids=["scripted", "traced"],
)
def test_a_torchscript_model_is_refused_when_the_mapping_is_made(model, compile_):
    # A traced model's hooks never run: a mapping would fail at its first call.
    with pytest.raises(TypeError, match="^Cannot map places of a TorchScript module"):
        Mapping(model, compile_(model))


@pytest.mark.parametrize(
    "key",
    [lambda graph_module: "output", lambda graph_module: list(graph_module.graph.nodes)[-1]],
    ids=["name", "node"],
)
def test_fessaline_refuses_the_output_node(traced, key):
    # Its generated code binds no value to the output node: the call would fail with a NameError.
    with pytest.raises(ValueError, match="^Cannot map node with name output: it is an output node, which has no value$"):
        fessaline(key(traced), traced)
