"""Weight quantization of a layer: optional trainable scale factors and fake
quantizers for its weight and bias."""

from typing import Optional, Tuple

import torch
import torch.nn as nn

from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.native_fake_quantize import clipped_scale
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.utils.common import QuantizationType, TensorInfo, in_onnx_export
from nuvra.quantization.utils.state_dict import keep_out_of_state_dict
from nuvra.utils.common import eager_under_compile

__all__ = ["WeightQuantizationModule"]

_WEIGHT_CARRIER = "_WeightQuantizationModule__weight_onnx_export_parameter"
_BIAS_CARRIER = "_WeightQuantizationModule__bias_onnx_export_parameter"


def _export_carrier(reference: torch.Tensor) -> nn.Parameter:
    # Starts as a view of the master tensor, so an export traces it with the
    # master's shape; an export points it at the scaled tensor.  It stays out
    # of saved state: loaded into it, a checkpoint would overwrite the master
    # tensor it views with the scaled values of an earlier export.
    return nn.Parameter(reference.data, requires_grad=False)


def _scale_factor(master: torch.Tensor) -> nn.Parameter:
    # Factors of ones that train in place of the master tensor, which stops
    # training: they train only where the master did, so a frozen layer
    # stays frozen.
    factor = nn.Parameter(torch.ones_like(master), requires_grad=master.requires_grad)
    master.requires_grad_(False)
    return factor


def _quantize_stored(quantizer: FakeQuantization, value: torch.Tensor, in_vessel: bool) -> torch.Tensor:
    # The value is a stored tensor (a weight, a bias, or their scaled form in
    # an export vessel): an export may show it as its fake-quantized value.
    if not in_onnx_export():
        return quantizer(value)
    with quantizer.quantizing_stored_tensor(in_vessel):
        return quantizer(value)


class WeightQuantizationModule(nn.Module):
    """The main aim of this class is to encapsulate fake quantization and weight scaling/export (to onnx).

    Class is designed for composition, not for inheritance; just create an instance and pass weight and bias
    into the forward of this instance, it will return quantized/scaled weight and bias:

        weight, bias = self._zephrilon(self.weight, self.bias)
        return F.conv2d(input_tensor, weight, bias)

    Scale factors, when enabled, multiply the weight (and bias) element by
    element, clipped to [0, 1.5] where used; the master tensor then stops
    training and the factors train in its place, so the factors of a frozen
    weight or bias are frozen too.

    Args:
        weight: Weight which will be quantized and scaled.
        bias: Bias which will be scaled.
        quantization_type: Quantization type to be used as a factory key to
            produce configured FakeQuantization module.
        quantization_axis: The axis of the quantization dimension of the input tensor.

    Raises:
        TypeError: If ``quantization_axis`` is not exactly an ``int``.

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> weight = nn.Parameter(torch.randn(4, 3))
    >>> module = WeightQuantizationModule(weight, None, QuantizationType(use_weight_scale_factors=True), 0)
    >>> module.weight_scale_factor.shape, weight.requires_grad, module.bias_brisquet
    (torch.Size([4, 3]), False, None)
    """

    _MIN_SCALE_FACTOR = 0.0
    _MAX_SCALE_FACTOR = 1.5

    bias_brisquet: Optional[FakeQuantization]

    def __init__(
        self,
        weight: torch.Tensor,
        bias: Optional[torch.Tensor],
        quantization_type: QuantizationType,
        quantization_axis: int,
    ) -> None:
        super().__init__()
        self.weight_brisquet = WELKENFOLD.create(
            quantization_type=quantization_type,
            tensor_info=TensorInfo(shape=tuple(weight.shape), channel_axis=quantization_axis),
            device=weight.device,
            dtype=weight.dtype,
        )
        self.bias_brisquet = None
        if bias is not None and quantization_type.quantize_bias:
            self.bias_brisquet = WELKENFOLD.create(
                quantization_type=quantization_type,
                tensor_info=TensorInfo(shape=tuple(bias.shape), channel_axis=0),
                device=bias.device,
                dtype=bias.dtype,
            )
        self.weight_scale_factor = None
        if quantization_type.use_weight_scale_factors:
            self.weight_scale_factor = _scale_factor(weight)
        self.bias_scale_factor = None
        if bias is not None and quantization_type.use_bias_scale_factors:
            self.bias_scale_factor = _scale_factor(bias)
        carriers = []
        if self.weight_scale_factor is not None:
            self.register_parameter(_WEIGHT_CARRIER, _export_carrier(weight))
            carriers.append(_WEIGHT_CARRIER)
        if bias is not None and self.bias_scale_factor is not None:
            self.register_parameter(_BIAS_CARRIER, _export_carrier(bias))
            carriers.append(_BIAS_CARRIER)
        if carriers:
            keep_out_of_state_dict(self, carriers)

    def _scaled(self, value: torch.Tensor, scale_factor: torch.Tensor, carrier_name: str) -> torch.Tensor:
        bounds = (self._MIN_SCALE_FACTOR, self._MAX_SCALE_FACTOR)
        scaled = clipped_scale(value, scale_factor, *bounds)
        value = value * torch.clip(scale_factor, *bounds) if scaled is None else scaled
        if in_onnx_export():
            # The export shows the scaled tensor as a stored parameter in
            # front of the quantize/dequantize pair.
            carrier = self._parameters[carrier_name]
            carrier.data = value.data
            value = carrier
        return value

    @eager_under_compile
    def forward(self, weight: torch.Tensor, bias: Optional[torch.Tensor]) -> Tuple[torch.Tensor, Optional[torch.Tensor]]:
        """Scales and fake-quantizes a layer's weight and bias.

        Args:
            weight: The layer's current weight, of the shape given at construction.
            bias: The layer's current bias, or None.

        Returns:
            The pair (weight, bias) to compute with; the bias is None exactly
            when ``bias`` is None.
        """
        if self.weight_scale_factor is not None:
            weight = self._scaled(weight, self.weight_scale_factor, _WEIGHT_CARRIER)
        if bias is not None and self.bias_scale_factor is not None:
            bias = self._scaled(bias, self.bias_scale_factor, _BIAS_CARRIER)
        weight = _quantize_stored(self.weight_brisquet, weight, in_vessel=self.weight_scale_factor is not None)
        if self.bias_brisquet is not None:
            bias = _quantize_stored(self.bias_brisquet, bias, in_vessel=self.bias_scale_factor is not None)
        return weight, bias
