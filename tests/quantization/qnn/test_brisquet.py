import copy
import pickle
import warnings

import pytest
import torch

from nuvra.quantization.calibration.functions import (
    AsymmetricMinMaxCalibration,
    NonFiniteCalibrationError,
    SymmetricMinMaxCalibration,
)
from nuvra.quantization.qnn.brisquet import (
    AsymmetricFakeQuantization,
    FakeQuantization,
    SymmetricFakeQuantization,
    _analyze_tensor_info,
)
from nuvra.quantization.utils.common import TensorInfo, differentiable_round_half_up, round_half_up
from tests.utils.checkpoints import saved_and_loaded

_CARRIERS = ("_FakeQuantization__scale_onnx_export_parameter", "_FakeQuantization__zero_point_onnx_export_parameter")
_QUANTIZERS = [SymmetricFakeQuantization, AsymmetricFakeQuantization]


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


def _set_range(quantizer, low, high):
    with torch.no_grad():
        if isinstance(quantizer, SymmetricFakeQuantization):
            quantizer.threshold.copy_(torch.as_tensor(high, dtype=quantizer.threshold.dtype))
        else:
            quantizer.threshold_min.copy_(torch.as_tensor(low, dtype=quantizer.threshold_min.dtype))
            quantizer.threshold_max.copy_(torch.as_tensor(high, dtype=quantizer.threshold_max.dtype))


class _Recorder:
    """A symmetric calibration function that records its calls."""

    def __init__(self, result=2.0):
        self.calls, self.result = [], result

    def __call__(self, *, value, threshold):
        self.calls.append((value, threshold))
        return torch.full_like(threshold, self.result)


# --- base ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "tensor_info, expected",
    [
        (None, (None, ())),
        (TensorInfo(shape=(64, 3, 3, 3), channel_axis=0), (0, (64, 1, 1, 1))),
        (TensorInfo(shape=(8, 16, 32, 32), channel_axis=1), (1, (1, 16, 1, 1))),
        (TensorInfo(shape=(4, 10), channel_axis=-1), (-1, (1, 10))),
    ],
    ids=["layerwise", "axis-0", "axis-1", "negative-axis"],
)
def test_analyze_tensor_info(tensor_info, expected):
    assert _analyze_tensor_info(tensor_info) == expected


def test_base_is_abstract_and_checks_the_channel_axis():
    with pytest.raises(TypeError, match="abstract"):
        FakeQuantization(channel_axis=None)

    class Incomplete(FakeQuantization):
        def calc_scale(self):
            return torch.ones(())

    with pytest.raises(TypeError, match="abstract"):
        Incomplete(channel_axis=None)

    class Complete(Incomplete):
        calc_zero_point = _calibrate = _brisquet = lambda self, *args: None

    with pytest.raises(TypeError, match=_arg_error("channel_axis", "int", "str")):
        Complete(channel_axis="0")
    quantizer = Complete(channel_axis=2)
    assert quantizer.channel_axis == 2 and not quantizer.calibration_enabled and quantizer.quantization_enabled
    assert [name for name, _ in quantizer.named_parameters()] == list(_CARRIERS)
    assert all(not p.requires_grad and p.numel() == 0 for p in quantizer.parameters())


@pytest.mark.parametrize(
    "calibration, quantization, calls, threshold, quantized",
    [
        (False, True, 0, 1.0, True),
        (True, False, 1, 2.0, False),
        (True, True, 1, 2.0, True),
        (False, False, 0, 1.0, False),
    ],
    ids=["quantize", "calibrate", "both", "neither"],
)
def test_modes(calibration, quantization, calls, threshold, quantized):
    recorder = _Recorder(result=2.0)
    quantizer = SymmetricFakeQuantization(None, calibration_function=recorder)
    _set_range(quantizer, None, 1.0)
    quantizer.calibration_enabled, quantizer.quantization_enabled = calibration, quantization
    value = torch.tensor([0.3, -1.7, 5.0])
    output = quantizer(value)
    assert len(recorder.calls) == calls and quantizer.threshold.item() == threshold
    if calls:  # the buffer itself, not a copy
        assert recorder.calls[0][0] is value and recorder.calls[0][1] is quantizer.threshold
    if quantized:  # with the range of this very batch
        torch.testing.assert_close(output, quantizer.calc_fake_quantized_value(value))
        assert output.max().item() == pytest.approx(127 * 2 * threshold / 255)
    else:
        assert output is value


