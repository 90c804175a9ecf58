"""The mobile inverted bottleneck: expansion, depthwise convolution, projection."""

from collections import OrderedDict
from typing import Optional

import torch
import torch.nn as nn

from nuvra.models.operations.conv_bn import ConvBN, is_unit_stride, kernel_and_padding
from nuvra.models.operations.description_parsers import (
    parse_activation_name,
    parse_kernel_size,
    parse_positive_float,
)
from nuvra.models.operations.fanthorpe import register_searchable_op

__all__ = ["SearchableMobileInvertedBottleneck"]


@register_searchable_op(
    "mb",
    {
        "k": ("kernel_size", parse_kernel_size),
        "e": ("expand_ratio", parse_positive_float),
        "act": ("activation", parse_activation_name),
    },
)
class SearchableMobileInvertedBottleneck(nn.Module):
    """Inverted residual block of MobileNetV2 as a searchable operation.

    A 1×1 expansion ``ConvBN`` to ``dw_channels`` (left out when that equals
    ``in_channels``), a depthwise ``ConvBN`` with the given kernel and stride,
    and a 1×1 projection ``ConvBN`` without activation. The input is added to
    the output when the stride is 1 and the channel counts agree. The layers
    are the children ``expand``, ``depthwise`` and ``project`` of ``layers``.

    Registered for description strings as "mb" with the parameters ``k``
    (kernel size, odd), ``e`` (expansion ratio) and ``act`` (activation
    name), e.g. "mb_k=5_e=6".

    Args:
        in_channels: Channels of the input ``(N, in_channels, H, W)``.
        out_channels: Channels of the output.
        dw_channels: Channels of the depthwise convolution. None takes
            ``round(in_channels * expand_ratio)``, or ``in_channels`` (no
            expansion) when ``expand_ratio`` is None too.
        kernel_size: Kernel size of the depthwise convolution, a positive int
            (a NumPy integer too) or a pair of them.
        stride: Stride of the depthwise convolution.
        padding: Padding of the depthwise convolution; None keeps the spatial
            size at stride 1, which an even kernel cannot.
        activation: Activation name after the expansion and the depthwise
            convolution, or None.
        expand_ratio: Expansion ratio, used when ``dw_channels`` is None.

    Raises:
        ValueError: Both ``dw_channels`` and ``expand_ratio`` are given, or
            the kernel size is refused as by ``ConvBN``.
        TypeError: The kernel size is not an integer.

    >>> block = SearchableMobileInvertedBottleneck(in_channels=8, out_channels=8, expand_ratio=3)
    >>> block.layers.expand.conv.out_channels, block.use_residual
    (24, True)
    >>> block(torch.zeros(1, 8, 6, 6)).shape
    torch.Size([1, 8, 6, 6])
    """

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        dw_channels: Optional[int] = None,
        kernel_size: int = 3,
        stride: int = 1,
        padding: Optional[int] = None,
        activation: Optional[str] = "relu6",
        expand_ratio: Optional[float] = None,
    ) -> None:
        super().__init__()
        if dw_channels is not None and expand_ratio is not None:
            raise ValueError("Give either dw_channels or expand_ratio, not both")
        # Checked before any layer is built.
        kernel_size, padding = kernel_and_padding(kernel_size, padding)
        if dw_channels is None:
            dw_channels = in_channels if expand_ratio is None else max(1, int(round(in_channels * expand_ratio)))
        layers = OrderedDict()
        if dw_channels != in_channels:
            layers["expand"] = ConvBN(in_channels, dw_channels, 1, activation=activation)
        layers["depthwise"] = ConvBN(
            dw_channels, dw_channels, kernel_size, stride, padding, groups=dw_channels, activation=activation
        )
        layers["project"] = ConvBN(dw_channels, out_channels, 1, activation=None)
        self.layers = nn.Sequential(layers)
        self.use_residual = is_unit_stride(stride) and in_channels == out_channels

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        output = self.layers(x)
        if self.use_residual:
            output = output + x
        return output
