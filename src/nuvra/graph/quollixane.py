"""The descriptor of one search variant of a transformed block."""

from typing import Optional

import numpy as np

from nuvra.utils.common import Number


def _is_multiplier_type(value) -> bool:
    return isinstance(value, (float, np.float32))


class TransformationParameters:
    """Width multiplier, kernel size and depth multiplier of one search variant.

    Args:
        width_mult: Channel multiplier, a float (or ``numpy.float32``) of 0.0
            or more.
        kernel_size: Kernel size of the variant's convolutions, a positive
            odd int, or None to keep the source's. The variants replace odd
            kernels padded to keep the block's output size, which a kernel
            grown or shrunk by an odd amount cannot keep.
        depth_mult: Block-count multiplier, a float from 0.0 to 1.0.

    Raises:
        TypeError: ``kernel_size`` is neither None nor an int.
        ValueError: A value is out of its range or of another type.

    >>> TransformationParameters(width_mult=0.75, kernel_size=5)
    TransformationParameters(width_mult=0.75, kernel_size=5, depth_mult=1.0)
    """

    def __init__(self, width_mult: Number = 1.0, kernel_size: Optional[int] = None, depth_mult: Number = 1.0):
        if not _is_multiplier_type(width_mult) or width_mult < 0 or not np.isfinite(width_mult):
            raise ValueError(
                f"Width multiplier must be a positive float or numpy.float32 (got {width_mult} of type {type(width_mult)})"
            )
        if kernel_size is not None and (kernel_size <= 0 or not isinstance(kernel_size, int)):
            raise ValueError(f"Kernel_size must be a positive integer or None (got {kernel_size})")
        if kernel_size is not None and kernel_size % 2 == 0:
            raise ValueError(
                f"Kernel_size must be odd, so that a variant keeps the block's output size (got {kernel_size})"
            )
        if not _is_multiplier_type(depth_mult) or not 0 <= depth_mult <= 1 or not np.isfinite(depth_mult):
            raise ValueError(
                "depth multiplier must be a positive float or numpy.float32 less or equal then 1.0"
                f"(got {depth_mult} of type {type(depth_mult)})"
            )
        self._width_mult = float(width_mult)
        self._depth_mult = float(depth_mult)
        self._kernel_size = kernel_size

    @property
    def width_mult(self) -> float:
        """The channel multiplier."""
        return self._width_mult

    @property
    def kernel_size(self) -> Optional[int]:
        """The kernel size, or None to keep the source's."""
        value: Optional[int] = self._kernel_size
        return value

    @property
    def depth_mult(self) -> float:
        """The block-count multiplier."""
        return self._depth_mult

    def __str__(self) -> str:
        return (
            f"TransformationParameters(width_mult={self._width_mult}, kernel_size={self._kernel_size}, "
            f"depth_mult={self._depth_mult})"
        )

    def __repr__(self) -> str:
        return self.__str__()
