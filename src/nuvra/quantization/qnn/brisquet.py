"""Fake quantizers: the abstract base, the symmetric and the asymmetric quantizer.

A fake quantizer sits on the path of one tensor (an activation, a weight or a
bias).  In calibration mode it records the range of the tensors passing
through; in quantization mode it returns their quantize-clip-dequantize image,
differentiable with respect to the input and the trainable range factors;
while a model is exported to ONNX (with ``torch.onnx.export(..., dynamo=False)``)
it stands as a QuantizeLinear/DequantizeLinear pair.  On CPU, range
arithmetic and quantize-clip-dequantize run as one native autograd node
(``native_fake_quantize``), with the values of the torch operations.  A
quantizer whose input needs no gradient (a network's input) links its output
to its range, so that the convolution taking it computes the range gradient
without an input gradient (``linked_input``).

>>> quantizer = SymmetricFakeQuantization(None)
>>> quantizer.threshold.fill_(1.0)
tensor(1.)
>>> quantizer(torch.tensor([0.5, 1.0, -2.0])).detach()
tensor([ 0.5020,  0.9961, -1.0039])
"""

import contextlib
import functools
import warnings
import weakref
from abc import ABCMeta, abstractmethod
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Type, Union

import torch
import torch.nn as nn

from nuvra.quantization.calibration.functions import (
    AsymmetricCalibrationFunction,
    NonFiniteCalibrationError,
    SymmetricCalibrationFunction,
)
from nuvra.quantization.qnn.linked_input import can_link_quantized_input, link_quantized_input
from nuvra.quantization.qnn.native_fake_quantize import asymmetric_fake_quantize, symmetric_fake_quantize
from nuvra.quantization.utils.common import (
    CustomOnnxExport,
    TensorInfo,
    differentiable_round_half_to_even,
    differentiable_round_half_up,
    in_onnx_export,
    round_half_up,
    untraced,
)
from nuvra.quantization.utils.state_dict import keep_out_of_state_dict
from nuvra.utils.common import eager_under_compile, first_non_finite

__all__ = ["FakeQuantization", "SymmetricFakeQuantization", "AsymmetricFakeQuantization"]

# Initial magnitude of every range bound: a quantizer is useless until calibrated.
_THRESHOLD_EPS = 1e-9
# The largest magnitude of a range bound that is still the initial one, as
# any floating type holds it after conversions: bfloat16 rounds 1e-9 by up to
# 0.4 %, a float32 value taken to float64 is off by a few ulps, and half
# precision flushes it to zero.
_INITIAL_BOUND_MAX = _THRESHOLD_EPS * 1.01
# The export's zero points are 8-bit, so wider grids have no exported form.
_MIN_NUM_BITS = 1
_MAX_NUM_BITS = 8

# The key of a quantizer's state dict metadata that says whether its range
# was calibrated.
_CALIBRATED_METADATA = "calibrated"

_SCALE_CARRIER = "_FakeQuantization__scale_onnx_export_parameter"
_ZERO_POINT_CARRIER = "_FakeQuantization__zero_point_onnx_export_parameter"
# How an export shows a stored tensor that a quantizer takes: in the export
# vessel that holds it, or as a constant.
_STORED_IN_VESSEL = "vessel"
_STORED_AS_CONSTANT = "constant"

_UNCALIBRATED_WARNING = (
    "A fake quantizer quantizes before calibration: its range is still the initial one "
    "(about 1e-9), so almost every value maps to an end level. Calibrate the model first."
)
_DYNAMO_EXPORT_ERROR = (
    "Fake quantizers export as QuantizeLinear/DequantizeLinear pairs only with the "
    "TorchScript-based exporter: pass dynamo=False to torch.onnx.export, or use "
    "nuvra.quantization.utils.onnx_export.export_onnx"
)


def _analyze_tensor_info(tensor_info: Optional[TensorInfo]) -> Tuple[Optional[int], Tuple[int, ...]]:
    """Returns channel axis for threshold and threshold shape by tensor description.

    Args:
        tensor_info: Description of the quantized tensor, or None for layerwise
            quantization.

    Returns:
        The pair (channel axis, threshold shape): (None, ()) when layerwise,
        otherwise the description's channel axis and a shape of ones with the
        channel count at that axis.

    >>> _analyze_tensor_info(TensorInfo(shape=(8, 16, 32, 32), channel_axis=1))
    (1, (1, 16, 1, 1))
    """
    if not tensor_info:
        return None, ()
    threshold_shape = [1] * len(tensor_info.shape)
    threshold_shape[tensor_info.channel_axis] = tensor_info.shape[tensor_info.channel_axis]
    return tensor_info.channel_axis, tuple(threshold_shape)


def _is_initial_bound(bound: torch.Tensor) -> bool:
    # Whether every element of a range bound is the initial +-1e-9 (NaN is not).
    return bool(torch.all(bound.abs() <= _INITIAL_BOUND_MAX))


def _check_finite_range(quantizer: "FakeQuantization", value: torch.Tensor, *bounds: torch.Tensor) -> None:
    # A calibration step stores no range that is not finite: a running
    # extreme never leaves NaN or inf once it holds one, and a quantizer with
    # such a range outputs NaN on every input.
    if all(first_non_finite(bound) is None for bound in bounds):
        return
    found = [text for text, test in (("NaN", torch.isnan), ("infinite", torch.isinf)) if bool(test(value).any())]
    if found:
        cause = f"found {' and '.join(found)} values in the {value.dtype} tensor it calibrates on"
    else:
        cause = "got a range that is not finite from its calibration function"
    raise NonFiniteCalibrationError(
        f"A calibration step of {type(quantizer).__name__} {cause}: its range would not be finite, "
        "and is left as it was",
        quantizer,
    )


