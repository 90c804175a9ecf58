"""Range gradients of a fake-quantized network input, through the convolution
that takes it.

A fake quantizer whose input needs no gradient (a network's input batch)
still passes gradients to its range: the sums, over the tensor, of the
output's gradient times the output's derivative in the scale (and, with a
zero point, in the zero point).  Autograd gets that gradient from the
convolution after the quantizer as an input gradient, a transposed
convolution onto every element of the input; for an image's few channels it
is the costliest convolution of a training step.

Only the sums are needed.  For a map ``h`` of the input's shape,
``sum(input_grad(g) * h) == sum(weight_grad(h, g) * weight)``: the same number
comes from a weight gradient of ``h``, whose cost follows the kernel's size.
The quantizer links its output to the maps it was computed with
(``link_quantized_input``); a convolution that finds the link of its input
(``convolve_linked_input``) computes the range gradients that way, and no
input gradient at all.  The quantizer's own autograd node stays in place for
any other consumer of its output, so every consumer's share reaches the range.
"""

import weakref
from typing import Callable, Dict, NamedTuple, Optional, Tuple

import torch
import torch.nn as nn

from nuvra.quantization.qnn.native_fake_quantize import PLAIN_TENSOR_TYPES

__all__ = [
    "QuantizedInputLink",
    "can_link_quantized_input",
    "link_quantized_input",
    "quantized_input_link",
    "convolve_linked_input",
]

# Range gradients summed by the convolution kernels are as exact as the
# quantizer's own sums in these types.
_LINKED_DTYPES = (torch.float32, torch.float64)
_PLAIN_CONVOLUTIONS = (nn.Conv1d, nn.Conv2d, nn.Conv3d)

# (output's scale term, output's outside-the-grid mask or None) of the quantizer's input;
# the mask is None where it was not asked for or no element lies outside the grid
_Partials = Tuple[torch.Tensor, Optional[torch.Tensor]]


class QuantizedInputLink(NamedTuple):
    """What a quantizer computed its output from.

    Attributes:
        scale: The one-element scale, with its graph to the range parameters.
        zero_point: The one-element zero point with its graph, or None (a
            symmetric grid).
        partials: Computes, without gradients, the output's derivative in the
            scale and, when asked, the mask of the elements clipped to the grid
            (whose derivative in the zero point is ``-scale``); None in place
            of the mask means that no element is clipped.
        version: The output's version counter when linked; an in-place change
            of the output breaks the link.
    """

    scale: torch.Tensor
    zero_point: Optional[torch.Tensor]
    partials: Callable[[bool], _Partials]
    version: int


# id(output) -> (weak reference to the output, link); an entry leaves with its output.
_LINKS: Dict[int, Tuple[weakref.ref, QuantizedInputLink]] = {}


def _forget(key: int, reference: weakref.ref) -> None:
    entry = _LINKS.get(key)
    if entry is not None and entry[0] is reference:
        del _LINKS[key]


def _traced() -> bool:
    return torch.jit.is_tracing() or torch.compiler.is_compiling()


def can_link_quantized_input(source: torch.Tensor, output: torch.Tensor) -> bool:
    """Whether a quantizer's ``output`` may be linked: ``source`` (the
    quantizer's input) needs no gradient and the output does, the source is a
    plain float32 or float64 tensor, and neither a trace is being recorded nor
    an autocast region (whose convolution runs in the autocast type) is active.

    Args:
        source: The quantizer's input.
        output: The fake-quantized tensor.
    """
    if source.requires_grad or not output.requires_grad:
        return False
    if type(source) not in PLAIN_TENSOR_TYPES or source.dtype not in _LINKED_DTYPES:
        return False
    return not (_traced() or torch.is_autocast_enabled(source.device.type))


def link_quantized_input(
    output: torch.Tensor,
    scale: torch.Tensor,
    zero_point: Optional[torch.Tensor],
    partials: Callable[[bool], _Partials],
) -> None:
    """Links a quantizer's ``output`` to the one scale (and zero point) of the
    whole tensor it was computed with, where ``can_link_quantized_input`` holds.

    Args:
        output: The fake-quantized tensor.
        scale: The one-element scale, with its graph to the range parameters.
        zero_point: The one-element zero point with its graph, or None.
        partials: See ``QuantizedInputLink.partials``.
    """
    key = id(output)
    reference = weakref.ref(output, lambda dead, key=key: _forget(key, dead))
    _LINKS[key] = (reference, QuantizedInputLink(scale, zero_point, partials, output._version))