@pytest.mark.filterwarnings("ignore:A fake quantizer quantizes before calibration")
def test_autocast_converts_once_and_keeps_parameter_objects():
    quantizer = AsymmetricFakeQuantization(None)
    optimizer = torch.optim.SGD(quantizer.parameters(), lr=0.1)
    quantizer(torch.ones(3, dtype=torch.float64))
    tensors = list(quantizer.parameters()) + list(quantizer.buffers())
    assert len(tensors) == 6 and all(t.dtype == torch.float64 for t in tensors)  # the carriers too
    assert optimizer.param_groups[0]["params"][2] is quantizer.alpha_threshold
    quantizer(torch.ones(3, dtype=torch.float32))
    assert quantizer.threshold_min.dtype == torch.float64

    fixed = SymmetricFakeQuantization(None, device="cpu", dtype=torch.float32)
    assert not fixed.autocast
    fixed(torch.ones(3, dtype=torch.float64))
    assert fixed.threshold.dtype == fixed.alpha_threshold.dtype == torch.float32


@pytest.mark.parametrize("calibration, quantization", [(False, False), (True, False), (True, True)])
def test_fake_quantized_value_is_safe_in_every_mode(calibration, quantization):
    recorder = _Recorder()
    quantizer = SymmetricFakeQuantization(None, calibration_function=recorder)
    _set_range(quantizer, None, 1.0)
    quantizer.calibration_enabled, quantizer.quantization_enabled = calibration, quantization
    value = torch.tensor([0.5, 1.0, -2.0], requires_grad=True)
    result = quantizer.calc_fake_quantized_value(value)
    assert not result.requires_grad and not recorder.calls
    torch.testing.assert_close(result, torch.tensor([64.0, 127.0, -128.0]) * 2 / 255)


# --- symmetric ------------------------------------------------------------------


def test_symmetric_initial_state():
    quantizer = SymmetricFakeQuantization(None)
    assert quantizer.threshold.shape == () and quantizer.threshold.item() == pytest.approx(1e-9)
    assert quantizer.alpha_threshold.item() == 1.0 and quantizer.alpha_threshold.requires_grad
    assert (quantizer._q_range, quantizer._q_min, quantizer._q_max) == (255, -128, 127)
    zero_point = quantizer.calc_zero_point()
    assert zero_point.dtype == torch.int8 and zero_point.shape == () and zero_point.item() == 0
    assert quantizer.calc_scale().item() == pytest.approx(2e-9 / 255)
    with pytest.warns(RuntimeWarning, match="quantizes before calibration"):
        output = quantizer(torch.tensor([5.0, -5.0, 1e-12]))
    torch.testing.assert_close(output.detach(), torch.tensor([127.0, -128.0, 0.0]) * 2e-9 / 255)
    assert [name for name, _ in quantizer.named_parameters()] == [*_CARRIERS, "alpha_threshold"]
    assert list(quantizer.state_dict()) == ["alpha_threshold", "threshold"]


def test_symmetric_worked_example():
    quantizer = SymmetricFakeQuantization(None)
    _set_range(quantizer, None, 127.5)  # a scale of exactly 1
    value = torch.tensor([127.5, -127.5, 0.0, 0.5, -0.5, 126.4, 127.0, -128.0, -130.0], requires_grad=True)
    output = quantizer(value)
    # 127.5 rounds to 128 and is clamped to 127; -127.5 rounds half up to -127.
    assert output.tolist() == [127.0, -127.0, 0.0, 1.0, 0.0, 126.0, 127.0, -128.0, -128.0]
    output.sum().backward()
    # The gradient passes wherever the rounded value lies on the grid, its end levels included.
    assert value.grad.tolist() == [0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0]


