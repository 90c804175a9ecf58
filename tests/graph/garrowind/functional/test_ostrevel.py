import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from nuvra.graph.garrowind.functional import ostrevel
from nuvra.graph.garrowind.functional.ostrevel import (
    OSTREVEL_REGISTRY,
    BatchNormNd,
    FrozenBatchNormNd,
    batch_norm_function_args,
    conv2d_function_args,
    is_convertible_node,
)


class _Functional(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(6, 2, 3, 3))
        self.b = nn.Parameter(torch.randn(6))
        self.register_buffer("rm", torch.randn(6))
        self.register_buffer("rv", torch.rand(6) + 0.5)
        self.gamma = nn.Parameter(torch.rand(6) + 0.5)
        self.beta = nn.Parameter(torch.randn(6))

    def forward(self, x):
        x = F.conv2d(x, self.w, self.b, stride=2, padding=1, groups=2)
        x = F.batch_norm(x, self.rm, self.rv, self.gamma, self.beta, training=False, eps=1e-3)
        x = F.batch_norm(x, self.rm, self.rv)
        x = F.batch_norm(x, None, None, training=True)
        x = F.sigmoid(x) + torch.sigmoid(x)
        x = F.adaptive_avg_pool2d(x, (2, 1))
        return torch.flatten(x) + torch.flatten(x, 1, -1).sum() + torch.flatten(x, end_dim=2).sum()


class _Recorder(torch.fx.Interpreter):
    def run(self, *args):
        self.values = {}
        return super().run(*args)

    def run_node(self, node):
        self.values[node] = super().run_node(node)
        return self.values[node]


def _name(node):
    return node.target if node.op == "call_method" else node.target.__name__


@pytest.fixture()
def traced():
    return torch.fx.symbolic_trace(_Functional())


def _convertible(traced):
    return [node for node in traced.graph.nodes if is_convertible_node(traced, node)]


def test_registry_keys():
    assert list(OSTREVEL_REGISTRY.keys()) == ["conv2d", "batch_norm", "adaptive_avg_pool2d", "sigmoid", "flatten"]
    assert OSTREVEL_REGISTRY["adaptive_avg_pool2d"] is ostrevel.replacement_module_adaptive_avg_pool2s


def test_every_call_becomes_an_equal_module(traced):
    recorder = _Recorder(traced)
    recorder.run(torch.randn(2, 4, 7, 7))
    nodes = _convertible(traced)
    kinds = {}
    for node in nodes:
        module = OSTREVEL_REGISTRY[_name(node)](traced, node).eval()
        kinds.setdefault(_name(node), []).append(type(module))
        torch.testing.assert_close(module(recorder.values[node.args[0]]), recorder.values[node], atol=1e-6, rtol=0)
    assert kinds == {
        "conv2d": [nn.Conv2d],
        "batch_norm": [FrozenBatchNormNd, FrozenBatchNormNd, BatchNormNd],
        "sigmoid": [nn.Sigmoid, nn.Sigmoid],
        "adaptive_avg_pool2d": [nn.AdaptiveAvgPool2d],
        "flatten": [nn.Flatten, nn.Flatten, nn.Flatten],
    }


def test_modules_share_the_traced_tensors(traced):
    conv_node, bn_node = _convertible(traced)[:2]
    conv = ostrevel.replacement_module_conv2d(traced, conv2d_function=conv_node)
    bn = ostrevel.replacement_module_batch_norm(root_module=traced, batch_norm_function=bn_node)
    assert (conv.in_channels, conv.out_channels, conv.stride, conv.padding, conv.groups) == (4, 6, (2, 2), (1, 1), 2)
    assert conv.weight is traced.w and bn.weight is traced.gamma
    with torch.no_grad():
        conv.weight.add_(1.0)
        conv.bias.mul_(2.0)
        bn.weight.add_(1.0)
        bn.running_mean.add_(1.0)
    torch.testing.assert_close(traced.w, conv.weight)
    torch.testing.assert_close(traced.b, conv.bias)
    torch.testing.assert_close(traced.gamma, bn.weight)
    torch.testing.assert_close(traced.rm, bn.running_mean)
    assert bn.eps == 1e-3


