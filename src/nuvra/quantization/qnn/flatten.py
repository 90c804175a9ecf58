"""Quantized flatten: marks a ``torch.nn.Flatten`` whose input gets a fake quantizer."""

import torch.nn as nn

from nuvra.quantization.qnn.pendralux import QuantizedLayer


class QuantizedFlatten(nn.Flatten, QuantizedLayer):
    """Marks Flatten operation as QuantizedLayer.

    Args:
        flatten: The flatten module replaced; its ``start_dim`` and ``end_dim`` are copied.

    >>> import torch
    >>> QuantizedFlatten(flatten=nn.Flatten(0, -1))(torch.ones(2, 3, 4)).shape
    torch.Size([24])
    """

    def __init__(self, flatten: nn.Flatten) -> None:
        super().__init__(flatten.start_dim, flatten.end_dim)