@pytest.mark.parametrize("alpha, effective, has_grad", [(2.0, 1.3, False), (0.0, 0.1, False), (0.75, 0.75, True)])
def test_symmetric_alpha_is_clamped_where_used(alpha, effective, has_grad):
    quantizer = SymmetricFakeQuantization(None)
    _set_range(quantizer, None, 1.0)
    with torch.no_grad():
        quantizer.alpha_threshold.fill_(alpha)
    scale = quantizer.calc_scale()
    assert scale.item() == pytest.approx(2 * effective / 255)
    scale.backward()
    assert quantizer.alpha_threshold.item() == alpha
    assert (quantizer.alpha_threshold.grad.item() != 0) == has_grad


@pytest.mark.parametrize("num_bits, q_min, q_max", [(7, -64, 63), (4, -8, 7), (1, -1, 0)])
def test_symmetric_narrow_grids(num_bits, q_min, q_max):
    quantizer = SymmetricFakeQuantization(None, num_bits=num_bits)
    _set_range(quantizer, None, 1.0)
    assert (quantizer._q_min, quantizer._q_max) == (q_min, q_max)
    assert quantizer.calc_scale().item() == pytest.approx(2 / (2**num_bits - 1))
    assert quantizer.calc_zero_point().dtype == torch.int8
    levels = quantizer(torch.linspace(-3, 3, 101)).detach() / quantizer.calc_scale().detach()
    assert levels.min().item() == q_min and levels.max().item() == pytest.approx(q_max)


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize(
    "num_bits, error, message",
    [
        (8.0, TypeError, _arg_error("num_bits", "int", "float")),
        (True, TypeError, _arg_error("num_bits", "int", "bool")),
        (None, TypeError, _arg_error("num_bits", "int", "NoneType")),
        (9, ValueError, "^num_bits must be from 1 to 8, got 9$"),
        (0, ValueError, "^num_bits must be from 1 to 8, got 0$"),
        (-1, ValueError, "^num_bits must be from 1 to 8, got -1$"),
    ],
)
def test_num_bits_is_checked(quantizer_class, num_bits, error, message):
    with pytest.raises(error, match=message):
        quantizer_class(None, num_bits=num_bits)
    assert quantizer_class(None, None, differentiable_round_half_up, 8)._q_range == 255


def test_symmetric_channelwise_and_half_precision():
    quantizer = SymmetricFakeQuantization(TensorInfo(shape=(64, 32, 3, 3), channel_axis=0), dtype=torch.float16)
    for tensor in (quantizer.threshold, quantizer.alpha_threshold, quantizer.calc_scale()):
        assert tensor.shape == (64, 1, 1, 1) and tensor.dtype == torch.float16
    assert quantizer.calc_zero_point().shape == (64, 1, 1, 1) and quantizer.calc_zero_point().dtype == torch.int8


# --- asymmetric -----------------------------------------------------------------


def test_asymmetric_initial_state():
    quantizer = AsymmetricFakeQuantization(None)
    values = [quantizer.threshold_min, quantizer.threshold_max, quantizer.alpha_threshold, quantizer.alpha_width]
    assert [v.item() for v in values] == pytest.approx([-1e-9, 1e-9, 0.0, 1.0])
    assert (quantizer._q_range, quantizer._q_min, quantizer._q_max) == (255, 0, 255)
    assert AsymmetricFakeQuantization(None, num_bits=4)._q_max == 15
    assert list(quantizer.state_dict()) == ["alpha_threshold", "alpha_width", "threshold_min", "threshold_max"]


