import numpy as np
import onnxruntime
import pytest
import torch
import torch.nn as nn
from torch.nn.utils.parametrizations import weight_norm

from nuvra.quantization.qnn.brisquet import SymmetricFakeQuantization
from nuvra.quantization.qnn.conv import BaseQuantizedConvNd, QuantizedConvNd, QuantizedConvTransposeNd
from nuvra.quantization.qnn.linear import QuantizedLinear
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.calibration.functions import SymmetricMinMaxCalibration
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType
from nuvra.quantization.utils.onnx_export import count_qdq_pairs, export_onnx
from tests.quantization.qnn.modes import set_modes
from tests.utils.checkpoints import saved_and_loaded

_WEIGHTS = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE)


def _trained_bn(channels, affine=True):
    bn = nn.BatchNorm2d(channels, affine=affine) if channels else None
    if bn is not None:
        with torch.no_grad():
            bn.running_mean.uniform_(-1, 1)
            bn.running_var.uniform_(0.5, 2)
            if affine:
                bn.weight.uniform_(0.5, 1.5)
                bn.bias.uniform_(-1, 1)
    return bn


class _GainConv(nn.Conv2d):
    """A convolution subclass with a buffer of its own, set at construction."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.register_buffer("gain", torch.full((1,), 2.0, device=self.weight.device))

    def _conv_forward(self, input, weight, bias):
        return super()._conv_forward(input, weight, bias) * self.gain


_FLOAT_CASES = {
    "conv-bn-relu": (lambda: nn.Conv2d(3, 8, 3, padding=1), 8, nn.ReLU, (2, 3, 6, 6)),
    "conv-no-bias-bn": (lambda: nn.Conv2d(3, 8, 3, bias=False), 8, None, (2, 3, 6, 6)),
    "conv-bn-without-affine": (lambda: nn.Conv2d(3, 8, 3), -8, None, (2, 3, 6, 6)),
    "conv-reflect": (lambda: nn.Conv2d(3, 4, 3, padding=1, padding_mode="reflect"), 0, None, (1, 3, 5, 5)),
    "conv-circular": (lambda: nn.Conv1d(2, 4, 3, padding=2, padding_mode="circular"), 0, nn.Tanh, (1, 2, 7)),
    "conv3d-grouped": (lambda: nn.Conv3d(4, 4, 3, groups=2), 0, None, (1, 4, 5, 5, 5)),
    "transposed-bn": (lambda: nn.ConvTranspose2d(3, 6, 3, stride=2, output_padding=1), 6, nn.ReLU, (2, 3, 4, 4)),
    "transposed-grouped-bn": (lambda: nn.ConvTranspose2d(4, 6, 3, groups=2, bias=False), 6, None, (2, 4, 4, 4)),
    "transposed-1d": (lambda: nn.ConvTranspose1d(3, 2, 4, stride=3, dilation=2), 0, None, (1, 3, 5)),
    "subclass-with-buffer": (lambda: _GainConv(3, 4, 3), 0, None, (1, 3, 5, 5)),
    "weight-norm-bn": (lambda: weight_norm(nn.Conv2d(3, 4, 3)), 4, None, (1, 3, 5, 5)),
    "weight-norm-transposed": (lambda: weight_norm(nn.ConvTranspose2d(3, 4, 3, stride=2)), 0, None, (1, 3, 4, 4)),
}


@pytest.mark.parametrize("case", list(_FLOAT_CASES))
def test_from_float_computes_the_float_subgraph_with_quantizers_off(case):
    build_conv, bn_channels, activation_class, input_shape = _FLOAT_CASES[case]
    float_conv = build_conv()
    float_bn = _trained_bn(abs(bn_channels), affine=bn_channels > 0)
    if float_bn is not None and float_conv.weight.dim() != 4:
        float_bn = None
    activation = activation_class() if activation_class else None
    cls = QuantizedConvTransposeNd if isinstance(float_conv, nn.ConvTranspose2d | nn.ConvTranspose1d) else QuantizedConvNd
    before = {name: t.clone() for name, t in float_conv.state_dict().items()}
    layer = cls.from_float(
        float_conv=float_conv, float_batch_norm=float_bn, float_activation=activation, quantization_type=_WEIGHTS
    )
    assert isinstance(layer, QuantizedLayer) and layer.training and layer.activation is activation
    assert (layer.conv_layer.bias is None) == (float_conv.bias is None and float_bn is None)
    set_modes(layer, False, False)
    x = torch.randn(input_shape)
    with torch.no_grad():
        expected = float_conv(x)
        if float_bn is not None:
            expected = float_bn.eval()(expected)
        if activation is not None:
            expected = activation(expected)
        torch.testing.assert_close(layer(x), expected, rtol=1e-5, atol=1e-5)
    assert all(torch.equal(before[name], t) for name, t in float_conv.state_dict().items())


def _frozen_batch_norm(layer):
    norm = nn.BatchNorm1d if isinstance(layer, nn.Linear) else nn.BatchNorm2d
    return norm(4).requires_grad_(False)


@pytest.mark.parametrize("trains", [True, False], ids=["trainable-originals", "frozen-originals"])
@pytest.mark.parametrize("with_batch_norm", [False, True], ids=["alone", "frozen-batch-norm-folded"])
@pytest.mark.parametrize(
    "cls, make", [(QuantizedConvNd, lambda: nn.Conv2d(3, 4, 3)), (QuantizedLinear, lambda: nn.Linear(3, 4))],
    ids=["conv", "linear"],
)
def test_a_parametrised_float_layer_gives_a_plain_layer_whose_weight_trains_as_its_originals(
    cls, make, with_batch_norm, trains
):
    float_layer = weight_norm(make()).requires_grad_(trains)
    batch_norm = _frozen_batch_norm(float_layer) if with_batch_norm else None
    # Under no_grad, parametrised tensors are computed without gradients.
    with torch.no_grad():
        layer = cls.from_float(float_layer, batch_norm, None, _WEIGHTS)
    plain = getattr(layer, "conv_layer", None) or layer.linear_layer
    assert type(plain) is type(make()) and not hasattr(plain, "parametrizations")
    assert plain.weight.requires_grad == trains


def test_fold_details():
    # No batch norm, no bias: no bias entry, the float weight itself.
    float_conv = nn.Conv2d(3, 8, 3, bias=False)
    layer = QuantizedConvNd.from_float(
        float_conv=float_conv, float_batch_norm=None, float_activation=None, quantization_type=_WEIGHTS
    )
    assert layer.conv_layer.bias is None and "conv_layer.bias" not in layer.state_dict()
    assert torch.equal(layer.state_dict()["conv_layer.weight"], float_conv.weight)
    assert layer.conv_layer.weight.data_ptr() != float_conv.weight.data_ptr()
    # A batch norm after a conv without bias gives the bias bn_b - bn_rm * s.
    bn = _trained_bn(8)
    layer = QuantizedConvNd.from_float(float_conv=float_conv, float_batch_norm=bn, float_activation=None, quantization_type=_WEIGHTS)
    scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    torch.testing.assert_close(layer.conv_layer.bias, bn.bias - bn.running_mean * scale)
    # A transposed conv scales along axis 1 and keeps its output padding.
    transposed = nn.ConvTranspose2d(3, 8, 3, stride=2, output_padding=1)
    layer = QuantizedConvTransposeNd.from_float(
        float_conv=transposed, float_batch_norm=bn, float_activation=None, quantization_type=_WEIGHTS
    )
    torch.testing.assert_close(layer.conv_layer.weight, transposed.weight * scale.reshape(1, -1, 1, 1))
    assert layer.conv_layer.output_padding == (1, 1)
    assert layer._zephrilon.weight_brisquet.threshold.shape == (3, 1, 1, 1)  # axis 0: the input channels


def test_batch_norm_without_running_statistics_is_refused():
    bn = nn.BatchNorm2d(4, track_running_stats=False)
    with pytest.raises(ValueError, match="without running statistics .* cannot be folded"):
        QuantizedConvNd.from_float(
            float_conv=nn.Conv2d(3, 4, 1), float_batch_norm=bn, float_activation=None, quantization_type=_WEIGHTS
        )
    assert torch.is_grad_enabled()


class _MyConv(nn.Conv2d):
    calls = 0

    def _conv_forward(self, input, weight, bias):
        type(self).calls += 1
        return super()._conv_forward(input, weight, bias)


def test_constructor_type_checks():
    with pytest.raises(ValueError) as info:
        QuantizedConvNd(nn.ConvTranspose2d, None, _WEIGHTS, in_channels=2, out_channels=2, kernel_size=1)
    supported = "(<class 'torch.nn.modules.conv.Conv1d'>, <class 'torch.nn.modules.conv.Conv2d'>, <class 'torch.nn.modules.conv.Conv3d'>)"
    assert str(info.value) == (
        f"Expected convolution_type is {supported}, got <class 'torch.nn.modules.conv.ConvTranspose2d'> instead"
    )
    layer = QuantizedConvNd(_MyConv, None, _WEIGHTS, in_channels=2, out_channels=2, kernel_size=1)
    set_modes(layer, False, False)
    layer(torch.ones(1, 2, 3, 3))
    assert _MyConv.calls == 1

    class MyTransposed(nn.ConvTranspose2d):
        pass

    with pytest.raises(KeyError):
        QuantizedConvTransposeNd(MyTransposed, None, _WEIGHTS, in_channels=2, out_channels=2, kernel_size=1)
    with pytest.raises(AttributeError):
        BaseQuantizedConvNd(nn.Conv2d, None, _WEIGHTS, in_channels=2, out_channels=2, kernel_size=1)
    # A transposed float conv given to the regular class: refused after the fold, float modules unchanged.
    transposed, bn = nn.ConvTranspose2d(2, 4, 3), _trained_bn(4)
    weight = transposed.weight.clone()
    with pytest.raises(ValueError, match="^Expected convolution_type is "):
        QuantizedConvNd.from_float(float_conv=transposed, float_batch_norm=bn, float_activation=None, quantization_type=_WEIGHTS)
    assert torch.equal(transposed.weight, weight)


@pytest.fixture
def transposed_layer():
    layer = QuantizedConvTransposeNd(nn.ConvTranspose2d, None, _WEIGHTS, in_channels=2, out_channels=3, kernel_size=3, stride=2)
    set_modes(layer, False, False)
    return layer


def test_transposed_output_size_and_call_time_checks(transposed_layer):
    x = torch.randn(1, 2, 4, 4)
    assert transposed_layer(x).shape == (1, 3, 9, 9)
    assert transposed_layer(x, output_size=[10, 10]).shape == (1, 3, 10, 10)
    for output_size, got in (((10, 10), "tuple"), (torch.Size([10, 10]), r"torch\.Size")):
        with pytest.raises(TypeError, match=rf"^Argument 'output_size' has incorrect type \(expected list, got {got}\)$"):
            transposed_layer(x, output_size=output_size)
    transposed_layer.conv_layer.padding = [0, 0]
    with pytest.raises(TypeError, match=r"^Expected padding type is tuple, got <class 'list'> instead$"):
        transposed_layer(x)
    transposed_layer.conv_layer.padding = (0, 0)
    transposed_layer.conv_layer.padding_mode = "reflect"
    with pytest.raises(ValueError, match="^Only `zeros` padding mode is supported for ConvTransposeNd$"):
        transposed_layer(x)


def test_master_weight_changes_are_seen_by_the_next_call(transposed_layer):
    x = torch.randn(1, 2, 4, 4)
    first = transposed_layer(x)
    with torch.no_grad():
        transposed_layer.conv_layer.weight.mul_(2)
    assert not torch.allclose(first, transposed_layer(x))


class _QuantizedBlock(nn.Module):
    """Input quantizer, conv-bn-relu quantized with trainable weight scale factors, output quantizer."""

    def __init__(self):
        super().__init__()
        self.fq_input = SymmetricFakeQuantization(None, SymmetricMinMaxCalibration(tensor_info=None))
        weights = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE, use_weight_scale_factors=True)
        self.conv = QuantizedConvNd.from_float(
            float_conv=nn.Conv2d(3, 8, 3, padding=1),
            float_batch_norm=_trained_bn(8),
            float_activation=nn.ReLU(),
            quantization_type=weights,
        )
        self.fq_output = SymmetricFakeQuantization(None, SymmetricMinMaxCalibration(tensor_info=None))

    def forward(self, x):
        return self.fq_output(self.conv(self.fq_input(x)))


def test_quantized_conv_exports_runs_in_onnx_runtime_and_reloads():
    torch.manual_seed(1)
    model = _QuantizedBlock()
    with torch.no_grad():
        model.conv._zephrilon.weight_scale_factor.uniform_(0.2, 1.8)
    set_modes(model, True, False)
    with torch.no_grad():
        model(torch.randn(16, 3, 8, 8))
    set_modes(model, False, True)
    master = model.conv.conv_layer.weight.detach().clone()
    x = torch.randn(2, 3, 8, 8)
    exported = export_onnx(model, x, opset_version=13)
    assert count_qdq_pairs(exported) == 3
    session = onnxruntime.InferenceSession(exported.SerializeToString(), providers=["CPUExecutionProvider"])
    with torch.no_grad():
        expected = model(x)
    step = model.fq_output.calc_scale().item()
    assert np.abs(session.run(None, {session.get_inputs()[0].name: x.numpy()})[0] - expected.numpy()).max() <= step * 1.001

    fresh = _QuantizedBlock()
    fresh.load_state_dict(saved_and_loaded(model.state_dict()))
    assert torch.equal(fresh.conv.conv_layer.weight, master) and torch.equal(model.conv.conv_layer.weight, master)
    with torch.no_grad():
        assert torch.equal(fresh(x), expected)
