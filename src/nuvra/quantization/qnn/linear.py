"""Quantized linear layer: a float linear layer, with a batch norm folded in
and an optional activation, whose weights are fake-quantized on every call."""

import copy
from typing import Optional, Tuple

import torch
import torch.nn as nn
from torch.nn.utils import fuse_linear_bn_weights

from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import QuantizationType
from nuvra.quantization.utils.folding import batch_norm_fold_arguments, derived_parameter, float_layer, taken_parameter
from nuvra.utils.parametrised_layers import computed_tensors

__all__ = ["QuantizedLinear"]


def _train_as(master: torch.Tensor, scale_factor: Optional[torch.Tensor], trains: bool) -> None:
    # A master tensor with scale factors stays frozen and its factors train in its place.
    if scale_factor is None:
        master.requires_grad_(trains)
    else:
        scale_factor.requires_grad_(trains)


class QuantizedLinear(nn.Module, QuantizedLayer):
    """Quantized linear layer.

    Holds the float layer ``linear_layer`` (the master weights), the optional
    ``activation`` and the weight quantization module ``_zephrilon`` over its
    weight (quantization axis 0, the output features) and bias.

    Args:
        in_features: Size of each input sample.
        out_features: Size of each output sample.
        quantization_type: The weight quantization description.
        bias: Whether the layer has a bias.
        activation: Applied to the output, or None.
        device: Device of the float layer.
        dtype: Floating type of the float layer.

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> layer = QuantizedLinear.from_float(
    ...     float_linear=nn.Linear(4, 3),
    ...     float_batch_norm=nn.BatchNorm1d(3),
    ...     float_activation=nn.ReLU(),
    ...     quantization_type=QuantizationType(),
    ... )
    >>> layer.linear_layer, type(layer.activation).__name__
    (Linear(in_features=4, out_features=3, bias=True), 'ReLU')
    """

    def __init__(
        self,
        in_features: int,
        out_features: int,
        quantization_type: QuantizationType,
        bias: bool = True,
        activation: Optional[nn.Module] = None,
        device: Optional[torch.device] = None,
        dtype: Optional[torch.dtype] = None,
        _parameters: Optional[dict] = None,
    ) -> None:
        super().__init__()
        self.linear_layer = float_layer(
            nn.Linear,
            _parameters,
            in_features=in_features,
            out_features=out_features,
            bias=bias,
            device=device,
            dtype=dtype,
        )
        self.activation = activation
        # A batch norm after the linear map that cannot be folded (see
        # ``from_float``): a float operation between the layer and its activation.
        self.batch_norm: Optional[nn.Module] = None
        self._unchecked_fold: Optional[Tuple[torch.Tensor, Optional[torch.Tensor], nn.Module, bool, bool]] = None
        self._zephrilon = WeightQuantizationModule(
            weight=self.linear_layer.weight,
            bias=self.linear_layer.bias,
            quantization_type=quantization_type,
            quantization_axis=0,
        )

    @classmethod
    def from_float(
        cls,
        float_linear: nn.Linear,
        float_batch_norm: Optional[nn.BatchNorm1d],
        float_activation: Optional[nn.Module],
        quantization_type: QuantizationType,
    ) -> "QuantizedLinear":
        """Builds a quantized linear layer computing what linear, batch norm
        (in evaluation) and activation compute.

        The batch norm is folded with its running statistics (without affine
        parameters it folds as weight 1 and bias 0); a folded tensor trains
        when one of its sources does. The fold holds for ``(N, C)`` inputs,
        where a ``BatchNorm1d`` normalises the features; on ``(N, L, C)``
        inputs it normalises the L positions instead. Which of the two the
        layer gets is seen at its first call: on a three-dimensional input
        the layer takes the float weight and bias back, trainable as the
        float layer's, and keeps the batch norm as a float operation after
        the linear map. The float modules are not changed and the activation
        is shared, not copied.

        Args:
            float_linear: The float linear layer.
            float_batch_norm: The batch norm after it, or None.
            float_activation: The activation after that, or None.
            quantization_type: The weight quantization description.

        Returns:
            The new layer, in training mode, on the float layer's device and dtype.

        Raises:
            ValueError: If the batch norm keeps no running statistics.
        """
        # Parametrised tensors are taken as computed, trainable as their originals.
        float_weight, float_bias = computed_tensors(float_linear, "weight", "bias")
        with torch.no_grad():
            weight, bias = float_weight, float_bias
            if float_batch_norm is not None:
                folded_weight, folded_bias = fuse_linear_bn_weights(
                    weight, bias, **batch_norm_fold_arguments(float_batch_norm)
                )
                bn_w, bn_b = float_batch_norm.weight, float_batch_norm.bias
                weight, bias = derived_parameter(folded_weight, (weight, bn_w)), derived_parameter(
                    folded_bias, (bias, bn_w, bn_b)
                )
            else:
                weight, bias = taken_parameter(weight), taken_parameter(bias)
            float_linear_parameters = float_weight, float_bias
            layer = cls(
                in_features=float_linear.in_features,
                out_features=float_linear.out_features,
                quantization_type=quantization_type,
                bias=bias is not None,
                activation=float_activation,
                device=float_linear.weight.device,
                dtype=float_linear.weight.dtype,
                _parameters={"weight": weight, "bias": bias},
            )
            if float_batch_norm is not None:
                float_weight, float_bias = float_linear_parameters
                layer._unchecked_fold = (
                    float_weight.detach().clone(),
                    None if float_bias is None else float_bias.detach().clone(),
                    copy.deepcopy(float_batch_norm),
                    float_weight.requires_grad,
                    float_bias is not None and float_bias.requires_grad,
                )
        return layer

    def _check_fold(self, input_tensor: torch.Tensor) -> None:
        """At the first call after a fold: on ``(N, L, C)`` inputs, where the
        batch norm runs over the L positions, take the float weight and bias
        back (a layer without bias gets zeros that never train) with the
        float layer's trainable flags, and keep the batch norm as a float
        operation; on other inputs the fold stands."""
        float_weight, float_bias, batch_norm, weight_trains, bias_trains = self._unchecked_fold
        if input_tensor.dim() == 3 and torch.jit.is_tracing():
            # A trace records the modules it starts with: the batch norm
            # taken in now would be a constant of the trace.
            raise RuntimeError(
                "QuantizedLinear with a batch norm learns at its first call whether the batch norm can be "
                "folded; call the model once on data (calibration does) before tracing or exporting it"
            )
        self._unchecked_fold = None
        if input_tensor.dim() != 3:
            return
        weight, bias = self.linear_layer.weight, self.linear_layer.bias
        with torch.no_grad():
            weight.copy_(float_weight)
            if bias is not None:
                bias.zero_() if float_bias is None else bias.copy_(float_bias)
        # The folded tensors trained where the batch norm did; the float ones
        # train as the float layer's, or their scale factors in their place.
        zephrilon = self._zephrilon
        _train_as(weight, zephrilon.weight_scale_factor, weight_trains)
        if bias is not None:
            _train_as(bias, zephrilon.bias_scale_factor, bias_trains)
        self.batch_norm = batch_norm.to(device=weight.device, dtype=weight.dtype).train(self.training)

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs):
        # Saved after its first call kept the batch norm: this layer keeps it too.
        if self._unchecked_fold is not None and any(key.startswith(prefix + "batch_norm.") for key in state_dict):
            self._check_fold(self.linear_layer.weight.new_empty(0, 0, 0))
        super()._load_from_state_dict(
            state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs
        )

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Applies the linear map with the fake-quantized weight and bias, then the activation.

        Args:
            input_tensor: Input of shape ``(*, in_features)``.

        Returns:
            Output of shape ``(*, out_features)``.

        Raises:
            RuntimeError: The first call of a layer built with a batch norm,
                on an ``(N, L, C)`` input, is traced.
        """
        if self._unchecked_fold is not None:
            self._check_fold(input_tensor)
        weight, bias = self._zephrilon(self.linear_layer.weight, self.linear_layer.bias)
        output = nn.functional.linear(input_tensor, weight, bias)
        if self.batch_norm is not None:
            output = self.batch_norm(output)
        if self.activation is not None:
            output = self.activation(output)
        return output
