import collections

import pytest
import timm.models._efficientnet_blocks as timm_blocks
import torch
import torch.nn as nn
import torchvision

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.hallowick import symbolic_trace
from nuvra.graph.thimbrook import AnyActivationRule, ReluRelu6ActivationRule
from nuvra.quantization.graph.garrowind import (
    QuantizableAddTransformPattern,
    QuantizableMatmulTransformPattern,
    QuantizeConv2dNormSiLUTransformPattern,
    QuantizeConv2dSiLUTransformPattern,
    QuantizeConvTransformPattern,
    QuantizedAdaptiveAvgPool2dTransformPattern,
    QuantizedFlattenTransformPattern,
    QuantizeSEBlockPascalTransformPattern,
    QuantizeSEBlockTransformPattern,
)
from nuvra.quantization.graph.rindleford import Conv2dSiLUMatchPattern
from nuvra.graph.rindleford import SEBlockMatchPattern
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.conv import QuantizedConvNd, QuantizedConvTransposeNd
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType
from nuvra.quantization.utils.pattern_sets import convolution_patterns, linear_patterns

_WEIGHTS = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE)
_ACTIVATIONS = QuantizationType()


def _layer_patterns(activation_rule):
    """The SE block, then every convolution and linear chain."""
    se_block = QuantizeSEBlockTransformPattern(weight_quantization_type=_WEIGHTS, act_quantization_type=_ACTIVATIONS)
    return (se_block, *convolution_patterns(activation_rule, _WEIGHTS), *linear_patterns(activation_rule, _WEIGHTS))


_ONE_NODE_PATTERNS = (
    QuantizableAddTransformPattern(),
    QuantizedAdaptiveAvgPool2dTransformPattern(),
    QuantizedFlattenTransformPattern(),
    QuantizableMatmulTransformPattern(),
)


def _quantize(model, *groups):
    for group in groups:
        leaves = [module for module in model.modules() if isinstance(module, QuantizedLayer)]
        model = wrentham(model, group, leaf_modules=leaves, soft_tracing=True, error_if_patterns_not_found=False)
    return model


def _quantizers_off(model):
    for module in model.modules():
        if isinstance(module, FakeQuantization):
            module.quantization_enabled = False
    return model


def _counts(model):
    return collections.Counter(type(module).__name__ for module in model.modules() if isinstance(module, QuantizedLayer))


def _randomise_batch_norms(model):
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.modules.batchnorm._BatchNorm):
                module.running_mean.uniform_(-0.5, 0.5)
                module.running_var.uniform_(0.5, 1.5)
                module.weight.uniform_(0.5, 1.0)
                module.bias.uniform_(-0.5, 0.5)
    return model.eval()


def _node(traced, name):
    return next(node for node in traced.graph.nodes if node.name == name)


def _traced_with_container(module):
    traced = symbolic_trace(module)
    traced.add_module("transformed_modules", nn.Module())
    return traced


@pytest.fixture(scope="module")
def resnet18():
    return _randomise_batch_norms(torchvision.models.resnet18(weights=None))


def test_resnet18_becomes_quantized_layers_with_folded_batch_norms(resnet18):
    first = _quantize(resnet18, _layer_patterns(ReluRelu6ActivationRule()))
    assert _counts(first) == {"QuantizedConvNd": 20, "QuantizedLinear": 1}
    assert not any(isinstance(module, nn.BatchNorm2d) for module in first.modules())
    second = _quantize(first, _ONE_NODE_PATTERNS)
    counts = _counts(second)
    assert counts["QuantizedAdd"] == 8 and counts["QuantizedAdaptiveAvgPool2d"] == 1
    inputs = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        expected = resnet18(inputs)
        assert (_quantizers_off(second)(inputs) - expected).abs().max() < 1e-4
    # The quantized layers stayed whole in the second trace.
    assert sum(node.op == "call_module" for node in second.graph.nodes) == sum(counts.values()) + 9  # 8 ReLUs after adds, the max pool


def test_mobilenet_v3_small_squeeze_excitation_blocks():
    model = torchvision.models.mobilenet_v3_small(weights=None).eval()
    quantized = _quantize(model, _layer_patterns(AnyActivationRule()))
    assert _counts(quantized)["QuantizedSEBlock"] == 9
    inputs = torch.randn(1, 3, 64, 64)
    with torch.no_grad():
        assert torch.allclose(_quantizers_off(quantized)(inputs), model(inputs), atol=1e-5)


