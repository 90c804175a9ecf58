import re

import pytest
import torch
import torch.fx
import torch.nn as nn

from nuvra.distillation.yoskerry import DistillationLayer


class _Marker(DistillationLayer):
    pass


@pytest.mark.parametrize(
    "value", [torch.randn(2, 3), torch.tensor(1.0), nn.Parameter(torch.ones(2))], ids=["tensor", "zero-dim", "parameter"]
)
def test_returns_its_input(value):
    assert DistillationLayer()(value) is value
    assert _Marker()(x=value) is value


@pytest.mark.parametrize("value", [(torch.ones(1), torch.ones(1)), None, 3, 2.5], ids=["tuple", "none", "int", "float"])
def test_refuses_anything_but_a_tensor(value):
    message = f"Distillation layer can only process single tensor, but got: {value}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        DistillationLayer()(value)


class _Net(nn.Module):
    def __init__(self, marked):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 1)
        self.mark = _Marker() if marked else nn.Identity()

    def forward(self, x):
        return self.mark(torch.relu(self.mark(self.conv(x))))


class _LeafTracer(torch.fx.Tracer):
    def is_leaf_module(self, module, qualified_name):
        return isinstance(module, DistillationLayer) or super().is_leaf_module(module, qualified_name)


def _ops(graph):
    return [(node.op, str(node.target)) for node in graph.nodes]


def test_tracing():
    plain = torch.fx.symbolic_trace(_Net(marked=False))
    unmarked_ops = [op for op in _ops(plain.graph) if op[1] != "mark"]
    assert _ops(torch.fx.symbolic_trace(_Net(marked=True)).graph) == unmarked_ops
    leaf_ops = _ops(_LeafTracer().trace(_Net(marked=True)))
    assert leaf_ops.count(("call_module", "mark")) == 2
