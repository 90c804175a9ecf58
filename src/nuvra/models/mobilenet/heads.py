"""Network tails for MobileNet-like models: classification and ArcFace heads."""

import importlib
import math
from importlib.metadata import version as _distribution_version
from typing import Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F
from packaging.version import parse as parse_version

from nuvra.models.operations import ConvBN
from nuvra.models.orlimbar import make_divisible
from nuvra.utils.common import eager_under_compile

__all__ = ["MobileNetBaseHead"]


def _conv_bn_relu_location(torchvision_version) -> Tuple[str, str]:
    # Where the convolution-normalisation-activation block of torchvision
    # lives: (module, class name) for the given torchvision version.
    if torchvision_version < parse_version("0.9"):
        return "torchvision.models.mobilenet", "ConvBNReLU"
    if torchvision_version < parse_version("0.14"):
        return "torchvision.models.mobilenetv2", "ConvBNReLU"
    return "torchvision.ops.misc", "Conv2dNormActivation"


def _import_conv_bn_relu(torchvision_version):
    module_name, class_name = _conv_bn_relu_location(torchvision_version)
    return getattr(importlib.import_module(module_name), class_name)


_TORCHVISION_VERSION = parse_version(_distribution_version("torchvision"))
ConvBNReLU = _import_conv_bn_relu(_TORCHVISION_VERSION)


class MobileNetBaseHead(nn.Module):
    """Classification tail: 1×1 ``ConvBN``, global average pooling, flatten,
    optional dropout and a linear classifier.

    Args:
        bottleneck_channels: Channels of the incoming feature map
            ``(N, bottleneck_channels, H, W)``.
        activation: Name of a registered activation used by the convolution.
        last_channels: Convolution output channels before width scaling.
        dropout_rate: Dropout probability; exactly 0.0 leaves dropout out.
        num_classes: Number of classes.
        width_multiplier: Scales ``last_channels`` (rounded to a multiple of 8).

    Returns (forward):
        Logits ``(N, num_classes)``.

    >>> head = MobileNetBaseHead(16, last_channels=32, num_classes=10)
    >>> head(torch.zeros(2, 16, 7, 7)).shape
    torch.Size([2, 10])
    """

    def __init__(
        self,
        bottleneck_channels: int,
        *,
        activation: str = "relu6",
        last_channels: int = 1280,
        dropout_rate: float = 0.0,
        num_classes: int = 1000,
        width_multiplier: float = 1.0,
    ) -> None:
        super().__init__()
        scaled_last_channels: int = make_divisible(int(last_channels * width_multiplier), 8)
        self.last_channels = scaled_last_channels
        self.bottleneck_channels = bottleneck_channels
        self.width_multiplier = width_multiplier
        self.num_classes = num_classes
        layers = [
            ConvBN(bottleneck_channels, scaled_last_channels, 1, 1, None, bn=True, activation=activation),
            nn.AdaptiveAvgPool2d([1, 1]),
            nn.Flatten(),
            nn.Dropout(p=dropout_rate) if dropout_rate != 0.0 else None,
            nn.Linear(scaled_last_channels, num_classes),
        ]
        self.head = nn.Sequential(*[layer for layer in layers if layer is not None])

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.head(x)


class ArcfaceHead(nn.Linear):
    """ArcFace tail (additive angular margin): logits are the radius times the
    cosines between the normalised embedding and the normalised class rows.

    With labels, the target class's cosine is replaced by
    ``corrected_cos(angle_scale * angle + angle_margin) - cos_margin``. The
    cosine is clamped into the open interval (-1, 1) before ``acos``, so the
    angle and its gradient stay finite.

    Args:
        bottleneck_channels: Channels of the incoming feature map.
        radius: Scale of the logits.
        angle_margin: Additive angular margin.
        cos_margin: Additive cosine margin.
        angle_scale: Multiplicative angular margin.
        last_channels: Embedding size.
        num_classes: Number of classes.

    >>> head = ArcfaceHead(16, last_channels=8, num_classes=3)
    >>> head(torch.randn(2, 16, 7, 7), torch.tensor([0, 2])).shape
    torch.Size([2, 3])
    """

    def __init__(
        self,
        bottleneck_channels: int,
        *,
        radius: float = 64.0,
        angle_margin: float = 0.5,
        cos_margin: float = 0.0,
        angle_scale: float = 1.0,
        last_channels: int = 1280,
        num_classes: int = 1000,
    ) -> None:
        super().__init__(last_channels, num_classes, bias=False)
        self.radius = radius
        self.angle_margin = angle_margin
        self.cos_margin = cos_margin
        self.angle_scale = angle_scale
        self.num_classes = num_classes
        # By keyword: the fifth positional parameter of today's block is the
        # padding, which would grow a 7×7 map to 9×9.
        self.vectorizer = nn.Sequential(
            ConvBNReLU(bottleneck_channels, last_channels, kernel_size=1, stride=1, groups=1, norm_layer=None),
            nn.AdaptiveAvgPool2d([1, 1]),
            nn.Flatten(),
        )

    @eager_under_compile
    def forward(self, inputs: torch.Tensor, labels: Optional[torch.Tensor] = None) -> torch.Tensor:
        features = F.normalize(self.vectorizer(inputs), 2, -1)
        weights = F.normalize(self.weight, 2, -1)
        cosine = F.linear(features, weights)
        if labels is None:
            return cosine * self.radius
        eps = torch.finfo(cosine.dtype).eps
        angle = torch.acos(cosine.clamp(-1.0 + eps, 1.0 - eps))
        modified_cos = ArcfaceHead.corrected_cos(self.angle_scale * angle + self.angle_margin) - self.cos_margin
        one_hot = torch.zeros_like(cosine)
        one_hot.scatter_(1, labels.view(-1, 1).long(), 1)
        cosine = cosine * (1 - one_hot) + modified_cos * one_hot
        return cosine * self.radius

    @staticmethod
    def corrected_cos(inputs: torch.Tensor) -> torch.Tensor:
        """Continuation of the cosine beyond π that keeps decreasing:
        ``(-1)^k cos(x) - 2k`` on ``[kπ, (k+1)π)``; equal to ``cos`` on
        ``[0, π)``.

        >>> ArcfaceHead.corrected_cos(torch.tensor([0.0, math.pi, 2 * math.pi])).tolist()
        [1.0, -1.0, -3.0]
        """
        with torch.no_grad():
            half_period_i = inputs // math.pi
            sign = (-1) ** half_period_i
            shift = 2 * half_period_i
        return torch.cos(inputs) * sign - shift
