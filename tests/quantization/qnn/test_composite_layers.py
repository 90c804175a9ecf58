import pytest
import torch
import torch.nn as nn
from torchvision.ops import SqueezeExcitation

from nuvra.quantization.calibration.functions import SymmetricMinMaxCalibration
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.conv import QuantizedConvNd
from nuvra.quantization.qnn.linear import QuantizedLinear
from nuvra.quantization.qnn.matmul import QuantizedMatmul
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.quenbry import QuantizedSEBlock, QuantizedSEBlockPascal
from nuvra.quantization.qnn.zanthowe import QuantizedConv2dNormSiLU
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType
from tests.quantization.qnn.modes import set_modes

_WEIGHTS = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE)
_ACTIVATIONS = QuantizationType()
_CHANNELWISE_ERROR = "^Tensor info cannot be None in case of channelwise quantization.$"


def _quantizers(module):
    return [m for m in module.modules() if isinstance(m, FakeQuantization)]


def _trained_bn(bn):
    with torch.no_grad():
        bn.running_mean.uniform_(-1, 1)
        bn.running_var.uniform_(0.5, 2)
        if bn.weight is not None:
            bn.weight.uniform_(0.5, 1.5)
            bn.bias.uniform_(-1, 1)
    return bn.eval()


@pytest.mark.parametrize("with_bn", [True, False], ids=["with-bn", "without-bn"])
def test_conv_norm_silu_equals_silu_of_the_folded_conv(with_bn):
    conv, bn = nn.Conv2d(3, 6, 3, padding=1), _trained_bn(nn.BatchNorm2d(6)) if with_bn else None
    layer = QuantizedConv2dNormSiLU(conv, bn, _WEIGHTS, _ACTIVATIONS)
    assert isinstance(layer, QuantizedLayer) and len(_quantizers(layer)) == 3
    assert layer.fq_conv is not layer.fq_sigmoid
    x = torch.randn(2, 3, 5, 5)
    set_modes(layer, False, False)
    with torch.no_grad():
        reference = conv(x) if bn is None else bn(conv(x))
        torch.testing.assert_close(layer(x), nn.functional.silu(reference), rtol=1e-5, atol=1e-5)
    # Calibrated and quantizing: both factors of the product are fake-quantized values.
    set_modes(layer, True, False)
    with torch.no_grad():
        layer(x)
    set_modes(layer, False, True)
    assert layer.fq_conv.threshold.item() != layer.fq_sigmoid.threshold.item()
    with torch.no_grad():
        factor = layer.fq_conv(layer.q_conv(x))
        torch.testing.assert_close(layer(x), factor * layer.fq_sigmoid(torch.sigmoid(factor)))
    with pytest.raises(ValueError, match=_CHANNELWISE_ERROR):
        QuantizedConv2dNormSiLU(conv, None, _WEIGHTS, _WEIGHTS)


def _se_modules(channels=8, squeeze=4):
    reference = SqueezeExcitation(channels, squeeze)
    return reference, (reference.avgpool, reference.fc1, reference.activation, reference.fc2, reference.scale_activation)


def test_quantized_se_blocks_equal_the_float_block_with_quantizers_off():
    reference, modules = _se_modules()
    block = QuantizedSEBlock(*modules, act_quantization_type=_ACTIVATIONS, weight_quantization_type=_WEIGHTS)
    pascal = QuantizedSEBlockPascal(*modules, act_quantization_type=_ACTIVATIONS, weight_quantization_type=_WEIGHTS)
    assert [name for name, _ in pascal.named_children()] == ["mean", "conv_reduce", "act", "conv_expand", "gate", "fq_gate"]
    assert pascal.conv_reduce is modules[1] and _quantizers(pascal) == [pascal.fq_gate]
    assert isinstance(block.conv_reduce, QuantizedConvNd) and block.conv_reduce.activation is modules[2]
    assert len(_quantizers(block)) == 6  # four activations, two convolution weights
    x = torch.randn(2, 8, 5, 5)
    for se_block in (block, pascal):
        assert isinstance(se_block, QuantizedLayer)
        set_modes(se_block, False, False)
        with torch.no_grad():
            torch.testing.assert_close(se_block(x), reference(x), rtol=1e-5, atol=1e-6)
    # The quantized convolutions are new modules; the Pascal block keeps the given ones.
    with torch.no_grad():
        modules[3].bias.add_(1.0)
        torch.testing.assert_close(pascal(x), reference(x))
        assert not torch.allclose(block(x), reference(x))
    with pytest.raises(ValueError, match=_CHANNELWISE_ERROR):
        QuantizedSEBlock(*modules, act_quantization_type=_WEIGHTS, weight_quantization_type=_WEIGHTS)
    with pytest.raises(TypeError):
        QuantizedSEBlock(*modules, act_quantization_type=_ACTIVATIONS)


