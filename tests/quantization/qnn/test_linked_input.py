"""A network input's quantizer gets its range gradient through the weight
gradient of the convolution after it: the same values and gradients as the
path through the convolution's input gradient, which runs when the input
itself needs a gradient."""

import pytest
import torch
import torch.nn as nn

from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.quantization.qnn.brisquet import AsymmetricFakeQuantization, SymmetricFakeQuantization
from nuvra.quantization.qnn.conv import QuantizedConvNd
from nuvra.quantization.utils.common import (
    QuantizationGranularity,
    QuantizationType,
    TensorInfo,
    differentiable_round_half_to_even,
    differentiable_round_half_up,
)
from tests.conftest import requires_cuda
from tests.quantization.qnn.modes import set_modes

_LINKED_NODE = "_LinkedInputConvolutionBackward"
_QUANTIZERS = {
    "symmetric-half-up": (SymmetricFakeQuantization, differentiable_round_half_up),
    "symmetric-half-to-even": (SymmetricFakeQuantization, differentiable_round_half_to_even),
    "asymmetric-half-up": (AsymmetricFakeQuantization, differentiable_round_half_up),
    "asymmetric-half-to-even": (AsymmetricFakeQuantization, differentiable_round_half_to_even),
}
# (convolution class, constructor arguments, input shape)
_CONVOLUTIONS = {
    "stem": (nn.Conv2d, dict(in_channels=3, out_channels=8, kernel_size=7, stride=2, padding=3), (2, 3, 16, 16)),
    "grouped-dilated": (
        nn.Conv2d, dict(in_channels=4, out_channels=6, kernel_size=3, dilation=2, groups=2, bias=False), (2, 4, 9, 9)
    ),
    "1d": (nn.Conv1d, dict(in_channels=2, out_channels=5, kernel_size=3, padding=1), (3, 2, 11)),
    "3d": (nn.Conv3d, dict(in_channels=2, out_channels=3, kernel_size=2, stride=(1, 2, 1)), (1, 2, 4, 5, 3)),
}
_RTOL = {torch.float32: 1e-4, torch.float64: 1e-10}


def _quantizer(name, dtype, channel_shape=None, clips=True):
    quantizer_class, rounding = _QUANTIZERS[name]
    info = None if channel_shape is None else TensorInfo(shape=channel_shape, channel_axis=1)
    quantizer = quantizer_class(info, rounding_function=rounding, device="cpu", dtype=dtype)
    # By default a range narrower than the input, so that some values clip;
    # stretched twentyfold, it holds every input value.
    stretch = 1.0 if clips else 20.0
    with torch.no_grad():
        if quantizer_class is SymmetricFakeQuantization:
            quantizer.threshold.fill_(1.5 * stretch)
            quantizer.alpha_threshold.fill_(0.9)
        else:
            quantizer.threshold_min.fill_(-1.0 * stretch)
            quantizer.threshold_max.fill_(2.0 * stretch)
            quantizer.alpha_threshold.fill_(0.1)
            quantizer.alpha_width.fill_(0.8)
    return quantizer


def _layer(name, dtype, padding_mode="zeros"):
    conv_class, kwargs, shape = _CONVOLUTIONS[name]
    torch.manual_seed(0)
    float_conv = conv_class(**kwargs, padding_mode=padding_mode).to(dtype)
    weights = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE)
    layer = QuantizedConvNd.from_float(float_conv, None, None, weights)
    # The weight quantizers calibrate on one forward.
    set_modes(layer, calibration=True, quantization=False)
    with torch.no_grad():
        layer(torch.zeros(shape, dtype=dtype))
    set_modes(layer, calibration=False, quantization=True)
    return layer, shape


def _gradients(quantizer, layer, value, input_grad, in_place=None, side_loss=None):
    """The output and the gradients of every parameter, with the input needing
    a gradient or not; ``in_place`` changes the quantizer's output before the
    convolution, ``side_loss`` is a second use of it."""
    modules = nn.ModuleList([quantizer, layer])
    modules.zero_grad(set_to_none=True)
    value = value.detach().requires_grad_(input_grad)
    quantized = quantizer(value)
    if in_place is not None:
        in_place(quantized)
    output = layer(quantized)
    weights = torch.linspace(-1, 1, output.numel(), dtype=output.dtype, device=output.device)
    loss = (output * weights.reshape(output.shape)).sum()
    if side_loss is not None:
        loss = loss + side_loss(quantized)
    loss.backward()
    grads = {name: p.grad for name, p in modules.named_parameters() if p.grad is not None}
    return output, grads


def _assert_same(linked, reference, dtype):
    (output, grads), (reference_output, reference_grads) = linked, reference
    assert torch.equal(output, reference_output)
    assert grads.keys() == reference_grads.keys()
    assert any("alpha" in name for name in grads)
    for name, grad in grads.items():
        torch.testing.assert_close(grad, reference_grads[name], rtol=_RTOL[dtype], atol=1e-12, msg=name)


def _input(shape, dtype):
    return (torch.randn(shape, generator=torch.Generator().manual_seed(1), dtype=torch.float64) * 1.5).to(dtype)


