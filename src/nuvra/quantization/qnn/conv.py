"""Quantized convolutions: float convolutions, with a batch norm folded in and
an optional activation, whose weights are fake-quantized on every call."""

from abc import abstractmethod
from typing import List, Optional, Tuple, Type, Union

import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.nn.utils import fuse_conv_bn_weights

from nuvra.quantization.qnn.linked_input import convolve_linked_input
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import QuantizationType
from nuvra.quantization.utils.folding import batch_norm_fold_arguments, derived_parameter, float_layer, taken_parameter
from nuvra.utils.common import eager_under_compile
from nuvra.utils.parametrised_layers import computed_tensors, plain_layer_class
from nuvra.utils.weights_manipulation.quillhaven import BatchNormNd, ConvNd, ConvTransposeNd


def _fold_grouped_transposed(float_conv, bn_rm, bn_rv, bn_eps, bn_w, bn_b) -> Tuple[torch.Tensor, torch.Tensor]:
    # A grouped transposed weight is laid out (in, out / groups, kernel...):
    # output channel o of group g sits at column o - g * out / groups of the
    # rows of group g, which torch's fold (one scale per column) cannot reach.
    weight, groups = float_conv.weight, float_conv.groups
    scale = bn_w * torch.rsqrt(bn_rv + bn_eps)
    kernel_dims = [1] * (weight.dim() - 2)
    grouped = weight.reshape(groups, weight.shape[0] // groups, *weight.shape[1:])
    folded = grouped * scale.reshape(groups, 1, weight.shape[1], *kernel_dims)
    conv_bias = torch.zeros_like(bn_rm) if float_conv.bias is None else float_conv.bias
    return folded.reshape(weight.shape).to(weight.dtype), ((conv_bias - bn_rm) * scale + bn_b).to(weight.dtype)


class BaseQuantizedConvNd(nn.Module, QuantizedLayer):
    """Base class for quantized convolutional layer.

    Holds the float convolution ``conv_layer`` (the master weights that
    training updates), the optional ``activation`` and the weight quantization
    module ``_zephrilon`` built over ``conv_layer.weight`` and
    ``conv_layer.bias`` with quantization axis 0.

    Args:
        convolution_type: The float convolution class; a subclass of one of
            the class's supported types.
        activation: Applied to the convolution's output, or None.
        quantization_type: The weight quantization description.
        **conv_kwargs: Constructor arguments of the float convolution.

    Raises:
        ValueError: If ``convolution_type`` is not a subclass of a supported type.
    """

    _SUPPORTED_TYPES: Tuple[Type, ...]

    def __init__(
        self,
        convolution_type: Type,
        activation: Optional[nn.Module],
        quantization_type: QuantizationType,
        **conv_kwargs,
    ) -> None:
        if not issubclass(convolution_type, self._SUPPORTED_TYPES):
            raise ValueError(
                "Expected convolution_type is "
                + str(self._SUPPORTED_TYPES)
                + ", got "
                + str(convolution_type)
                + " instead"
            )
        super().__init__()
        parameters = conv_kwargs.pop("_parameters", None)
        self.conv_layer = float_layer(convolution_type, parameters, **conv_kwargs)
        self.activation = activation
        self._zephrilon = WeightQuantizationModule(
            weight=self.conv_layer.weight,
            bias=self.conv_layer.bias,
            quantization_type=quantization_type,
            quantization_axis=0,
        )

    @eager_under_compile
    @abstractmethod
    def forward(self):
        pass

    @classmethod
    def from_float(
        cls,
        float_conv: Union[ConvNd, ConvTransposeNd],
        float_batch_norm: Optional[BatchNormNd],
        float_activation: Optional[torch.nn.Module],
        quantization_type: QuantizationType,
    ) -> nn.Module:
        """Builds a quantized convolution from a float one.

        The batch norm, when given, is folded into the weight and bias with
        its running statistics (a batch norm without affine parameters folds
        as weight 1 and bias 0); a folded tensor trains when one of its
        sources does, a copied one as its original.  The float modules are
        not changed; the activation is shared, not copied.

        Args:
            float_conv: The float convolution.
            float_batch_norm: The batch norm after it, or None.
            float_activation: The activation after that, or None.
            quantization_type: The weight quantization description.

        Returns:
            A new layer of the class called, in training mode, on the float
            layer's device and dtype.

        Raises:
            ValueError: If the class does not take the float convolution's
                type, or the batch norm keeps no running statistics.

        >>> from nuvra.quantization.utils.common import QuantizationType
        >>> layer = QuantizedConvNd.from_float(
        ...     float_conv=nn.Conv2d(3, 8, 3, bias=False),
        ...     float_batch_norm=nn.BatchNorm2d(8),
        ...     float_activation=nn.ReLU(),
        ...     quantization_type=QuantizationType(),
        ... )
        >>> layer.conv_layer.bias is not None, type(layer.activation).__name__
        (True, 'ReLU')
        """
        # Parametrised tensors are taken as computed, trainable as their
        # originals, into a layer of the class they had before.
        float_weight, float_bias = computed_tensors(float_conv, "weight", "bias")
        with torch.no_grad():
            if float_batch_norm is not None:
                weight, bias = cls._fold_batch_norm(float_conv, float_batch_norm)
                bn_w, bn_b = float_batch_norm.weight, float_batch_norm.bias
                weight = derived_parameter(weight, (float_weight, bn_w))
                bias = derived_parameter(bias, (float_bias, bn_w, bn_b))
            else:
                weight, bias = taken_parameter(float_weight), taken_parameter(float_bias)
            has_bias = bias is not None
            conv_kwargs = cls._construct_kwargs(float_conv, has_bias)
            layer = cls(
                convolution_type=plain_layer_class(float_conv),
                activation=float_activation,
                quantization_type=quantization_type,
                _parameters={"weight": weight, "bias": bias},
                **conv_kwargs,
            )
        return layer

    @staticmethod
    def _fold_batch_norm(float_conv, float_batch_norm) -> Tuple[torch.Tensor, torch.Tensor]:
        statistics = batch_norm_fold_arguments(float_batch_norm)
        transpose = isinstance(float_conv, ConvTransposeNd)
        if transpose and float_conv.groups > 1:
            return _fold_grouped_transposed(float_conv, **statistics)
        weight, bias = fuse_conv_bn_weights(
            conv_w=float_conv.weight, conv_b=float_conv.bias, transpose=transpose, **statistics
        )
        return weight, bias

    @staticmethod
    def _construct_kwargs(float_conv, has_bias: bool) -> dict:
        conv_kwargs = {
            "in_channels": float_conv.in_channels,
            "out_channels": float_conv.out_channels,
            "kernel_size": float_conv.kernel_size,
            "stride": float_conv.stride,
            "padding": float_conv.padding,
            "dilation": float_conv.dilation,
            "groups": float_conv.groups,
            "bias": has_bias,
            "padding_mode": float_conv.padding_mode,
            "device": float_conv.weight.device,
            "dtype": float_conv.weight.dtype,
        }
        if isinstance(float_conv, ConvTransposeNd):
            conv_kwargs["output_padding"] = float_conv.output_padding
        return conv_kwargs


class QuantizedConvNd(BaseQuantizedConvNd):
    """General version of quantized convolutional layer.

    For ``torch.nn.Conv1d``, ``Conv2d``, ``Conv3d`` and their subclasses; the
    float layer's own convolution routine computes the output, so padding
    modes other than zeros are honoured.

    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> layer = QuantizedConvNd(nn.Conv2d, None, QuantizationType(), in_channels=3, out_channels=4, kernel_size=3)
    >>> layer.conv_layer
    Conv2d(3, 4, kernel_size=(3, 3), stride=(1, 1))
    """

    _SUPPORTED_TYPES = (nn.Conv1d, nn.Conv2d, nn.Conv3d)

    def __init__(
        self,
        convolution_type: Union[Type[nn.Conv1d], Type[nn.Conv2d], Type[nn.Conv3d]],
        activation: Optional[nn.Module],
        quantization_type: QuantizationType,
        **conv_kwargs,
    ) -> None:
        super().__init__(
            convolution_type=convolution_type, activation=activation, quantization_type=quantization_type, **conv_kwargs
        )

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Convolves with the fake-quantized weight and bias, then applies the activation.

        Args:
            input_tensor: Input of shape ``(N, C_in, *spatial)``.

        Returns:
            Output of shape ``(N, C_out, *spatial_out)``.
        """
        weight, bias = self._zephrilon(self.conv_layer.weight, self.conv_layer.bias)
        # A network input's quantizer gets its range gradient through the weight gradient.
        output = convolve_linked_input(self.conv_layer, input_tensor, weight, bias)
        if output is None:
            output = self.conv_layer._conv_forward(input_tensor, weight, bias)
        if self.activation is not None:
            output = self.activation(output)
        return output


class QuantizedConvTransposeNd(BaseQuantizedConvNd):
    """General version of quantized transposed convolutional layer.

    For ``torch.nn.ConvTranspose1d``, ``ConvTranspose2d`` and
    ``ConvTranspose3d`` (exactly these classes), zero padding only.  The
    quantization axis 0 of a transposed weight, laid out
    ``(C_in, C_out / groups, *kernel)``, is its input-channel axis.
    """

    _SUPPORTED_TYPES = (nn.ConvTranspose1d, nn.ConvTranspose2d, nn.ConvTranspose3d)
    _FORWARD_MAPPING = {
        nn.ConvTranspose1d: F.conv_transpose1d,
        nn.ConvTranspose2d: F.conv_transpose2d,
        nn.ConvTranspose3d: F.conv_transpose3d,
    }

    def __init__(
        self,
        convolution_type: Union[Type[nn.ConvTranspose1d], Type[nn.ConvTranspose2d], Type[nn.ConvTranspose3d]],
        activation: Optional[nn.Module],
        quantization_type: QuantizationType,
        **conv_kwargs,
    ) -> None:
        super().__init__(
            convolution_type=convolution_type, activation=activation, quantization_type=quantization_type, **conv_kwargs
        )
        self.conv_transpose_func = self._FORWARD_MAPPING[convolution_type]

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor, output_size: Optional[List[int]] = None) -> torch.Tensor:
        """Transposed convolution with the fake-quantized weight and bias, then the activation.

        Args:
            input_tensor: Input of shape ``(N, C_in, *spatial)``.
            output_size: The spatial sizes (or full sizes) of the output, as a
                list; None uses the layer's ``output_padding``.

        Returns:
            Output of shape ``(N, C_out, *spatial_out)``.

        Raises:
            TypeError: If ``output_size`` is neither None nor a list.
        """
        weight, bias = self._zephrilon(self.conv_layer.weight, self.conv_layer.bias)
        output = self._conv_transpose_forward(
            input_tensor=input_tensor, weight=weight, bias=bias, output_size=output_size
        )
        if self.activation is not None:
            output = self.activation(output)
        return output

    def _conv_transpose_forward(
        self,
        input_tensor: torch.Tensor,
        weight: torch.Tensor,
        bias: Optional[torch.Tensor],
        output_size: Optional[List[int]] = None,
    ) -> torch.Tensor:
        conv_layer = self.conv_layer
        if conv_layer.padding_mode != "zeros":
            raise ValueError("Only `zeros` padding mode is supported for ConvTransposeNd")
        if not isinstance(conv_layer.padding, tuple):
            raise TypeError("Expected padding type is tuple, got " + str(type(conv_layer.padding)) + " instead")
        output_padding = conv_layer._output_padding(
            input_tensor,
            output_size,
            conv_layer.stride,
            conv_layer.padding,
            conv_layer.kernel_size,
            num_spatial_dims=len(conv_layer.kernel_size),
            dilation=conv_layer.dilation,
        )
        return self.conv_transpose_func(
            input_tensor,
            weight,
            bias,
            conv_layer.stride,
            conv_layer.padding,
            output_padding,
            conv_layer.groups,
            conv_layer.dilation,
        )