def _check_finite_scale(quantizer: "FakeQuantization", value: torch.Tensor, previous: Dict[str, torch.Tensor]) -> None:
    # A finite range need not have a finite scale: 2·T, or the width of an
    # asymmetric range, overflows beyond the type's largest value (65504 in
    # half precision, 3.4e38 in float32), and the quantizer would output NaN.
    # Such a step is undone (``previous``: the range tensors it replaced) and
    # refused.
    dtype = quantizer._buffers[next(iter(previous))].dtype
    with torch.no_grad():
        scale, zero_point = quantizer._scale_and_zero_point()
        finite = first_non_finite(scale) is None and first_non_finite(zero_point) is None
    if finite:
        return
    largest = float(value.detach().abs().max())
    for name, data in previous.items():
        quantizer._buffers[name].data = data
    advice = "; calibrate the model in float32" if dtype == torch.float16 else ""
    raise NonFiniteCalibrationError(
        f"A calibration step of {type(quantizer).__name__} found values up to {largest:.6g} in the {value.dtype} "
        f"tensor it calibrates on: the scale of that range is not finite in {dtype}, and the range is left "
        f"as it was{advice}",
        quantizer,
    )


def _check_num_bits(num_bits: int) -> None:
    if not _MIN_NUM_BITS <= num_bits <= _MAX_NUM_BITS:
        raise ValueError(f"num_bits must be from {_MIN_NUM_BITS} to {_MAX_NUM_BITS}, got {num_bits}")


@functools.lru_cache(maxsize=None)
def _smallest_positive(dtype: torch.dtype) -> float:
    # The smallest positive value of a floating dtype (its smallest subnormal):
    # a floor that keeps a scale positive, so an all-zero channel stays finite,
    # while every scale the dtype can hold passes unchanged (half precision's
    # smallest normal value, 6.1e-5, is coarser than the scale of many weights).
    if not dtype.is_floating_point:
        return 1.0
    info = torch.finfo(dtype)
    return info.smallest_normal * info.eps


def _conversion_target(input_tensor: torch.Tensor) -> Union[torch.Tensor, torch.device]:
    # What the one-time conversion takes from the first input: its dtype and
    # device, or its device alone inside an autocast region, where the input
    # has the region's type and not the model's (a range held in bfloat16
    # would stay there, too coarse for its optimiser's steps).
    device_type = input_tensor.device.type
    if torch.amp.is_autocast_available(device_type) and torch.is_autocast_enabled(device_type):
        return input_tensor.device
    return input_tensor


def _exported_scale(scale: torch.Tensor) -> torch.Tensor:
    # The scale in float32, as QuantizeLinear takes it. One below float32's
    # smallest positive value (a zero range held in float64) would become a
    # zero divisor there: it takes that smallest value instead.
    return torch.clamp_min(scale.to(torch.float32), _smallest_positive(torch.float32))


# Rounding functions whose gradient passes straight through, by whether they
# round halves up: quantizers using them compute in one fused autograd node.
_STRAIGHT_THROUGH_ROUNDING = {differentiable_round_half_up: True, differentiable_round_half_to_even: False}


def _registered_tensor(module: nn.Module, name: str) -> Optional[torch.Tensor]:
    # ``getattr(module, name)`` for one of the module's parameters or buffers,
    # read from the tables nn.Module keeps them in: its attribute lookup
    # reaches those only after a failed instance lookup has built an
    # AttributeError, which on a quantizer's every call costs as much as the
    # native work on a small tensor.
    parameters = module._parameters
    if name in parameters:
        return parameters[name]
    buffers = module._buffers
    if name in buffers:
        return buffers[name]
    return getattr(module, name)


def _round(value: torch.Tensor, half_up: bool) -> torch.Tensor:
    return round_half_up(value) if half_up else torch.round(value)


def _grid_levels(input_tensor, scale, zero_point, q_min: int, q_max: int, half_up: bool):
    # x / s, its level (plus the zero point) and that level clipped to the
    # grid. The zero point is an integer: it is added after rounding, as
    # QuantizeLinear does, since x / s + z loses the low bits of x / s.
    scaled = input_tensor / scale
    rounded = _round(scaled, half_up)
    if zero_point is not None:
        rounded = rounded.add_(zero_point)
    return scaled, rounded, torch.clamp(rounded, q_min, q_max)


def _scale_term(inside, centred, scaled):
    # The output's derivative in the scale: the centred level less x / s on
    # the grid, the centred end level off it.
    return torch.where(inside, centred - scaled, centred)


def _grid_partials(input_tensor, scale, zero_point, q_min: int, q_max: int, half_up: bool, with_outside: bool):
    # The output's derivative in the scale, and the mask of the elements
    # clipped to the grid when asked, for a convolution that sums them itself.
    # On the CPU, a range that clips nothing (a calibrated input range, as a
    # rule) gives no mask: the zero point's gradient is then zero without a
    # convolution. A device tensor keeps its mask, as the test would wait
    # for the device.
    scaled, rounded, quantized = _grid_levels(input_tensor, scale, zero_point, q_min, q_max, half_up)
    inside = quantized == rounded
    centred = quantized if zero_point is None else quantized - zero_point
    outside = None
    if with_outside and (input_tensor.device.type != "cpu" or not bool(inside.all())):
        outside = torch.logical_not(inside).to(input_tensor.dtype)
    return _scale_term(inside, centred, scaled), outside


class _SymmetricFakeQuantize(torch.autograd.Function):
    # clip(round(x / s), q_min, q_max) * s with a straight-through rounding, as
    # one node: the gradients of the composed operations (x: 1 where the
    # rounded value lies in the grid, else 0; s: q - x / s there, q outside),
    # without their intermediate tensors and autograd nodes.
    @staticmethod
    def forward(ctx, input_tensor, scale, q_min: int, q_max: int, half_up: bool):
        scaled, rounded, quantized = _grid_levels(input_tensor, scale, None, q_min, q_max, half_up)
        needs_input, needs_scale = ctx.needs_input_grad[0], ctx.needs_input_grad[1]
        inside = scale_term = None
        if needs_input or needs_scale:
            inside = quantized == rounded
        if needs_scale:
            scale_term = _scale_term(inside, quantized, scaled)
        ctx.save_for_backward(inside, scale_term)
        ctx.shapes = (input_tensor.shape, scale.shape)
        return quantized.mul_(scale)

    @staticmethod
    def backward(ctx, grad_output):
        inside, scale_term = ctx.saved_tensors
        input_shape, scale_shape = ctx.shapes
        grad_input = grad_scale = None
        if ctx.needs_input_grad[0]:
            grad_input = (grad_output * inside).sum_to_size(input_shape)
        if ctx.needs_input_grad[1]:
            grad_scale = (grad_output * scale_term).sum_to_size(scale_shape)
        return grad_input, grad_scale, None, None, None