@pytest.mark.parametrize(
    "alpha_threshold, alpha_width, scale, zero_point, adjusted",
    [
        (0.0, 1.0, 4 / 255, 64.0, (-1.0, 3.0)),
        (0.5, 1.2, 4 / 255, 0.0, (0.6, 4.6)),  # act as 0.4 and 1.0; raw zero point -38.25
        (-0.5, 0.2, 2 / 255, 230.0, (-1.8, 0.2)),  # act as -0.2 and 0.5
    ],
    ids=["initial-factors", "factors-above", "factors-below"],
)
def test_asymmetric_worked_example(alpha_threshold, alpha_width, scale, zero_point, adjusted):
    quantizer = AsymmetricFakeQuantization(None)
    _set_range(quantizer, -1.0, 3.0)
    with torch.no_grad():
        quantizer.alpha_threshold.fill_(alpha_threshold)
        quantizer.alpha_width.fill_(alpha_width)
    assert [t.item() for t in quantizer._recalc_thresholds()] == pytest.approx(adjusted)
    assert quantizer.calc_scale().item() == pytest.approx(scale)
    assert quantizer.calc_zero_point().item() == zero_point and quantizer.calc_zero_point().is_floating_point()
    if alpha_threshold == 0.0:
        # 3.0 is 255.25 steps above the zero point's -64: level 255; -1.0 is 0.25: level 0.
        output = quantizer(torch.tensor([3.0, -1.0, 0.0])).detach()
        torch.testing.assert_close(output, torch.tensor([191.0, -64.0, 0.0]) * 4 / 255)


@pytest.mark.parametrize(
    "returned, stored",
    [((0.5, 2.0), (0.0, 2.0)), ((-0.3, 2.0), (-0.3, 2.0)), ((-2.0, -0.5), (-2.0, 0.0))],
    ids=["min-above-zero", "kept", "max-below-zero"],
)
def test_asymmetric_calibration_keeps_zero_inside_the_range(returned, stored):
    def calibration(*, value, threshold_min, threshold_max):
        return tuple(torch.full_like(threshold_min, bound) for bound in returned)

    quantizer = AsymmetricFakeQuantization(None, calibration_function=calibration)
    buffers = quantizer.threshold_min, quantizer.threshold_max
    quantizer.calibration_enabled, quantizer.quantization_enabled = True, False
    quantizer(torch.ones(3))
    assert (quantizer.threshold_min.item(), quantizer.threshold_max.item()) == pytest.approx(stored)
    assert (quantizer.threshold_min, quantizer.threshold_max) == buffers


def test_asymmetric_calibration_result_must_be_a_pair():
    quantizer = AsymmetricFakeQuantization(None, calibration_function=lambda **kwargs: (torch.zeros(()),))
    quantizer.calibration_enabled = True
    with pytest.raises(ValueError):
        quantizer(torch.ones(3))
    assert quantizer.threshold_min.item() == pytest.approx(-1e-9)


def test_asymmetric_channelwise_shapes():
    quantizer = AsymmetricFakeQuantization(TensorInfo(shape=(2, 5, 4, 4), channel_axis=1))
    for tensor in (quantizer.threshold_min, quantizer.alpha_width, quantizer.calc_scale(), quantizer.calc_zero_point()):
        assert tensor.shape == (1, 5, 1, 1)


