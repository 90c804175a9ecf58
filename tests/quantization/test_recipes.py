import copy
import io

import numpy as np
import onnx
import onnxruntime
import pytest
import timm
import torch
import torch.nn as nn
import torch.nn.functional as F
import torchvision
from onnx import helper, numpy_helper

from nuvra.graph.garrowind.matmul import LinearLikeMatmulWithBiasTransformPattern
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model
from nuvra.quantization.graph.garrowind import (
    QuantizeConv2dNormSiLUTransformPattern,
    QuantizeConv2dSiLUTransformPattern,
    QuantizeConvTransformPattern,
    QuantizeSEBlockPascalTransformPattern,
    QuantizeSEBlockTransformPattern,
)
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.iskerwell import _QuantizationPatternsBuilder as OpenvinoBuilder
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.quantization.oskavelle import _QuantizationPatternsBuilder as TrtBuilder
from nuvra.quantization.qnn.brisquet import FakeQuantization, SymmetricFakeQuantization
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, RoundingFunction
from nuvra.quantization.utils.onnx_export import export_onnx
from nuvra.quantization.vesperane import STMFakeQuantizedModel, _STMQuantizationPatternsBuilder


def _conv_settings(pattern):
    nodes = dict(pattern.pattern.nodes)
    conv_type = nodes["conv"]._allowed_classes[0]
    return conv_type.__name__, "bn" in nodes, "activation" in nodes


def test_tensorrt_builder():
    builder = TrtBuilder(use_weight_scale_factors=True, use_bias_scale_factors=False, quantization_scheme="default")
    groups = builder.build()
    assert [len(group) for group in groups] == [3, 29, 2] and all(type(group) is tuple for group in groups)
    assert type(groups[1][0]) is QuantizeSEBlockTransformPattern
    convolutions = groups[1][1:25]
    assert _conv_settings(convolutions[0]) == ("Conv1d", True, True)
    assert _conv_settings(convolutions[6]) == ("Conv2d", False, True)
    assert _conv_settings(convolutions[23]) == ("ConvTranspose3d", False, False)
    rules = {id(dict(p.pattern.nodes)["activation"]) for p in convolutions if "activation" in dict(p.pattern.nodes)}
    assert len(rules) == 1 and all(p._quantization_type is builder.w_qtype for p in convolutions)
    w, act = builder.w_qtype, builder.act_qtype
    assert (w.granularity, w.strategy, w.rounding_function, w.use_weight_scale_factors, w.use_bias_scale_factors) == (
        QuantizationGranularity.CHANNELWISE, QuantizationStrategy.SYMMETRIC, RoundingFunction.HALF_TO_EVEN, True, False
    )
    assert (act.granularity, act.strategy, act.use_weight_scale_factors) == (
        QuantizationGranularity.LAYERWISE, QuantizationStrategy.SYMMETRIC, False
    )
    pascal = TrtBuilder(False, True, "pascal").build()
    assert [len(group) for group in pascal] == [3, 31, 2]
    assert [type(p) for p in pascal[1][:3]] == [
        QuantizeSEBlockPascalTransformPattern, QuantizeConv2dNormSiLUTransformPattern, QuantizeConv2dSiLUTransformPattern
    ]
    assert builder.build()[1][1] is not convolutions[0]


def test_tensorrt_argument_errors():
    model = nn.Sequential(nn.Conv2d(3, 4, 3))
    with pytest.raises(ValueError) as info:
        TrtFakeQuantizedModel(model, quantization_scheme="Default ")
    assert str(info.value) == "Unexpected quantization_scheme: Default , please pass one of ['default', 'pascal'] quantization schemes"
    assert isinstance(info.value.__cause__, KeyError)
    with pytest.raises(TypeError, match=r"^Argument 'quantization_scheme' has incorrect type \(expected str, got NoneType\)$"):
        TrtFakeQuantizedModel(model, quantization_scheme=None)
    with pytest.raises(TypeError, match=r"^Argument 'leaf_modules' has incorrect type \(expected list, got tuple\)$"):
        TrtFakeQuantizedModel(model, leaf_modules=())
    with pytest.raises(TypeError):
        TrtFakeQuantizedModel(model, quantize_outputs=True)


def test_openvino_and_stm_builders_and_options():
    for fix, bits in ((True, 8 - 1), (1, 7), (0, 8), (None, 8)):
        assert OpenvinoBuilder(apply_avx2_fix=fix, use_weight_scale_factors=False, use_bias_scale_factors=True).w_qtype.bitness == bits
    groups = OpenvinoBuilder(True, False, True).build()
    assert [len(group) for group in groups] == [2, 29, 1] and type(groups[0][0]) is LinearLikeMatmulWithBiasTransformPattern
    stm = _STMQuantizationPatternsBuilder(use_weight_scale_factors=False, use_bias_scale_factors=True)
    assert [len(group) for group in stm.build()] == [2, 4, 24, 1, 1, 1, 1]
    assert stm.w_qtype.quantize_bias and stm.act_qtype.strategy is QuantizationStrategy.ASYMMETRIC
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2)).eval()
    with pytest.raises(TypeError, match="quantize_outputs"):
        STMFakeQuantizedModel(model, quantize_outputs=False)
    for recipe in (OpenvinoFakeQuantizedModel, STMFakeQuantizedModel):
        with pytest.raises(ValueError, match=r"^Got unknown extra args \(\{'share_fq_module': True\}\)\.$"):
            recipe(model, share_fq_module=True)
    shared = OpenvinoFakeQuantizedModel(model, quantize_outputs=True)
    assert hasattr(shared.ravenmoss.transformed_modules, "fq_output_0")