class _AsymmetricFakeQuantize(torch.autograd.Function):
    # (clip(round(x / s) + z, q_min, q_max) - z) * s with a straight-through
    # rounding, as one node with the gradients of the composed operations
    # (x: the grid mask; s: q - (x / s + z) inside the grid, q - z outside;
    # z: -s outside the grid, 0 inside).
    @staticmethod
    def forward(ctx, input_tensor, scale, zero_point, q_min: int, q_max: int, half_up: bool):
        scaled, rounded, quantized = _grid_levels(input_tensor, scale, zero_point, q_min, q_max, half_up)
        inside = scale_term = None
        if any(ctx.needs_input_grad[:3]):
            inside = quantized == rounded
        centred = quantized - zero_point
        if ctx.needs_input_grad[1]:
            scale_term = _scale_term(inside, centred, scaled)
        ctx.save_for_backward(inside, scale_term, scale)
        ctx.shapes = (input_tensor.shape, scale.shape, zero_point.shape)
        return centred.mul_(scale)

    @staticmethod
    def backward(ctx, grad_output):
        inside, scale_term, scale = ctx.saved_tensors
        input_shape, scale_shape, zero_point_shape = ctx.shapes
        grad_input = grad_scale = grad_zero_point = None
        if ctx.needs_input_grad[0] or ctx.needs_input_grad[2]:
            passed = grad_output * inside
            grad_input = passed.sum_to_size(input_shape)
        if ctx.needs_input_grad[1]:
            grad_scale = (grad_output * scale_term).sum_to_size(scale_shape)
        if ctx.needs_input_grad[2]:
            # -s times the gradient outside the grid: s * (sum inside - sum).
            grad_zero_point = (passed.sum_to_size(zero_point_shape) - grad_output.sum_to_size(zero_point_shape)) * scale
            grad_zero_point = grad_zero_point.sum_to_size(zero_point_shape)
        if not ctx.needs_input_grad[0]:
            grad_input = None
        return grad_input, grad_scale, grad_zero_point, None, None, None


def _quantized_input(graph, input_tensor, on_grid: Optional[List[torch.Tensor]]):
    # A stored tensor that the export shows as a constant holding its
    # fake-quantized value (see ``FakeQuantization._export_forward``).
    if not on_grid:
        return input_tensor
    return graph.op("Constant", value_t=on_grid[0])


class _FakeQuantizationOnnxExport(CustomOnnxExport):
    """Replaces the standard symbolic trace of the FakeQuantization module during
    ONNX export with QuantizeLinear-DequantizeLinear ONNX operations."""

    # The ``axis`` attribute of QuantizeLinear/DequantizeLinear (per-axis
    # quantization) exists from opset 13.
    _MIN_OPSET_VERSION = 13

    @staticmethod
    def symbolic(graph, input_tensor, scale, zero_point, axis: int, on_grid, *args):
        input_tensor = _quantized_input(graph, input_tensor, on_grid)
        quantized = graph.op("QuantizeLinear", input_tensor, scale, zero_point, axis_i=axis)
        return graph.op("DequantizeLinear", quantized, scale, zero_point, axis_i=axis)


class _ClippedFakeQuantizationOnnxExport(_FakeQuantizationOnnxExport):
    # A grid narrower than the zero point's 8-bit type: QuantizeLinear clips at
    # the type's range, so a Clip to the grid's levels follows it.
    @staticmethod
    def symbolic(
        graph, input_tensor, scale, zero_point, axis: int, on_grid, level_min: int, level_max: int, level_type, *args
    ):
        input_tensor = _quantized_input(graph, input_tensor, on_grid)
        quantized = graph.op("QuantizeLinear", input_tensor, scale, zero_point, axis_i=axis)
        low = graph.op("Constant", value_t=torch.tensor(level_min, dtype=level_type))
        high = graph.op("Constant", value_t=torch.tensor(level_max, dtype=level_type))
        clipped = graph.op("Clip", quantized, low, high)
        return graph.op("DequantizeLinear", clipped, scale, zero_point, axis_i=axis)


# The input types of the exported pairs, with the ONNX type a pair's float32
# output is cast back to (None: no cast). QuantizeLinear takes float32 inputs
# up to opset 19, and from there only inputs of its scale's type, which is
# float32: a half-precision tensor passes the pair between two Casts. ONNX
# has bfloat16 convolutions only from opset 22, and ONNX Runtime runs none
# on the CPU in bfloat16 or in float64: models of those types are refused.
_EXPORTED_TYPES = {torch.float32: None, torch.float16: int(torch.onnx.TensorProtoDataType.FLOAT16)}
_FLOAT32_ONNX_TYPE = int(torch.onnx.TensorProtoDataType.FLOAT)


def _check_exported_type(input_tensor: torch.Tensor) -> None:
    if input_tensor.dtype not in _EXPORTED_TYPES:
        raise NotImplementedError(
            f"Fake quantizers export float32 and float16 tensors to ONNX, got a {input_tensor.dtype} tensor: "
            "convert the model and its inputs to float32 (model.float()) before exporting"
        )


def _between_casts(pair_symbolic, graph, input_tensor, scale, zero_point, axis: int, on_grid, onnx_type: int, *args):
    # A half-precision input: the pair that ``pair_symbolic`` emits runs in
    # float32 between two Casts.
    input_tensor = graph.op("Cast", _quantized_input(graph, input_tensor, on_grid), to_i=_FLOAT32_ONNX_TYPE)
    output = pair_symbolic(graph, input_tensor, scale, zero_point, axis, None, *args)
    return graph.op("Cast", output, to_i=onnx_type)


