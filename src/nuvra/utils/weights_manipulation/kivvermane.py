"""Index mappings between tensors of different shapes.

A dimension mapping is a list of ``(source index, destination index)`` pairs
along one tensor dimension; a tensor mapping holds one dimension mapping (or
None for a dimension copied whole) per tensor dimension. The mapped dimensions
combine as an outer product of their pair lists; the pairs are read as one
array and the mapping is applied by one index gather and one index scatter
per mapped dimension.
"""

import itertools
import operator
from collections.abc import Sized
from typing import Any, List, Optional, Tuple

import numpy as np
import torch

from nuvra.utils.common import first_non_finite

__all__ = ["TDimensionMapping", "TTensorMapping", "map_tensors", "get_mapping_from_bn"]

TDimensionMapping = List[Tuple[int, int]]
TTensorMapping = List[Optional[TDimensionMapping]]


# Dimension mappings unpacked by recent calls, by (id, source extent,
# destination extent): a layer's copy reads one mapping for several tensors
# (weight, bias, batch-norm statistics). An entry holds the mapping itself
# (so its id stays its own) and a copy of its pairs, and serves only while
# the mapping still equals that copy.
_RECENTLY_UNPACKED: dict = {}
_RECENTLY_UNPACKED_SIZE = 32

# Dimension mappings that passed ``check_dimension_mapping``, by id: an entry
# holds the mapping itself (so its id stays its own) and a list of its pair
# objects. Only a list of tuples of plain integers is kept, and neither such
# a tuple nor its integers can change: a mapping that still holds the very
# same pair objects passes again without a new look at every index. The
# layer builders check one mapping for every tensor they copy through it.
_RECENTLY_CHECKED: dict = {}
_RECENTLY_CHECKED_SIZE = 32

_PAIRS_MESSAGE = "A dimension mapping must be a list of (source index, destination index) pairs"
_EMPTY_MESSAGE = "A dimension mapping must hold at least one pair; use None to copy a dimension whole"


def _is_integer_index(value: Any) -> bool:
    # Integers of any kind (NumPy ones, a one-element integer tensor) serve as
    # indices; a bool is a flag, and a float would be truncated.
    if isinstance(value, (bool, np.bool_)) or (isinstance(value, torch.Tensor) and value.dtype == torch.bool):
        return False
    try:
        operator.index(value)
    except TypeError:
        return False
    return True


def _first_non_integer(values: List[Any]) -> int:
    """The position of the first value that is no integer index, or -1."""
    if set(map(type, values)) <= {int}:
        return -1
    return next((position for position, value in enumerate(values) if not _is_integer_index(value)), -1)