def _exported_tensors(proto):
    # Initializers and constants by name, with the names the exporter turned
    # into Identity nodes of an equal initializer.
    tensors = {init.name: numpy_helper.to_array(init) for init in proto.graph.initializer}
    for node in proto.graph.node:
        if node.op_type == "Constant":
            tensors[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
        elif node.op_type == "Identity" and node.input[0] in tensors:
            tensors[node.output[0]] = tensors[node.input[0]]
    return tensors


def _exported_and_run(model, x):
    # The model's ONNX export, and the outputs of torch and of ONNX Runtime on ``x``.
    with torch.no_grad():
        expected = model(x).numpy()
    proto = export_onnx(model, (x,))
    session = onnxruntime.InferenceSession(proto.SerializeToString())
    return proto, expected, session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]


def _quantize_linear_nodes(proto):
    """(is an activation, zero-point array) per QuantizeLinear node."""
    constants = _exported_tensors(proto)
    return [
        (node.input[0] not in constants, constants[node.input[2]]) for node in proto.graph.node if node.op_type == "QuantizeLinear"
    ]


def _with_statistics(model, samples):
    model.train()
    with torch.no_grad():
        model(torch.cat(samples))
    return model.eval()


_SAMPLES = [torch.randn(1, 3, 32, 32, generator=torch.Generator().manual_seed(i)) for i in range(100)]


@pytest.mark.parametrize(
    "build",
    [
        lambda: TrtFakeQuantizedModel(_with_statistics(torchvision.models.resnet18(weights=None), _SAMPLES[:16])),
        lambda: OpenvinoFakeQuantizedModel(
            _with_statistics(torchvision.models.mobilenet_v2(weights=None, width_mult=0.35, num_classes=10), _SAMPLES[:16])
        ),
        lambda: STMFakeQuantizedModel(_with_statistics(torchvision.models.resnet18(weights=None), _SAMPLES[:16])),
    ],
    ids=["tensorrt-resnet18", "openvino-mobilenet_v2", "stm-resnet18"],
)
def test_recipes_calibrate_export_and_run_in_onnx_runtime(build, capsys):
    model = build()
    assert not model.training and model.is_full_brisquet_enabled
    calibrate_quantized_model(model, [(sample,) for sample in _SAMPLES], n_steps=250, verbose=2)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Calibrating quantization thresholds for 2.500 epochs (250 steps)." and out[-1] == "Calibration finished."
    quantizers = [m for m in model.modules() if isinstance(m, FakeQuantization)]
    assert all(q.quantization_enabled and not q.calibration_enabled for q in quantizers)
    proto, expected, got = _exported_and_run(model, _SAMPLES[0])
    # A value next to a rounding boundary may land one level off in one
    # runtime (the sums are taken in another order), and the difference
    # travels through the later layers: no bit-exact end-to-end match.
    assert np.abs(got - expected).max() <= 0.15 * np.abs(expected).max()
    zero_points = _quantize_linear_nodes(proto)
    if isinstance(model, TrtFakeQuantizedModel):
        assert all(zp.dtype == np.int8 and not zp.any() for _, zp in zero_points)
    else:
        assert {zp.dtype for activation, zp in zero_points if activation} == {np.dtype(np.uint8)}
    if isinstance(model, STMFakeQuantizedModel):
        # The output passes through its own quantize/dequantize pair.
        scale = model.ravenmoss.transformed_modules.fq_output_0.calc_scale().item()
        levels = got / scale
        assert np.abs(levels - np.round(levels)).max() < 1e-2


class _FunctionalBatchNorm(nn.Module):
    """A convolution whose batch norm is the functional call (as in timm's norm-activation layers)."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        bn = self.bn
        y = torch.nn.functional.batch_norm(self.conv(x), bn.running_mean, bn.running_var, bn.weight, bn.bias, False, 0.1, bn.eps)
        return torch.relu(y)


@pytest.mark.parametrize("recipe", [TrtFakeQuantizedModel, OpenvinoFakeQuantizedModel, STMFakeQuantizedModel])
def test_functional_batch_norms_pass_every_group(recipe):
    # The batch norm made from the functional call in the first pass is
    # traced again by every later pass.
    model = _FunctionalBatchNorm().eval()
    quantized = recipe(model).enable_quantization_mode(False)
    x = torch.randn(2, 3, 8, 8)
    torch.testing.assert_close(quantized(x), model(x))


class _ResidualNet(nn.Module):
    """Convolutions with batch norm and ReLU, a residual addition, pooling,
    flatten and a linear head: every kind of layer the recipes quantize."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU())
        self.body = nn.Sequential(nn.Conv2d(8, 8, 3, padding=1), nn.BatchNorm2d(8))
        self.head = nn.Sequential(nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))

    def forward(self, x):
        x = self.stem(x)
        return self.head(self.body(x) + x)


