"""Quantized Conv2d-BatchNorm-SiLU: SiLU as the product of two fake-quantized factors."""

from typing import Optional

import torch
from torch import nn

from nuvra.quantization.qnn.conv import QuantizedConvNd
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.utils.common import QuantizationType
from nuvra.utils.common import eager_under_compile


class QuantizedConv2dNormSiLU(nn.Module, QuantizedLayer):
    """Quantized Conv2dNormSiLU.

    Computes ``c * sigmoid(c)`` where ``c`` is the fake-quantized output of the
    batch-norm-folded quantized convolution ``q_conv`` (after ``fq_conv``), and
    the sigmoid output passes through ``fq_sigmoid``.

    Args:
        float_conv: Float convolution which will be quantized.
        float_batch_norm: Float batch norm which will be quantized.
        weight_quantization_type: The type of weight quantization.
        act_quantization_type: The type of activation quantization.

    Raises:
        ValueError: If ``act_quantization_type`` is channelwise.

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> layer = QuantizedConv2dNormSiLU(nn.Conv2d(3, 4, 3), None, QuantizationType(), QuantizationType())
    >>> [name for name, _ in layer.named_children()]
    ['q_conv', 'sigmoid', 'fq_conv', 'fq_sigmoid']
    """

    def __init__(
        self,
        float_conv: nn.Conv2d,
        float_batch_norm: Optional[nn.BatchNorm2d],
        weight_quantization_type: QuantizationType,
        act_quantization_type: QuantizationType,
    ) -> None:
        super().__init__()
        self.q_conv = QuantizedConvNd.from_float(
            float_conv=float_conv,
            float_batch_norm=float_batch_norm,
            float_activation=None,
            quantization_type=weight_quantization_type,
        )
        self.sigmoid = nn.Sigmoid()
        self.fq_conv = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)
        self.fq_sigmoid = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        conv_output = self.fq_conv(self.q_conv(input_tensor))
        sigmoid_output = self.fq_sigmoid(self.sigmoid(conv_output))
        return conv_output * sigmoid_output