class _SmallNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 8, 3, padding=1)
        self.relu = nn.ReLU()
        self.conv2 = nn.Conv2d(8, 8, 3, padding=1)
        self.flatten = nn.Flatten()
        self.linear = nn.Linear(8 * 4 * 4, 16)
        self.weight = nn.Parameter(torch.randn(16, 16))

    def forward(self, x):
        x = self.relu(self.conv1(x))
        x = torch.add(self.conv2(x), x, alpha=2)
        features = self.linear(self.flatten(x))
        return torch.matmul(features.unsqueeze(2), features.unsqueeze(1)), torch.matmul(features, self.weight)


def test_small_network_flatten_alpha_add_and_matmuls():
    model = _SmallNet().eval()
    quantized = _quantize(model, _layer_patterns(ReluRelu6ActivationRule()), _ONE_NODE_PATTERNS)
    counts = _counts(quantized)
    assert counts == {"QuantizedConvNd": 2, "QuantizedLinear": 1, "QuantizedFlatten": 1, "QuantizedMatmul": 1}
    # The add with alpha stays a plain call; the parameter matmul stays a function call.
    adds = [node for node in quantized.graph.nodes if node.op == "call_function" and node.target is torch.add]
    assert len(adds) == 1 and adds[0].kwargs == {"alpha": 2}
    inputs = torch.randn(2, 3, 4, 4)
    with torch.no_grad():
        for got, expected in zip(_quantizers_off(quantized)(inputs), model(inputs)):
            assert torch.allclose(got, expected, atol=1e-5)


class _Adds(nn.Module):
    def forward(self, x, y):
        return x + 1, x + 2, x + y, torch.add(x, y, alpha=2)


def test_one_node_patterns_retarget_the_node():
    traced = _traced_with_container(_Adds())
    add = _node(traced, "add_2")
    operands = add.args
    assert QuantizableAddTransformPattern()(traced, {"add": add, "other": None}, extra=True) == {add}
    module = traced.transformed_modules.add_2
    assert type(module).__name__ == "QuantizedAdd"
    assert (add.op, add.target, add.args, add.kwargs) == ("call_module", "transformed_modules.add_2", operands, {})
    code = traced.graph.python_code("self").src
    with pytest.raises(RuntimeError) as info:
        QuantizableAddTransformPattern()(traced, {"add": add})
    assert str(info.value) == 'Transformed module with label="add_2" already exists'
    assert traced.graph.python_code("self").src == code and list(traced.transformed_modules.children()) == [module]
    traced.add_module("other", nn.Module())
    QuantizableAddTransformPattern()(traced, {"add": _node(traced, "add_1")}, "other")
    assert _node(traced, "add_1").target == "other.add_1"
    QuantizableAddTransformPattern()(traced, {"add": _node(traced, "add")})
    assert traced.transformed_modules.add is not module
    # torch.add with alpha cannot be taken by the module: left alone.
    alpha_add = _node(traced, "add_3")
    assert QuantizableAddTransformPattern()(traced, {"add": alpha_add}) == set()
    assert alpha_add.op == "call_function" and not hasattr(traced.transformed_modules, "add_3")
    traced.recompile()
    x, y = torch.randn(2, 3), torch.randn(2, 3)
    assert all(torch.equal(a, b) for a, b in zip(traced(x, y), _Adds()(x, y)))
    with pytest.raises(KeyError):
        QuantizableMatmulTransformPattern()(traced, {"add": add})
    assert QuantizableAddTransformPattern().pattern is QuantizableAddTransformPattern().pattern
    assert QuantizedFlattenTransformPattern().pattern is not QuantizedFlattenTransformPattern().pattern


def _conv_mapping(module):
    """A traced module and the mapping of its call-module nodes by the given labels."""
    traced = symbolic_trace(module)
    nodes = [node for node in traced.graph.nodes if node.op == "call_module"]
    return traced, nodes