# --- shared behaviour -------------------------------------------------------------


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
def test_all_zero_channel_gives_finite_zeros_and_gradients(quantizer_class):
    info = TensorInfo(shape=(3, 4), channel_axis=0)
    calibration = (SymmetricMinMaxCalibration if quantizer_class is SymmetricFakeQuantization else AsymmetricMinMaxCalibration)
    quantizer = quantizer_class(info, calibration_function=calibration(tensor_info=info))
    value = torch.tensor([[1.0, -2.0, 0.5, 0.0], [0.0, 0.0, 0.0, 0.0], [3.0, 1.0, -1.0, 2.0]])
    quantizer.calibration_enabled = True
    quantizer(value)
    quantizer.calibration_enabled = False
    _set_range(quantizer, torch.tensor([[-2.0], [0.0], [-1.0]]), torch.tensor([[2.0], [0.0], [3.0]]))  # as after pruning
    value.requires_grad_()
    output = quantizer(value)
    output.backward(torch.ones_like(output))
    assert output[1].tolist() == [0.0] * 4 and torch.isfinite(output).all()
    gradients = [value.grad] + [p.grad for p in quantizer.parameters() if p.requires_grad]
    assert all(torch.isfinite(g).all() for g in gradients)
    assert value.grad[1].tolist() == [1.0] * 4


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_small_ranges_keep_their_scale_in_every_floating_type(quantizer_class, dtype):
    # A range of a few thousandths (small weights) is a normal range: the floor
    # that keeps zero ranges finite must not coarsen its grid, in half precision too.
    value = (torch.linspace(-1.0, 1.0, 101) * 2e-3).to(dtype)
    quantizer = quantizer_class(None, device="cpu", dtype=dtype)
    _set_range(quantizer, -2e-3, 2e-3)
    expected_scale = 4e-3 / 255
    assert float(quantizer.calc_scale()) == pytest.approx(expected_scale, rel=1e-2)
    error = (quantizer(value).float() - value.float()).abs().max()
    assert float(error) <= expected_scale


def _composed(function):
    # A rounding function outside the fused set: the quantizer falls back to
    # the composed operations, whose gradients the fused node must reproduce.
    return lambda value: function(value)


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize("tensor_info", [None, TensorInfo(shape=(4, 5, 6), channel_axis=1)], ids=["layerwise", "channelwise"])
def test_fused_gradients_equal_those_of_the_composed_operations(quantizer_class, tensor_info):
    torch.manual_seed(3)
    value = torch.randn(4, 5, 6, dtype=torch.float64) * 2  # up to about three times the range
    grad_output = torch.randn(4, 5, 6, dtype=torch.float64)
    results = []
    for rounding in (differentiable_round_half_up, _composed(differentiable_round_half_up)):
        quantizer = quantizer_class(tensor_info, rounding_function=rounding, device="cpu", dtype=torch.float64)
        _set_range(quantizer, -1.3, 1.1)
        with torch.no_grad():
            quantizer.alpha_threshold.fill_(0.3 if quantizer_class is AsymmetricFakeQuantization else 0.9)
            # torch's clamp passes no gradient at its bounds themselves: keep
            # inputs off the end levels, where the two would differ.
            shift = quantizer.calc_zero_point() if quantizer_class is AsymmetricFakeQuantization else 0.0
            levels = round_half_up(value / quantizer.calc_scale() + shift)
            value = torch.where((levels == quantizer._q_min) | (levels == quantizer._q_max), value * 3, value)
        x = value.clone().requires_grad_()
        output = quantizer(x)
        output.backward(grad_output)
        results.append([output.detach(), x.grad] + [p.grad for p in quantizer.parameters() if p.requires_grad])
    fused, composed = results
    assert len(fused) == len(composed)
    for first, second in zip(fused, composed):
        torch.testing.assert_close(first, second)


@pytest.mark.parametrize(
    "rounding", [differentiable_round_half_up, _composed(differentiable_round_half_up)], ids=["fused", "composed"]
)
def test_asymmetric_levels_add_the_zero_point_after_rounding(rounding):
    # Scale 1 and zero point 200: in float32, 0.49999997 + 200 is 200.5.
    quantizer = AsymmetricFakeQuantization(None, rounding_function=rounding)
    quantizer.threshold_min.fill_(-200.0)
    quantizer.threshold_max.fill_(55.0)
    with torch.no_grad():
        assert (quantizer.calc_scale().item(), quantizer.calc_zero_point().item()) == (1.0, 200.0)
        assert quantizer(torch.tensor([0.49999997, 1.49999988, 2.5, -0.5])).tolist() == [0.0, 1.0, 3.0, 0.0]


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
def test_uncalibrated_warning_comes_once_and_not_after_calibration(quantizer_class):
    fresh = quantizer_class(None)
    with pytest.warns(RuntimeWarning, match="Calibrate the model first"):
        fresh(torch.ones(2))
    calibrated = quantizer_class(None)
    calibrated.load_state_dict(_calibrated_state(quantizer_class))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fresh(torch.ones(2))
        calibrated(torch.ones(2))
        quantizer_class(None).calc_fake_quantized_value(torch.ones(2))


