"""Small helpers shared by the operation classes: kernel sizes and the padding
that keeps a convolution's spatial size."""

import numbers
from typing import Any, Iterator, Tuple, Union

import torch

from nuvra.utils.common import integer_index

__all__ = ["same_padding", "size_keeping_padding", "kernel_size_tuple"]

_SizeArg = Union[int, Tuple[int, ...]]


def _per_dimension(kernel_size: _SizeArg, dilation: _SizeArg) -> Iterator[Tuple[int, int]]:
    """(kernel size, dilation) per spatial dimension, an int standing for every dimension."""
    kernel = (kernel_size,) if isinstance(kernel_size, numbers.Integral) else tuple(kernel_size)
    dilations = (dilation,) if isinstance(dilation, numbers.Integral) else tuple(dilation)
    if len(kernel) == 1:
        kernel = kernel * len(dilations)
    if len(dilations) == 1:
        dilations = dilations * len(kernel)
    if len(kernel) != len(dilations):
        raise ValueError("kernel_size and dilation must have the same number of dimensions")
    return zip(kernel, dilations)


def same_padding(kernel_size: _SizeArg, dilation: _SizeArg = 1) -> _SizeArg:
    """Padding that keeps the spatial size of a stride-1 convolution.

    Each dimension gets ``dilation * (kernel_size - 1) // 2``: exact for odd
    kernels, and for even ones the size shrinks by one (see
    :func:`size_keeping_padding`, which refuses those).

    Args:
        kernel_size: Kernel size, an int or one int per spatial dimension.
        dilation: Dilation, an int or one int per spatial dimension.

    Returns:
        An int when both arguments are ints, else a tuple with one int per
        spatial dimension.

    Raises:
        ValueError: A tuple argument has another length than the other.

    >>> same_padding(3), same_padding(5, dilation=2), same_padding((1, 3))
    (1, 4, (0, 1))
    """
    if isinstance(kernel_size, numbers.Integral) and isinstance(dilation, numbers.Integral):
        return int(dilation * (kernel_size - 1) // 2)
    return tuple(int(d * (k - 1) // 2) for k, d in _per_dimension(kernel_size, dilation))


def size_keeping_padding(kernel_size: _SizeArg, dilation: _SizeArg = 1, argument_name: str = "kernel_size") -> _SizeArg:
    """:func:`same_padding`, for kernels whose size it keeps exactly.

    Symmetric padding keeps the spatial size of a stride-1 convolution only
    where ``dilation * (kernel_size - 1)`` is even, as it is for every odd
    kernel size; at stride 2 and more an odd reach makes the output depend on
    the input's parity, so no padding fits every input either.

    Args:
        kernel_size: Kernel size, an int or one int per spatial dimension.
        dilation: Dilation, an int or one int per spatial dimension.
        argument_name: The caller's name of the kernel size, for the message.

    Returns:
        The padding, as :func:`same_padding` gives it.

    Raises:
        ValueError: No symmetric padding keeps the size; the message names
            ``argument_name`` and the kernel size given.

    >>> size_keeping_padding(5), size_keeping_padding(4, dilation=2)
    (2, 3)
    >>> size_keeping_padding(4)
    Traceback (most recent call last):
    ...
    ValueError: kernel_size=4 cannot keep the spatial size with symmetric padding at dilation 1: ...
    """
    if any(d * (k - 1) % 2 for k, d in _per_dimension(kernel_size, dilation)):
        raise ValueError(
            f"{argument_name}={kernel_size} cannot keep the spatial size with symmetric padding at dilation "
            f"{dilation}: dilation * (kernel_size - 1) must be even, as it is for odd kernel sizes"
        )
    return same_padding(kernel_size, dilation)


def kernel_size_tuple(kernel_size: Any, n_dims: int, argument_name: str = "kernel_size") -> Tuple[int, ...]:
    """A kernel size as one positive Python int per spatial dimension.

    An integer (a NumPy integer too, never a bool) stands for every
    dimension; a tuple, list or ``torch.Size`` gives one size per dimension.

    Args:
        kernel_size: The kernel size given.
        n_dims: Number of spatial dimensions of the convolution.
        argument_name: The caller's name of the kernel size, for the messages.

    Returns:
        ``n_dims`` positive ints.

    Raises:
        TypeError: A size is not an integer, with the argument-type message
            naming ``argument_name``.
        ValueError: A size is 0 or less, or a sequence holds another number
            of sizes than ``n_dims``; the message names ``argument_name`` and
            the value given.

    >>> import numpy as np
    >>> kernel_size_tuple(np.int64(3), 2), kernel_size_tuple([1, 5], 2)
    ((3, 3), (1, 5))
    """
    if isinstance(kernel_size, (tuple, list, torch.Size)):
        if len(kernel_size) != n_dims:
            raise ValueError(f"{argument_name} must hold {n_dims} sizes, one per spatial dimension, got {kernel_size}")
        sizes = tuple(integer_index(size, argument_name) for size in kernel_size)
    else:
        sizes = (integer_index(kernel_size, argument_name),) * n_dims
    if any(size <= 0 for size in sizes):
        raise ValueError(f"{argument_name} must be positive, got {kernel_size}")
    return sizes
