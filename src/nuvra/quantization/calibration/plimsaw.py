"""The registry of calibration-function builders, keyed by (strategy, method).

Every fake quantizer built by the fake-quantizer factory receives a new
calibration function from ``CALIBRATION_PLIMSAW``.
"""

from collections.abc import Mapping
from typing import Callable, Dict, Optional, Tuple, Union

from nuvra.quantization.calibration.functions import AsymmetricCalibrationFunction, SymmetricCalibrationFunction
from nuvra.quantization.calibration.orrabine import AsymmetricMinMaxFunctionBuilder, SymmetricMinMaxFunctionBuilder
from nuvra.quantization.utils.common import CalibrationMethod, QuantizationStrategy, QuantizationType, TensorInfo

__all__ = ["CALIBRATION_PLIMSAW"]


class CalibrationFunctionFactory:
    """Constructs calibration functions by QuantizationType.

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> CALIBRATION_PLIMSAW.create(QuantizationType(), None)
    SymmetricMinMaxCalibration(tensor_info=None)
    """

    def __init__(self) -> None:
        self._builders: Dict[Tuple[QuantizationStrategy, CalibrationMethod], Callable] = {}

    def register_builder(self, key: Tuple[QuantizationStrategy, CalibrationMethod], builder: Callable) -> None:
        """Registers builder for particular QuantizationStrategy and CalibrationMethod.

        A builder already registered under an equal key is replaced; the key
        keeps its place in the listing order.

        Args:
            key: The pair (strategy, calibration method) that identifies the builder.
            builder: Builds a calibration function from the tensor description
                (positional) and the calibration options (keywords).

        Raises:
            TypeError: If ``key`` is not exactly a tuple.
        """
        self._builders[key] = builder

    def create(
        self, quantization_type: QuantizationType, tensor_info: Optional[TensorInfo]
    ) -> Union[SymmetricCalibrationFunction, AsymmetricCalibrationFunction]:
        """Creates calibration function by quantization type and tensor description.

        Args:
            quantization_type: The quantization description; its strategy and
                calibration method choose the builder, its calibration options
                are the builder's keywords.
            tensor_info: Description of the target tensor. Can be None in case
                of layerwise quantization.

        Returns:
            The new calibration function.

        Raises:
            ValueError: If no builder is registered for the pair.
            TypeError: If the calibration options are not a mapping, or the
                builder refuses them.
        """
        key = (quantization_type.strategy, quantization_type.calibration_method)
        builder = self._builders.get(key)
        if not builder:
            raise ValueError(
                str(key)
                + " is not implemented yet, please use the following types of quantization: "
                + str(list(self._builders))
                + ". "
            )
        options = quantization_type.calibration_options
        if not isinstance(options, Mapping):
            raise TypeError(f"Calibration options must be a mapping, got {type(options).__name__}")
        return builder(tensor_info, **dict(options))


CALIBRATION_PLIMSAW = CalibrationFunctionFactory()
CALIBRATION_PLIMSAW.register_builder(
    key=(QuantizationStrategy.SYMMETRIC, CalibrationMethod.MIN_MAX), builder=SymmetricMinMaxFunctionBuilder()
)
CALIBRATION_PLIMSAW.register_builder(
    key=(QuantizationStrategy.ASYMMETRIC, CalibrationMethod.MIN_MAX), builder=AsymmetricMinMaxFunctionBuilder()
)
