import collections

import pytest
import torch
import torch.nn as nn

from nuvra.graph.garrowind.assertion import AssertTransformPattern
from nuvra.graph.garrowind.functional.functional import ConvertibleFunctionTransformPattern
from nuvra.graph.garrowind.identity import IdentityTransformPattern
from nuvra.graph.garrowind.silu import AssembleSiluTransformPattern


class _Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.identity = nn.Identity()

    def forward(self, x):
        torch._assert(x.dim() == 2, "two dimensions")
        return torch.relu(self.identity(x).sigmoid())


@pytest.fixture()
def traced():
    module = torch.fx.symbolic_trace(_Net())
    module.add_module("from_functional_modules", nn.Module())
    return module


def _node(traced, name):
    return next(node for node in traced.graph.nodes if node.name == name)


def test_removal_patterns(traced):
    assert AssertTransformPattern().pattern is AssertTransformPattern().pattern
    identity = _node(traced, "identity")
    result = IdentityTransformPattern()(traced, {"identity": identity, "other": _node(traced, "relu")}, "anything", extra=1)
    assert result == {identity} and identity not in traced.graph.nodes
    assert _node(traced, "sigmoid").args[0] is _node(traced, "x")
    removed = AssertTransformPattern()(traced, {"assert": _node(traced, "_assert")})
    assert [node.name for node in removed] == ["_assert"]
    with pytest.raises(KeyError):
        AssertTransformPattern()(traced, {})
    with pytest.raises(TypeError, match=r"^Argument 'pattern_mapping' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
        IdentityTransformPattern()(traced, collections.OrderedDict())


def test_functional_pattern(traced):
    pattern = ConvertibleFunctionTransformPattern()
    sigmoid = _node(traced, "sigmoid")
    assert pattern(traced, {"any label": sigmoid}) == {sigmoid}
    assert isinstance(traced.from_functional_modules.sigmoid, nn.Sigmoid)
    assert _node(traced, "relu").args[0].target == "from_functional_modules.sigmoid"
    traced.graph.lint()
    with pytest.raises(RuntimeError) as info:
        pattern(traced, {"f": sigmoid})
    assert str(info.value) == 'Module with label="sigmoid" already exists'
    for mapping, length in (({}, 0), ({"a": sigmoid, "b": sigmoid}, 2)):
        with pytest.raises(RuntimeError, match=rf"^Unexpected pattern length = {length}, expected length is 1\.$"):
            pattern(traced, mapping)
    with pytest.raises(RuntimeError) as info:
        pattern(traced, {"f": _node(traced, "relu")})
    assert str(info.value) == (
        "Unexpected matched function node with target 'relu', expected function targets are "
        "['conv2d', 'batch_norm', 'adaptive_avg_pool2d', 'sigmoid', 'flatten']."
    )


def test_silu_pattern_instances():
    first, second = AssembleSiluTransformPattern(), AssembleSiluTransformPattern()
    assert first.pattern is first.pattern and first.pattern is not second.pattern
    modules = [first._create_replacement_module(None, {}) for _ in range(2)]
    assert all(isinstance(m, nn.SiLU) for m in modules) and modules[0] is not modules[1]
    with pytest.raises(TypeError, match="pattern_mapping"):
        first._create_replacement_module(None, collections.OrderedDict())
