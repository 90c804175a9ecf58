"""The fake-quantizer factory ``WELKENFOLD``: every fake quantizer of a model is
built here from a quantization description.

>>> from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType, TensorInfo
>>> weights = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE)
>>> quantizer = WELKENFOLD.create(quantization_type=weights, tensor_info=TensorInfo(shape=(8, 3), channel_axis=0))
>>> type(quantizer).__name__, tuple(quantizer.threshold.shape)
('SymmetricFakeQuantization', (8, 1))
"""

from typing import Any, Callable, Dict, Optional

import torch

# The calibration-function registry is filled before this module registers anything.
from nuvra.quantization.calibration import plimsaw
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.dunmarrow import AsymmetricFakeQuantizationBuilder, SymmetricFakeQuantizationBuilder
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType, TensorInfo

__all__ = ["WELKENFOLD"]


class FakeQuantizationFactory:
    """Builds configured fake quantizers by quantization strategy."""

    def __init__(self) -> None:
        self._builders: Dict[QuantizationStrategy, Callable] = {}

    def register_builder(self, key: QuantizationStrategy, builder: Callable) -> None:
        """Registers the builder of a strategy; a builder already registered
        for it is replaced and the strategy keeps its place in the listing.

        Args:
            key: The quantization strategy.
            builder: Takes the keywords ``tensor_info``, ``calibration_function``,
                ``rounding_function``, ``num_bits``, ``device`` and ``dtype`` and
                returns a new fake quantizer.
        """
        self._builders[key] = builder

    def create(
        self,
        quantization_type: QuantizationType,
        tensor_info: Optional[TensorInfo],
        device: Optional[torch.device] = None,
        dtype: Optional[torch.dtype] = None,
        **kwargs: Any,
    ) -> FakeQuantization:
        """Creates a new fake quantizer for a quantization description.

        Args:
            quantization_type: The quantization description.
            tensor_info: Description of the quantized tensor, required for
                channelwise quantization and ignored otherwise.
            device: Device of the quantizer's parameters and buffers.
            dtype: Floating type of the quantizer's parameters and buffers.
            **kwargs: Further keywords for the builder.

        Returns:
            The new fake quantizer, with a new calibration function.

        Raises:
            ValueError: If no builder is registered for the strategy, or the
                description is channelwise and ``tensor_info`` is None.
        """
        key = quantization_type.strategy
        builder = self._builders.get(key)
        if not builder:
            registered = "[" + ", ".join(str(strategy) for strategy in self._builders) + "]"
            raise ValueError(
                str(key) + " is not implemented yet, please use the following types of quantization: " + registered + "."
            )
        if quantization_type.granularity == QuantizationGranularity.CHANNELWISE:
            if tensor_info is None:
                raise ValueError("Tensor info cannot be None in case of channelwise quantization.")
        else:
            tensor_info = None
        calibration_function = plimsaw.CALIBRATION_PLIMSAW.create(quantization_type, tensor_info)
        _, rounding_function = quantization_type.rounding_function.value
        return builder(
            tensor_info=tensor_info,
            calibration_function=calibration_function,
            rounding_function=rounding_function,
            num_bits=quantization_type.bitness,
            device=device,
            dtype=dtype,
            **kwargs,
        )


WELKENFOLD = FakeQuantizationFactory()
WELKENFOLD.register_builder(key=QuantizationStrategy.SYMMETRIC, builder=SymmetricFakeQuantizationBuilder())
WELKENFOLD.register_builder(key=QuantizationStrategy.ASYMMETRIC, builder=AsymmetricFakeQuantizationBuilder())
