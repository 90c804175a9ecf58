import operator

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from nuvra.graph.common import (
    create_skip_module,
    graph_node_as_activation,
    graph_node_module,
    insert_module_between_nodes,
    remove_node,
    writes_in_place,
)
from tests.utils.container_kinds import Pair


class _TimesTen(nn.Module):
    def forward(self, x):
        return x * 10


class _TwoOut(nn.Module):
    def forward(self, x):
        y = torch.relu(x)
        return y + 1, y * 2


def _node(traced, name):
    return next(node for node in traced.graph.nodes if node.name == name)


class _Writes(nn.Module):
    # Calls that write into their input, and calls that do not.
    def __init__(self):
        super().__init__()
        self.relu_inplace, self.relu = nn.ReLU(inplace=True), nn.ReLU()

    def forward(self, x):
        y = x.relu()
        y.mul_(2)
        y.__iadd__(1.0)
        F.relu(y, inplace=True)
        F.relu(y)
        self.relu_inplace(y)
        self.relu(y)
        return operator.add(y, 1.0)


@pytest.mark.parametrize(
    "name, writes",
    [
        ("relu", False),
        ("mul_", True),
        ("iadd", True),
        ("iadd_function", True),
        ("setitem", True),
        ("relu_1", True),
        ("relu_2", False),
        ("relu_inplace", True),
        ("relu_3", False),
        ("add", False),
        ("x", False),
    ],
)
def test_writes_in_place(name, writes):
    traced = torch.fx.symbolic_trace(_Writes())
    # ``y[0] = v`` and ``operator.iadd`` do not trace symbolically as such: their nodes are added by hand.
    x = _node(traced, "x")
    with traced.graph.inserting_after(x):
        traced.graph.create_node("call_function", operator.setitem, (x, 0, 0.0), name="setitem")
        traced.graph.create_node("call_function", operator.iadd, (x, 1.0), name="iadd_function")
    assert writes_in_place(traced, _node(traced, name)) is writes


def test_insert_module_between_a_node_and_some_users():
    traced = torch.fx.symbolic_trace(_TwoOut())
    traced.add_module("times_ten", _TimesTen())
    relu, add = _node(traced, "relu"), _node(traced, "add")
    new = insert_module_between_nodes(node=relu, module_name="times_ten", node_users={add})
    assert add.args[0] is new and _node(traced, "mul").args[0] is relu
    output = _node(traced, "output")
    traced.add_module("pair", nn.Identity())
    insert_module_between_nodes(node=output.args[0], module_name="pair", node_users=output)
    traced.graph.lint()
    traced.recompile()
    x = torch.randn(3)
    first, second = traced(x)
    torch.testing.assert_close(first, torch.relu(x) * 10 + 1)
    torch.testing.assert_close(second, torch.relu(x) * 2)


def test_insert_module_before_a_user_reading_a_named_tuple_of_nodes():
    graph = torch.fx.Graph()
    relu = graph.call_function(torch.relu, (graph.placeholder("x"),))
    add = graph.call_function(operator.add, (relu, 1))
    stack = graph.call_function(torch.stack, (Pair(relu, add),))
    graph.output(stack)
    traced = torch.fx.GraphModule(nn.Module(), graph)
    traced.add_module("times_ten", _TimesTen())
    new = insert_module_between_nodes(node=relu, module_name="times_ten", node_users=stack)
    assert type(stack.args[0]) is Pair and stack.args[0] == Pair(new, add)
    traced.graph.lint()
    traced.recompile()
    x = torch.randn(3)
    torch.testing.assert_close(traced(x), torch.stack([torch.relu(x) * 10, torch.relu(x) + 1]))


def test_remove_node_hands_users_the_input():
    traced = torch.fx.symbolic_trace(nn.Sequential(nn.Identity(), nn.ReLU()))
    remove_node(traced, _node(traced, "_0"))
    traced.recompile()
    assert [node.op for node in traced.graph.nodes] == ["placeholder", "call_module", "output"]
    assert isinstance(graph_node_module(traced, _node(traced, "_1")), nn.ReLU)
    with pytest.raises(ValueError):
        graph_node_module(traced, _node(traced, "output"))


class _Acts(nn.Module):
    def __init__(self):
        super().__init__()
        self.act = nn.Hardswish()

    def forward(self, x):
        x = F.leaky_relu(self.act(x), negative_slope=0.3)
        x = F.relu6(F.gelu(x, approximate="tanh")) + F.hardtanh(x, -2.0, 2.0)
        return torch.clamp(x, min=0.5) + x.sigmoid()


def test_activation_nodes_become_modules():
    traced = torch.fx.symbolic_trace(_Acts())
    x = torch.randn(4, 5) * 3
    values = {}

    class Recorder(torch.fx.Interpreter):
        def run_node(self, node):
            values[node] = super().run_node(node)
            return values[node]

    Recorder(traced).run(x)
    kinds = {}
    for node in traced.graph.nodes:
        if node.op in ("call_module", "call_function", "call_method") and node.target is not operator.add:
            module = graph_node_as_activation(traced, node)
            kinds[node.name] = type(module).__name__
            torch.testing.assert_close(module(values[node.args[0]]), values[node])
    assert kinds == {
        "act": "Hardswish",
        "leaky_relu": "LeakyReLU",
        "gelu": "GELU",
        "relu6": "ReLU6",
        "hardtanh": "Hardtanh",
        "clamp": "_FunctionalActivation",
        "sigmoid": "Sigmoid",
    }
    assert graph_node_as_activation(traced, _node(traced, "leaky_relu")).negative_slope == 0.3