class _CastFakeQuantizationOnnxExport(_FakeQuantizationOnnxExport):
    @staticmethod
    def symbolic(graph, input_tensor, scale, zero_point, axis: int, on_grid, onnx_type: int, *args):
        return _between_casts(
            _FakeQuantizationOnnxExport.symbolic, graph, input_tensor, scale, zero_point, axis, on_grid, onnx_type, *args
        )


class _CastClippedFakeQuantizationOnnxExport(_FakeQuantizationOnnxExport):
    # The levels (see ``_ClippedFakeQuantizationOnnxExport``) follow ``onnx_type`` in ``args``.
    @staticmethod
    def symbolic(graph, input_tensor, scale, zero_point, axis: int, on_grid, onnx_type: int, *args):
        return _between_casts(
            _ClippedFakeQuantizationOnnxExport.symbolic,
            graph,
            input_tensor,
            scale,
            zero_point,
            axis,
            on_grid,
            onnx_type,
            *args,
        )


class FakeQuantization(nn.Module, metaclass=ABCMeta):
    """Fake quantization abstract class.

    Concrete quantizers supply the range state and the four abstract
    operations; the base owns the mode flags, the one-time dtype and device
    conversion, the mode dispatch of ``forward`` and the ONNX export path.

    Attributes:
        calibration_enabled: Whether to enable calibration during forward pass.
        quantization_enabled: Whether to enable fake quantization during forward pass.
        autocast: Whether the next ``forward`` converts the quantizer's
            parameters and buffers to the input's dtype and device (once);
            inside an autocast region to its device only, the range keeping
            its own dtype.

    Args:
        channel_axis: None for layerwise quantization, else the channel axis of
            the quantized tensor.
        device: The desired device of quantization parameters.
        dtype: The desired dtype of quantization parameters.
    """

    # Whether a calibration step set the range (or the one it was loaded
    # from): a range that stays at its initial value (a bias or an activation
    # that is all zeros) is calibrated all the same. None: unknown, for a
    # range loaded from a state dict that does not say. A plain attribute,
    # out of the state dict's keys: a state dict carries it in its metadata.
    # Set on the instance, while the class's value stands for quantizers
    # pickled before they had it.
    _calibrated: Optional[bool] = False

    def __init__(
        self, channel_axis: Optional[int], device: Optional[torch.device] = None, dtype: Optional[torch.dtype] = None
    ) -> None:
        super().__init__()
        self._channel_axis = channel_axis
        self.calibration_enabled = False
        self.quantization_enabled = True
        self.autocast = device is None or dtype is None
        # Whether a quantized forward already checked that the range was calibrated.
        self._range_checked = False
        for name in (_SCALE_CARRIER, _ZERO_POINT_CARRIER):
            carrier = nn.Parameter(torch.empty(0, device=device, dtype=dtype), requires_grad=False)
            self.register_parameter(name, carrier)
        # The carriers only take values into an export; checkpoints never hold them.
        keep_out_of_state_dict(self, (_SCALE_CARRIER, _ZERO_POINT_CARRIER))

    def _keep_grid(self, calibration_function, rounding_function, num_bits: int) -> None:
        # What a concrete quantizer keeps of its construction: the functions
        # it calibrates and rounds by, and the number of steps of its grid.
        self._calibration_function = calibration_function
        self._rounding_function = rounding_function
        self._q_range = (1 << num_bits) - 1

    @abstractmethod
    def _calibrate(self, input_tensor: torch.Tensor) -> None:
        """Abstract method for calibration procedure."""

    @abstractmethod
    def _brisquet(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Abstract method for fake quantization procedure."""

    def calc_fake_quantized_value(self, value: torch.Tensor) -> torch.Tensor:
        """Returns fake quantized value in safe way. Can be used in any state
        (calibration or fake quantization states).

        Args:
            value: The tensor (or parameter) to fake-quantize.

        Returns:
            The fake-quantized value, detached, computed without gradient
            recording, whatever the mode flags.
        """
        with torch.no_grad():
            return self._brisquet(value).detach()

    @abstractmethod
    def calc_scale(self) -> torch.Tensor:
        """Calculates scale quantization parameter."""

    @abstractmethod
    def calc_zero_point(self) -> torch.Tensor:
        """Calculates zero point quantization parameter."""

    @property
    def channel_axis(self) -> Optional[int]:
        """None in case of layerwise quantization and channels axis in case of
        channelwise quantization."""
        return self._channel_axis

    def _maybe_apply_autocast(self, input_tensor: torch.Tensor) -> None:
        if not self.autocast:
            return
        target = _conversion_target(input_tensor)
        for parameter in self.parameters():
            parameter.data = parameter.data.to(target)
        for buffer in self.buffers():
            buffer.data = buffer.data.to(target)
        self.autocast = False

    def _has_initial_range(self) -> bool:
        # Whether the range is still the one the constructor set.
        return False

    @property
    def is_calibrated(self) -> Optional[bool]:
        """Whether the range was calibrated.

        True when a calibration step ran over it (whatever it found, all
        zeros included), here or in the quantizer whose state dict was
        loaded, or when the range differs from the one the constructor set
        (set by hand, or loaded). None when that is unknown: a range loaded
        from a state dict that does not say (one of an earlier version, or
        one rebuilt as a plain dictionary) and that is still the initial one,
        as a range calibrated on zeros is. False otherwise.
        """
        if self._calibrated or not self._has_initial_range():
            return True
        return self._calibrated

    def _mark_calibrated(self) -> None:
        # A calibration step stored a range; copies of the quantizer keep the mark.
        self._calibrated = True

    def _range_state_names(self) -> List[str]:
        # The parameters and buffers a state dict holds (all but the export
        # carriers): the range and its trainable factors.
        names = [name for name, value in self._parameters.items() if value is not None]
        names += [
            name
            for name, value in self._buffers.items()
            if value is not None and name not in self._non_persistent_buffers_set
        ]
        return [name for name in names if name not in (_SCALE_CARRIER, _ZERO_POINT_CARRIER)]

    def _save_to_state_dict(self, destination, prefix, keep_vars) -> None:
        # The mark goes into the module's entry of the state dict's metadata
        # (beside its version), which torch.save keeps: a loaded range is
        # calibrated exactly when the saved one was.
        super()._save_to_state_dict(destination, prefix, keep_vars)
        metadata = getattr(destination, "_metadata", None)
        if metadata is not None:
            metadata.setdefault(prefix[:-1], {})[_CALIBRATED_METADATA] = self._calibrated

    def _load_from_state_dict(
        self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs
    ) -> None:
        # A state dict that holds the whole range, loaded without error, sets
        # it, and with it the mark: the saved one, or unknown where the
        # metadata holds none (state dicts of earlier versions, or rebuilt as
        # plain dictionaries), so the loaded values tell (see ``is_calibrated``).
        errors_before = len(error_msgs)
        super()._load_from_state_dict(
            state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs
        )
        names = self._range_state_names()
        if names and len(error_msgs) == errors_before and all(prefix + name in state_dict for name in names):
            recorded = local_metadata.get(_CALIBRATED_METADATA)
            self._calibrated = recorded if isinstance(recorded, bool) else None

    def _integer_range(self) -> Optional[Tuple[int, int]]:
        # The lowest and highest level of the integer grid, when known.
        return None

    def _native_half_up(self, base: Type["FakeQuantization"]) -> Optional[bool]:
        # Whether halves round up, where the native kernels compute the
        # forward: a straight-through rounding and the range arithmetic of
        # ``base``; None where they do not.
        half_up = _STRAIGHT_THROUGH_ROUNDING.get(self._rounding_function)
        if half_up is None or not _computes_own_range(type(self), base):
            return None
        return half_up

    @staticmethod
    def _qdq_flatten(value: torch.Tensor) -> torch.Tensor:
        if value.dim() == 0:
            return value
        return torch.flatten(value)

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Calibrates, fake-quantizes or passes ``input_tensor`` by the mode flags.

        Args:
            input_tensor: The tensor on the quantizer's path, of any shape that
                broadcasts with the range tensors.

        Returns:
            The fake-quantized input when quantization is enabled, otherwise the
            input object itself.  During an ONNX export the output of the
            quantize/dequantize pair, whatever the flags.  An integer or
            boolean input, whose values are exact, is returned as it is in
            every mode (in calibration mode the quantizer counts as
            calibrated), and exports as no pair.

        Raises:
            NonFiniteCalibrationError: A calibration step would make the range
                non-finite (a ValueError); the range is left as it was.
            NotImplementedError: During an ONNX export, for a floating input
                that is neither float32 nor float16, before anything changes.
        """
        if not input_tensor.is_floating_point():
            # An integer summand of a quantized addition (positions, counts):
            # its values are on no grid to fit, and converting the range to
            # its type would break it.
            if self.calibration_enabled and not in_onnx_export():
                self._mark_calibrated()
            return input_tensor
        if in_onnx_export():
            # Refused before the one-time conversion, so a refused export
            # leaves the quantizer as it was.
            _check_exported_type(input_tensor)
            self._maybe_apply_autocast(input_tensor)
            return self._export_forward(input_tensor)
        self._maybe_apply_autocast(input_tensor)
        if self.calibration_enabled:
            self._calibrate(input_tensor)
        if self.quantization_enabled:
            if not self._range_checked:
                self._range_checked = True
                if not self.is_calibrated:
                    warnings.warn(_UNCALIBRATED_WARNING, RuntimeWarning)
            output = self._brisquet(input_tensor)
            if can_link_quantized_input(input_tensor, output):
                self._link_output(input_tensor, output)
            return output
        return input_tensor

    def _link_output(self, input_tensor: torch.Tensor, output: torch.Tensor) -> None:
        # A convolution taking ``output`` can then give the range its gradient
        # without computing an input gradient (see ``linked_input``).
        half_up = _STRAIGHT_THROUGH_ROUNDING.get(self._rounding_function)
        if half_up is None or self._channel_axis is not None or not _quantizes_as_linked(type(self)):
            return
        scale, zero_point = self._scale_and_zero_point()
        partials = functools.partial(
            _grid_partials,
            input_tensor,
            scale.detach(),
            None if zero_point is None else zero_point.detach(),
            *self._integer_range(),
            half_up,
        )
        link_quantized_input(output, scale, zero_point, partials)

    def _export_forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        if torch.compiler.is_exporting():
            # The dynamo-based exporter traces through the export function and
            # would leave a float-only graph.
            raise RuntimeError(_DYNAMO_EXPORT_ERROR)
        axis = 0 if self._channel_axis is None else self._channel_axis
        scale_carrier = self._parameters[_SCALE_CARRIER]
        zero_point_carrier = self._parameters[_ZERO_POINT_CARRIER]
        # Scale and zero point reach the graph through their carriers (graph
        # inputs), so the operations computing them stay out of the trace.
        with untraced():
            scale = self._qdq_flatten(_exported_scale(self.calc_scale()))
            zero_point = self._qdq_flatten(self.calc_zero_point())
            scale_carrier.data = scale
            zero_point_carrier.data = zero_point
            if scale.shape != zero_point.shape:
                raise ValueError(
                    "Shapes of quantization parameters: scale ("
                    + str(scale.shape)
                    + ") and zero point ("
                    + str(zero_point.shape)
                    + ") should be equal"
                )
        inputs = list(self.parameters()) + list(self.buffers())
        levels = self._narrow_levels(zero_point.dtype)
        # A stored tensor (a weight or bias) whose levels round otherwise than
        # QuantizeLinear does (halves to even) is exported as its
        # fake-quantized value: every level is then an integer, which any
        # rounding keeps, so a runtime computes with the levels chosen here,
        # ties included. An export vessel takes the value itself; any other
        # tensor is shown as a constant holding it.
        stored = getattr(self, "_stored_input", None)
        if self._rounding_function is differentiable_round_half_to_even:
            stored = None
        on_grid: Optional[List[torch.Tensor]] = [] if stored == _STORED_AS_CONSTANT else None

        def fake_quantize() -> torch.Tensor:
            output = self._brisquet(input_tensor)
            if stored == _STORED_IN_VESSEL:
                input_tensor.data = output.detach()
            elif on_grid is not None:
                on_grid.append(output.detach())
            return output

        onnx_type = _EXPORTED_TYPES[input_tensor.dtype]
        pair = (input_tensor, scale_carrier, zero_point_carrier, axis, on_grid)
        if onnx_type is None:
            if levels is None:
                return _FakeQuantizationOnnxExport.set_forward_and_apply(fake_quantize, *pair, *inputs)
            return _ClippedFakeQuantizationOnnxExport.set_forward_and_apply(
                fake_quantize, *pair, *levels, zero_point.dtype, *inputs
            )
        if levels is None:
            return _CastFakeQuantizationOnnxExport.set_forward_and_apply(fake_quantize, *pair, onnx_type, *inputs)
        return _CastClippedFakeQuantizationOnnxExport.set_forward_and_apply(
            fake_quantize, *pair, onnx_type, *levels, zero_point.dtype, *inputs
        )

    def _narrow_levels(self, zero_point_dtype: torch.dtype) -> Optional[Tuple[int, int]]:
        # The grid's levels when they do not fill the zero point's integer type.
        levels = self._integer_range()
        if levels is None or zero_point_dtype.is_floating_point or zero_point_dtype == torch.bool:
            return None
        info = torch.iinfo(zero_point_dtype)
        if levels == (info.min, info.max):
            return None
        return levels

    @contextlib.contextmanager
    def quantizing_stored_tensor(self, in_vessel: bool) -> Iterator[None]:
        """Inside the context the quantizer's input is a stored tensor (a
        weight or a bias), which an ONNX export shows in the export vessel
        that holds it (``in_vessel``) or as a constant.

        Args:
            in_vessel: The input is the export vessel's own tensor.
        """
        self._stored_input = _STORED_IN_VESSEL if in_vessel else _STORED_AS_CONSTANT
        try:
            yield
        finally:
            self._stored_input = None


class SymmetricFakeQuantization(FakeQuantization):
    """Symmetric ("full range") fake quantizer on a signed grid.

    A calibrated half-range ``threshold`` T, scaled by the trainable factor
    ``alpha_threshold`` α (clamped to [0.1, 1.3] where used), maps onto the
    whole signed grid [-2^(n-1), 2^(n-1)-1]: scale 2·T·α/(2^n - 1), zero
    point 0.

    Args:
        tensor_info: Description of the quantized tensor; None for layerwise
            quantization.
        calibration_function: Updates ``threshold`` on calibration steps; None
            disables calibration.
        rounding_function: Rounds scaled values to the grid.
        num_bits: Bit width n of the grid, from 1 to 8.
        device: Device of ``threshold`` and ``alpha_threshold``.
        dtype: Floating type of ``threshold`` and ``alpha_threshold``.

    Raises:
        TypeError: If ``num_bits`` is not exactly an ``int``.
        ValueError: If ``num_bits`` is outside 1 to 8.

    >>> quantizer = SymmetricFakeQuantization(TensorInfo(shape=(4, 3), channel_axis=0))
    >>> quantizer.threshold.shape, quantizer._q_min, quantizer._q_max
    (torch.Size([4, 1]), -128, 127)
    """

    _ALPHA_THRESHOLD_MIN = 0.1
    _ALPHA_THRESHOLD_MAX = 1.3

    def __init__(
        self,
        tensor_info: Optional[TensorInfo],
        calibration_function: Optional[SymmetricCalibrationFunction] = None,
        rounding_function: Callable[[torch.Tensor], torch.Tensor] = differentiable_round_half_up,
        num_bits: int = 8,
        device: Optional[torch.device] = None,
        dtype: Optional[torch.dtype] = None,
    ) -> None:
        _check_num_bits(num_bits)
        channel_axis, threshold_shape = _analyze_tensor_info(tensor_info)
        super().__init__(channel_axis=channel_axis, device=device, dtype=dtype)
        range_tensor = functools.partial(torch.full, threshold_shape, device=device, dtype=dtype)
        self.register_buffer("threshold", range_tensor(_THRESHOLD_EPS))
        self.alpha_threshold = nn.Parameter(range_tensor(1.0))
        self._keep_grid(calibration_function, rounding_function, num_bits)
        self._q_min = -int(self._q_range / 2) - 1
        self._q_max = int(self._q_range / 2)

    def calc_scale(self) -> torch.Tensor:
        """Calculates scale quantization parameter.

        Returns:
            2·T·clip(α)/(2^n - 1), of the threshold shape; never below the
            dtype's smallest positive (subnormal) value, so a zero threshold
            stays finite.
        """
        alpha = torch.clip(self.alpha_threshold, self._ALPHA_THRESHOLD_MIN, self._ALPHA_THRESHOLD_MAX)
        scale = ((2.0 * self.threshold) * alpha) / self._q_range
        return torch.clamp_min(scale, _smallest_positive(scale.dtype))

    def calc_zero_point(self) -> torch.Tensor:
        """Calculates zero point quantization parameter.

        Returns:
            int8 zeros of the threshold shape.
        """
        return torch.zeros_like(self.threshold, dtype=torch.int8)

    def _calibrate(self, input_tensor: torch.Tensor) -> None:
        if self._calibration_function is None:
            return
        threshold = self._calibration_function(value=input_tensor, threshold=self.threshold)
        _check_finite_range(self, input_tensor, threshold)
        previous = {"threshold": self.threshold.data}
        self.threshold.data = threshold
        _check_finite_scale(self, input_tensor, previous)
        self._mark_calibrated()

    def _brisquet(self, input_tensor: torch.Tensor) -> torch.Tensor:
        output = self._native_brisquet(input_tensor)
        return self._torch_brisquet(input_tensor) if output is None else output

    def _native_brisquet(self, input_tensor: torch.Tensor) -> Optional[torch.Tensor]:
        # The whole computation in one native node, where it applies.
        half_up = self._native_half_up(SymmetricFakeQuantization)
        if half_up is None:
            return None
        threshold = _registered_tensor(self, "threshold")
        return symmetric_fake_quantize(
            input_tensor,
            threshold,
            _registered_tensor(self, "alpha_threshold"),
            (self._ALPHA_THRESHOLD_MIN, self._ALPHA_THRESHOLD_MAX),
            self._q_range,
            self._q_min,
            self._q_max,
            half_up,
            _smallest_positive(threshold.dtype),
        )

    def _scale_and_zero_point(self) -> Tuple[torch.Tensor, Optional[torch.Tensor]]:
        # The scale with its graph to the range parameters; no zero point.
        return self.calc_scale(), None

    def _torch_brisquet(self, input_tensor: torch.Tensor) -> torch.Tensor:
        # The same computation in torch operations, for every device and type.
        scale = self.calc_scale()
        half_up = _STRAIGHT_THROUGH_ROUNDING.get(self._rounding_function)
        if half_up is not None:
            return _SymmetricFakeQuantize.apply(input_tensor, scale, self._q_min, self._q_max, half_up)
        quantized = torch.clip(self._rounding_function(input_tensor / scale), self._q_min, self._q_max)
        return quantized * scale

    def _has_initial_range(self) -> bool:
        return _is_initial_bound(self.threshold)

    def _integer_range(self) -> Optional[Tuple[int, int]]:
        return self._q_min, self._q_max


class AsymmetricFakeQuantization(FakeQuantization):
    """Asymmetric fake quantizer on an unsigned grid 0 .. 2^n - 1.

    The calibrated bounds ``threshold_min`` and ``threshold_max`` span a width;
    the trainable ``alpha_threshold`` (clamped to [-0.2, 0.4]) moves the lower
    bound by that fraction of the width and ``alpha_width`` (clamped to
    [0.5, 1.0]) scales the width.  Calibration keeps the minimum at or below 0
    and the maximum at or above 0, so zero is always on the grid.

    Args:
        tensor_info: Description of the quantized tensor; None for layerwise
            quantization.
        calibration_function: Updates the bounds on calibration steps; None
            disables calibration.
        rounding_function: Rounds values in the zero point and in quantization.
        num_bits: Bit width n of the grid, from 1 to 8.
        device: Device of the four range tensors.
        dtype: Floating type of the four range tensors.

    Raises:
        TypeError: If ``num_bits`` is not exactly an ``int``.
        ValueError: If ``num_bits`` is outside 1 to 8.

    >>> quantizer = AsymmetricFakeQuantization(None)
    >>> quantizer.threshold_min.fill_(-1.0), quantizer.threshold_max.fill_(3.0)
    (tensor(-1.), tensor(3.))
    >>> with torch.no_grad():
    ...     float(quantizer.calc_scale() * 255), float(quantizer.calc_zero_point())
    (4.0, 64.0)
    """

    _ALPHA_THRESHOLD_MIN = -0.2
    _ALPHA_THRESHOLD_MAX = 0.4
    _ALPHA_WIDTH_MIN = 0.5
    _ALPHA_WIDTH_MAX = 1.0

    def __init__(
        self,
        tensor_info: Optional[TensorInfo],
        calibration_function: Optional[AsymmetricCalibrationFunction] = None,
        rounding_function: Callable[[torch.Tensor], torch.Tensor] = differentiable_round_half_up,
        num_bits: int = 8,
        device: Optional[torch.device] = None,
        dtype: Optional[torch.dtype] = None,
    ) -> None:
        _check_num_bits(num_bits)
        channel_axis, threshold_shape = _analyze_tensor_info(tensor_info)
        super().__init__(channel_axis=channel_axis, device=device, dtype=dtype)
        range_tensor = functools.partial(torch.full, threshold_shape, device=device, dtype=dtype)
        self.register_buffer("threshold_min", range_tensor(-_THRESHOLD_EPS))
        self.register_buffer("threshold_max", range_tensor(_THRESHOLD_EPS))
        self.alpha_threshold = nn.Parameter(range_tensor(0.0))
        self.alpha_width = nn.Parameter(range_tensor(1.0))
        self._keep_grid(calibration_function, rounding_function, num_bits)
        self._q_min = 0
        self._q_max = self._q_range

    def _recalc_thresholds(self) -> Tuple[torch.Tensor, torch.Tensor]:
        width = self.threshold_max - self.threshold_min
        alpha_threshold = torch.clip(self.alpha_threshold, self._ALPHA_THRESHOLD_MIN, self._ALPHA_THRESHOLD_MAX)
        alpha_width = torch.clip(self.alpha_width, self._ALPHA_WIDTH_MIN, self._ALPHA_WIDTH_MAX)
        adjusted_min = self.threshold_min + width * alpha_threshold
        adjusted_max = adjusted_min + width * alpha_width
        return adjusted_min, adjusted_max

    def _scale_and_width(self, adjusted_min: torch.Tensor, adjusted_max: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        # The width never falls below the smallest one whose scale the dtype
        # holds: a zero range (an all-zero channel) gives a tiny positive scale
        # and a finite zero point instead of NaN.
        width = adjusted_max - adjusted_min
        width = torch.clamp_min(width, _smallest_positive(width.dtype) * self._q_range)
        return width / self._q_range, width

    def _zero_point(self, adjusted_min: torch.Tensor, width: torch.Tensor) -> torch.Tensor:
        raw = (-self._q_range * adjusted_min) / width
        zero_point = torch.clip(self._rounding_function(raw), self._q_min, self._q_max)
        if in_onnx_export():
            zero_point = zero_point.type(torch.uint8)
        return zero_point

    def calc_scale(self) -> torch.Tensor:
        """Calculates scale quantization parameter.

        Returns:
            (adjusted max - adjusted min)/(2^n - 1), of the threshold shape.
        """
        scale, _ = self._scale_and_width(*self._recalc_thresholds())
        return scale

    def calc_zero_point(self) -> torch.Tensor:
        """Calculates zero point quantization parameter.

        Returns:
            The rounded zero point clipped to the grid, of the threshold shape:
            floating outside an export, ``torch.uint8`` while an ONNX export runs.
        """
        adjusted_min, adjusted_max = self._recalc_thresholds()
        _, width = self._scale_and_width(adjusted_min, adjusted_max)
        return self._zero_point(adjusted_min, width)

    def _calibrate(self, input_tensor: torch.Tensor) -> None:
        if not self._calibration_function:
            return
        new_min, new_max = self._calibration_function(
            value=input_tensor, threshold_min=self.threshold_min, threshold_max=self.threshold_max
        )
        _check_finite_range(self, input_tensor, new_min, new_max)
        previous = {"threshold_min": self.threshold_min.data, "threshold_max": self.threshold_max.data}
        self.threshold_min.data = new_min
        self.threshold_max.data = new_max
        # Zero stays inside the range, so exact zeros (padding, ReLU outputs)
        # quantize exactly.
        self.threshold_min.data = torch.clip(self.threshold_min.data, max=0.0)
        self.threshold_max.data = torch.clip(self.threshold_max.data, min=0.0)
        _check_finite_scale(self, input_tensor, previous)
        self._mark_calibrated()

    def _brisquet(self, input_tensor: torch.Tensor) -> torch.Tensor:
        output = self._native_brisquet(input_tensor)
        return self._torch_brisquet(input_tensor) if output is None else output

    def _native_brisquet(self, input_tensor: torch.Tensor) -> Optional[torch.Tensor]:
        # The whole computation in one native node, where it applies.
        half_up = self._native_half_up(AsymmetricFakeQuantization)
        if half_up is None:
            return None
        threshold_min = _registered_tensor(self, "threshold_min")
        return asymmetric_fake_quantize(
            input_tensor,
            threshold_min,
            _registered_tensor(self, "threshold_max"),
            _registered_tensor(self, "alpha_threshold"),
            _registered_tensor(self, "alpha_width"),
            (self._ALPHA_THRESHOLD_MIN, self._ALPHA_THRESHOLD_MAX, self._ALPHA_WIDTH_MIN, self._ALPHA_WIDTH_MAX),
            self._q_range,
            self._q_min,
            self._q_max,
            half_up,
            _smallest_positive(threshold_min.dtype),
        )

    def _scale_and_zero_point(self) -> Tuple[torch.Tensor, Optional[torch.Tensor]]:
        # As calc_scale and calc_zero_point give them, from one evaluation of
        # the adjusted range.
        adjusted_min, adjusted_max = self._recalc_thresholds()
        scale, width = self._scale_and_width(adjusted_min, adjusted_max)
        return scale, self._zero_point(adjusted_min, width)

    def _torch_brisquet(self, input_tensor: torch.Tensor) -> torch.Tensor:
        # The same computation in torch operations, for every device and type.
        scale, zero_point = self._scale_and_zero_point()
        half_up = _STRAIGHT_THROUGH_ROUNDING.get(self._rounding_function)
        if half_up is not None:
            return _AsymmetricFakeQuantize.apply(input_tensor, scale, zero_point, self._q_min, self._q_max, half_up)
        quantized = torch.clip(self._rounding_function(input_tensor / scale) + zero_point, self._q_min, self._q_max)
        return (quantized - zero_point) * scale

    def _has_initial_range(self) -> bool:
        return _is_initial_bound(self.threshold_min) and _is_initial_bound(self.threshold_max)

    def _integer_range(self) -> Optional[Tuple[int, int]]:
        return self._q_min, self._q_max


# The range arithmetic that the native kernels compute in place of each
# quantizer's methods; a subclass that redefines one of them keeps its own.
_RANGE_METHODS = {
    SymmetricFakeQuantization: ("calc_scale",),
    AsymmetricFakeQuantization: ("_recalc_thresholds", "_scale_and_width", "_zero_point"),
}
# The quantization arithmetic whose derivatives a linked output describes
# (see ``FakeQuantization._link_output``).
_LINKED_METHODS = ("_brisquet", "_native_brisquet", "_torch_brisquet", "_scale_and_zero_point", "_integer_range")
# quantizer class -> {(base, method names): whether the class keeps them}
_INHERITED_BY_CLASS = weakref.WeakKeyDictionary()


def _inherits(quantizer_class: Type[FakeQuantization], base: Type[FakeQuantization], names: Tuple[str, ...]) -> bool:
    known = _INHERITED_BY_CLASS.get(quantizer_class)
    if known is None:
        known = _INHERITED_BY_CLASS[quantizer_class] = {}
    inherits = known.get((base, names))
    if inherits is None:
        inherits = issubclass(quantizer_class, base) and all(
            getattr(quantizer_class, name) is getattr(base, name) for name in names
        )
        known[(base, names)] = inherits
    return inherits


def _computes_own_range(quantizer_class: Type[FakeQuantization], base: Type[FakeQuantization]) -> bool:
    # Whether ``quantizer_class`` computes scale and zero point with the
    # methods of ``base``, so that the native kernels compute its forward.
    return _inherits(quantizer_class, base, _RANGE_METHODS[base])


def _quantizes_as_linked(quantizer_class: Type[FakeQuantization]) -> bool:
    # Whether ``quantizer_class`` quantizes with the arithmetic of one of the
    # two quantizers, whose derivatives ``_grid_partials`` gives.
    return any(_inherits(quantizer_class, base, _LINKED_METHODS) for base in _RANGE_METHODS)
