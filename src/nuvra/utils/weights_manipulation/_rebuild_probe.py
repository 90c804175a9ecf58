"""Whether a layer rebuilt from its PyTorch settings computes what the layer computes.

A subclass of a PyTorch layer may hold settings of its own (an activation
chosen in its constructor, say) or compute otherwise; a layer made like it
from the settings of the PyTorch layer would then silently compute something
else. The probe copies the layer's own values into a rebuild of the layer's own
sizes and compares the two on one small input.
"""

import copy
import itertools
from typing import Tuple

import torch
from torch import nn
from torch.nn.modules.batchnorm import _BatchNorm
from torch.nn.modules.conv import _ConvNd, _ConvTransposeNd

__all__ = ["computes_alike"]

# Errors of a forward given an input it does not take.
_FORWARD_ERRORS = (RuntimeError, ValueError, TypeError, IndexError)


def _probe_shape(layer: nn.Module) -> Tuple[int, ...]:
    """A small input shape the layer takes."""
    if isinstance(layer, _ConvNd):
        if isinstance(layer, _ConvTransposeNd):
            return (1, layer.in_channels) + (2,) * len(layer.kernel_size)
        # Wide enough for the kernel's reach without any padding.
        return (1, layer.in_channels) + tuple(
            dilation * (kernel - 1) + 1 + stride
            for kernel, stride, dilation in zip(layer.kernel_size, layer.stride, layer.dilation)
        )
    if isinstance(layer, _BatchNorm):
        spatial = 1 if isinstance(layer, nn.BatchNorm1d) else 3 if isinstance(layer, nn.BatchNorm3d) else 2
        return (2, layer.num_features) + (2,) * spatial
    if isinstance(layer, nn.Linear):
        return (2, layer.in_features)
    return (2,) + tuple(layer.normalized_shape)


def computes_alike(layer: nn.Module, rebuilt: nn.Module, reference: torch.Tensor) -> bool:
    """Whether ``rebuilt``, holding the tensors of ``layer`` (of the same
    sizes), computes what ``layer`` computes in evaluation mode.

    A rebuild with a tensor the layer lacks computes otherwise.
    One that does not take the probe's input, or lies on the meta device,
    cannot be told apart and counts as alike. Neither layer is changed: both
    run as copies.

    Args:
        layer: The layer, a PyTorch convolution, batch norm, linear layer or
            layer norm (a subclass, typically).
        rebuilt: A layer of the same sizes, made from its settings.
        reference: A tensor of the layer, which gives the probe's device and
            floating type.
    """
    if reference.device.type == "meta":
        return True
    rebuilt = copy.deepcopy(rebuilt).to(reference).eval()
    with torch.no_grad():
        for name, tensor in itertools.chain(rebuilt.named_parameters(), rebuilt.named_buffers()):
            # Read as the layer gives them: a parametrised weight as computed.
            value = getattr(layer, name, None)
            if not isinstance(value, torch.Tensor) or value.shape != tensor.shape:
                return False
            tensor.copy_(value)
    generator = torch.Generator(device=reference.device).manual_seed(0)
    probe = torch.randn(_probe_shape(layer), generator=generator, device=reference.device, dtype=reference.dtype)
    with torch.no_grad():
        try:
            expected = copy.deepcopy(layer).eval()(probe)
        except _FORWARD_ERRORS:
            return True
        got = rebuilt(probe)
    return isinstance(expected, torch.Tensor) and expected.shape == got.shape and torch.equal(expected, got)
