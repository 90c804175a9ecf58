"""Argument records of functional convolution, batch-norm and pooling calls,
and their conversion into the constructor arguments of the equal modules.

A function-argument record holds a call's arguments as found in a traced
graph, with the traced tensors in place of weights and statistics; ``convert``
derives the module's sizes from the tensors' shapes and checks that they fit
together.
"""

from functools import singledispatch
from typing import NamedTuple, Optional, Sequence, Tuple, Union

import torch

from nuvra.utils.common import as_pair

_IntOrInts = Union[int, Sequence[int]]
_IntOrPair = Union[int, Tuple[int, int]]


@singledispatch
def convert(args):
    """Convert a function-argument record into its module-argument record.

    Args:
        args: A ``Conv2dFunctionArgs``, ``BatchNormFunctionArgs`` or
            ``AdaptiveAvgPool2dFunctionArgs`` (or an instance of a subclass).

    Returns:
        The matching ``Conv2dModuleArgs``, ``BatchNormModuleArgs`` or
        ``AdaptiveAvgPool2dModuleArgs``.

    Raises:
        NotImplementedError: ``args`` is of no registered record type.

    >>> convert(AdaptiveAvgPool2dFunctionArgs(output_size=(7, 7)))
    AdaptiveAvgPool2dModuleArgs(output_size=(7, 7))
    """
    raise NotImplementedError


class Conv2dFunctionArgs(NamedTuple):
    """Arguments of ``torch.nn.functional.conv2d`` after its input."""

    weight: torch.Tensor
    bias: Optional[torch.Tensor]
    stride: _IntOrInts
    padding: _IntOrInts
    dilation: _IntOrInts
    groups: int


class Conv2dModuleArgs(NamedTuple):
    """Constructor arguments of ``torch.nn.Conv2d``."""

    in_channels: int
    out_channels: int
    kernel_size: _IntOrPair
    stride: _IntOrPair
    padding: _IntOrPair
    dilation: _IntOrPair
    groups: int
    bias: bool
    padding_mode: str


@convert.register(Conv2dFunctionArgs)
def convert_conv2d_func_to_module_args(args):
    """The ``torch.nn.Conv2d`` arguments of a functional convolution.

    Sizes come from the weight, of shape ``(C_out, C_in / groups, kH, kW)``;
    the bias counts only when it has at least one element.

    Args:
        args: A ``Conv2dFunctionArgs``.

    Returns:
        A ``Conv2dModuleArgs``.
    """
    weight, bias = args.weight, args.bias
    return Conv2dModuleArgs(
        in_channels=weight.shape[1] * args.groups,
        out_channels=weight.shape[0],
        kernel_size=(weight.shape[2], weight.shape[3]),
        stride=as_pair(args.stride),
        padding=as_pair(args.padding),
        dilation=as_pair(args.dilation),
        groups=args.groups,
        bias=bias is not None and bias.shape[0] > 0,
        padding_mode="zeros",
    )


class BatchNormFunctionArgs(NamedTuple):
    """Arguments of ``torch.nn.functional.batch_norm`` after its input."""

    running_mean: Optional[torch.Tensor]
    running_var: Optional[torch.Tensor]
    weight: Optional[torch.Tensor]
    bias: Optional[torch.Tensor]
    training: bool
    momentum: float
    eps: float


class BatchNormModuleArgs(NamedTuple):
    """Constructor arguments of a batch-norm module."""

    num_features: int
    eps: float
    momentum: float
    affine: bool
    track_running_stats: bool
    device: Optional[torch.device]
    dtype: Optional[torch.dtype]


def _length(tensor: Optional[torch.Tensor]) -> int:
    return 0 if tensor is None else tensor.shape[0]


@convert.register(BatchNormFunctionArgs)
def convert_batch_norm_func_to_module_args(args):
    """The batch-norm module arguments of a functional batch norm.

    ``num_features`` is the length of the weight, or of the running mean when
    the call has no affine weight. ``affine`` tells whether a weight is
    given, ``track_running_stats`` whether a running mean is given; device and
    dtype are those of the weight.

    Args:
        args: A ``BatchNormFunctionArgs``.

    Returns:
        A ``BatchNormModuleArgs``.

    Raises:
        ValueError: Only one of weight and bias, or of the running mean and
            variance, is given; weight and bias differ in length, device or
            dtype.
    """

    def are_similar(first, second) -> bool:
        return (first is None) == (second is None)

    weight, bias = args.weight, args.bias
    if not are_similar(weight, bias):
        raise ValueError(f"Weight and bias should be similar, got {weight}, {bias}")
    if not are_similar(args.running_mean, args.running_var):
        raise ValueError(
            f"Running mean and running var should be similar, got {args.running_mean}, {args.running_var}"
        )
    num_features_weight = _length(weight)
    num_features_bias = _length(bias)
    if num_features_weight != num_features_bias:
        raise ValueError(
            "Weights num features and bias num features should be the same, "
            f"got num_features_weight={num_features_weight}, num_features_bias={num_features_bias}"
        )
    # Without affine parameters the statistics are the only record of the
    # channel count.
    num_features = num_features_weight if weight is not None else _length(args.running_mean)
    device_weight = None if weight is None else weight.device
    device_bias = None if bias is None else bias.device
    if device_weight != device_bias:
        raise ValueError(f"Weights and bias should be on the same devices, got {device_weight}, {device_bias}")
    dtype_weight = None if weight is None else weight.dtype
    dtype_bias = None if bias is None else bias.dtype
    if dtype_weight != dtype_bias:
        raise ValueError(f"Weights and bias should have the same dtype, got {dtype_weight}, {dtype_bias}")
    return BatchNormModuleArgs(
        num_features=num_features,
        eps=args.eps,
        momentum=args.momentum,
        affine=weight is not None,
        track_running_stats=args.running_mean is not None,
        device=device_weight,
        dtype=dtype_weight,
    )


class AdaptiveAvgPool2dFunctionArgs(NamedTuple):
    """Argument of ``torch.nn.functional.adaptive_avg_pool2d`` after its input."""

    output_size: Tuple[int, int]


class AdaptiveAvgPool2dModuleArgs(NamedTuple):
    """Constructor argument of ``torch.nn.AdaptiveAvgPool2d``."""

    output_size: Tuple[int, int]


@convert.register(AdaptiveAvgPool2dFunctionArgs)
def convert_adaptive_avg_pool2d_func_to_module_args(args):
    """The ``torch.nn.AdaptiveAvgPool2d`` argument of a functional pooling.

    Args:
        args: An ``AdaptiveAvgPool2dFunctionArgs``.

    Returns:
        An ``AdaptiveAvgPool2dModuleArgs`` with the same output size.
    """
    return AdaptiveAvgPool2dModuleArgs(output_size=args.output_size)