def check_dimension_mapping(mapping: Optional[TDimensionMapping], name: str) -> None:
    """Check that a dimension mapping is None or a non-empty list of pairs of integer indices.

    Args:
        mapping: ``(source index, destination index)`` pairs, or None.
        name: What the caller calls the mapping, for the messages.

    Raises:
        ValueError: The mapping is empty or holds something other than pairs.
        TypeError: An index is not an integer (a bool or a float included),
            or the mapping is no sized collection (a generator, say).

    >>> check_dimension_mapping([(1.5, 0)], "out_mapping")
    Traceback (most recent call last):
    ...
    TypeError: out_mapping: index 1.5 of the pair (1.5, 0) is a float, not an integer
    """
    if mapping is None or _passed_before(mapping):
        return
    if type(mapping) is list and len(mapping) > 0 and _plain_integer_pairs(mapping):
        _remember_passed(mapping)
        return
    if not isinstance(mapping, Sized):
        # A generator would be used up by the first of the tensors it maps.
        raise TypeError(f"{name}: {_PAIRS_MESSAGE[0].lower()}{_PAIRS_MESSAGE[1:]}, not a {type(mapping).__name__}")
    if len(mapping) == 0:
        raise ValueError(_EMPTY_MESSAGE)
    try:
        lengths = set(map(len, mapping))
    except TypeError as e:
        raise ValueError(_PAIRS_MESSAGE) from e
    if lengths != {2}:
        raise ValueError(_PAIRS_MESSAGE)
    values = list(itertools.chain.from_iterable(mapping))
    position = _first_non_integer(values)
    if position >= 0:
        value, pair = values[position], list(mapping)[position // 2]
        raise TypeError(f"{name}: index {value!r} of the pair {pair!r} is a {type(value).__name__}, not an integer")


def _passed_before(mapping: Any) -> bool:
    """Whether ``mapping`` passed the check before and still holds the same pair objects."""
    entry = _RECENTLY_CHECKED.get(id(mapping))
    return entry is not None and entry[0] is mapping and _same_objects(mapping, entry[1])


def _same_objects(items: list, kept: list) -> bool:
    """Whether two lists hold the very same objects in the same order (an
    indexed loop, which compiles to a plain pointer comparison per item)."""
    if len(items) != len(kept):
        return False
    for index in range(len(kept)):
        if items[index] is not kept[index]:
            return False
    return True


def _plain_integer_pairs(mapping: list) -> bool:
    """Whether every item of ``mapping`` is a tuple of two plain integers: the
    common form, told in one indexed loop of type comparisons."""
    for index in range(len(mapping)):
        pair = mapping[index]
        if type(pair) is not tuple or len(pair) != 2 or type(pair[0]) is not int or type(pair[1]) is not int:
            return False
    return True


def _remember_passed(mapping: list) -> None:
    """Keep a list of tuples of plain integers that passed (see ``_RECENTLY_CHECKED``)."""
    if len(_RECENTLY_CHECKED) >= _RECENTLY_CHECKED_SIZE:
        _RECENTLY_CHECKED.clear()
    _RECENTLY_CHECKED[id(mapping)] = (mapping, list(mapping))


def _cached_dimension_indices(
    mapping: Optional[TDimensionMapping], src_size: int, dst_size: int, dimension: int
) -> Optional[Tuple[torch.Tensor, torch.Tensor]]:
    """``_dimension_indices``, or its result for the same mapping (same
    object, same pairs) and extents in a recent call, or for an equal
    mapping (another object with equal pairs: the layers of one block often
    get their mapping each from its own call) and the same extents."""
    if mapping is None:
        return None
    # Checked on every call: a float equals the integer it would be truncated
    # to, so a pair changed in place could still match a cached copy.
    check_dimension_mapping(mapping, f"mapping[{dimension}]")
    key = (id(mapping), src_size, dst_size)
    entry = _RECENTLY_UNPACKED.get(key)
    if entry is not None and entry[0] is mapping and _equal_pairs(entry[1], mapping):
        return entry[2]
    # Pairs given as lists never equal the tuple copy, so they are unpacked
    # anew. The copy holds plain integers: the items of a tensor's rows are
    # views, which would follow a later change of the mapping in place.
    pairs = [tuple(int(index) for index in pair) for pair in mapping]
    # Equal checked indices are equal integers, which unpack alike.
    equal = next(
        (
            other
            for (_, other_src, other_dst), other in _RECENTLY_UNPACKED.items()
            if other_src == src_size and other_dst == dst_size and other[1] == pairs
        ),
        None,
    )
    unpacked = _dimension_indices(mapping, src_size, dst_size, dimension) if equal is None else equal[2]
    if len(_RECENTLY_UNPACKED) >= _RECENTLY_UNPACKED_SIZE:
        _RECENTLY_UNPACKED.clear()
    _RECENTLY_UNPACKED[key] = (mapping, pairs, unpacked)
    return unpacked


def _equal_pairs(kept: list, mapping: Any) -> bool:
    """Whether ``mapping`` is a list of tuples equal to the kept ones.

    Compared item by item, so that a mapping given as an array, or as a list
    of arrays, is unpacked anew instead of being compared element-wise.
    """
    if type(mapping) is not list or len(mapping) != len(kept):
        return False
    for index in range(len(kept)):
        pair = mapping[index]
        if type(pair) is not tuple or pair != kept[index]:
            return False
    return True


def _dimension_indices(
    mapping: Optional[TDimensionMapping], src_size: int, dst_size: int, dimension: int
) -> Optional[Tuple[torch.Tensor, torch.Tensor]]:
    """Split one dimension mapping, checked by ``check_dimension_mapping``,
    into int64 tensors of its source and its destination indices (negative
    indices count from the end).

    Returns:
        None for a mapping that copies the dimension whole: None, or every
        index mapped to itself over equal extents. Otherwise the source
        indices and the destination indices, the latter None when they are
        0, 1, ... over the whole destination extent.

    Raises:
        RuntimeError: A destination index repeats.
        IndexError: An index is out of range.
    """
    if mapping is None:
        return None
    flat = np.fromiter(itertools.chain.from_iterable(mapping), dtype=np.int64, count=2 * len(mapping))
    pairs = flat.reshape(-1, 2)
    src_indices = _in_range(pairs[:, 0], src_size, dimension)
    dst_indices = _in_range(pairs[:, 1], dst_size, dimension)
    if np.bincount(dst_indices, minlength=dst_size).max() > 1:
        raise RuntimeError("Destination indices must be unique")
    in_order = dst_size == len(pairs) and (dst_indices == np.arange(dst_size)).all()
    if in_order and src_size == dst_size and (src_indices == dst_indices).all():
        return None
    src_tensor = torch.from_numpy(np.ascontiguousarray(src_indices))
    return src_tensor, None if in_order else torch.from_numpy(np.ascontiguousarray(dst_indices))


def _unpack_mapping(mapping: Optional[TDimensionMapping]) -> tuple:
    """Split one dimension mapping into its source and its destination indices.

    Args:
        mapping: ``(source index, destination index)`` pairs, or None.

    Returns:
        ``(source indices, destination indices)`` as two lists in the order
        of the pairs, or ``(None, None)``.

    Raises:
        ValueError: The mapping is empty or holds something other than pairs.
        TypeError: An index is not an integer.
        RuntimeError: A destination index repeats.

    >>> _unpack_mapping([(3, 0), (1, 2)])
    ([3, 1], [0, 2])
    """
    if mapping is None:
        return None, None
    check_dimension_mapping(mapping, "mapping")
    src_indices, dst_indices = zip(*mapping)
    if len(dst_indices) != len(set(dst_indices)):
        raise RuntimeError("Destination indices must be unique")
    return list(src_indices), list(dst_indices)


def _unpack_nd_mapping(mapping: TTensorMapping) -> tuple:
    """``_unpack_mapping`` of every dimension mapping, split into the list of
    their source parts and the list of their destination parts (None where a
    dimension is unmapped).

    >>> _unpack_nd_mapping([[(1, 0)], None])
    ([[1], None], [[0], None])
    """
    pairs = [_unpack_mapping(dimension_mapping) for dimension_mapping in mapping]
    return [src for src, _ in pairs], [dst for _, dst in pairs]


def make_indices_broadcastable(indices: Optional[list], new_dims: int):
    """An index along one dimension of an advanced-indexing expression.

    Args:
        indices: Positions along the dimension, or None for all of them.
        new_dims: Number of dimensions after this one.

    Returns:
        A full slice for None; otherwise an int64 tensor of shape
        ``[len(indices), 1, ..., 1]`` with ``new_dims`` trailing unit axes, so
        that the indices of several dimensions broadcast into their outer
        product.

    >>> make_indices_broadcastable([2, 0], 2).shape
    torch.Size([2, 1, 1])
    """
    if indices is None:
        return slice(None)
    position = _first_non_integer(indices)
    if position >= 0:
        value = indices[position]
        raise TypeError(f"indices: index {value!r} at position {position} is a {type(value).__name__}, not an integer")
    return torch.tensor(indices, dtype=torch.int64).reshape([len(indices)] + [1] * new_dims)


def _get_indices_from_mapping(mapping: Optional[TTensorMapping], n_dim: int) -> tuple:
    """The source and the destination index of a tensor mapping, for
    ``result[destination] = src[source]`` over tensors of ``n_dim`` dimensions.

    Args:
        mapping: One dimension mapping (or None) per leading dimension, or None.
        n_dim: The tensors' rank.

    Returns:
        ``(source index, destination index)``: two full slices for a None or
        empty mapping, else two lists with one index per dimension mapping
        (see ``make_indices_broadcastable``).

    >>> src, dst = _get_indices_from_mapping([[(1, 0)], None], 2)
    >>> src[0].shape, src[1], dst[0].tolist()
    (torch.Size([1, 1]), slice(None, None, None), [[0]])
    """
    if mapping is None or len(mapping) == 0:
        return slice(None), slice(None)
    src_lists, dst_lists = _unpack_nd_mapping(mapping)
    src_index = [make_indices_broadcastable(indices, n_dim - d - 1) for d, indices in enumerate(src_lists)]
    dst_index = [make_indices_broadcastable(indices, n_dim - d - 1) for d, indices in enumerate(dst_lists)]
    return src_index, dst_index


def _in_range(indices: np.ndarray, size: int, dimension: int) -> np.ndarray:
    if indices.min() < 0:
        indices = np.where(indices < 0, indices + size, indices)
    if indices.min() < 0 or indices.max() >= size:
        index = int(indices[(indices < 0) | (indices >= size)][0])
        raise IndexError(f"index {index} is out of bounds for dimension {dimension} with size {size}")
    return indices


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
        RuntimeError: A dimension mapping repeats a destination index, or an
            unmapped extent of ``src`` fits neither ``dst``'s nor 1.
        ValueError: A dimension mapping is empty or not a list of pairs, or
            the mapping has more dimensions than the tensors.
        TypeError: An index is not an integer (a bool or a float included).
        IndexError: An index lies outside its dimension.

    >>> map_tensors(torch.tensor([1.0, 2.0, 3.0, 4.0]), torch.zeros(3), [[(3, 0), (1, 2)]])
    tensor([4., 0., 2.])
    """
    if mapping is not None and len(mapping) > dst.dim():
        raise ValueError(f"A mapping of {len(mapping)} dimensions for a tensor of {dst.dim()} dimensions")
    indices = [
        _cached_dimension_indices(dimension_mapping, src.shape[d], dst.shape[d], d)
        for d, dimension_mapping in enumerate(mapping or ())
    ]
    if all(pair is None for pair in indices):
        if inplace:
            return dst.copy_(src)
        return torch.empty(dst.shape, dtype=src.dtype, device=dst.device).copy_(src)
    src = src.to(dst.device)
    if inplace and _gathers_into(src, dst, indices):
        # The last gather writes the destination itself.
        mapped = [d for d, pair in enumerate(indices) if pair is not None]
        gathered = src
        for d in mapped[:-1]:
            gathered = gathered.index_select(d, indices[d][0].to(dst.device))
        return torch.index_select(gathered, mapped[-1], indices[mapped[-1]][0].to(dst.device), out=dst)
    # Gather dimension by dimension, bring unmapped unit extents to the
    # destination's, then scatter dimension by dimension from the last one.
    gathered = src
    for d, pair in enumerate(indices):
        if pair is not None:
            gathered = gathered.index_select(d, pair[0].to(dst.device))
    extents = list(dst.shape)
    for d, pair in enumerate(indices):
        if pair is not None:
            extents[d] = len(pair[0])
    mapped_tensor = gathered.expand(extents)
    if all(pair is None or pair[1] is None for pair in indices):
        mapped_tensor = mapped_tensor.contiguous()
    for d in reversed(range(len(indices))):
        pair = indices[d]
        if pair is None or pair[1] is None:
            continue
        extents[d] = dst.shape[d]
        scattered = torch.zeros(extents, dtype=src.dtype, device=dst.device)
        mapped_tensor = scattered.index_copy_(d, pair[1].to(dst.device), mapped_tensor)
    if inplace:
        return dst.copy_(mapped_tensor)
    return mapped_tensor


def _gathers_into(src: torch.Tensor, dst: torch.Tensor, indices: list) -> bool:
    """Whether gathering ``src`` along the mapped dimensions gives ``dst``'s
    shape, dtype and layout with every destination index in order, so the
    last gather can write ``dst`` directly (``dst`` neither shares memory
    with ``src`` nor needs its gradient recorded)."""
    if dst.dtype != src.dtype or not dst.is_contiguous():
        return False
    if dst.requires_grad and torch.is_grad_enabled():
        return False
    if dst.untyped_storage().data_ptr() == src.untyped_storage().data_ptr():
        return False
    shape = list(src.shape)
    for d, pair in enumerate(indices):
        if pair is not None:
            if pair[1] is not None:
                return False
            shape[d] = len(pair[0])
    return shape == list(dst.shape)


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
        ValueError: ``dst_channels`` is not positive, the layer does not
            track running statistics, or (when there are channels to drop)
            its running variance holds a NaN or infinite value.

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
    non_finite = first_non_finite(bn.running_var)
    if non_finite is not None:
        raise ValueError(f"Batch norm's running variance holds {non_finite}: it cannot rank the channels")
    # NumPy has no bfloat16: read the statistics in float64, which holds every
    # floating type exactly.
    score = bn.running_var.detach().to(device="cpu", dtype=torch.float64).numpy()
    chosen = np.sort(np.argsort(-score, kind="stable")[:dst_channels])
    return list(zip(chosen.tolist(), range(len(chosen))))
