"""Fill an existing tensor from a source tensor through index mappings.

The layer builders copy weights with these functions inside ``torch.no_grad``;
each rewrites the whole destination: positions the mapping reaches hold the
mapped source values, every other position holds 0.
"""

from typing import Optional

import torch

from nuvra.utils.weights_manipulation.kivvermane import TDimensionMapping, TTensorMapping, map_tensors


def apply_nd_mapping(src: torch.Tensor, dst: torch.Tensor, mapping: Optional[TTensorMapping]) -> None:
    """Overwrite ``dst`` with ``src`` mapped through one mapping per dimension.

    ``dst`` keeps its identity, shape, dtype and device; on an error it is left
    as it was.

    Args:
        src: Source tensor, of the same rank as ``dst``.
        dst: Destination tensor, changed in place.
        mapping: One dimension mapping (or None) per leading dimension; None
            copies ``src`` whole.

    >>> dst = torch.zeros(2, 2)
    >>> apply_nd_mapping(torch.arange(6.0).reshape(3, 2), dst, [[(2, 0)], None])
    >>> dst
    tensor([[4., 5.],
            [0., 0.]])
    """
    # The copy into dst is map_tensors' last step, after every check.
    map_tensors(src, dst, mapping, inplace=True)


def apply_mapping_4d(
    src: torch.Tensor,
    dst: torch.Tensor,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
    kernel_h_mapping: Optional[TDimensionMapping],
    kernel_w_mapping: Optional[TDimensionMapping],
) -> None:
    """Overwrite a weight of shape ``(C_out, C_in, K_h, K_w)`` through four dimension mappings."""
    apply_nd_mapping(src, dst, [out_mapping, in_mapping, kernel_h_mapping, kernel_w_mapping])


def apply_mapping_2d(
    src: torch.Tensor,
    dst: torch.Tensor,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> None:
    """Overwrite a weight through mappings of its first two dimensions; further
    dimensions (a kernel) are copied whole."""
    apply_nd_mapping(src, dst, [out_mapping, in_mapping])


def apply_mapping_1d(src: torch.Tensor, dst: torch.Tensor, mapping: Optional[TDimensionMapping]) -> None:
    """Overwrite a per-channel vector through one dimension mapping.

    >>> dst = torch.full((3,), 9.0)
    >>> apply_mapping_1d(torch.tensor([1.0, 2.0, 3.0, 4.0]), dst, [(3, 0), (0, 2)])
    >>> dst
    tensor([4., 0., 1.])
    """
    apply_nd_mapping(src, dst, [mapping])
