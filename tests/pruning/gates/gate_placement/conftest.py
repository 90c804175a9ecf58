import pytest
import torch
import torch.nn.functional as F
from torch import nn

from nuvra.tensor_trace.tracing import is_operation_node
from tests.pruning.gates.helpers import trace_and_parse


class ConvBnReluConv(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.conv2 = nn.Conv2d(4, 2, 1)

    def forward(self, x):
        return self.conv2(F.relu(self.bn(self.conv1(x))))


class Residual(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0 = nn.Conv2d(3, 4, 1)
        self.conv1 = nn.Conv2d(4, 4, 3, padding=1)
        self.bn1 = nn.BatchNorm2d(4)
        self.conv2 = nn.Conv2d(4, 2, 1)

    def forward(self, x):
        h = self.conv0(x)
        return self.conv2(self.bn1(self.conv1(h)) + h)


def _parsed(model):
    graph, _, parsed = trace_and_parse(model.eval(), torch.randn(1, 3, 6, 6))
    ops = {}
    for node in graph:
        if is_operation_node(node):
            ops.setdefault(node.operation_name, []).append(node)
    return parsed, ops


@pytest.fixture
def conv_bn_relu_conv():
    return _parsed(ConvBnReluConv())


@pytest.fixture
def residual():
    return _parsed(Residual())
