import types

import pytest
import torch
import torch.nn as nn

from nuvra.distillation.yoskerry import DistillationLayer
from nuvra.graph.hallowick import symbolic_trace
from nuvra.quantization.distillation.gorrimund import (
    find_all_quant_nodes,
    find_distillation_nodes,
    find_last_quant_nodes,
    find_user_defined_nodes,
    is_distillation_node,
    is_quant_node,
)
from nuvra.quantization.distillation.modules import QuantDistillationModule
from nuvra.quantization.qnn.add import QuantizedAdd


class _Marker(QuantDistillationModule):
    pass


class _Onnx(nn.Identity):
    def __init__(self, *names):
        super().__init__()
        self.onnx_mapping = types.SimpleNamespace(outputs=names)


class _Failing(nn.Identity):
    @property
    def onnx_mapping(self):
        raise KeyError("no mapping")


class _Net(nn.Module):
    """input -> a (quantized) -> relu -> b (quantized) -> marker -> output, a skip from a; markers."""

    def __init__(self):
        super().__init__()
        self.a, self.b = QuantizedAdd(), QuantizedAdd()
        self.marker = QuantDistillationModule()
        self.inner = nn.Sequential(_Marker())
        self.plain = DistillationLayer()
        self.named, self.twice, self.failing = _Onnx("t1"), _Onnx("t2", "t3"), _Failing()

    def forward(self, x):
        a = self.a(x, x)
        b = self.b(a.relu(), x)
        out = self.marker(b) + self.named(a.sigmoid())
        return self.inner(self.marker(out)), self.plain(self.failing(self.twice(a)))


@pytest.fixture(scope="module")
def traced():
    return symbolic_trace(_Net(), leaf_modules=[QuantDistillationModule, _Marker, DistillationLayer, _Onnx, _Failing])


def _names(nodes):
    return [node.name for node in nodes]


def test_node_tests_and_collections(traced):
    nodes = {node.name: node for node in traced.graph.nodes}
    assert [is_quant_node(traced, nodes[n]) for n in ("x", "a", "relu", "marker", "output")] == [False, True, False, False, False]
    assert [is_distillation_node(traced, nodes[n]) for n in ("a", "marker", "inner_0", "plain")] == [False, True, True, False]
    assert _names(find_all_quant_nodes(traced)) == ["a", "b"]
    assert _names(find_distillation_nodes(traced)) == ["marker", "marker_1", "inner_0"]
    # Only a node reachable through regular nodes: b through the markers, a through `named` and the second output.
    assert _names(find_last_quant_nodes(traced, nodes["output"])) == ["a", "b"]
    assert _names(find_last_quant_nodes(traced, nodes["b"])) == ["b"]


def test_onnx_named_nodes(traced):
    assert _names(find_user_defined_nodes(traced, ["t3", "t1", "t1"])) == ["named", "twice"]
    assert find_user_defined_nodes(traced, []) == []
    with pytest.raises(RuntimeError) as info:
        find_user_defined_nodes(traced, ["t2", "t3"])
    assert str(info.value) == "The number of found nodes is not equal to the number of requested onnx tensors: 1 != 2"
    assert _names(find_user_defined_nodes(traced, ["t2", "t3", "missing"], raise_on_number_mismatch=False)) == ["twice"]
    with pytest.raises(TypeError, match="onnx_tensors_to_match"):
        find_user_defined_nodes(traced, ("t1",))


def test_marker_passes_its_tensor_and_refuses_others():
    marker = QuantDistillationModule()
    x = torch.ones(2)
    assert marker(x) is x
    with pytest.raises(ValueError, match="^Distillation layer can only process single tensor, but got: "):
        marker((x, x))
