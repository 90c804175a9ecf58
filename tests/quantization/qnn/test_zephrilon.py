import onnxruntime
import pytest
import torch
import torch.nn as nn
from onnx import numpy_helper

from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType, RoundingFunction
from nuvra.quantization.utils.onnx_export import export_onnx
from tests.quantization.qnn.modes import set_modes

_WEIGHT_CARRIER = "_WeightQuantizationModule__weight_onnx_export_parameter"
_BIAS_CARRIER = "_WeightQuantizationModule__bias_onnx_export_parameter"
_CHANNELWISE = QuantizationGranularity.CHANNELWISE


def _settings(**switches):
    return QuantizationType(granularity=_CHANNELWISE, **switches)


def test_channelwise_thresholds_follow_the_clipped_scale_factors():
    weight, bias = nn.Parameter(torch.randn(8, 3, 3, 3)), nn.Parameter(torch.randn(8))
    settings = _settings(use_weight_scale_factors=True, use_bias_scale_factors=True, quantize_bias=True)
    module = WeightQuantizationModule(weight=weight, bias=bias, quantization_type=settings, quantization_axis=0)
    with torch.no_grad():
        module.weight_scale_factor[0] = 2.0  # acts as 1.5
        module.weight_scale_factor[1] = -0.3  # acts as 0: the channel becomes zeros
        module.weight_scale_factor[2, 0, 0, 0] = 0.5
    set_modes(module, True, False)
    module(weight, bias)
    clipped = torch.clip(module.weight_scale_factor.detach(), 0.0, 1.5)
    expected = (weight.detach() * clipped).abs().amax(dim=(1, 2, 3), keepdim=True)
    threshold = module.weight_brisquet.threshold
    assert threshold.shape == (8, 1, 1, 1)
    torch.testing.assert_close(threshold, expected.clamp_min(1e-9))  # a zero channel keeps the initial 1e-9
    torch.testing.assert_close(module.bias_brisquet.threshold, bias.detach().abs())
    assert module.weight_scale_factor[0].max().item() == 2.0  # the stored factors are never changed

    set_modes(module, False, True)
    quantized_weight, _ = module(weight, bias)
    assert quantized_weight[1].abs().max().item() == 0.0
    torch.testing.assert_close(quantized_weight[0], 1.5 * weight[0].detach(), atol=threshold[0].item() / 127, rtol=0)
    # The master weight and bias stop training; the factors train in their place.
    assert not weight.requires_grad and not bias.requires_grad
    names = [name for name, _ in module.named_parameters()]
    assert names[:4] == ["weight_scale_factor", "bias_scale_factor", _WEIGHT_CARRIER, _BIAS_CARRIER]
    assert not {_WEIGHT_CARRIER, _BIAS_CARRIER} & set(module.state_dict())


@pytest.mark.parametrize(
    "switches, has_bias, expected",
    [
        ({"quantize_bias": True, "use_bias_scale_factors": True}, False, []),
        ({"use_bias_scale_factors": True}, True, ["bias_scale_factor"]),
        ({"quantize_bias": True}, True, ["bias_brisquet"]),
        ({"use_weight_scale_factors": True}, True, ["weight_scale_factor"]),
    ],
    ids=["no-bias", "bias-scaled-only", "bias-quantized-only", "weight-scaled"],
)
def test_optional_parts(switches, has_bias, expected):
    weight = nn.Parameter(torch.randn(4, 3))
    bias = nn.Parameter(torch.randn(4)) if has_bias else None
    module = WeightQuantizationModule(weight, bias, _settings(**switches), 0)
    present = [name for name in ("bias_brisquet", "weight_scale_factor", "bias_scale_factor") if getattr(module, name) is not None]
    assert present == expected
    assert weight.requires_grad == ("weight_scale_factor" not in expected)
    set_modes(module, False, False)
    result_weight, result_bias = module(weight, bias)
    # A new module's factors are all 1: weight and bias come back unchanged.
    torch.testing.assert_close(result_weight, weight.detach())
    assert (result_bias is None) == (bias is None)
    if bias is not None:
        torch.testing.assert_close(result_bias, bias.detach())


@pytest.mark.parametrize("axis, got", [(True, "bool"), (0.0, "float"), (None, "NoneType")])
def test_quantization_axis_must_be_an_int(axis, got):
    with pytest.raises(TypeError, match=rf"^Argument 'quantization_axis' has incorrect type \(expected int, got {got}\)$"):
        WeightQuantizationModule(torch.ones(4, 3), None, _settings(), axis)


