"""Builders of the min/max calibration functions, one per quantization strategy."""

from typing import Optional, Union

from nuvra.quantization.calibration.functions import (
    AsymmetricCalibrationFunction,
    AsymmetricMinMaxCalibration,
    SymmetricCalibrationFunction,
    SymmetricMinMaxCalibration,
)
from nuvra.quantization.utils.common import TensorInfo

__all__ = ["SymmetricMinMaxFunctionBuilder", "AsymmetricMinMaxFunctionBuilder"]


class _MinMaxFunctionBuilder:
    # Builds the calibration functions of ``_function_class``.
    _function_class: type

    def __call__(
        self, tensor_info: Optional[TensorInfo]
    ) -> Union[SymmetricCalibrationFunction, AsymmetricCalibrationFunction]:
        """Returns a new calibration function.

        Args:
            tensor_info: Description of the quantized tensor; None for
                layerwise quantization.

        Returns:
            A new calibration function of the builder's strategy.
        """
        return self._function_class(tensor_info=tensor_info)


class SymmetricMinMaxFunctionBuilder(_MinMaxFunctionBuilder):
    """Builds the symmetric min/max calibration function of one fake quantizer.

    >>> SymmetricMinMaxFunctionBuilder()(None)
    SymmetricMinMaxCalibration(tensor_info=None)
    """

    _function_class = SymmetricMinMaxCalibration


class AsymmetricMinMaxFunctionBuilder(_MinMaxFunctionBuilder):
    """Builds the asymmetric min/max calibration function of one fake quantizer.

    >>> AsymmetricMinMaxFunctionBuilder()(TensorInfo(shape=(4, 2), channel_axis=0))
    AsymmetricMinMaxCalibration(tensor_info=TensorInfo(shape=(4, 2), channel_axis=0))
    """

    _function_class = AsymmetricMinMaxCalibration