_CARRIER_SUFFIXES = {
    "scale": "._FakeQuantization__scale_onnx_export_parameter",
    "zero_point": "._FakeQuantization__zero_point_onnx_export_parameter",
}


@pytest.mark.parametrize(
    "recipe, options",
    [
        (TrtFakeQuantizedModel, {}),
        (OpenvinoFakeQuantizedModel, {"use_bias_scale_factors": True}),
        (STMFakeQuantizedModel, {"use_weight_scale_factors": True}),
    ],
    ids=["tensorrt", "openvino-bias-scale-factors", "stm-weight-scale-factors"],
)
def test_every_exported_pair_carries_its_quantizers_scale_zero_point_and_axis(recipe, options):
    model = recipe(_with_statistics(_ResidualNet(), _SAMPLES[:8]), **options)
    calibrate_quantized_model(model, [(sample,) for sample in _SAMPLES[:8]], n_steps=8)
    proto = export_onnx(model, (_SAMPLES[0],))
    tensors = _exported_tensors(proto)
    consumers = {name: node for node in proto.graph.node for name in node.input[:1]}
    quantizers = {name: module for name, module in model.named_modules() if isinstance(module, FakeQuantization)}
    exported = []
    for node in proto.graph.node:
        if node.op_type != "QuantizeLinear":
            continue
        name = node.input[1][: -len(_CARRIER_SUFFIXES["scale"])]
        assert node.input[1:] == [name + _CARRIER_SUFFIXES["scale"], name + _CARRIER_SUFFIXES["zero_point"]]
        quantizer = quantizers[name]
        axis = 0 if quantizer.channel_axis is None else quantizer.channel_axis
        dequantize = consumers[node.output[0]]
        if dequantize.op_type == "Clip":  # a grid narrower than the zero point's type
            levels = [tensors[name].item() for name in dequantize.input[1:]]
            assert levels == [quantizer._q_min, quantizer._q_max] and levels != [-128, 127] and levels != [0, 255]
            dequantize = consumers[dequantize.output[0]]
        assert (dequantize.op_type, dequantize.input[1:]) == ("DequantizeLinear", node.input[1:])
        for pair_node in (node, dequantize):
            assert [(a.name, helper.get_attribute_value(a)) for a in pair_node.attribute] == [("axis", axis)]
        with torch.no_grad():
            scale, zero_point = quantizer.calc_scale().float().flatten(), quantizer.calc_zero_point().flatten()
        np.testing.assert_array_equal(tensors[node.input[1]].reshape(-1), scale.numpy())
        np.testing.assert_array_equal(tensors[node.input[2]].reshape(-1), zero_point.numpy())
        assert tensors[node.input[2]].dtype == (np.int8 if isinstance(quantizer, SymmetricFakeQuantization) else np.uint8)
        exported.append(name)
    assert sorted(exported) == sorted(quantizers)  # one pair per quantizer


def _filled(module, weight=None, bias=None):
    with torch.no_grad():
        if weight is not None:
            module.weight.fill_(weight)
        if bias is not None:
            module.bias.fill_(bias)
    return module


def _zero_bias_head():
    return nn.Sequential(
        nn.Conv2d(3, 8, 3), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), _filled(nn.Linear(8, 4), bias=0.0)
    )


def _zero_weight_convolution():
    return nn.Sequential(_filled(nn.Conv2d(3, 8, 3), weight=0.0, bias=0.0), nn.ReLU(), nn.Conv2d(8, 4, 1))


def _activation_zero_on_the_data():
    # A ReLU whose convolution is far below zero on every input.
    return nn.Sequential(_filled(nn.Conv2d(3, 8, 3), bias=-100.0), nn.ReLU(), nn.Conv2d(8, 4, 1))


@pytest.mark.parametrize(
    "recipe, build",
    [
        (STMFakeQuantizedModel, _zero_bias_head),
        (STMFakeQuantizedModel, _zero_weight_convolution),
        (STMFakeQuantizedModel, _activation_zero_on_the_data),
        (TrtFakeQuantizedModel, _activation_zero_on_the_data),
        (
            STMFakeQuantizedModel,  # its classifier's bias starts at zero
            lambda: _with_statistics(
                torchvision.models.mobilenet_v2(weights=None, width_mult=0.35, num_classes=10), _SAMPLES[:16]
            ),
        ),
        (TrtFakeQuantizedModel, lambda: torchvision.models.efficientnet_b0(weights=None, num_classes=10)),
    ],
    ids=[
        "stm-zero-bias",
        "stm-zero-weights",
        "stm-zero-activation",
        "tensorrt-zero-activation",
        "stm-mobilenet_v2-zero-classifier-bias",
        "tensorrt-untrained-efficientnet_b0-squeeze-excitation",
    ],
)
def test_quantizers_calibrated_on_zeros_export_and_run_in_onnx_runtime(recipe, build):
    torch.manual_seed(0)
    model = recipe(build().eval())
    calibrate_quantized_model(model, [(sample,) for sample in _SAMPLES[:4]], n_steps=4)
    quantizers = [m for m in model.modules() if isinstance(m, FakeQuantization)]
    assert any(q._has_initial_range() for q in quantizers)  # some saw nothing but zeros
    assert all(q.is_calibrated for q in quantizers)
    _, expected, got = _exported_and_run(model, _SAMPLES[0])
    assert np.isfinite(got).all()
    assert np.abs(got - expected).max() <= 0.15 * np.abs(expected).max()


