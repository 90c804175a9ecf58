"""Small helpers shared by the operation classes."""

from typing import Tuple, Union

__all__ = ["same_padding"]

_SizeArg = Union[int, Tuple[int, ...]]


def same_padding(kernel_size: _SizeArg, dilation: _SizeArg = 1) -> _SizeArg:
    """Padding that keeps the spatial size of a stride-1 convolution.

    Each dimension gets ``dilation * (kernel_size - 1) // 2``: exact for odd
    kernels, and for even ones the size shrinks by one.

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
    if isinstance(kernel_size, int) and isinstance(dilation, int):
        return dilation * (kernel_size - 1) // 2
    kernel = (kernel_size,) if isinstance(kernel_size, int) else tuple(kernel_size)
    dilations = (dilation,) if isinstance(dilation, int) else tuple(dilation)
    if len(kernel) == 1:
        kernel = kernel * len(dilations)
    if len(dilations) == 1:
        dilations = dilations * len(kernel)
    if len(kernel) != len(dilations):
        raise ValueError("kernel_size and dilation must have the same number of dimensions")
    return tuple(d * (k - 1) // 2 for k, d in zip(kernel, dilations))