@pytest.mark.parametrize(
    "float_model, labels, expected_class",
    [
        (nn.Sequential(nn.Conv2d(3, 4, 3, bias=False)), ("conv",), QuantizedConvNd),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.Hardswish()), ("conv", "activation"), QuantizedConvNd),
        (nn.Sequential(nn.ConvTranspose2d(3, 4, 3, stride=2), nn.BatchNorm2d(4)), ("conv", "bn"), QuantizedConvTransposeNd),
        (nn.Sequential(nn.Conv1d(3, 4, 3), nn.BatchNorm1d(4), nn.ReLU()), ("conv", "bn", "activation"), QuantizedConvNd),
    ],
    ids=["conv", "conv-act-without-bn", "transposed-bn", "conv1d-bn-act"],
)
def test_convolution_replacement_computes_the_chain(float_model, labels, expected_class):
    float_model = _randomise_batch_norms(float_model)
    traced, nodes = _conv_mapping(float_model)
    pattern = QuantizeConvTransformPattern(
        regular=True, dimension=2, bn=False, activation_rule=None, quantization_type=_WEIGHTS
    )
    mapping = dict(zip(labels, nodes))
    layer = pattern._create_replacement_module(traced, mapping)
    assert type(layer) is expected_class and layer is not pattern._create_replacement_module(traced, mapping)
    inputs = torch.randn(2, 3, 8) if isinstance(float_model[0], nn.Conv1d) else torch.randn(2, 3, 8, 8)
    with torch.no_grad():
        assert torch.allclose(_quantizers_off(layer)(inputs), float_model(inputs), atol=1e-5)


def test_replacement_errors():
    traced, (linear,) = _conv_mapping(nn.Sequential(nn.Linear(3, 4)))
    pattern = QuantizeConvTransformPattern(
        regular=True, dimension=2, bn=True, activation_rule=None, quantization_type=_WEIGHTS
    )
    with pytest.raises(ValueError) as info:
        pattern._create_replacement_module(traced, {"conv": linear})
    assert str(info.value) == (
        "Expected type of float_conv is <class 'torch.nn.modules.conv._ConvNd'> or "
        "<class 'torch.nn.modules.conv._ConvTransposeNd'>, got <class 'torch.nn.modules.linear.Linear'> instead"
    )
    with pytest.raises(KeyError):
        pattern._create_replacement_module(traced, {"linear": linear})
    with pytest.raises(TypeError, match="pattern_mapping"):
        pattern._create_replacement_module(traced, collections.OrderedDict(conv=linear))
    with pytest.raises(TypeError, match=r"^Argument 'dimension' has incorrect type \(expected int, got float\)$"):
        QuantizeConvTransformPattern(
            regular=True, dimension=2.0, bn=True, activation_rule=None, quantization_type=_WEIGHTS
        )
    se = QuantizeSEBlockTransformPattern(weight_quantization_type=_WEIGHTS, act_quantization_type=_ACTIVATIONS)
    with pytest.raises(KeyError) as info:
        se._create_replacement_module(traced, {"mean": linear})
    assert info.value.args == ("conv_reduce",)


def test_silu_and_se_pattern_variants():
    silu = QuantizeConv2dSiLUTransformPattern(weight_quantization_type=_WEIGHTS, act_quantization_type=_ACTIVATIONS)
    norm_silu = QuantizeConv2dNormSiLUTransformPattern(weight_quantization_type=_WEIGHTS, act_quantization_type=_ACTIVATIONS)
    assert type(silu.pattern) is Conv2dSiLUMatchPattern
    pascal = QuantizeSEBlockPascalTransformPattern(weight_quantization_type=_WEIGHTS, act_quantization_type=_ACTIVATIONS)
    assert type(pascal.pattern) is SEBlockMatchPattern
    float_model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.SiLU())
    traced, (conv, _) = _conv_mapping(float_model)
    inputs = torch.randn(2, 3, 6, 6)
    for pattern in (silu, norm_silu):
        layer = _quantizers_off(pattern._create_replacement_module(traced, {"conv": conv}))
        assert type(layer).__name__ == "QuantizedConv2dNormSiLU"
        with torch.no_grad():
            assert torch.allclose(layer(inputs), float_model(inputs), atol=1e-6)
    model = torchvision.ops.SqueezeExcitation(8, 2).eval()
    for pattern, expected in ((pascal, "QuantizedSEBlockPascal"), (QuantizeSEBlockTransformPattern(_WEIGHTS, _ACTIVATIONS), "QuantizedSEBlock")):
        quantized = wrentham(model, (pattern,))
        assert [type(m).__name__ for m in quantized.transformed_modules.children()] == [expected]


class _MeanSE(nn.Module):
    """A squeeze-and-excitation block whose mean is a method call."""

    def __init__(self, mean):
        super().__init__()
        self.mean = mean
        self.reduce, self.act, self.expand = nn.Conv2d(8, 2, 1), nn.ReLU(), nn.Conv2d(2, 8, 1)

    def forward(self, x):
        return x * torch.sigmoid(self.expand(self.act(self.reduce(self.mean(x)))))