def _quantizer_dtypes(model):
    return {
        f"{name}.{tensor_name}": tensor.dtype
        for name, module in model.named_modules()
        if isinstance(module, FakeQuantization)
        for tensor_name, tensor in [*module.named_parameters(), *module.named_buffers()]
    }


def _calibrated_inside_autocast(recipe, samples):
    model = recipe(_with_statistics(_ResidualNet(), samples))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        calibrate_quantized_model(model, [(sample,) for sample in samples], n_steps=len(samples))
    return model


def _loaded_from_a_calibrated_copy(recipe, samples):
    float_model = _with_statistics(_ResidualNet(), samples)
    calibrated = recipe(float_model)
    calibrate_quantized_model(calibrated, [(sample,) for sample in samples], n_steps=len(samples))
    model = recipe(float_model)
    model.load_state_dict(calibrated.state_dict())
    return model  # its quantizers' first call comes in the autocast region below


@pytest.mark.parametrize("recipe", [TrtFakeQuantizedModel, STMFakeQuantizedModel], ids=["tensorrt", "stm"])
@pytest.mark.parametrize(
    "prepare",
    [_calibrated_inside_autocast, _loaded_from_a_calibrated_copy],
    ids=["calibrated-inside-autocast", "quantizing-first-inside-autocast"],
)
def test_ranges_keep_their_dtype_and_train_inside_an_autocast_region(recipe, prepare):
    torch.manual_seed(0)
    dtypes = _quantizer_dtypes(recipe(_ResidualNet().eval()))
    model = prepare(recipe, _SAMPLES[:4])
    parameters = list(model.quantization_parameters())
    optimizer = torch.optim.Adam(parameters, lr=1e-4)
    before = [parameter.detach().clone() for parameter in parameters]
    for sample in _SAMPLES[:3]:
        optimizer.zero_grad()
        with torch.autocast("cpu", dtype=torch.bfloat16):
            model(sample).float().square().mean().backward()
        optimizer.step()
    assert _quantizer_dtypes(model) == dtypes
    trained = [p.grad is not None and bool(p.grad.ne(0).any()) for p in parameters]
    assert any(trained)
    for parameter, old, has_gradient in zip(parameters, before, trained):
        if has_gradient:  # steps of 1e-4 that a bfloat16 range would round away
            assert not torch.equal(parameter.detach(), old)


# The rewrite carries the float model through as it is: sharing, trainable
# flags and call arguments; checked with fake quantization off, where a
# quantized model computes what the float one does.
_RECIPES = [TrtFakeQuantizedModel, OpenvinoFakeQuantizedModel, STMFakeQuantizedModel]
_RECIPE_IDS = ["tensorrt", "openvino", "stm"]


class _ConvCalledTwice(nn.Module):
    def __init__(self, with_bn: bool):
        super().__init__()
        self.stem, self.conv = nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(4, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4) if with_bn else nn.Identity()

    def forward(self, x):
        x = self.stem(x)
        return torch.relu(self.bn(self.conv(torch.relu(self.bn(self.conv(x))))))