def _calibrated_state(quantizer_class):
    quantizer = quantizer_class(None)
    _set_range(quantizer, -1.0, 1.0)
    return quantizer.state_dict()


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
def test_export_carriers_stay_out_of_checkpoints(quantizer_class):
    source = quantizer_class(TensorInfo(shape=(3, 2), channel_axis=0))
    _set_range(source, -1.0, 2.0)
    for name in _CARRIERS:  # as an export leaves them
        getattr(source, name).data = torch.ones(3)
    state = source.state_dict()
    assert not set(_CARRIERS) & set(state)
    old_checkpoint = dict(state, **{name: torch.ones(3) for name in _CARRIERS})
    for checkpoint in (state, old_checkpoint):
        target = quantizer_class(TensorInfo(shape=(3, 2), channel_axis=0))
        assert not target.load_state_dict(checkpoint).missing_keys
        assert all(getattr(target, name).numel() == 0 for name in _CARRIERS)
        torch.testing.assert_close(target(torch.ones(3, 2)), source(torch.ones(3, 2)))
    for copied in (copy.deepcopy(source), pickle.loads(pickle.dumps(source))):
        assert list(copied.state_dict()) == list(state)


# --- calibrated mark ----------------------------------------------------------------


def _min_max_quantizer(quantizer_class, tensor_info=None):
    calibration = SymmetricMinMaxCalibration if quantizer_class is SymmetricFakeQuantization else AsymmetricMinMaxCalibration
    return quantizer_class(tensor_info, calibration_function=calibration(tensor_info=tensor_info))


def _calibration_step(quantizer, value):
    quantizer.calibration_enabled, quantizer.quantization_enabled = True, False
    try:
        quantizer(value)
    finally:
        quantizer.calibration_enabled, quantizer.quantization_enabled = False, True
    return quantizer


def _calibrated_on_zeros(quantizer_class):
    # The running extremes of zeros keep the initial range.
    return _calibration_step(_min_max_quantizer(quantizer_class), torch.zeros(4))


def _loaded(state_dict, strict=True):
    def build(quantizer_class):
        quantizer = quantizer_class(None)
        quantizer.load_state_dict(state_dict(quantizer_class), strict=strict)
        return quantizer

    return build


def _fresh_state_loaded_into_a_calibrated_quantizer(quantizer_class):
    quantizer = _calibrated_on_zeros(quantizer_class)
    quantizer.load_state_dict(quantizer_class(None).state_dict())
    return quantizer


def _refused_nan_step(quantizer_class):
    quantizer = _min_max_quantizer(quantizer_class)
    with pytest.raises(NonFiniteCalibrationError):
        _calibration_step(quantizer, torch.tensor([0.0, float("nan")]))
    return quantizer


