import copy
import pickle

import pytest
import torch

from nuvra.quantization.utils.common import (
    CalibrationMethod,
    QuantizationGranularity,
    QuantizationStrategy,
    QuantizationType,
    RoundingFunction,
    TensorInfo,
    differentiable_round_half_to_even,
    differentiable_round_half_up,
)

_VALUES = [-2.5, -1.5, -0.5, 0.0, 0.49999997, 0.5, 1.4999, 1.5, 2.5, 127.5]


@pytest.mark.parametrize(
    "rounding, expected",
    [
        (differentiable_round_half_up, [-2.0, -1.0, -0.0, 0.0, 0.0, 1.0, 1.0, 2.0, 3.0, 128.0]),
        (differentiable_round_half_to_even, [-2.0, -2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 2.0, 2.0, 128.0]),
    ],
    ids=["half-up", "half-to-even"],
)
def test_rounding_functions_round_and_pass_gradients_straight_through(rounding, expected):
    value = torch.tensor(_VALUES, requires_grad=True)
    rounded = rounding(value)
    assert rounded.tolist() == expected
    rounded.backward(torch.arange(len(_VALUES), dtype=torch.float32))
    assert value.grad.tolist() == list(range(len(_VALUES)))


def test_rounding_members_hold_name_and_function():
    assert RoundingFunction.HALF_UP.value == ("half_up", differentiable_round_half_up)
    assert RoundingFunction.HALF_TO_EVEN.value[1] is differentiable_round_half_to_even
    assert len(RoundingFunction) == 2


def test_quantization_type_defaults_and_read_only_options():
    options = {"percentile": 99.9}
    settings = QuantizationType(calibration_options=options)
    defaults = QuantizationType()
    assert (defaults.granularity, defaults.strategy, defaults.calibration_method, defaults.rounding_function) == (
        QuantizationGranularity.LAYERWISE,
        QuantizationStrategy.SYMMETRIC,
        CalibrationMethod.MIN_MAX,
        RoundingFunction.HALF_UP,
    )
    assert defaults.bitness == 8 and dict(defaults.calibration_options) == {}
    assert not (defaults.quantize_bias or defaults.use_weight_scale_factors or defaults.use_bias_scale_factors)
    options["percentile"] = 50.0  # the record keeps its own copy
    assert settings.calibration_options["percentile"] == 99.9
    with pytest.raises(TypeError):
        settings.calibration_options["percentile"] = 1.0
    assert hash(settings) == hash(QuantizationType(calibration_options={"other": 1}))
    with pytest.raises(TypeError, match="calibration_options must be a mapping, got NoneType"):
        QuantizationType(calibration_options=None)


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda value: pickle.loads(pickle.dumps(value))], ids=["deepcopy", "pickle"])
def test_quantization_type_copies(duplicate):
    # Models and patterns keep their settings: copying or saving them copies these.
    settings = QuantizationType(strategy=QuantizationStrategy.ASYMMETRIC, bitness=7, calibration_options={"percentile": 99.9})
    copied = duplicate(settings)
    assert copied == settings and copied.rounding_function is RoundingFunction.HALF_UP
    with pytest.raises(TypeError):
        copied.calibration_options["percentile"] = 1.0


def test_members_print_by_name_inside_containers():
    key = (QuantizationStrategy.ASYMMETRIC, CalibrationMethod.MIN_MAX)
    assert str([key]) == "[(QuantizationStrategy.ASYMMETRIC, CalibrationMethod.MIN_MAX)]"
    assert str(QuantizationGranularity.CHANNELWISE) == "QuantizationGranularity.CHANNELWISE"


def test_tensor_info_is_true_and_keeps_a_tuple_shape():
    info = TensorInfo(shape=[8, 3, 3, 3], channel_axis=0)
    assert info and info.shape == (8, 3, 3, 3)
    assert TensorInfo(shape=(), channel_axis=0)  # true even with an empty shape