class _TiedHead(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding, self.hidden = nn.Embedding(50, 16), nn.Linear(16, 16)
        self.out = nn.Linear(16, 50, bias=False)
        self.out.weight = self.embedding.weight

    def forward(self, tokens):
        return self.out(torch.relu(self.hidden(self.embedding(tokens))))


class _FunctionalSharedWeight(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.weight = nn.Conv2d(3, 4, 3, padding=1), nn.Parameter(torch.randn(4, 4, 3, 3) / 6)

    def forward(self, x):
        x = torch.relu(nn.functional.conv2d(self.stem(x), self.weight, padding=1))
        return nn.functional.conv2d(x, self.weight, padding=1)


def _distinct_parameters(parameters):
    return {id(p): p for p in parameters}.values()


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "build, make_input, folded",
    [
        (lambda: _ConvCalledTwice(with_bn=False), lambda: torch.randn(2, 3, 8, 8), 0),
        (lambda: _ConvCalledTwice(with_bn=True), lambda: torch.randn(2, 3, 8, 8), 8),
        (_TiedHead, lambda: torch.randint(0, 50, (2, 7)), 0),
        (_FunctionalSharedWeight, lambda: torch.randn(2, 3, 8, 8), 0),
    ],
    ids=["conv-called-twice", "conv-bn-called-twice-folds-once", "output-tied-to-embedding", "weight-of-two-conv2d-calls"],
)
def test_shared_layers_and_weights_stay_shared(recipe, build, make_input, folded):
    torch.manual_seed(0)
    model = build().eval()
    quantized = recipe(model).eval().enable_quantization_mode(False)
    x = make_input()
    with torch.no_grad():
        torch.testing.assert_close(quantized(x), model(x))
    regular = _distinct_parameters(quantized.regular_parameters())
    assert sum(p.numel() for p in regular) == sum(p.numel() for p in model.parameters()) - folded
    assert sum(p.numel() for p in _distinct_parameters(quantized.parameters())) == sum(
        p.numel() for p in quantized.parameters()
    )


@pytest.mark.parametrize("recipe", _RECIPES[:2], ids=_RECIPE_IDS[:2])
def test_weight_scale_factors_leave_a_tied_embedding_training(recipe):
    model = _TiedHead().eval()
    quantized = recipe(model, use_weight_scale_factors=True)
    tokens = torch.randint(0, 50, (2, 7))
    quantized(tokens).sum().backward()
    embedding = quantized.ravenmoss.get_submodule("embedding")
    assert embedding.weight.requires_grad and embedding.weight.grad is not None
    assert any(p.grad is not None for p in quantized.scale_factors() if p.requires_grad)


class _ConvWithAndWithoutActivation(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.conv = nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(4, 4, 3, padding=1)

    def forward(self, x):
        return self.conv(torch.relu(self.conv(self.stem(x))))


class _TiedLinears(nn.Module):
    def __init__(self):
        super().__init__()
        self.encoder, self.decoder = nn.Linear(8, 8), nn.Linear(8, 8)
        self.decoder.weight = self.encoder.weight

    def forward(self, x):
        return self.decoder(torch.relu(self.encoder(x)))


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "build, tensors, layers",
    [(_ConvWithAndWithoutActivation, 4, 3), (_TiedLinears, 3, 2)],
    ids=["layer-called-with-and-without-activation", "weight-tied-between-two-layers"],
)
def test_a_shared_tensor_has_one_quantizer_and_one_scale_factor(recipe, build, tensors, layers):
    # Two quantized layers over one float tensor quantize and scale it alike
    # at every use, so training cannot take its uses apart.
    quantized = recipe(build().eval(), use_weight_scale_factors=True, use_bias_scale_factors=True)
    quantized_layers = [layer for layer in quantized.modules() if hasattr(layer, "_zephrilon")]
    first = {}
    for layer in quantized_layers:
        master = getattr(layer, "conv_layer", None) or layer.linear_layer
        for tensor, parts in ((master.weight, ("weight_brisquet", "weight_scale_factor")), (master.bias, ("bias_brisquet", "bias_scale_factor"))):
            owner = first.setdefault(id(tensor), layer._zephrilon)
            assert all(getattr(layer._zephrilon, name) is getattr(owner, name) for name in parts)
    assert (len(first), len(quantized_layers)) == (tensors, layers)


class _ConvWithAndWithoutBatchNorm(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.bn = nn.Conv2d(3, 3, 3, padding=1), nn.BatchNorm2d(3)

    def forward(self, x):
        return self.conv(self.bn(self.conv(x)))


class _TiedHeadWithBatchNorm(_TiedHead):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm1d(50)

    def forward(self, tokens):
        return self.bn(self.out(self.embedding(tokens).mean(1)))


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "build, name",
    [(_ConvWithAndWithoutBatchNorm, "'conv'"), (_TiedHeadWithBatchNorm, "'out'")],
    ids=["layer-called-with-and-without-batch-norm", "tied-weight-before-batch-norm"],
)
def test_folds_that_would_untie_shared_layers_are_refused(recipe, build, name):
    model = build().eval()
    before = {key: value.clone() for key, value in model.state_dict().items()}
    with pytest.raises(ValueError, match=name):
        recipe(model)
    assert all(torch.equal(before[key], value) for key, value in model.state_dict().items())


def _master_layers(quantized):
    return [getattr(m, "conv_layer", None) or m.linear_layer for m in quantized.modules() if hasattr(m, "_zephrilon")]


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "frozen, trainable, weights",
    [
        ((0, 1, 5), (), [False, True, False]),
        ((0, 1), ("1.weight",), [True, True, True]),
    ],
    ids=["frozen-conv-bn-and-linear", "folded-weight-trains-with-its-batch-norm-scale"],
)
def test_frozen_layers_stay_frozen(recipe, frozen, trainable, weights):
    model = nn.Sequential(
        nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Conv2d(4, 4, 3), nn.Flatten(), nn.Linear(64, 3)
    ).eval()
    for index in frozen:
        model[index].requires_grad_(False)
    for name in trainable:
        model.get_parameter(name).requires_grad_(True)
    layers = _master_layers(recipe(model))
    assert [layer.weight.requires_grad for layer in layers] == weights
    assert layers[0].bias.requires_grad == (bool(trainable) and recipe is STMFakeQuantizedModel)