def _failed_calibration(quantizer_class):
    def refuse(**kwargs):
        raise ValueError("refused")

    quantizer = quantizer_class(None, calibration_function=refuse)
    with pytest.raises(ValueError, match="refused"):
        _calibration_step(quantizer, torch.ones(4))
    return quantizer


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize(
    "build, calibrated",
    [
        (lambda cls: cls(None), False),
        (_calibrated_on_zeros, True),
        (lambda cls: copy.deepcopy(_calibrated_on_zeros(cls)), True),
        (lambda cls: pickle.loads(pickle.dumps(_calibrated_on_zeros(cls))), True),
        (_loaded(lambda cls: _calibrated_on_zeros(cls).state_dict()), True),
        (_loaded(lambda cls: saved_and_loaded(_calibrated_on_zeros(cls).state_dict())), True),
        (_loaded(lambda cls: cls(None).state_dict()), False),
        (_loaded(lambda cls: saved_and_loaded(cls(None).state_dict())), False),
        (_loaded(lambda cls: dict(_calibrated_on_zeros(cls).state_dict())), None),
        (_fresh_state_loaded_into_a_calibrated_quantizer, False),
        (_loaded(lambda cls: {}, strict=False), False),
        (lambda cls: _calibration_step(cls(None), torch.ones(4)), False),
        (_failed_calibration, False),
        (_refused_nan_step, False),
    ],
    ids=[
        "fresh",
        "calibrated-on-zeros",
        "deep-copy-keeps-the-mark",
        "pickle-keeps-the-mark",
        "loaded-state-dict-of-an-initial-range",
        "torch-save-keeps-the-mark",
        "loaded-state-dict-of-a-fresh-quantizer",
        "torch-save-keeps-no-mark",
        "plain-dict-without-metadata-unknown",
        "loading-a-fresh-state-drops-the-mark",
        "load-without-the-range",
        "calibration-step-without-a-function",
        "calibration-function-raised",
        "calibration-step-refused-nan",
    ],
)
def test_calibrated_means_a_calibration_step_or_a_load_set_the_range(quantizer_class, build, calibrated):
    quantizer = build(quantizer_class)
    assert quantizer._has_initial_range()  # the values alone cannot tell
    assert quantizer.is_calibrated is calibrated
    # The mark stays out of the saved state: keys and values as a fresh quantizer's.
    fresh = quantizer_class(None).state_dict()
    assert quantizer.state_dict().keys() == fresh.keys()
    assert all(torch.equal(quantizer.state_dict()[key], value) for key, value in fresh.items())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quantizer(torch.zeros(2))
    assert [str(w.message).startswith("A fake quantizer quantizes before calibration") for w in caught] == (
        [] if calibrated else [True]
    )


def _not_finite_from_finite_values(*, value, **bounds):
    # A calibration function that makes a NaN range out of any value.
    nan = tuple(torch.full_like(bound, float("nan")) for bound in bounds.values())
    return nan[0] if len(nan) == 1 else nan


