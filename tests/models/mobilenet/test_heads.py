import math

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
from packaging.version import parse

from nuvra.models.mobilenet import heads
from nuvra.models.mobilenet.heads import ArcfaceHead, MobileNetBaseHead
from nuvra.models.operations import ConvBN


@pytest.mark.parametrize(
    "kwargs, children, last_channels",
    [
        ({}, [ConvBN, nn.AdaptiveAvgPool2d, nn.Flatten, nn.Linear], 1280),
        ({"dropout_rate": 0.2}, [ConvBN, nn.AdaptiveAvgPool2d, nn.Flatten, nn.Dropout, nn.Linear], 1280),
        ({"width_multiplier": 0.75, "dropout_rate": 1}, [ConvBN, nn.AdaptiveAvgPool2d, nn.Flatten, nn.Dropout, nn.Linear], 960),
    ],
    ids=["default", "dropout", "narrower"],
)
def test_base_head_layers(kwargs, children, last_channels):
    head = MobileNetBaseHead(320, num_classes=10, **kwargs)
    assert [type(layer) for layer in head.head] == children
    assert head.last_channels == last_channels and head.bottleneck_channels == 320 and head.num_classes == 10
    assert head.head[-1].in_features == last_channels and head(torch.randn(2, 320, 7, 7)).shape == (2, 10)
    assert isinstance(head.head[0].act, nn.ReLU6)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: MobileNetBaseHead(320, activation=None), "^Argument 'activation' has incorrect type \\(expected str, got NoneType\\)$"),
        (lambda: MobileNetBaseHead(True), "'bottleneck_channels'.*got bool"),
        (lambda: MobileNetBaseHead(320, last_channels=1280.0), "'last_channels'.*got float"),
        (lambda: MobileNetBaseHead(320, "relu6"), "positional"),
        (lambda: ArcfaceHead(320, num_classes=True), "'num_classes'.*got bool"),
    ],
)
def test_argument_checks(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize(
    "version, location",
    [
        ("0.8.2", ("torchvision.models.mobilenet", "ConvBNReLU")),
        ("0.9", ("torchvision.models.mobilenetv2", "ConvBNReLU")),
        ("0.13.1", ("torchvision.models.mobilenetv2", "ConvBNReLU")),
        ("0.14.0rc1", ("torchvision.models.mobilenetv2", "ConvBNReLU")),
        ("0.14.0", ("torchvision.ops.misc", "Conv2dNormActivation")),
        ("0.29.1", ("torchvision.ops.misc", "Conv2dNormActivation")),
    ],
)
def test_torchvision_block_is_chosen_by_version(version, location):
    assert heads._conv_bn_relu_location(parse(version)) == location


def test_arcface_keeps_the_map_size_and_scales_cosines():
    head = ArcfaceHead(320)
    x = torch.randn(2, 320, 7, 7)
    conv = head.vectorizer[0]
    assert conv(x).shape == (2, 1280, 7, 7) and conv[0].kernel_size == (1, 1) and conv[0].padding == (0, 0)
    assert head.weight.shape == (1000, 1280) and head.bias is None
    logits = head(x)
    assert logits.shape == (2, 1000) and logits.abs().max() <= 64.0 + 1e-4


def test_arcface_margin_on_the_target_logit():
    head = ArcfaceHead(8, last_channels=4, num_classes=3).eval()
    x = torch.randn(2, 8, 7, 7)
    labels = torch.tensor([[2], [0]])
    plain = head(x) / 64.0
    margin = head(x, labels) / 64.0
    angle = torch.acos(plain[[0, 1], [2, 0]])
    torch.testing.assert_close(margin[[0, 1], [2, 0]], ArcfaceHead.corrected_cos(angle + 0.5))
    torch.testing.assert_close(margin[[0, 0, 1, 1], [0, 1, 1, 2]], plain[[0, 0, 1, 1], [0, 1, 1, 2]])
    torch.testing.assert_close(head(x, labels.flatten()), head(x, labels))


def test_arcface_training_never_gives_nan():
    # A one-channel embedding is a unit vector, so every cosine is exactly
    # +-1, where acos has an infinite slope.
    head = ArcfaceHead(8, last_channels=1, num_classes=3)
    optimizer = torch.optim.SGD(head.parameters(), lr=0.5)
    x, labels = torch.randn(16, 8, 7, 7), torch.randint(0, 3, (16,))
    for _ in range(100):
        loss = F.cross_entropy(head(x, labels), labels)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        assert torch.isfinite(loss)
    assert all(torch.isfinite(p).all() for p in head.parameters())


def test_arcface_zero_tensor_follows_the_cosine_dtype():
    head = ArcfaceHead(8, last_channels=4, num_classes=3).double()
    assert head(torch.randn(2, 8, 7, 7, dtype=torch.float64), torch.tensor([0, 1])).dtype == torch.float64


def test_corrected_cos_continues_the_cosine_downwards():
    x = torch.tensor([0.0, 1.0, math.pi, 1.5 * math.pi, 2 * math.pi, 2.5])
    torch.testing.assert_close(ArcfaceHead.corrected_cos(x), torch.tensor([1.0, math.cos(1.0), -1.0, -2.0, -3.0, math.cos(2.5)]))