@pytest.mark.parametrize(
    "block, matched",
    [
        (_MeanSE(lambda x: x.mean((2, 3), keepdim=True)), True),
        (_MeanSE(lambda x: x.mean(dim=[-1, -2], keepdim=True)), True),
        (_MeanSE(lambda x: torch.mean(x, (-2, 3), True)), True),
        (timm_blocks.SqueezeExcite(8, rd_ratio=0.25), True),
        (_MeanSE(lambda x: x.mean((2, 3))[..., None, None]), False),
        (_MeanSE(lambda x: x.mean((1, 2), keepdim=True).expand(-1, 8, -1, -1)), False),
        (_MeanSE(lambda x: x.amax((2, 3), keepdim=True)), False),
    ],
    ids=["method", "negative-dims", "function", "timm", "not-kept", "other-dims", "not-a-mean"],
)
def test_squeeze_excitation_mean_calls(block, matched):
    block = block.eval()
    pattern = QuantizeSEBlockTransformPattern(weight_quantization_type=_WEIGHTS, act_quantization_type=_ACTIVATIONS)
    quantized = wrentham(block, (pattern,), error_if_patterns_not_found=False)
    layers = [module for module in quantized.modules() if type(module).__name__ == "QuantizedSEBlock"]
    assert len(layers) == int(matched)
    if matched:
        assert isinstance(layers[0].mean, nn.AdaptiveAvgPool2d)
        inputs = torch.randn(2, 8, 5, 5)
        with torch.no_grad():
            assert torch.allclose(_quantizers_off(quantized)(inputs), block(inputs), atol=1e-6)


@pytest.mark.parametrize(
    "model, inputs, expected",
    [
        (
            nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4, track_running_stats=False), nn.ReLU()),
            torch.randn(2, 3, 6, 6),
            {"QuantizedConvNd": 1},
        ),
        # A linear layer on (N, L, C) inputs, the batch norm over the L positions.
        (nn.Sequential(nn.Linear(4, 6), nn.BatchNorm1d(5), nn.ReLU()), torch.randn(2, 5, 4), {"QuantizedLinear": 1}),
    ],
    ids=["no-running-statistics", "normalises-another-dimension"],
)
def test_batch_norms_that_cannot_be_folded_stay_float_layers(model, inputs, expected):
    model = model.eval()
    quantized = _quantize(model, _layer_patterns(ReluRelu6ActivationRule()))
    assert _counts(quantized) == expected
    assert sum(isinstance(module, nn.modules.batchnorm._BatchNorm) for module in quantized.modules()) == 1
    with torch.no_grad():
        assert torch.allclose(_quantizers_off(quantized)(inputs), model(inputs), atol=1e-5)


def _doubled_input(module, args):
    return (2 * args[0],)


def test_a_layer_with_hooks_stays_a_float_layer_that_runs_them():
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Conv2d(4, 4, 1), nn.BatchNorm2d(4), nn.ReLU()).eval()
    _randomise_batch_norms(model)
    model[2].register_forward_pre_hook(_doubled_input)
    quantized = _quantize(model, _layer_patterns(ReluRelu6ActivationRule()))
    assert _counts(quantized) == {"QuantizedConvNd": 1}
    assert quantized.get_submodule("2") is model[2]
    x = torch.randn(2, 3, 6, 6)
    with torch.no_grad():
        assert torch.allclose(_quantizers_off(quantized)(x), model(x), atol=1e-5)


def test_quantized_layers_and_fake_quantizers_stay_whole_when_traced_again():
    layer = QuantizedConvNd.from_float(
        float_conv=nn.Conv2d(3, 4, 3), float_batch_norm=None, float_activation=nn.ReLU(), quantization_type=_WEIGHTS
    )
    quantizer = WELKENFOLD.create(quantization_type=_ACTIVATIONS, tensor_info=None)
    model = _quantizers_off(nn.Sequential(quantizer, layer))
    traced = symbolic_trace(model)
    assert [node.target for node in traced.graph.nodes if node.op != "placeholder" and node.op != "output"] == ["0", "1"]
    # The mode flags are read at run time, not frozen into the graph.
    quantizer.calibration_enabled, quantizer.quantization_enabled = True, False
    traced(torch.full((1, 3, 5, 5), 7.0))
    assert quantizer.threshold.item() == 7.0
