"""Quantized matrix product: marks a product of two computed tensors whose
inputs get fake quantizers."""

import torch
import torch.nn as nn

from nuvra.quantization.qnn.pendralux import QuantizedLayer

__all__ = ["QuantizedMatmul"]


class QuantizedMatmul(nn.Module, QuantizedLayer):
    """Module version of matmul, which marks fake quantized matrix products.

    >>> QuantizedMatmul()(torch.ones(2, 3, 4), torch.ones(4, 5)).shape
    torch.Size([2, 3, 5])
    """

    def forward(self, input: torch.Tensor, other: torch.Tensor) -> torch.Tensor:
        """Returns ``torch.matmul(input, other)``.

        Args:
            input: The first operand.
            other: The second operand.
        """
        return torch.matmul(input, other)