@pytest.mark.parametrize(
    "device, dtype",
    [("cpu", torch.float32), ("cpu", torch.float64), pytest.param("cuda", torch.float64, marks=requires_cuda)],
    ids=["cpu-float32", "cpu-float64", "cuda-float64"],
)
@pytest.mark.parametrize("convolution", _CONVOLUTIONS)
@pytest.mark.parametrize("quantizer_name", _QUANTIZERS)
def test_linked_input_gives_the_values_and_gradients_of_the_input_gradient_path(
    quantizer_name, convolution, device, dtype
):
    quantizer = _quantizer(quantizer_name, dtype).to(device)
    layer, shape = _layer(convolution, dtype)
    layer = layer.to(device)
    value = _input(shape, dtype).to(device)
    linked = _gradients(quantizer, layer, value, input_grad=False)
    assert type(linked[0].grad_fn).__name__ == _LINKED_NODE
    reference = _gradients(quantizer, layer, value, input_grad=True)
    assert type(reference[0].grad_fn).__name__ != _LINKED_NODE
    _assert_same(linked, reference, dtype)


@pytest.mark.parametrize("convolution", ["stem", "grouped-dilated"])
@pytest.mark.parametrize("quantizer_name", ["asymmetric-half-up", "asymmetric-half-to-even"])
def test_a_range_that_clips_nothing_gets_the_zero_point_gradient_of_the_input_gradient_path(
    quantizer_name, convolution
):
    dtype = torch.float64
    quantizer = _quantizer(quantizer_name, dtype, clips=False)
    layer, shape = _layer(convolution, dtype)
    value = _input(shape, dtype)
    # Every value lies on the grid's span: the error stays within a step.
    assert (quantizer(value) - value).abs().max() < 0.5
    linked = _gradients(quantizer, layer, value, input_grad=False)
    assert type(linked[0].grad_fn).__name__ == _LINKED_NODE
    reference = _gradients(quantizer, layer, value, input_grad=True)
    _assert_same(linked, reference, dtype)


@pytest.mark.parametrize(
    "case",
    [
        # the output changed in place before the convolution: the link is dropped
        dict(in_place=torch.Tensor.relu_),
        # a reflect-padded convolution convolves as usual
        dict(padding_mode="reflect"),
        # a range per channel is not linked
        dict(channelwise=True),
        # another use of the output takes its own share of the range gradient
        dict(side_loss=lambda quantized: (quantized * quantized).sum(), linked=True),
    ],
    ids=["in-place", "reflect-padding", "channelwise", "second-use"],
)
@pytest.mark.parametrize("quantizer_name", ["symmetric-half-up", "asymmetric-half-to-even"])
def test_gradients_stay_those_of_the_input_gradient_path_where_the_link_is_not_taken(quantizer_name, case):
    dtype = torch.float64
    layer, shape = _layer("stem", dtype, padding_mode=case.get("padding_mode", "zeros"))
    quantizer = _quantizer(quantizer_name, dtype, channel_shape=shape if case.get("channelwise") else None)
    value = _input(shape, dtype)
    uses = dict(in_place=case.get("in_place"), side_loss=case.get("side_loss"))
    linked = _gradients(quantizer, layer, value, input_grad=False, **uses)
    assert (type(linked[0].grad_fn).__name__ == _LINKED_NODE) == case.get("linked", False)
    reference = _gradients(quantizer, layer, value, input_grad=True, **uses)
    _assert_same(linked, reference, dtype)


@pytest.mark.parametrize("quantizer_name", ["symmetric-half-up", "asymmetric-half-to-even"])
def test_an_autocast_region_convolves_as_usual(quantizer_name):
    quantizer = _quantizer(quantizer_name, torch.float32)
    layer, shape = _layer("stem", torch.float32)
    value = _input(shape, torch.float32)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        linked = _gradients(quantizer, layer, value, input_grad=False)
        reference = _gradients(quantizer, layer, value, input_grad=True)
    assert linked[0].dtype == torch.bfloat16 and type(linked[0].grad_fn).__name__ != _LINKED_NODE
    _assert_same(linked, reference, torch.float32)


@pytest.mark.parametrize("recipe", [TrtFakeQuantizedModel, OpenvinoFakeQuantizedModel], ids=["TensorRT", "OpenVINO"])
def test_a_recipe_model_trains_its_input_range_through_the_link(recipe):
    torch.manual_seed(0)
    float_model = nn.Sequential(
        nn.Conv2d(3, 8, 3, stride=2, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
        nn.Conv2d(8, 8, 3, padding=1), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4),
    ).eval()
    images = torch.randn(4, 3, 12, 12)
    model = recipe(float_model)
    calibrate_quantized_model(model, [(images,)], n_steps=1)
    model.train()

    def gradients(input_grad):
        model.zero_grad(set_to_none=True)
        output = model(images.clone().requires_grad_(input_grad))
        output.square().sum().backward()
        return output, {name: p.grad for name, p in model.named_parameters() if p.grad is not None}

    linked, reference = gradients(False), gradients(True)
    input_quantizer = next(m for m in model.modules() if hasattr(m, "alpha_threshold") and m.channel_axis is None)
    assert input_quantizer.alpha_threshold.grad is not None
    _assert_same(linked, reference, torch.float32)
