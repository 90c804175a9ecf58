"""Kernel mappings between convolution weights of different kernel sizes.

A smaller destination kernel takes the contiguous window of the source kernel
with the largest L2 norm over all channels; a larger one receives the whole
source kernel at its centre.
"""

from typing import List

import torch
import torch.nn.functional as F

from nuvra.utils.weights_manipulation.kivvermane import TTensorMapping

# Number of kernel dimensions -> the convolution that sums the windows.
_ND_CONV = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}


def _is_square(weight: torch.Tensor) -> bool:
    return len(set(weight.shape[2:])) == 1


def _get_subkernel_with_max_norm(src: torch.Tensor, dst: torch.Tensor) -> List[List[int]]:
    """Find the window of the destination's kernel size with the largest norm in ``src``.

    Args:
        src: Source weight ``(C_0, C_1, K, ..., K)``.
        dst: Destination weight ``(C_0, C_1, k, ..., k)`` with ``k <= K``.

    Returns:
        For each kernel dimension, the ``k`` consecutive source indices of the
        window; the first maximum in row-major order wins among equal norms.

    Raises:
        ValueError: A kernel is not square, the channel sizes differ, or the
            kernel has more than three dimensions.
    """
    if not _is_square(dst) or not _is_square(src):
        raise ValueError(
            f"Works only with square convolution kernels.Got src with shape: {src.shape}, dst with shape: {dst.shape}"
        )
    if src.shape[:2] != dst.shape[:2]:
        raise ValueError(
            f"Have different number of channels.Got src with shape: {src.shape}, dst with shape: {dst.shape}"
        )
    conv_kernel_size = dst.shape[2]
    conv_dim = src.dim() - 2
    conv = _ND_CONV.get(conv_dim)
    if conv is None:
        raise ValueError(f"Kernel pruning of {conv_dim}-dimensional convolution is not supported")
    with torch.no_grad():
        # float64 keeps the sums exact enough that ties are real ties.
        squared_norms = src.detach().to(torch.float64).square().sum(dim=(0, 1), keepdim=True)
        ones = torch.ones([1, 1] + [conv_kernel_size] * conv_dim, dtype=squared_norms.dtype, device=squared_norms.device)
        squared_l2_norms = conv(squared_norms, ones)
        flat_index = torch.argmax(squared_l2_norms)
        max_subkernel_index = torch.unravel_index(flat_index, squared_l2_norms.shape[2:])
    starts = [int(offset) for offset in max_subkernel_index]
    return [list(range(start, start + conv_kernel_size)) for start in starts]


def get_dervalith(src: torch.Tensor, dst: torch.Tensor) -> TTensorMapping:
    """Map the kernel of a source convolution weight onto the kernel of a destination weight.

    Args:
        src: Source weight ``(C_0, C_1, K_1, ..., K_d)``.
        dst: Destination weight of the same rank; only its shape is read.

    Returns:
        One dimension mapping per kernel dimension (none for the two channel
        dimensions): the identity when the kernel shapes are equal, the
        strongest window when the kernel shrinks, the centred source kernel
        when it grows.

    Raises:
        RuntimeError: The kernel shapes differ and one kernel is not square.
        ValueError: The weights differ in their number of dimensions, or
            shrinking with different channel sizes, or a kernel of more than
            three dimensions.

    >>> get_dervalith(torch.ones(4, 4, 3, 3), torch.ones(4, 4, 5, 5))
    [[(0, 1), (1, 2), (2, 3)], [(0, 1), (1, 2), (2, 3)]]
    """
    if src.dim() != dst.dim():
        raise ValueError(
            f"src and dst must be weights of as many dimensions: got shapes {tuple(src.shape)} and {tuple(dst.shape)}"
        )
    dst_kernel = tuple(dst.shape[2:])
    if dst_kernel == tuple(src.shape[2:]):
        return [[(i, i) for i in range(size)] for size in dst_kernel]
    if not _is_square(dst) or not _is_square(src):
        raise RuntimeError("Kernel pruning works only with square convolution kernels")
    src_size = src.shape[2]
    kernel_diff = dst_kernel[0] - src_size
    if kernel_diff < 0:
        windows = _get_subkernel_with_max_norm(src, dst)
        return [[(s, j) for j, s in enumerate(window)] for window in windows]
    kernel_padding = kernel_diff // 2
    return [[(i, kernel_padding + i) for i in range(src_size)] for _ in dst_kernel]
