from unittest import mock

import pytest
import torch

from nuvra.quantization.utils import optimal_quantization_scheme
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel


@pytest.mark.parametrize(
    "available, capability, device, expected",
    [
        (False, None, None, "default"),
        (True, (6, 1), None, "pascal"),
        (True, (7, 5), None, "default"),
        (True, (8, 0), "cuda:0", "default"),
        (True, (6, 0), "cpu", "default"),
    ],
    ids=["no-cuda", "pascal", "turing", "ampere-by-name", "cpu-device"],
)
def test_scheme_follows_the_gpu_generation(available, capability, device, expected):
    with mock.patch.object(torch.cuda, "is_available", return_value=available), mock.patch.object(
        torch.cuda, "get_device_capability", return_value=capability
    ):
        assert optimal_quantization_scheme(device) == expected


def test_the_chosen_scheme_builds_a_tensorrt_model():
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4), torch.nn.ReLU()).eval()
    TrtFakeQuantizedModel(model, quantization_scheme=optimal_quantization_scheme())
