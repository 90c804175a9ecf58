"""Calibrate, prune and run every torchvision classification model, a timm ViT and a timm ConvNeXt.

Each model is built with random weights in eval mode and calibrated on one
batch of two small images. Half of the labels of every prunable group are
pruned: the pruned model must run on the same input, give an output of the
same shape and hold fewer parameters. Pruning nothing must give exactly the
original output, and the original model must stay as it was.
"""

import warnings

import pytest
import timm
import torch
import torchvision

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model

TORCHVISION_MODELS = torchvision.models.list_models(module=torchvision.models)
TIMM_MODELS = ["timm-vit_tiny_patch16_224", "timm-convnext_atto"]

# Models whose architecture fixes a larger input; everything else runs on 32 x 32.
_INPUT_SIZE = {"alexnet": 64, "inception_v3": 80, "maxvit_t": 224, "vit_h_14": 28, "timm-vit_tiny_patch16_224": 32}
# Wide grouped convolutions back-propagate slowly on the CPU once feature maps
# are larger than 1 x 1; their graphs do not depend on the input size.
_INPUT_SIZE.update({"regnet_y_128gf": 16, "regnet_y_32gf": 16, "regnet_y_16gf": 16, "resnext101_64x4d": 16})
_BUILD_KWARGS = {
    "vit_b_16": {"image_size": 32},
    "vit_b_32": {"image_size": 32},
    "vit_l_16": {"image_size": 32},
    "vit_l_32": {"image_size": 32},
    "vit_h_14": {"image_size": 28},
    "googlenet": {"init_weights": False},
    "inception_v3": {"init_weights": False},
    "timm-vit_tiny_patch16_224": {"img_size": 32},
}
# The MLP of vit_h_14 is wider than the default bound on prunable labels.
_CALIBRATE_KWARGS = {"vit_h_14": {"max_prunable_labels": 5120}}
# The largest models: their random initialisation and copies dominate the run time.
_SLOW = {
    "regnet_y_128gf", "regnet_y_32gf", "regnet_x_32gf", "vit_h_14", "vit_l_16", "vit_l_32", "convnext_large",
    "efficientnet_v2_l", "maxvit_t", "swin_b", "swin_v2_b", "wide_resnet101_2", "resnext101_32x8d",
}


def _params(models):
    return [pytest.param(name, marks=pytest.mark.slow) if name in _SLOW else name for name in models]


def _build(name):
    kwargs = _BUILD_KWARGS.get(name, {})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        if name.startswith("timm-"):
            return timm.create_model(name[len("timm-"):], pretrained=False, **kwargs).eval()
        return torchvision.models.get_model(name, weights=None, **kwargs).eval()


def _n_parameters(model):
    return sum(parameter.numel() for parameter in model.parameters())


@pytest.mark.parametrize("name", _params(TORCHVISION_MODELS) + TIMM_MODELS)
def test_half_pruned_model_runs_smaller(name):
    model = _build(name)
    size = _INPUT_SIZE.get(name, 32)
    x = torch.randn(2, 3, size, size)
    with torch.no_grad():
        expected = model(x)

    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2,
        **_CALIBRATE_KWARGS.get(name, {}),
    )
    assert wessorin.prunable_groups, "no prunable group"
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]

    # One copy at a time: the largest models take gigabytes each.
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half, inplace=False)
    with torch.no_grad():
        assert pruned(x).shape == expected.shape
    assert _n_parameters(pruned) < _n_parameters(model)
    del pruned

    # The largest models prune nothing in place, which spares a copy of gigabytes.
    unpruned = prune_model(model=model, wessorin=wessorin, prune_labels=[], inplace=name in _SLOW)
    with torch.no_grad():
        assert torch.equal(unpruned(x), expected)
    del unpruned
    with torch.no_grad():
        assert torch.equal(model(x), expected)
