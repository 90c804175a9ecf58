"""Calibration functions of the fake quantizers.

A fake quantizer in calibration mode calls its calibration function with the
tensor passing through and its current range buffers, and stores what it
returns as the new range.  The min/max functions keep running extremes:

- symmetric: ``threshold = max(threshold, max |value|)``;
- asymmetric: ``threshold_min = min(threshold_min, min value)`` and
  ``threshold_max = max(threshold_max, max value)``;

each reduced over every axis of ``value`` except the channel axis of the tensor
description (over all axes when there is none), so successive calibration
batches widen the range to cover all of them.  A quantizer starts from a range
of about 1e-9 around zero, so the first batch sets it.  A range that would not
be finite (a ``NaN`` or an infinite value passed through) is refused with
:class:`NonFiniteCalibrationError` and not stored: ``max(threshold, NaN)``
would stay ``NaN`` for every later batch.
"""

from abc import ABC, abstractmethod
from typing import Optional, Tuple

import torch

from nuvra.quantization.utils.common import TensorInfo

__all__ = [
    "NonFiniteCalibrationError",
    "SymmetricCalibrationFunction",
    "AsymmetricCalibrationFunction",
    "SymmetricMinMaxCalibration",
    "AsymmetricMinMaxCalibration",
]


class NonFiniteCalibrationError(ValueError):
    """A calibration step found a range that is not finite (from ``NaN`` or
    infinite values in the tensor it calibrated on) and left the fake
    quantizer's range as it was.

    Attributes:
        quantizer: The fake quantizer that refused the step, or None.
    """

    def __init__(self, message: str, quantizer=None) -> None:
        super().__init__(message)
        self.quantizer = quantizer


class SymmetricCalibrationFunction(ABC):
    """Calibration function of a symmetric fake quantizer."""

    @abstractmethod
    def __call__(self, *, value: torch.Tensor, threshold: torch.Tensor) -> torch.Tensor:
        """Returns the new threshold.

        Args:
            value: The tensor passing through the quantizer.
            threshold: The quantizer's current threshold (its buffer itself).

        Returns:
            The new threshold, of the threshold's shape, dtype and device.
        """


class AsymmetricCalibrationFunction(ABC):
    """Calibration function of an asymmetric fake quantizer."""

    @abstractmethod
    def __call__(
        self, *, value: torch.Tensor, threshold_min: torch.Tensor, threshold_max: torch.Tensor
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Returns the new range.

        Args:
            value: The tensor passing through the quantizer.
            threshold_min: The current lower bound (the buffer itself).
            threshold_max: The current upper bound (the buffer itself).

        Returns:
            The pair (new lower bound, new upper bound), each of the bounds'
            shape, dtype and device.
        """


class _ReducingCalibration:
    # Reduces a value to the threshold shape: over every axis but the channel
    # axis, keeping dimensions, or over all axes for a layerwise quantizer.
    def __init__(self, tensor_info: Optional[TensorInfo] = None) -> None:
        self._tensor_info = tensor_info

    @property
    def tensor_info(self) -> Optional[TensorInfo]:
        """The tensor description, or None for layerwise quantization."""
        return self._tensor_info

    def _reduce_dims(self, value: torch.Tensor) -> Optional[Tuple[int, ...]]:
        if self._tensor_info is None:
            return None
        axis = self._tensor_info.channel_axis % value.dim()
        return tuple(dim for dim in range(value.dim()) if dim != axis)

    def _extremes(self, value: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        value = value.detach()
        dims = self._reduce_dims(value)
        if dims is None:
            return torch.aminmax(value)
        if not dims:  # a one-dimensional tensor quantized per element
            return value, value
        return value.amin(dim=dims, keepdim=True), value.amax(dim=dims, keepdim=True)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(tensor_info={self._tensor_info!r})"


class SymmetricMinMaxCalibration(_ReducingCalibration, SymmetricCalibrationFunction):
    """Running maximum magnitude: ``max(threshold, max |value|)`` per channel.

    Args:
        tensor_info: Description of the quantized tensor; None for layerwise
            quantization (one threshold for the whole tensor).

    >>> calibrate = SymmetricMinMaxCalibration(tensor_info=TensorInfo(shape=(2, 3), channel_axis=0))
    >>> calibrate(value=torch.tensor([[1.0, -4.0, 2.0], [0.5, 0.0, -0.25]]), threshold=torch.full((2, 1), 1e-9))
    tensor([[4.0000],
            [0.5000]])
    """

    def __call__(self, *, value: torch.Tensor, threshold: torch.Tensor) -> torch.Tensor:
        low, high = self._extremes(value)
        magnitude = torch.maximum(high, -low).to(threshold)
        return torch.maximum(threshold.detach(), magnitude)


class AsymmetricMinMaxCalibration(_ReducingCalibration, AsymmetricCalibrationFunction):
    """Running extremes: ``min(threshold_min, min value)`` and
    ``max(threshold_max, max value)`` per channel.

    Args:
        tensor_info: Description of the quantized tensor; None for layerwise
            quantization.

    >>> calibrate = AsymmetricMinMaxCalibration(tensor_info=None)
    >>> calibrate(value=torch.tensor([0.5, 3.0]), threshold_min=torch.tensor(-1e-9), threshold_max=torch.tensor(1e-9))
    (tensor(-1.0000e-09), tensor(3.))
    """

    def __call__(
        self, *, value: torch.Tensor, threshold_min: torch.Tensor, threshold_max: torch.Tensor
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        low, high = self._extremes(value)
        new_min = torch.minimum(threshold_min.detach(), low.to(threshold_min))
        new_max = torch.maximum(threshold_max.detach(), high.to(threshold_max))
        return new_min, new_max
