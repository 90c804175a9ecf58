"""Fake quantization of CPU tensors in one native autograd node.

The symmetric and the asymmetric fake quantizers compute a scale and a zero
point from their range tensors and then quantize, clip and dequantize the
input.  The functions here do all of it in C++ (``fake_quantize_cpu``): the
forward pass reads the input once and writes the output, the backward pass
recomputes the levels from the saved input, writes the input gradient and
sums the gradients of the range parameters, where torch operations would take
some twenty autograd nodes and a dozen passes over the tensor.

Outputs and input gradients are bit for bit those of the torch operations
(the same rounding of every step, in float32, float64, float16 and bfloat16);
the range-parameter gradients, sums over the tensor, agree to the rounding of
those sums.  The functions return None where the native kernels do not apply
(a tensor on another device, mixed dtypes, a tensor subclass, a broadcast the
quantizer does not make, a TorchScript trace such as an ONNX export's, a
``torch.compile`` trace); the caller then computes with torch operations.
A layer's scale factors take one native node the same way
(``clipped_scale``): a weight or bias times its factors clipped to their
bounds.

>>> threshold, alpha = torch.tensor(1.0), torch.tensor(1.0)
>>> symmetric_fake_quantize(torch.tensor([0.5, 1.0, -2.0]), threshold, alpha, (0.1, 1.3), 255, -128, 127, True, 1e-45)
tensor([ 0.5020,  0.9961, -1.0039])
"""

from typing import Optional, Sequence

import torch

from nuvra.quantization.qnn import fake_quantize_cpu

__all__ = ["PLAIN_TENSOR_TYPES", "symmetric_fake_quantize", "asymmetric_fake_quantize", "clipped_scale"]

# The tensor types whose torch functions do what torch's do; subclasses may
# redefine them, so they take the torch operations.
PLAIN_TENSOR_TYPES = (torch.Tensor, torch.nn.Parameter)


def _composed_only(input_tensor: torch.Tensor) -> bool:
    # A compiler traces the torch operations, where a native call would stand
    # as an opaque node; the TorchScript tracer of an ONNX export is refused
    # by the native side.
    return type(input_tensor) not in PLAIN_TENSOR_TYPES or torch.compiler.is_compiling()


def symmetric_fake_quantize(
    input_tensor: torch.Tensor,
    threshold: torch.Tensor,
    alpha_threshold: torch.Tensor,
    alpha_bounds: Sequence[float],
    q_range: int,
    q_min: int,
    q_max: int,
    half_up: bool,
    scale_floor: float,
) -> Optional[torch.Tensor]:
    """Symmetric fake quantization: scale ``s = max(2·T·clip(α)/q_range, floor)``,
    output ``clip(round(x / s), q_min, q_max) · s``.

    Args:
        input_tensor: The tensor ``x`` to fake-quantize, of any shape.
        threshold: The calibrated half-range ``T``: 0-dimensional, or of the
            threshold shape (the input's rank, ones except the channel axis).
        alpha_threshold: The trainable factor ``α``, of the shape of ``threshold``.
        alpha_bounds: The bounds ``α`` is clipped to where used.
        q_range: The number of steps of the grid.
        q_min: The lowest level.
        q_max: The highest level.
        half_up: Whether halves round up (else to even); the gradient of the
            rounding passes straight through.
        scale_floor: The least scale, keeping a zero range finite.

    Returns:
        The fake-quantized input, of the input's shape and dtype, or None where
        the native kernels do not apply.
    """
    if _composed_only(input_tensor):
        return None
    return fake_quantize_cpu.symmetric(
        input_tensor, threshold, alpha_threshold, *alpha_bounds, q_range, q_min, q_max, half_up, scale_floor
    )


def asymmetric_fake_quantize(
    input_tensor: torch.Tensor,
    threshold_min: torch.Tensor,
    threshold_max: torch.Tensor,
    alpha_threshold: torch.Tensor,
    alpha_width: torch.Tensor,
    alpha_bounds: Sequence[float],
    q_range: int,
    q_min: int,
    q_max: int,
    half_up: bool,
    scale_floor: float,
) -> Optional[torch.Tensor]:
    """Asymmetric fake quantization of ``x`` over the adjusted calibrated range.

    With the calibrated width ``w = max - min``, ``low = min + w·clip(α_t)``,
    ``high = low + w·clip(α_w)`` and the width ``v = max(high - low, floor·q_range)``:
    scale ``s = v / q_range``, zero point ``z = clip(round(-q_range·low / v), q_min, q_max)``,
    output ``(clip(round(x / s) + z, q_min, q_max) - z) · s``.

    Args:
        input_tensor: The tensor ``x`` to fake-quantize, of any shape.
        threshold_min: The calibrated lower bound: 0-dimensional, or of the
            threshold shape (the input's rank, ones except the channel axis).
        threshold_max: The calibrated upper bound, of the same shape.
        alpha_threshold: The trainable shift ``α_t`` of the lower bound.
        alpha_width: The trainable width factor ``α_w``.
        alpha_bounds: The bounds of ``α_t`` (two) then of ``α_w`` (two).
        q_range: The number of steps of the grid.
        q_min: The lowest level.
        q_max: The highest level.
        half_up: Whether halves round up (else to even), in the zero point and
            the levels; the gradient of the rounding passes straight through.
        scale_floor: The least scale, keeping a zero range finite.

    Returns:
        The fake-quantized input, of the input's shape and dtype, or None where
        the native kernels do not apply.
    """
    if _composed_only(input_tensor):
        return None
    return fake_quantize_cpu.asymmetric(
        input_tensor,
        threshold_min,
        threshold_max,
        alpha_threshold,
        alpha_width,
        list(alpha_bounds),
        q_range,
        q_min,
        q_max,
        half_up,
        scale_floor,
    )


def clipped_scale(value: torch.Tensor, factor: torch.Tensor, low: float, high: float) -> Optional[torch.Tensor]:
    """``value * torch.clip(factor, low, high)``, element by element, as one
    native node: the values and gradients of those two torch operations.

    Args:
        value: The tensor to scale (a layer's weight or bias).
        factor: The trainable factors, of the shape and layout of ``value``.
        low: The lower bound of the factors where used.
        high: The upper bound of the factors where used.

    Returns:
        The scaled tensor, or None where the native kernels do not apply
        (another device or dtype, a tensor subclass, another shape or layout,
        a TorchScript trace, a ``torch.compile`` trace).
    """
    if _composed_only(value) or type(factor) not in PLAIN_TENSOR_TYPES:
        return None
    return fake_quantize_cpu.clipped_scale(value, factor, low, high)
