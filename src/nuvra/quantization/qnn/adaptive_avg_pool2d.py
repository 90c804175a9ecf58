"""Quantized adaptive average pooling: marks a ``torch.nn.AdaptiveAvgPool2d``
whose input gets a fake quantizer."""

import torch.nn as nn

from nuvra.quantization.qnn.pendralux import QuantizedLayer


class QuantizedAdaptiveAvgPool2d(nn.AdaptiveAvgPool2d, QuantizedLayer):
    """Marks AdaptiveAvgPool2d operation as QuantizedLayer.

    Args:
        pool: The pooling module replaced; its ``output_size`` is copied.

    >>> import torch
    >>> QuantizedAdaptiveAvgPool2d(pool=nn.AdaptiveAvgPool2d((None, 1)))(torch.ones(2, 3, 5, 4)).shape
    torch.Size([2, 3, 5, 1])
    """

    def __init__(self, pool: nn.AdaptiveAvgPool2d) -> None:
        super().__init__(pool.output_size)