def test_frozen_batch_norm_keeps_statistics_in_train_mode(traced):
    bn_node = _convertible(traced)[1]
    bn = ostrevel.replacement_module_batch_norm(traced, bn_node).train()
    before = traced.rm.clone(), traced.rv.clone(), bn.num_batches_tracked.clone()
    x = torch.randn(3, 6, 4, 4) * 3 + 1
    expected = F.batch_norm(x, traced.rm, traced.rv, traced.gamma, traced.beta, False, 0.1, 1e-3)
    torch.testing.assert_close(bn(x), expected)
    torch.testing.assert_close((traced.rm, traced.rv, bn.num_batches_tracked), before)


def test_batch_norm_without_affine_takes_its_size_from_the_statistics(traced):
    bn = ostrevel.replacement_module_batch_norm(traced, _convertible(traced)[2])
    assert bn.num_features == 6 and bn.weight is None and bn.bias is None
    assert bn.running_mean.data_ptr() == traced.rm.data_ptr()
    stateless = ostrevel.replacement_module_batch_norm(traced, _convertible(traced)[3])
    assert stateless.running_mean is None and stateless.num_features == 0
    # The any-rank batch norm normalises every rank over dimension 1.
    for shape in [(2, 6), (2, 6, 3), (2, 6, 3, 3), (2, 6, 2, 2, 2)]:
        assert BatchNormNd(6)(torch.randn(shape)).shape == shape


def test_flatten_dims(traced):
    flattens = [OSTREVEL_REGISTRY["flatten"](traced, node) for node in _convertible(traced) if _name(node) == "flatten"]
    assert [(module.start_dim, module.end_dim) for module in flattens] == [(0, -1), (1, -1), (0, 2)]


class _NotConvertible(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(4, 4, 1, 1))
        self.register_buffer("rm", torch.zeros(4))
        self.register_buffer("rv", torch.ones(4))

    def forward(self, x):
        # A computed weight (as standardised convolutions have) and a
        # function that shares the functional's name but not its arguments.
        x = F.conv2d(x, self.w * 2)
        x = torch.batch_norm(x, None, None, self.rm, self.rv, False, 0.1, 1e-5, False)
        x = F.conv2d(x, self.w, groups=x.shape[1] // 4)
        return torch.relu(x)


def test_calls_that_cannot_be_converted_are_left_alone():
    traced = torch.fx.symbolic_trace(_NotConvertible())
    assert _convertible(traced) == []
    batch_norm = next(node for node in traced.graph.nodes if node.name == "batch_norm")
    with pytest.raises(RuntimeError) as info:
        ostrevel.replacement_module_batch_norm(traced, batch_norm)
    assert str(info.value) == "Unexpected function target 'torch.batch_norm', expected 'torch.nn.functional.batch_norm'."


def test_builders_refuse_other_functions():
    traced = torch.fx.symbolic_trace(_NotConvertible())
    relu = next(node for node in traced.graph.nodes if node.name == "relu")
    with pytest.raises(RuntimeError) as info:
        ostrevel.replacement_module_sigmoid(traced, relu)
    assert str(info.value) == "Unexpected function target name 'relu', expected 'sigmoid'."


def test_readers(traced):
    w, b = (node for node in traced.graph.nodes if node.op == "get_attr" and node.target in ("w", "b"))
    x = next(iter(traced.graph.nodes))
    record = conv2d_function_args(traced, (x, w), {"bias": b, "stride": 2, "padding": 5})
    assert record.weight.data_ptr() == traced.w.data_ptr() and record.bias.data_ptr() == traced.b.data_ptr()
    assert (record.stride, record.padding, record.dilation, record.groups) == (2, 5, 1, 1)
    assert conv2d_function_args(traced, (x, w, None, 1, (1, 2)), {"padding": 3}).padding == (1, 2)
    bn = batch_norm_function_args(traced, (x,), {"momentum": 0})
    assert bn == (None, None, None, None, False, 0.0, 1e-5) and type(bn.momentum) is float
    with pytest.raises(TypeError):
        batch_norm_function_args(traced, (x,), {"momentum": "fast"})
    with pytest.raises(RuntimeError, match="^Unexpected type of weight <class 'NoneType'>, expected type is <class 'torch.Tensor'>$"):
        conv2d_function_args(traced, (x,), None)
    with pytest.raises(TypeError, match=r"^Argument 'args' has incorrect type \(expected tuple, got list\)$"):
        conv2d_function_args(traced, [x, w], None)
    assert ostrevel._get_node_data(None, None) is None
