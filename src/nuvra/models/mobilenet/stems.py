"""First layers of MobileNet-like models: a convolution block and one
mobile inverted bottleneck."""

from functools import partial
from typing import Optional, Tuple

import torch.nn as nn

from nuvra.models import ConvBN
from nuvra.models.operations import SearchableMobileInvertedBottleneck
from nuvra.models.orlimbar import make_divisible
from nuvra.utils.common import eager_under_compile

__all__ = ["MobileNetBaseStem", "MobileNetCifarStem"]


class MobileNetBaseStem(nn.Module):
    """The stem of MobileNetV2: ``ConvBN`` then one inverted bottleneck.

    Channels flow ``in_channels`` → ``conv_output`` → ``mib_output``; the two
    output counts are scaled by ``width_multiplier`` and rounded with
    ``make_divisible(..., min_channels)``.

    Args:
        activation: Registered activation name for both layers, or None.
        in_channels: Channels of the input image ``(N, in_channels, H, W)``.
        strides: Strides of the convolution and of the bottleneck.
        output_channels: Output channels of the two layers before scaling.
        kernel_sizes: Kernel sizes of the two layers; both layers pad to
            keep the spatial size, so they refuse an even kernel size.
        width_multiplier: Scales both output channel counts.
        min_channels: Rounding step (and minimum) of the channel counts.

    Raises:
        TypeError: An argument is not of its exact type, or a kernel size is
            not an integer.
        ValueError: A kernel size is not positive, or even.

    >>> import torch
    >>> stem = MobileNetBaseStem()
    >>> stem(torch.zeros(1, 3, 32, 32)).shape
    torch.Size([1, 16, 16, 16])
    """

    def __init__(
        self,
        *,
        activation: Optional[str] = "relu6",
        in_channels: int = 3,
        strides: Tuple[int, int] = (2, 1),
        output_channels: Tuple[int, int] = (32, 16),
        kernel_sizes: Tuple[int, int] = (3, 3),
        width_multiplier: float = 1.0,
        min_channels: int = 8,
    ) -> None:
        super().__init__()
        self.conv_stride, self.mib_stride = strides
        self.conv_kernel_size, self.mib_kernel_size = kernel_sizes
        self.width_multiplier = width_multiplier
        self.in_channels = in_channels
        self.min_channels = min_channels
        rounded = [make_divisible(int(oc * width_multiplier), min_channels) for oc in output_channels]
        self.conv_output, self.mib_output = rounded
        conv = ConvBN(
            in_channels=in_channels,
            out_channels=self.conv_output,
            kernel_size=self.conv_kernel_size,
            stride=self.conv_stride,
            padding=None,
            bn=True,
            activation=activation,
        )
        bottleneck = SearchableMobileInvertedBottleneck(
            in_channels=self.conv_output,
            out_channels=self.mib_output,
            dw_channels=None,
            kernel_size=self.mib_kernel_size,
            stride=self.mib_stride,
            padding=None,
            activation=activation,
        )
        self.stem = nn.Sequential(conv, bottleneck)

    @eager_under_compile
    def forward(self, x):
        return self.stem(x)


MobileNetCifarStem = partial(MobileNetBaseStem, strides=(1, 1))