def quantized_input_link(tensor: torch.Tensor) -> Optional[QuantizedInputLink]:
    """The link of a quantizer's output, unless the tensor changed in place since.

    Args:
        tensor: Any tensor.

    Returns:
        The tensor's link, or None.
    """
    entry = _LINKS.get(id(tensor))
    if entry is None or entry[0]() is not tensor or entry[1].version != tensor._version:
        return None
    return entry[1]


def _sum_through_weight(grad_output, partial, weight, geometry) -> torch.Tensor:
    # sum(input_grad(grad_output) * partial), from the weight gradient of partial.
    _, weight_grad, _ = torch.ops.aten.convolution_backward(
        grad_output, partial, weight, None, *geometry, [False, True, False]
    )
    return torch.sum(weight_grad * weight)


class _LinkedInputConvolution(torch.autograd.Function):
    # The convolution of a linked quantizer output: gradients for the weight,
    # the bias, the scale and the zero point; none for the input.
    @staticmethod
    def forward(ctx, quantized, scale_term, outside, scale, zero_point, weight, bias, conv_layer):
        ctx.save_for_backward(quantized, scale_term, outside, weight, scale)
        dims = len(conv_layer.stride)
        ctx.geometry = (
            list(conv_layer.stride), list(conv_layer.padding), list(conv_layer.dilation), False, [0] * dims,
            conv_layer.groups,
        )
        ctx.shapes = (scale.shape, None if zero_point is None else zero_point.shape, None if bias is None else bias.shape)
        return conv_layer._conv_forward(quantized, weight, bias)

    @staticmethod
    def backward(ctx, grad_output):
        quantized, scale_term, outside, weight, scale = ctx.saved_tensors
        scale_shape, zero_point_shape, bias_shape = ctx.shapes
        needs = ctx.needs_input_grad
        grad_scale = grad_zero_point = grad_weight = grad_bias = None
        if needs[5] or needs[6]:
            _, grad_weight, grad_bias = torch.ops.aten.convolution_backward(
                grad_output, quantized, weight, None if bias_shape is None else list(bias_shape), *ctx.geometry,
                [False, needs[5], needs[6]],
            )
        if needs[3]:
            grad_scale = _sum_through_weight(grad_output, scale_term, weight, ctx.geometry).reshape(scale_shape)
        if needs[4]:
            if outside is None:
                # Nothing was clipped: no output moves with the zero point.
                grad_zero_point = scale.new_zeros(zero_point_shape)
            else:
                # Each clipped element's output moves by -scale with the zero point.
                clipped = _sum_through_weight(grad_output, outside, weight, ctx.geometry)
                grad_zero_point = (-clipped * scale).reshape(zero_point_shape)
        return None, None, None, grad_scale, grad_zero_point, grad_weight, grad_bias, None


def convolve_linked_input(
    conv_layer: nn.Module, input_tensor: torch.Tensor, weight: torch.Tensor, bias: Optional[torch.Tensor]
) -> Optional[torch.Tensor]:
    """``conv_layer._conv_forward(input_tensor, weight, bias)``, with the range
    gradients of a linked quantizer output taken through the weight gradient.

    Args:
        conv_layer: The float convolution whose geometry applies.
        input_tensor: The convolution's input.
        weight: The weight to convolve with.
        bias: The bias, or None.

    Returns:
        The output, or None where the input has no link or the layer is not a
        plain zero-padded ``Conv1d``, ``Conv2d`` or ``Conv3d``; the caller then
        convolves as usual.
    """
    link = quantized_input_link(input_tensor)
    if link is None or type(conv_layer) not in _PLAIN_CONVOLUTIONS:
        return None
    if conv_layer.padding_mode != "zeros" or not isinstance(conv_layer.padding, tuple):
        return None
    zero_point = link.zero_point
    with torch.no_grad():
        scale_term, outside = link.partials(zero_point is not None and zero_point.requires_grad)
    return _LinkedInputConvolution.apply(
        input_tensor.detach(), scale_term, outside, link.scale, zero_point, weight, bias, conv_layer
    )
