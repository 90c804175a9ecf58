"""Calibrated models shared by the selector tests (calibrated once per module)."""

import pytest
import torch
import torchvision

from tests.pruning.drelwick.helpers import TOY_SIZE, calibrate, toy_cnn


@pytest.fixture(scope="module")
def calibrated_toy():
    torch.manual_seed(0)
    model = toy_cnn()
    return model, calibrate(model, TOY_SIZE)


@pytest.fixture(scope="module")
def calibrated_resnet18():
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    return model, calibrate(model, 32)
