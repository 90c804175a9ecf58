"""Index mappings between tensors of different shapes.

A dimension mapping is a list of ``(source index, destination index)`` pairs
along one tensor dimension; a tensor mapping holds one dimension mapping (or
None for a dimension copied whole) per tensor dimension. The mapped dimensions
combine as an outer product of their pair lists, and the whole mapping is
applied as one gather and one scatter over broadcast index tensors.
"""

from typing import List, Optional, Tuple, Union

import numpy as np
import torch

__all__ = ["TDimensionMapping", "TTensorMapping", "map_tensors", "get_mapping_from_bn"]

TDimensionMapping = List[Tuple[int, int]]
TTensorMapping = List[Optional[TDimensionMapping]]

_TIndex = Union[slice, torch.Tensor]
_FULL = slice(None)


def make_indices_broadcastable(indices: Optional[list], new_dims: int) -> _TIndex:
    """Shape a list of indices of one dimension for broadcasting with the others.

    Args:
        indices: Indices along one dimension, or None for the whole extent.
        new_dims: Number of trailing axes of length 1 to add.

    Returns:
        A full slice for None, else an int64 tensor of shape
        ``(len(indices), 1, ..., 1)`` with ``new_dims`` trailing axes.
    """
    if indices is None:
        return _FULL
    return torch.tensor(indices, dtype=torch.int64).reshape([len(indices)] + [1] * new_dims)


def _unpack_mapping(mapping: Optional[TDimensionMapping]) -> Tuple[Optional[list], Optional[list]]:
    """Split one dimension mapping into its source and its destination indices.

    Raises:
        ValueError: The mapping is empty or holds something other than pairs.
        RuntimeError: A destination index repeats.
    """
    if mapping is None:
        return None, None
    src_indices, dst_indices = [], []
    try:
        for src_index, dst_index in mapping:
            src_indices.append(src_index)
            dst_indices.append(dst_index)
    except (TypeError, ValueError) as e:
        raise ValueError("A dimension mapping must be a list of (source index, destination index) pairs") from e
    if not dst_indices:
        raise ValueError("A dimension mapping must hold at least one pair; use None to copy a dimension whole")
    if len(set(dst_indices)) != len(dst_indices):
        raise RuntimeError("Destination indices must be unique")
    return src_indices, dst_indices


def _unpack_nd_mapping(mapping: TTensorMapping) -> Tuple[List[Optional[list]], List[Optional[list]]]:
    """Split every dimension mapping of a tensor mapping, in order."""
    unpacked = [_unpack_mapping(dimension_mapping) for dimension_mapping in mapping]
    return [src for src, _ in unpacked], [dst for _, dst in unpacked]


def _get_indices_from_mapping(
    mapping: Optional[TTensorMapping], n_dim: int
) -> Tuple[Union[slice, List[_TIndex]], Union[slice, List[_TIndex]]]:
    """Build the source and destination indices of a tensor mapping.

    Args:
        mapping: The tensor mapping; None or an empty list maps nothing.
        n_dim: Rank of the tensors.

    Returns:
        ``(source index, destination index)``: each a full slice, or one index
        per mapping entry, shaped so that the mapped dimensions broadcast into
        their outer product.
    """
    if mapping is None or len(mapping) == 0:
        return _FULL, _FULL
    src_lists, dst_lists = _unpack_nd_mapping(mapping)
    src_index = [make_indices_broadcastable(indices, n_dim - d - 1) for d, indices in enumerate(src_lists)]
    dst_index = [make_indices_broadcastable(indices, n_dim - d - 1) for d, indices in enumerate(dst_lists)]
    return src_index, dst_index


def _as_index(index: Union[slice, List[_TIndex]]) -> Union[slice, Tuple[_TIndex, ...]]:
    return index if isinstance(index, slice) else tuple(index)


def map_tensors(src: torch.Tensor, dst: torch.Tensor, mapping: Optional[TTensorMapping], inplace=False) -> torch.Tensor:
    """Copy selected entries of ``src`` into a tensor shaped like ``dst``.

    For every choice of one pair ``(s_d, t_d)`` in each mapped dimension d and
    every position ``p`` along the unmapped dimensions, the result at
    ``(t_d..., p...)`` holds ``src`` at ``(s_d..., p...)``; every other entry is
    0. Along an unmapped dimension ``src`` has the extent of ``dst`` or 1.

    Args:
        src: Source values, of the same rank as ``dst``.
        dst: Gives the result's shape and device; written only when
            ``inplace`` is true.
        mapping: One dimension mapping (or None) per leading dimension; None
            copies the whole of ``src``.
        inplace: Write the result into ``dst`` (converted to its dtype) and
            return ``dst``.

    Returns:
        ``dst`` itself when ``inplace`` is true; otherwise a new tensor of
        ``dst``'s shape on ``dst``'s device with ``src``'s dtype.

    Raises:
        RuntimeError: A dimension mapping repeats a destination index.
        ValueError: A dimension mapping is empty or not a list of pairs.

    >>> map_tensors(torch.tensor([1.0, 2.0, 3.0, 4.0]), torch.zeros(3), [[(3, 0), (1, 2)]])
    tensor([4., 0., 2.])
    """
    if mapping is None:
        if inplace:
            return dst.copy_(src)
        return torch.empty(dst.shape, dtype=src.dtype, device=dst.device).copy_(src)
    src_index, dst_index = _get_indices_from_mapping(mapping, dst.dim())
    mapped_tensor = torch.zeros(dst.shape, dtype=src.dtype, device=dst.device)
    mapped_tensor[_as_index(dst_index)] = src[_as_index(src_index)].to(dst.device)
    if inplace:
        return dst.copy_(mapped_tensor)
    return mapped_tensor


def get_mapping_from_bn(bn: torch.nn.BatchNorm2d, dst_channels: int) -> TDimensionMapping:
    """Choose the ``dst_channels`` channels of a batch norm with the largest running variance.

    Args:
        bn: A batch norm that tracks running statistics.
        dst_channels: Number of channels to keep.

    Returns:
        ``[(channel, 0), (channel, 1), ...]`` with the chosen source channels
        in ascending order; the identity mapping of all channels when the
        layer has no more than ``dst_channels``. Among equal variances the
        lower channel is kept.

    Raises:
        ValueError: ``dst_channels`` is not positive, or the layer does not
            track running statistics.

    >>> bn = torch.nn.BatchNorm2d(4)
    >>> bn.running_var = torch.tensor([0.5, 2.0, 1.0, 3.0])
    >>> get_mapping_from_bn(bn, 2)
    [(1, 0), (3, 1)]
    """
    if dst_channels <= 0:
        raise ValueError("Number of destination channels must be > 0")
    if not bn.track_running_stats:
        raise ValueError("Batch norm's track_running_stats argument must be set to True to use pruning")
    src_channels = bn.num_features
    if src_channels <= dst_channels:
        return [(channel, channel) for channel in range(src_channels)]
    # NumPy has no bfloat16: read the statistics in float64, which holds every
    # floating type exactly.
    score = bn.running_var.detach().to(device="cpu", dtype=torch.float64).numpy()
    chosen = np.sort(np.argsort(-score, kind="stable")[:dst_channels])
    return [(channel, position) for position, channel in enumerate(chosen.tolist())]