@pytest.mark.parametrize(
    "batch_norm, activation",
    [
        (None, None),
        (lambda: _trained_bn(nn.BatchNorm1d(5)), nn.ReLU()),
        (lambda: _trained_bn(nn.BatchNorm1d(5, affine=False)), None),
    ],
    ids=["linear", "linear-bn-relu", "bn-without-affine"],
)
def test_quantized_linear_computes_the_float_subgraph(batch_norm, activation):
    linear = nn.Linear(4, 5, bias=batch_norm is None)
    bn = batch_norm() if batch_norm else None
    layer = QuantizedLinear.from_float(
        float_linear=linear, float_batch_norm=bn, float_activation=activation, quantization_type=_WEIGHTS
    )
    assert isinstance(layer, QuantizedLayer) and layer.activation is activation
    assert layer._zephrilon.weight_brisquet.threshold.shape == (5, 1)
    assert layer.linear_layer.weight.data_ptr() != linear.weight.data_ptr() and layer.linear_layer.weight.requires_grad
    x = torch.randn(3, 4)
    set_modes(layer, False, False)
    with torch.no_grad():
        expected = linear(x) if bn is None else bn(linear(x))
        expected = expected if activation is None else activation(expected)
        torch.testing.assert_close(layer(x), expected, rtol=1e-5, atol=1e-5)
    # With the weight quantizer on, the output carries its quantization error.
    set_modes(layer, True, True)
    with torch.no_grad():
        assert not torch.equal(layer(x), expected)


def test_quantized_linear_refuses_a_batch_norm_without_running_statistics():
    with pytest.raises(ValueError, match="without running statistics"):
        QuantizedLinear.from_float(
            float_linear=nn.Linear(4, 5),
            float_batch_norm=nn.BatchNorm1d(5, track_running_stats=False),
            float_activation=None,
            quantization_type=_WEIGHTS,
        )


@pytest.mark.parametrize(
    "shape, keeps_fold", [((3, 4), True), ((3, 5, 4), False)], ids=["features-fold", "positions-take-the-batch-norm"]
)
def test_quantized_linear_checks_its_fold_at_the_first_call(shape, keeps_fold):
    linear, bn = nn.Linear(4, 5, bias=False), _trained_bn(nn.BatchNorm1d(5))
    layer = QuantizedLinear.from_float(
        float_linear=linear, float_batch_norm=bn, float_activation=nn.ReLU(), quantization_type=_WEIGHTS
    ).eval()
    set_modes(layer, False, False)
    state = {key: value.clone() for key, value in layer.state_dict().items()}
    x = torch.randn(*shape)
    with torch.no_grad():
        torch.testing.assert_close(layer(x), torch.relu(bn(linear(x))), rtol=1e-5, atol=1e-5)
    assert (layer.batch_norm is None) == keeps_fold
    assert (list(layer.state_dict()) == list(state)) == keeps_fold


def test_quantized_linear_refuses_a_trace_of_the_first_call_that_would_take_the_batch_norm():
    layer = QuantizedLinear.from_float(
        float_linear=nn.Linear(4, 5), float_batch_norm=_trained_bn(nn.BatchNorm1d(5)), float_activation=None,
        quantization_type=_WEIGHTS,
    )
    x = torch.randn(3, 5, 4)
    with pytest.raises(RuntimeError, match="before tracing or exporting"):
        torch.jit.trace(layer, x)
    assert layer.batch_norm is None and layer._unchecked_fold is not None
    layer(x)
    torch.jit.trace(layer, x, check_trace=False)
