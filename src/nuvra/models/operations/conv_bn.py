"""Convolution followed by an optional batch norm and an optional activation."""

from collections import OrderedDict
from typing import Optional, Tuple, Union

import torch.nn as nn

from nuvra.models.operations.common_operations import same_padding
from nuvra.models.operations.description_parsers import parse_activation_name, parse_positive_int
from nuvra.models.operations.fanthorpe import GLOBAL_ACTIVATION_FUNCTION_REGISTRY, register_searchable_op

__all__ = ["ConvBN", "is_unit_stride"]

_IntOrPair = Union[int, Tuple[int, int]]


def is_unit_stride(stride: _IntOrPair) -> bool:
    return stride == 1 or (isinstance(stride, (tuple, list)) and all(s == 1 for s in stride))


@register_searchable_op("conv", {"k": ("kernel_size", parse_positive_int), "act": ("activation", parse_activation_name)})
class ConvBN(nn.Sequential):
    """2-D convolution, batch norm and activation as one sequential block.

    The children are named ``conv``, ``bn`` (when ``bn`` is true) and ``act``
    (when an activation is given). Registered for description strings as
    "conv" with the parameters ``k`` (kernel size) and ``act`` (activation
    name), e.g. "conv_k=5_act=relu6".

    Args:
        in_channels: Channels of the input ``(N, in_channels, H, W)``.
        out_channels: Channels of the output.
        kernel_size: Kernel size, an int or a pair.
        stride: Stride, an int or a pair.
        padding: Padding; None takes ``same_padding(kernel_size, dilation)``,
            which keeps the spatial size at stride 1 whenever
            ``dilation * (kernel_size - 1)`` is even.
        bn: Whether a ``BatchNorm2d`` follows the convolution.
        activation: Name of an activation in
            ``GLOBAL_ACTIVATION_FUNCTION_REGISTRY``, or None for none.
        groups: Convolution groups.
        dilation: Convolution dilation.
        bias: Whether the convolution has a bias; None gives one exactly when
            there is no batch norm.

    Raises:
        KeyError: ``activation`` is not a registered activation name.

    >>> import torch
    >>> block = ConvBN(3, 8, 3, stride=2, activation="relu6")
    >>> [name for name, _ in block.named_children()]
    ['conv', 'bn', 'act']
    >>> block(torch.zeros(1, 3, 8, 8)).shape
    torch.Size([1, 8, 4, 4])
    """

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        kernel_size: _IntOrPair = 3,
        stride: _IntOrPair = 1,
        padding: Optional[_IntOrPair] = None,
        bn: bool = True,
        activation: Optional[str] = "relu",
        groups: int = 1,
        dilation: _IntOrPair = 1,
        bias: Optional[bool] = None,
    ) -> None:
        if padding is None:
            padding = same_padding(kernel_size, dilation)
        if bias is None:
            bias = not bn
        layers = OrderedDict()
        layers["conv"] = nn.Conv2d(
            in_channels,
            out_channels,
            kernel_size,
            stride=stride,
            padding=padding,
            dilation=dilation,
            groups=groups,
            bias=bias,
        )
        if bn:
            layers["bn"] = nn.BatchNorm2d(out_channels)
        if activation is not None:
            layers["act"] = GLOBAL_ACTIVATION_FUNCTION_REGISTRY[activation]()
        super().__init__(layers)
