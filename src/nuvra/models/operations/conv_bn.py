"""Convolution followed by an optional batch norm and an optional activation."""

from collections import OrderedDict
from typing import Optional, Tuple, Union

import torch.nn as nn

from nuvra.models.operations.common_operations import kernel_size_tuple, size_keeping_padding
from nuvra.models.operations.description_parsers import parse_activation_name, parse_kernel_size
from nuvra.models.operations.fanthorpe import GLOBAL_ACTIVATION_FUNCTION_REGISTRY, register_searchable_op

__all__ = ["ConvBN", "is_unit_stride", "kernel_and_padding"]

_IntOrPair = Union[int, Tuple[int, int]]


def is_unit_stride(stride: _IntOrPair) -> bool:
    return stride == 1 or (isinstance(stride, (tuple, list)) and all(s == 1 for s in stride))


def kernel_and_padding(
    kernel_size: _IntOrPair, padding: Optional[_IntOrPair], dilation: _IntOrPair = 1
) -> Tuple[_IntOrPair, _IntOrPair]:
    """The checked kernel size of a 2-D convolution and its padding.

    Args:
        kernel_size: A positive int (a NumPy integer too) or a pair of them.
        padding: The padding, or None for the one that keeps the spatial
            size at stride 1.
        dilation: The convolution's dilation.

    Returns:
        ``(kernel_size, padding)``: the kernel size as Python ints (an int
        stays an int, a pair becomes a tuple), and ``padding`` or the
        size-keeping one.

    Raises:
        TypeError: A kernel size is not an integer.
        ValueError: A kernel size is not positive, or ``padding`` is None
            and no symmetric padding keeps the size.

    >>> kernel_and_padding(5, None), kernel_and_padding([1, 3], 0)
    ((5, 2), ((1, 3), 0))
    """
    kernel = kernel_size_tuple(kernel_size, 2)
    if not isinstance(kernel_size, (tuple, list)):
        kernel = kernel[0]
    if padding is None:
        padding = size_keeping_padding(kernel, dilation)
    return kernel, padding


@register_searchable_op("conv", {"k": ("kernel_size", parse_kernel_size), "act": ("activation", parse_activation_name)})
class ConvBN(nn.Sequential):
    """2-D convolution, batch norm and activation as one sequential block.

    The children are named ``conv``, ``bn`` (when ``bn`` is true) and ``act``
    (when an activation is given). Registered for description strings as
    "conv" with the parameters ``k`` (kernel size, odd) and ``act``
    (activation name), e.g. "conv_k=5_act=relu6".

    Args:
        in_channels: Channels of the input ``(N, in_channels, H, W)``.
        out_channels: Channels of the output.
        kernel_size: Kernel size, a positive int (a NumPy integer too) or a
            pair of them.
        stride: Stride, an int or a pair.
        padding: Padding; None takes the padding that keeps the spatial
            size at stride 1 (``size_keeping_padding``), which needs
            ``dilation * (kernel_size - 1)`` to be even.
        bn: Whether a ``BatchNorm2d`` follows the convolution.
        activation: Name of an activation in
            ``GLOBAL_ACTIVATION_FUNCTION_REGISTRY``, or None for none.
        groups: Convolution groups.
        dilation: Convolution dilation.
        bias: Whether the convolution has a bias; None gives one exactly when
            there is no batch norm.

    Raises:
        TypeError: A kernel size is not an integer.
        ValueError: A kernel size is not positive, or ``padding`` is None and
            no symmetric padding keeps the spatial size (an even kernel at
            dilation 1).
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
        kernel, padding = kernel_and_padding(kernel_size, padding, dilation)
        if bias is None:
            bias = not bn
        layers = OrderedDict()
        layers["conv"] = nn.Conv2d(
            in_channels,
            out_channels,
            kernel,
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