_CHANNELS = TensorInfo(shape=(2, 3), channel_axis=0)
_NAN, _INF = float("nan"), float("inf")


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize("tensor_info", [None, _CHANNELS], ids=["layerwise", "channelwise"])
@pytest.mark.parametrize(
    "calibration, value, cause",
    [
        (None, [[1.0, _NAN, 2.0], [0.5, 0.0, -1.0]], "found NaN values in the torch.float32 tensor it calibrates on"),
        (None, [[1.0, _INF, 2.0], [0.5, 0.0, -1.0]], "found infinite values in the torch.float32 tensor it calibrates on"),
        (None, [[1.0, 3.0, 2.0], [0.5, -_INF, _NAN]], "found NaN and infinite values in the torch.float32 tensor it calibrates on"),
        (_not_finite_from_finite_values, [[1.0, 3.0, 2.0], [0.5, 0.0, -1.0]], "got a range that is not finite from its calibration function"),
    ],
    ids=["nan", "inf", "nan-and-minus-inf-in-one-channel", "calibration-function-made-nan"],
)
def test_a_calibration_step_refuses_a_range_that_is_not_finite(quantizer_class, tensor_info, calibration, value, cause):
    quantizer = _min_max_quantizer(quantizer_class, tensor_info)
    finite = torch.tensor([[1.0, -2.0, 0.5], [4.0, 0.25, -0.5]])
    _calibration_step(quantizer, finite)
    if calibration is not None:
        quantizer._calibration_function = calibration
    before = {key: tensor.clone() for key, tensor in quantizer.state_dict().items()}
    with pytest.raises(NonFiniteCalibrationError) as info:
        _calibration_step(quantizer, torch.tensor(value))
    assert isinstance(info.value, ValueError) and info.value.quantizer is quantizer
    assert str(info.value) == (
        f"A calibration step of {quantizer_class.__name__} {cause}: its range would not be finite, and is left as it was"
    )
    after = quantizer.state_dict()
    assert all(torch.equal(after[key], tensor) for key, tensor in before.items())
    assert torch.isfinite(quantizer(finite)).all()


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize(
    "dtype, fits, overflows, largest, advice",
    [
        (torch.float16, 3e4, 4e4, "40000", "; calibrate the model in float32"),
        (torch.float32, 1e38, 2e38, "2e+38", ""),
    ],
    ids=["float16", "float32"],
)
def test_a_range_whose_scale_overflows_is_refused(quantizer_class, dtype, fits, overflows, largest, advice):
    # 2 x T, the symmetric scale's numerator, and the asymmetric width 2 x T
    # lie beyond the type's largest value, though the range itself is finite.
    quantizer = _min_max_quantizer(quantizer_class).to(dtype)
    _calibration_step(quantizer, torch.tensor([-fits, fits], dtype=dtype))  # 2 x fits still fits
    before = {key: tensor.clone() for key, tensor in quantizer.state_dict().items()}
    with pytest.raises(NonFiniteCalibrationError) as info:
        _calibration_step(quantizer, torch.tensor([-overflows, 1.0, overflows], dtype=dtype))
    assert str(info.value) == (
        f"A calibration step of {quantizer_class.__name__} found values up to {largest} in the {dtype} tensor it "
        f"calibrates on: the scale of that range is not finite in {dtype}, and the range is left as it was{advice}"
    )
    after = quantizer.state_dict()
    assert all(torch.equal(after[key], tensor) for key, tensor in before.items())
    assert torch.isfinite(quantizer(torch.tensor([-1.5 * overflows, 0.5, 1.5 * overflows], dtype=dtype))).all()


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize(
    "convert",
    [
        lambda q: q.double(),
        lambda q: q.bfloat16(),
        lambda q: q.half().float(),
        lambda q: q(torch.ones(2, dtype=torch.float64)),  # the one-time conversion
    ],
    ids=["to-float64", "to-bfloat16", "through-float16", "first-input-in-float64"],
)
@pytest.mark.filterwarnings("ignore:A fake quantizer quantizes before calibration")
def test_an_initial_range_in_another_floating_type_is_not_calibrated(quantizer_class, convert):
    # float64 holds float32's 1e-9 a few ulps off 1e-9, bfloat16 rounds it,
    # half precision flushes it to zero: none of these ranges was calibrated.
    quantizer = quantizer_class(None)
    convert(quantizer)
    assert not quantizer.is_calibrated


_MODES = {"calibration": (True, False), "quantization": (False, True)}


@pytest.mark.parametrize("quantizer_class", _QUANTIZERS)
@pytest.mark.parametrize("mode", list(_MODES))
@pytest.mark.filterwarnings("ignore:A fake quantizer quantizes before calibration")
def test_first_call_inside_an_autocast_region_keeps_the_range_dtype(quantizer_class, mode):
    # The input has the region's type, not the model's: a range taken to
    # bfloat16 would stay there, where float32 optimiser steps round to nothing.
    quantizer = _min_max_quantizer(quantizer_class)
    _set_range(quantizer, -1.0, 1.0)
    quantizer.calibration_enabled, quantizer.quantization_enabled = _MODES[mode]
    tensors = list(quantizer.parameters()) + list(quantizer.buffers())
    with torch.autocast("cpu", dtype=torch.bfloat16):
        quantizer(torch.linspace(-2.0, 2.0, 8, dtype=torch.bfloat16))
    assert not quantizer.autocast  # the conversion is done, on the input's device
    assert [t.dtype for t in list(quantizer.parameters()) + list(quantizer.buffers())] == [torch.float32] * len(tensors)
    assert quantizer.calc_zero_point().dtype == (torch.int8 if quantizer_class is SymmetricFakeQuantization else torch.float32)
    quantizer(torch.ones(2, dtype=torch.float64))  # once done, not again
    assert all(t.dtype == torch.float32 for t in tensors)
