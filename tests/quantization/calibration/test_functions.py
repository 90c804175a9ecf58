import pytest
import torch

from nuvra.quantization.calibration.functions import (
    AsymmetricCalibrationFunction,
    AsymmetricMinMaxCalibration,
    SymmetricCalibrationFunction,
    SymmetricMinMaxCalibration,
)
from nuvra.quantization.utils.common import TensorInfo

# Two batches of a (2, 3) tensor; channel 1 of axis 1 holds only zeros.
_FIRST = torch.tensor([[1.0, 0.0, -2.0], [-3.0, 0.0, 0.5]])
_SECOND = torch.tensor([[4.0, 0.0, 1.0], [0.5, 0.0, -1.0]])


@pytest.mark.parametrize(
    "tensor_info, shape, magnitude, low, high",
    [
        (None, (), 4.0, -3.0, 4.0),
        (TensorInfo(shape=(2, 3), channel_axis=1), (1, 3), [[4.0, 1e-9, 2.0]], [[-3.0, -1e-9, -2.0]], [[4.0, 1e-9, 1.0]]),
        (TensorInfo(shape=(2, 3), channel_axis=-2), (2, 1), [[4.0], [3.0]], [[-2.0], [-3.0]], [[4.0], [0.5]]),
    ],
    ids=["layerwise", "channelwise", "negative-axis"],
)
def test_min_max_keeps_running_extremes_per_channel(tensor_info, shape, magnitude, low, high):
    symmetric = SymmetricMinMaxCalibration(tensor_info=tensor_info)
    asymmetric = AsymmetricMinMaxCalibration(tensor_info=tensor_info)
    assert isinstance(symmetric, SymmetricCalibrationFunction)
    assert isinstance(asymmetric, AsymmetricCalibrationFunction)
    threshold = torch.full(shape, 1e-9, dtype=torch.float64)
    bounds = (torch.full(shape, -1e-9, dtype=torch.float64), torch.full(shape, 1e-9, dtype=torch.float64))
    for value in (_FIRST, _SECOND):
        threshold = symmetric(value=value, threshold=threshold)
        bounds = asymmetric(value=value, threshold_min=bounds[0], threshold_max=bounds[1])
    assert threshold.dtype == torch.float64 and threshold.shape == shape
    torch.testing.assert_close(threshold, torch.tensor(magnitude, dtype=torch.float64))
    torch.testing.assert_close(bounds[0], torch.tensor(low, dtype=torch.float64))
    torch.testing.assert_close(bounds[1], torch.tensor(high, dtype=torch.float64))


def test_calibration_ignores_gradients_and_keeps_the_buffer():
    value = torch.randn(4, 3, requires_grad=True)
    threshold = torch.zeros(())
    new = SymmetricMinMaxCalibration(tensor_info=None)(value=value, threshold=threshold)
    assert not new.requires_grad and new is not threshold and threshold.item() == 0.0