def _frozen_conv_before_a_linear():
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Flatten(), nn.Linear(16, 3))
    return model[0].requires_grad_(False) and model


def _frozen_linear_before_a_batch_norm_over_positions(bias):
    model = nn.Sequential(nn.Linear(8, 5, bias=bias), nn.BatchNorm1d(5), nn.ReLU())
    return model[0].requires_grad_(False) and model


def _trainable_elements(parameters):
    return sum(p.numel() for p in _distinct_parameters(parameters) if p.requires_grad)


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "build, x",
    [
        (_frozen_conv_before_a_linear, torch.randn(2, 3, 4, 4)),
        (lambda: _frozen_linear_before_a_batch_norm_over_positions(True), torch.randn(4, 5, 8)),
        (lambda: _frozen_linear_before_a_batch_norm_over_positions(False), torch.randn(4, 5, 8)),
    ],
    ids=["scale-factors-of-a-frozen-conv", "frozen-linear-keeps-a-float-batch-norm", "bias-free-frozen-linear-keeps-a-float-batch-norm"],
)
def test_weights_and_scale_factors_train_where_the_float_model_does(recipe, build, x):
    # Scale factors train in place of the weights they scale, so the groups
    # of quantization-aware training hold as many trainable elements as the
    # float model, none of a frozen layer (these models fold no batch norm).
    model = build().eval()
    quantized = recipe(model, use_weight_scale_factors=True, use_bias_scale_factors=True)
    calibrate_quantized_model(quantized, [(x,)], n_steps=1)
    groups = [*quantized.regular_parameters(), *quantized.scale_factors()]
    assert _trainable_elements(groups) == _trainable_elements(model.parameters())


class _ChangedInPlace(nn.Module):
    # The output of ``conv`` changed in place before ``head`` reads it, and
    # the same computation written out of place: with quantization on, the
    # two compute alike when every fake quantizer reads the changed value.
    def __init__(self, change):
        super().__init__()
        self.conv, self.side, self.head = nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(4, 4, 1)
        self.relu, self.change = nn.ReLU(inplace=True), change

    def forward(self, x):
        y = self.conv(x)
        return self.change(self, y, x)


_IN_PLACE_CHANGES = {
    "tensor-method": (lambda m, y, x: (y.relu_(), m.head(y))[1], lambda m, y, x: m.head(torch.relu(y))),
    "inplace-keyword": (lambda m, y, x: (F.relu(y, inplace=True), m.head(y))[1], lambda m, y, x: m.head(torch.relu(y))),
    "inplace-module": (lambda m, y, x: (m.relu(y), m.head(y))[1], lambda m, y, x: m.head(torch.relu(y))),
    # An output quantizer (STM) of a returned tensor that an addition changed.
    "returned-after-add": (lambda m, y, x: (y.add_(m.side(x)), y)[1], lambda m, y, x: torch.add(y, m.side(x), alpha=1.0)),
}


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize("change", list(_IN_PLACE_CHANGES))
def test_fake_quantizers_read_values_changed_in_place(recipe, change):
    in_place, out_of_place = _IN_PLACE_CHANGES[change]
    torch.manual_seed(0)
    model = _ChangedInPlace(in_place).eval()
    reference = copy.deepcopy(model)
    reference.change = out_of_place
    batches = [(torch.randn(2, 3, 6, 6),) for _ in range(2)]
    quantized, expected = recipe(model), recipe(reference)
    for fake_quantized in (quantized, expected):
        calibrate_quantized_model(fake_quantized, batches)
    with torch.no_grad():
        torch.testing.assert_close(quantized.eval()(batches[0][0]), expected.eval()(batches[0][0]))


class _ReadBeforeAndAfterChange(nn.Module):
    # ``head`` reads the output of ``conv`` before and after an in-place change.
    def __init__(self, change):
        super().__init__()
        self.conv, self.head, self.change = nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(4, 4, 1), change

    def forward(self, x):
        y = self.conv(x)
        z = self.head(y)
        self.change(y)
        return torch.cat([self.head(y), z], 1)


_CHANGES_BETWEEN_READERS = {
    "tensor-method": lambda y: y.mul_(2),
    "inplace-keyword": lambda y: F.relu(y, inplace=True),
    "operator-method": lambda y: y.__iadd__(1.0),
}