def test_bias_quantizer_stays_on_axis_zero():
    module = WeightQuantizationModule(torch.ones(4, 3), torch.ones(4), _settings(quantize_bias=True), 1)
    assert module.weight_brisquet.channel_axis == 1 and module.weight_brisquet.threshold.shape == (1, 3)
    assert module.bias_brisquet.channel_axis == 0 and module.bias_brisquet.threshold.shape == (4,)


class _ScaledLinear(nn.Module):
    def __init__(self, rounding):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(4, 3))
        settings = _settings(use_weight_scale_factors=True, rounding_function=rounding)
        self._zephrilon = WeightQuantizationModule(self.weight, None, settings, 0)

    def forward(self, x):
        weight, _ = self._zephrilon(self.weight, None)
        return x @ weight.t()


@pytest.mark.parametrize("rounding", [RoundingFunction.HALF_TO_EVEN, RoundingFunction.HALF_UP])
def test_export_stores_the_scaled_weight_in_front_of_the_pair(rounding):
    model = _ScaledLinear(rounding)
    with torch.no_grad():
        model._zephrilon.weight_scale_factor.uniform_(-0.5, 2.0)
        model._zephrilon.weight_brisquet.threshold.fill_(3.0)
    exported = export_onnx(model, torch.randn(2, 3))
    (quantize,) = [node for node in exported.graph.node if node.op_type == "QuantizeLinear"]
    assert quantize.input[0] == "_zephrilon." + _WEIGHT_CARRIER
    stored = {t.name: numpy_helper.to_array(t) for t in exported.graph.initializer}[quantize.input[0]]
    scaled = model.weight.detach() * torch.clip(model._zephrilon.weight_scale_factor.detach(), 0.0, 1.5)
    if rounding is RoundingFunction.HALF_UP:
        # Rounding halves up, unlike QuantizeLinear: the levels are stored.
        scaled = model._zephrilon.weight_brisquet.calc_fake_quantized_value(scaled)
    torch.testing.assert_close(torch.tensor(stored), scaled)
    torch.testing.assert_close(model._zephrilon._parameters[_WEIGHT_CARRIER].detach(), scaled)
    assert model._zephrilon._parameters[_WEIGHT_CARRIER].data_ptr() != model.weight.data_ptr()


class _TiedLinear(nn.Module):
    """A layer whose channel extremes are negative: symmetric levels put them on a half (-127.5)."""

    def __init__(self, use_scale_factors):
        super().__init__()
        self.weight = nn.Parameter(torch.tensor([[-0.75, 0.3, 0.5], [0.2, -0.3, 0.1], [0.1, 0.2, 0.4]]))
        self.bias = nn.Parameter(torch.tensor([-0.6, 0.5, -0.3]))
        settings = _settings(
            rounding_function=RoundingFunction.HALF_UP,
            quantize_bias=True,
            use_weight_scale_factors=use_scale_factors,
            use_bias_scale_factors=use_scale_factors,
        )
        self._zephrilon = WeightQuantizationModule(self.weight, self.bias, settings, 0)

    def forward(self, x):
        weight, bias = self._zephrilon(self.weight, self.bias)
        return x @ weight.t() + bias


@pytest.mark.parametrize("use_scale_factors", [False, True], ids=["master-tensors", "scaled-tensors"])
def test_export_keeps_the_levels_of_weights_rounded_halves_up(use_scale_factors):
    model = _TiedLinear(use_scale_factors)
    set_modes(model, calibration=True, quantization=False)
    model(torch.zeros(1, 3))
    set_modes(model, calibration=False, quantization=True)
    x = torch.tensor([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, -2.0, 3.0]])
    with torch.no_grad():
        expected = model(x)
    # The negative extremes sit on -127.5, which rounds to -127 here but to
    # -128 in QuantizeLinear.
    weight = model._zephrilon.weight_brisquet.calc_fake_quantized_value(model.weight)
    bias = model._zephrilon.bias_brisquet.calc_fake_quantized_value(model.bias)
    assert (weight[0, 0].item(), weight[1, 1].item()) == pytest.approx((-0.75 * 127 / 127.5, -0.3 * 127 / 127.5))
    assert (bias[0].item(), bias[2].item()) == pytest.approx((-0.6 * 127 / 127.5, -0.3 * 127 / 127.5))
    exported = export_onnx(model, x)
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = onnxruntime.InferenceSession(exported.SerializeToString(), options)
    (got,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    torch.testing.assert_close(torch.from_numpy(got), expected, rtol=0, atol=1e-6)
    torch.testing.assert_close(model.weight.detach(), _TiedLinear(False).weight.detach())
