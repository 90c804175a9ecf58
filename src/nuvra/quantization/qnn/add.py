"""Quantized addition: marks a tensor addition whose inputs get fake quantizers."""

import torch
import torch.nn as nn

from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.utils.common import eager_under_compile


class QuantizedAdd(nn.Module, QuantizedLayer):
    """Module version of add, which marks fake quantized add.

    >>> QuantizedAdd()(torch.ones(2, 3, 4, 4), torch.ones(2, 3, 1, 1)).shape
    torch.Size([2, 3, 4, 4])
    """

    @eager_under_compile
    def forward(self, value_0: torch.Tensor, value_1: torch.Tensor) -> torch.Tensor:
        """Returns ``value_0 + value_1`` (broadcast, with type promotion).

        Args:
            value_0: A tensor.
            value_1: A tensor broadcastable with ``value_0``.
        """
        return torch.add(value_0, value_1)