def _layer_reads(layers, quantizers=()):
    # What each call of the given layers reads, in call order: a fake
    # quantizer's output stands for the value its input had at its call.
    quantized_from, reads = {}, []
    for quantizer in quantizers:
        quantizer.register_forward_hook(lambda m, args, out: quantized_from.__setitem__(id(out), args[0].clone()))
    for layer in layers:
        layer.register_forward_pre_hook(lambda m, args: reads.append(quantized_from.get(id(args[0]), args[0]).clone()))
    return reads


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize("change", list(_CHANGES_BETWEEN_READERS))
def test_layers_reading_a_value_before_and_after_an_in_place_change_quantize_what_they_read(recipe, change):
    torch.manual_seed(0)
    model = _ReadBeforeAndAfterChange(_CHANGES_BETWEEN_READERS[change]).eval()
    quantized = recipe(model).eval().enable_quantization_mode(False)
    expected = _layer_reads([model.conv, model.head])
    activations = [m for n, m in quantized.ravenmoss.transformed_modules.named_children() if n.startswith("fq_")]
    layers = [m for m in quantized.ravenmoss.transformed_modules.children() if hasattr(m, "_zephrilon")]
    reads = _layer_reads(layers, activations)
    x = torch.randn(2, 3, 6, 6)
    with torch.no_grad():
        torch.testing.assert_close(quantized(x), model(x))
    assert len(reads) == len(expected) == 3
    for read, float_read in zip(reads, expected):
        torch.testing.assert_close(read, float_read, rtol=0, atol=0)


class _PositionsAdded(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding, self.linear = nn.Embedding(10, 8), nn.Linear(8, 8)

    def forward(self, tokens):
        return self.linear(self.embedding(tokens)) + torch.arange(tokens.shape[1])[None, :, None]


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
def test_integer_summands_of_a_quantized_addition_pass_unquantized(recipe):
    # The quantizer in front of the integer summand has nothing to quantize:
    # it passes the positions on, calibrates and exports without a pair.
    torch.manual_seed(0)
    model = _PositionsAdded().eval()
    quantized = recipe(model)
    tokens = torch.randint(0, 10, (2, 5))
    calibrate_quantized_model(quantized, [(tokens,)])
    quantized.eval()
    with torch.no_grad():
        torch.testing.assert_close(quantized.enable_quantization_mode(False)(tokens), model(tokens))
    quantized.enable_quantization_mode(True)
    with torch.no_grad():
        expected = quantized(tokens).numpy()
    # The graph as exported: the CPU's fused int8 kernels of a full signed
    # 8-bit grid saturate on their own.
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = onnxruntime.InferenceSession(export_onnx(quantized, (tokens,)).SerializeToString(), options)
    np.testing.assert_allclose(session.run(None, {session.get_inputs()[0].name: tokens.numpy()})[0], expected, atol=1e-6, rtol=0)


class _UpStep(nn.Module):
    def __init__(self, call, dimension=2):
        super().__init__()
        conv, transposed = (nn.Conv2d, nn.ConvTranspose2d) if dimension == 2 else (nn.Conv1d, nn.ConvTranspose1d)
        self.down, self.up, self.call = conv(3, 4, 3, stride=2, padding=1), transposed(4, 4, 3, stride=2, padding=1), call

    def forward(self, x):
        return self.call(self.up, self.down(x), x)


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda up, y, x: up(y, output_size=[10, 10]), (2, 3, 10, 10)),
        (lambda up, y, x: up(y, output_size=x.size()), (2, 3, 10, 10)),
        (lambda up, y, x: up(y, x.shape[2:]), (2, 3, 10, 10)),
        (lambda up, y, x: up(y, output_size=(9,)), (2, 3, 9)),
    ],
    ids=["constant-list", "full-size-of-a-tensor", "positional-spatial-shape", "constant-tuple-1d"],
)
def test_transposed_convolutions_keep_their_output_size(recipe, call, shape):
    torch.manual_seed(0)
    model = _UpStep(call, dimension=len(shape) - 2).eval()
    x = torch.randn(*shape)
    quantized = recipe(model).eval().enable_quantization_mode(False)
    with torch.no_grad():
        torch.testing.assert_close(quantized(x), model(x))
    assert quantized(x).shape[2:] == x.shape[2:]


class _ScaledConv(nn.Conv2d):
    def forward(self, x, scale=1.0):
        return super().forward(x) * scale


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
def test_layer_calls_with_arguments_the_quantized_layer_cannot_take_stay_float(recipe):
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = nn.Conv2d(3, 4, 3), _ScaledConv(4, 4, 3)

        def forward(self, x):
            return self.b(self.a(x), scale=3.0)

    model = Model().eval()
    quantized = recipe(model, leaf_modules=[_ScaledConv]).eval().enable_quantization_mode(False)
    x = torch.randn(1, 3, 9, 9)
    with torch.no_grad():
        torch.testing.assert_close(quantized(x), model(x))


class _DoubledConv(nn.Conv2d):
    def forward(self, x):
        return 2 * super().forward(x)


class _DoubledLinear(nn.Linear):
    def forward(self, x):
        return 2 * super().forward(x)


class _BatchNormRelu(nn.BatchNorm2d):
    def forward(self, x):
        return torch.relu(super().forward(x))


class _ThreeByThree(nn.Conv2d):
    # Torch's forward, a constructor of its own.
    def __init__(self, channels):
        super().__init__(channels, channels, 3, padding=1)


class _Upsampling(nn.ConvTranspose2d):
    pass