def test_skip_module_passes_on_shape_keeping_blocks():
    convs = [nn.Conv2d(8, 4, 1), nn.Conv2d(4, 8, 3, padding=1)]
    first = create_skip_module(convs=convs, last_bn=nn.BatchNorm2d(8))
    second = create_skip_module(convs=iter(convs), last_bn=nn.BatchNorm2d(8))
    assert isinstance(first, nn.Identity) and isinstance(second, nn.Identity) and first is not second
    with pytest.raises(ValueError, match="at least one convolution"):
        create_skip_module(convs=(), last_bn=nn.BatchNorm2d(8))


@pytest.mark.parametrize("size", [16, 15, 9])
def test_skip_module_reproduces_channels_and_total_stride(size):
    block = nn.Sequential(
        nn.Conv2d(8, 16, 3, stride=2, padding=1), nn.Conv2d(16, 16, 1), nn.Conv2d(16, 24, 3, stride=2, padding=1)
    ).double()
    last_bn = nn.BatchNorm2d(24, eps=1e-3).double()
    skip = create_skip_module(convs=tuple(block), last_bn=last_bn)
    x = torch.randn(2, 8, size, size, dtype=torch.float64)
    assert skip(x).shape == block(x).shape
    projection, bn = skip
    assert projection.bias is None and projection.kernel_size == (1, 1) and projection.stride == (4, 4)
    assert projection.weight.dtype == torch.float64 and bn.eps == 1e-3 and bn is not last_bn


def test_skip_module_starts_as_the_linear_part_of_the_block():
    # An inverted bottleneck without its batch norms and activations.
    block = nn.Sequential(
        nn.Conv2d(4, 8, 1), nn.Conv2d(8, 8, 3, stride=2, padding=1, groups=8), nn.Conv2d(8, 6, 1, bias=False)
    ).double()
    projection, _ = create_skip_module(convs=tuple(block), last_bn=nn.BatchNorm2d(6))
    # The block's response to constant inputs, away from the padded borders:
    # column j is what a unit input on channel j gives (less the biases).
    constant = torch.eye(4, dtype=torch.float64)[:, :, None, None].expand(4, 4, 7, 7)
    with torch.no_grad():
        response = (block(constant) - block(torch.zeros_like(constant)))[:, :, 2, 2].T
        weight = projection.weight[:, :, 0, 0].double()
    torch.testing.assert_close(weight, response / response.norm(dim=1, keepdim=True))


def _dense_linear_part(convs):
    # Every convolution's constant-input map as a dense block-diagonal
    # matrix, multiplied in data-flow order.
    matrix = None
    for conv in convs:
        taps = conv.weight.detach().flatten(2).sum(dim=2)
        conv_map = torch.block_diag(*taps.split(conv.out_channels // conv.groups))
        matrix = conv_map if matrix is None else conv_map @ matrix
    return matrix / matrix.norm(dim=1, keepdim=True)


def _with_weights(conv, index, value):
    with torch.no_grad():
        conv.weight[index] = value
    return conv


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bfloat16], ids=["float32", "float64", "bfloat16"])
@pytest.mark.parametrize(
    "make_convs",
    [
        lambda: (nn.Conv2d(4, 12, 1), nn.Conv2d(12, 12, 3, padding=1, stride=2, groups=12), nn.Conv2d(12, 6, 1)),
        lambda: (nn.Conv2d(6, 6, 3, padding=1, stride=2, groups=6), nn.Conv2d(6, 4, 1)),
        lambda: (nn.Conv2d(4, 6, 1), nn.Conv2d(6, 12, 3, padding=1, stride=2, groups=6), nn.Conv2d(12, 5, 1)),
        lambda: (nn.Conv2d(4, 8, 1), _with_weights(nn.Conv2d(8, 8, 3, padding=1, groups=8), 3, 0.0), nn.Conv2d(8, 6, 1)),
        # A zero entry met by a negative tap: the product's zero is positive.
        lambda: (_with_weights(nn.Conv2d(4, 8, 1), (3, 1), 0.0), _with_weights(nn.Conv2d(8, 8, 3, groups=8), 3, -1.0)),
        lambda: (nn.Conv2d(4, 8, 1), nn.Conv2d(8, 8, 3, padding=1, groups=4), nn.Conv2d(8, 6, 1)),
    ],
    ids=["depthwise-inside", "depthwise-first", "depthwise-doubling", "depthwise-zero-kernel", "zero-entry", "grouped"],
)
def test_skip_module_linear_part_equals_the_dense_product_bit_for_bit(make_convs, dtype):
    torch.manual_seed(0)
    convs = [conv.to(dtype) for conv in make_convs()]
    projection, _ = create_skip_module(convs=convs, last_bn=nn.BatchNorm2d(convs[-1].out_channels))
    weight = projection.weight[:, :, 0, 0]
    expected = _dense_linear_part(convs).to(weight.dtype)
    bits = {2: torch.int16, 4: torch.int32, 8: torch.int64}[weight.element_size()]
    assert weight.dtype == dtype and torch.equal(weight.view(bits), expected.view(bits))


def test_skip_module_of_branching_convolutions_keeps_the_default_initialisation():
    convs = (nn.Conv2d(8, 16, 1, stride=2), nn.Conv2d(8, 24, 1))  # both read the block's input
    torch.manual_seed(0)
    projection, _ = create_skip_module(convs=convs, last_bn=nn.BatchNorm2d(24))
    torch.manual_seed(0)
    default = nn.Conv2d(8, 24, 1, stride=2, bias=False)
    torch.testing.assert_close(projection.weight, default.weight)
