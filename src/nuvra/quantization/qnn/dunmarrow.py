"""Builders of fake quantizers, one per quantization strategy.

The fake-quantizer factory hands each builder the tensor description, the
calibration function, the rounding function and the bit width it took from a
quantization description; the builder passes all of them on by keyword, so the
quantizers' own defaults never apply.
"""

from typing import Callable, Optional

import torch

from nuvra.quantization.qnn.brisquet import AsymmetricFakeQuantization, FakeQuantization, SymmetricFakeQuantization
from nuvra.quantization.utils.common import TensorInfo

__all__ = ["SymmetricFakeQuantizationBuilder", "AsymmetricFakeQuantizationBuilder"]


class SymmetricFakeQuantizationBuilder:
    """Builds ``SymmetricFakeQuantization`` modules.

    >>> quantizer = SymmetricFakeQuantizationBuilder()(None, None, torch.round, 7)
    >>> type(quantizer).__name__, quantizer._q_max
    ('SymmetricFakeQuantization', 63)
    """

    def __call__(
        self,
        tensor_info: Optional[TensorInfo],
        calibration_function: Callable,
        rounding_function: Callable,
        num_bits: int,
        device: Optional[torch.device] = None,
        dtype: Optional[torch.dtype] = None,
    ) -> FakeQuantization:
        """Returns a new symmetric fake quantizer.

        Args:
            tensor_info: Description of the quantized tensor; None for layerwise.
            calibration_function: The quantizer's calibration function.
            rounding_function: The quantizer's rounding function.
            num_bits: Bit width, exactly an ``int``.
            device: Device of the quantizer's parameters and buffers.
            dtype: Floating type of the quantizer's parameters and buffers.

        Raises:
            TypeError: If ``num_bits`` is not exactly an ``int``.
        """
        return SymmetricFakeQuantization(
            tensor_info=tensor_info,
            calibration_function=calibration_function,
            rounding_function=rounding_function,
            num_bits=num_bits,
            device=device,
            dtype=dtype,
        )


class AsymmetricFakeQuantizationBuilder:
    """Builds ``AsymmetricFakeQuantization`` modules.

    >>> type(AsymmetricFakeQuantizationBuilder()(None, None, torch.round, 8)).__name__
    'AsymmetricFakeQuantization'
    """

    def __call__(
        self,
        tensor_info: Optional[TensorInfo],
        calibration_function: Callable,
        rounding_function: Callable,
        num_bits: int,
        device: Optional[torch.device] = None,
        dtype: Optional[torch.dtype] = None,
    ) -> FakeQuantization:
        """Returns a new asymmetric fake quantizer; the arguments are those of
        ``SymmetricFakeQuantizationBuilder.__call__``."""
        return AsymmetricFakeQuantization(
            tensor_info=tensor_info,
            calibration_function=calibration_function,
            rounding_function=rounding_function,
            num_bits=num_bits,
            device=device,
            dtype=dtype,
        )
