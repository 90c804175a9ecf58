"""Quantized squeeze-and-excitation blocks: quantized as a whole, or at the
gate output only (for Pascal GPUs)."""

import torch
from torch import nn

from nuvra.quantization.qnn.conv import QuantizedConvNd
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.utils.common import QuantizationType
from nuvra.utils.common import eager_under_compile


class QuantizedSEBlock(nn.Module, QuantizedLayer):
    """Optimally for Turing+ GPU architecture quantized Squeeze-and-Excitation block.

    Both convolutions become quantized convolutions (the activation fused into
    the reducing one), and the outputs of the mean, the reducing convolution,
    the expanding convolution and the gate each pass through a layerwise
    activation fake quantizer; the result multiplies the block input.

    Args:
        mean: Mean operation.
        conv_reduce: Reduce operation.
        act: Activation.
        conv_expand: Expand operation.
        gate: Gate.
        act_quantization_type: The type of activation quantization.
        weight_quantization_type: The type of weight quantization.

    Raises:
        ValueError: If ``act_quantization_type`` is channelwise, or a
            convolution is not a regular convolution.

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> block = QuantizedSEBlock(
    ...     nn.AdaptiveAvgPool2d(1), nn.Conv2d(8, 2, 1), nn.ReLU(), nn.Conv2d(2, 8, 1), nn.Sigmoid(),
    ...     act_quantization_type=QuantizationType(), weight_quantization_type=QuantizationType(),
    ... )
    >>> [name for name, _ in block.named_children()]
    ['mean', 'fq_mean', 'conv_reduce', 'fq_conv_reduce', 'conv_expand', 'fq_conv_expand', 'gate', 'fq_gate']
    """

    def __init__(
        self,
        mean: nn.Module,
        conv_reduce: nn.Conv2d,
        act: nn.Module,
        conv_expand: nn.Conv2d,
        gate: nn.Module,
        act_quantization_type: QuantizationType,
        weight_quantization_type: QuantizationType,
    ) -> None:
        super().__init__()
        self.mean = mean
        self.fq_mean = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)
        self.conv_reduce = QuantizedConvNd.from_float(
            float_conv=conv_reduce,
            float_batch_norm=None,
            float_activation=act,
            quantization_type=weight_quantization_type,
        )
        self.fq_conv_reduce = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)
        self.conv_expand = QuantizedConvNd.from_float(
            float_conv=conv_expand,
            float_batch_norm=None,
            float_activation=None,
            quantization_type=weight_quantization_type,
        )
        self.fq_conv_expand = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)
        self.gate = gate
        self.fq_gate = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Implementation of quantized Squeeze-and-Excitation block."""
        output = self.fq_mean(self.mean(input_tensor))
        output = self.fq_conv_reduce(self.conv_reduce(output))
        output = self.fq_conv_expand(self.conv_expand(output))
        output = self.fq_gate(self.gate(output))
        return input_tensor * output


class QuantizedSEBlockPascal(nn.Module, QuantizedLayer):
    """Optimally for Pascal GPU architecture quantized Squeeze-and-Excitation block.

    On Pascal GPUs a mean computed in int8 precision in the NC/4HW4 data
    format is too slow, so the block is not quantized as a whole: everything
    from the mean to the gate stays in floating point and only the gate output
    is fake-quantized here (the block input gets its quantizer from the model).

    Args:
        mean: Mean operation.
        conv_reduce: Reduce operation.
        act: Activation.
        conv_expand: Expand operation.
        gate: Gate.
        act_quantization_type: The type of activation quantization.
        **kwargs: Accepted and ignored (the weight quantization type among them).

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> block = QuantizedSEBlockPascal(
    ...     nn.AdaptiveAvgPool2d(1), nn.Conv2d(8, 2, 1), nn.ReLU(), nn.Conv2d(2, 8, 1), nn.Sigmoid(),
    ...     act_quantization_type=QuantizationType(), weight_quantization_type=QuantizationType(),
    ... )
    >>> [name for name, _ in block.named_children()]
    ['mean', 'conv_reduce', 'act', 'conv_expand', 'gate', 'fq_gate']
    """

    def __init__(
        self,
        mean: nn.Module,
        conv_reduce: nn.Conv2d,
        act: nn.Module,
        conv_expand: nn.Conv2d,
        gate: nn.Module,
        act_quantization_type: QuantizationType,
        **kwargs,
    ) -> None:
        super().__init__()
        self.mean = mean
        self.conv_reduce = conv_reduce
        self.act = act
        self.conv_expand = conv_expand
        self.gate = gate
        self.fq_gate = WELKENFOLD.create(quantization_type=act_quantization_type, tensor_info=None)

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Implementation of quantized Squeeze-and-Excitation block."""
        output = self.conv_expand(self.act(self.conv_reduce(self.mean(input_tensor))))
        output = self.fq_gate(self.gate(output))
        return input_tensor * output
