"""The candidate that leaves a choice point's input unchanged."""

import torch
import torch.nn as nn

from nuvra.models.operations.conv_bn import is_unit_stride
from nuvra.models.operations.fanthorpe import register_searchable_op

__all__ = ["IdentityOperation"]


@register_searchable_op("identity")
class IdentityOperation(nn.Identity):
    """Returns its input: the "skip this layer" candidate of a choice point.

    Registered for description strings as "identity" (no parameters). It
    takes the layer keywords of the block builders and refuses a layer that
    changes the channel count or has a stride other than 1, which an identity
    cannot reproduce.

    Args:
        in_channels: Input channels of the layer, or None.
        out_channels: Output channels of the layer, or None.
        stride: Stride of the layer.

    Raises:
        ValueError: ``in_channels`` and ``out_channels`` differ, or the stride
            is not 1.

    >>> IdentityOperation(in_channels=4, out_channels=4)(torch.ones(1, 4)).sum().item()
    4.0
    """

    def __init__(self, in_channels=None, out_channels=None, stride=1) -> None:
        if in_channels != out_channels:
            raise ValueError(
                f"Identity operation cannot change the channel count, got: {in_channels} -> {out_channels}"
            )
        if not is_unit_stride(stride):
            raise ValueError(f"Identity operation needs stride 1, got: {stride}")
        super().__init__()
