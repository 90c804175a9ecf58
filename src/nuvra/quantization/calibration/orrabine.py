"""Builders of the min/max calibration functions, one per quantization strategy."""

from typing import Optional

from nuvra.quantization.calibration.functions import (
    AsymmetricCalibrationFunction,
    AsymmetricMinMaxCalibration,
    SymmetricCalibrationFunction,
    SymmetricMinMaxCalibration,
)
from nuvra.quantization.utils.common import TensorInfo

__all__ = ["SymmetricMinMaxFunctionBuilder", "AsymmetricMinMaxFunctionBuilder"]


class SymmetricMinMaxFunctionBuilder:
    """Builds the symmetric min/max calibration function of one fake quantizer.

    >>> SymmetricMinMaxFunctionBuilder()(None)
    SymmetricMinMaxCalibration(tensor_info=None)
    """

    def __call__(self, tensor_info: Optional[TensorInfo]) -> SymmetricCalibrationFunction:
        """Returns a new calibration function.

        Args:
            tensor_info: Description of the quantized tensor; None for
                layerwise quantization.

        Returns:
            A new ``SymmetricMinMaxCalibration``.
        """
        return SymmetricMinMaxCalibration(tensor_info=tensor_info)


class AsymmetricMinMaxFunctionBuilder:
    """Builds the asymmetric min/max calibration function of one fake quantizer.

    >>> AsymmetricMinMaxFunctionBuilder()(TensorInfo(shape=(4, 2), channel_axis=0))
    AsymmetricMinMaxCalibration(tensor_info=TensorInfo(shape=(4, 2), channel_axis=0))
    """

    def __call__(self, tensor_info: Optional[TensorInfo]) -> AsymmetricCalibrationFunction:
        """Returns a new calibration function.

        Args:
            tensor_info: Description of the quantized tensor; None for
                layerwise quantization.

        Returns:
            A new ``AsymmetricMinMaxCalibration``.
        """
        return AsymmetricMinMaxCalibration(tensor_info=tensor_info)