class _Between(nn.Module):
    def __init__(self, *layers):
        super().__init__()
        self.stem, self.layers, self.head = nn.Conv2d(3, 4, 3, padding=1), nn.Sequential(*layers), nn.Conv2d(4, 4, 1)

    def forward(self, x):
        return self.head(torch.relu(self.layers(torch.relu(self.stem(x)))))


class _LinearBetween(_Between):
    def __init__(self, layer):
        super().__init__(layer)
        self.stem, self.head = nn.Linear(3, 4), nn.Linear(4, 4)


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "build, leaf, x",
    [
        (lambda: _Between(_DoubledConv(4, 4, 3, padding=1)), _DoubledConv, torch.randn(2, 3, 6, 6)),
        (lambda: _LinearBetween(_DoubledLinear(4, 4)), _DoubledLinear, torch.randn(5, 3)),
        (lambda: _Between(nn.Conv2d(4, 4, 3, padding=1), _BatchNormRelu(4)), _BatchNormRelu, torch.randn(2, 3, 6, 6)),
        (lambda: _Between(_ThreeByThree(4)), _ThreeByThree, torch.randn(2, 3, 6, 6)),
        (lambda: _Between(_Upsampling(4, 4, 3, padding=1)), _Upsampling, torch.randn(2, 3, 6, 6)),
        (lambda: _Between(timm.layers.Conv2dSame(4, 4, 3, stride=2)), None, torch.randn(2, 3, 9, 9)),
    ],
    ids=[
        "conv-with-its-own-forward",
        "linear-with-its-own-forward",
        "batch-norm-with-its-own-forward",
        "conv-with-its-own-constructor",
        "transposed-conv-subclass",
        "timm-conv-padding-by-name-at-every-call",
    ],
)
def test_layer_subclasses_the_quantized_layers_would_not_compute_alike_stay_float(recipe, build, leaf, x):
    # Subclasses kept whole while tracing (named, or untraceable): a quantized
    # layer rebuilt as the torch layer would drop what their class adds.
    torch.manual_seed(0)
    model = build().eval()
    kept = model.layers[-1]
    quantized = recipe(model, leaf_modules=None if leaf is None else [leaf]).eval()
    assert sum(type(module) is type(kept) for module in quantized.modules()) == 1
    assert sum(hasattr(module, "_zephrilon") for module in quantized.modules()) >= 2
    with torch.no_grad():
        torch.testing.assert_close(quantized.enable_quantization_mode(False)(x), model(x))


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
def test_linear_batch_norm_over_positions_stays_a_float_operation(recipe):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(8, 5), nn.BatchNorm1d(5), nn.ReLU()).eval()
    with torch.no_grad():
        model[1].running_mean.uniform_(-1, 1), model[1].running_var.uniform_(0.5, 2), model[1].weight.uniform_(0.5, 2)
    positions = torch.randn(4, 5, 8)  # (N, L, C) with L equal to the output features
    quantized = recipe(model)
    calibrate_quantized_model(quantized, [(positions,)], n_steps=1)
    quantized.eval().enable_quantization_mode(False)
    with torch.no_grad():
        torch.testing.assert_close(quantized(positions), model(positions))
    reloaded = recipe(model)
    reloaded.load_state_dict(quantized.state_dict())
    with torch.no_grad():
        torch.testing.assert_close(reloaded.eval().enable_quantization_mode(False)(positions), model(positions))
    # On (N, C) inputs the fold stands: the saved state is the one built.
    features = recipe(model).eval()
    state = {key: value.clone() for key, value in features.state_dict().items()}
    with torch.no_grad():
        features.enable_quantization_mode(False)(torch.randn(3, 8))
    assert list(features.state_dict()) == list(state)
    assert all(torch.equal(state[key], value) for key, value in features.state_dict().items())


def _conv_net():
    return nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Conv2d(4, 4, 3)).eval()


def _inference_mode_model():
    with torch.inference_mode():
        return _conv_net()


def _built_under_inference_mode(recipe):
    with torch.inference_mode():
        return recipe(_conv_net())


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
@pytest.mark.parametrize(
    "build, message",
    [
        (_built_under_inference_mode, "^A fake-quantized model cannot be built under torch.inference_mode()"),
        (lambda recipe: recipe(_inference_mode_model(), inplace=True), '^Cannot rewrite the model in place: "0.weight"'),
    ],
    ids=["recipe-built-under-inference-mode", "inplace-model-of-inference-tensors"],
)
def test_rewrites_into_inference_tensors_are_refused(recipe, build, message):
    # Calibration and training update ranges and weights in place, which
    # inference tensors refuse outside inference mode.
    with pytest.raises(RuntimeError, match=message):
        build(recipe)


@pytest.mark.parametrize("recipe", _RECIPES, ids=_RECIPE_IDS)
def test_a_copy_of_a_model_built_under_inference_mode_calibrates_and_trains(recipe):
    quantized = recipe(_inference_mode_model())
    x = torch.randn(2, 3, 6, 6)
    calibrate_quantized_model(quantized, [(x,)])
    quantized.train()(x).sum().backward()
    torch.optim.SGD(quantized.regular_parameters(), lr=0.1).step()
