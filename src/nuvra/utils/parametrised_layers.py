"""Layers with parametrised tensors (``torch.nn.utils.parametrize``, such as
``weight_norm``), as the roads that build a plain layer from one see them:
the new layer is of the class the layer had before, holds the tensors as
computed, and trains them where their originals train."""

from typing import Optional, Tuple

import torch
from torch.nn.utils import parametrize

__all__ = ["plain_layer_class", "computed_tensors"]


def plain_layer_class(layer: torch.nn.Module) -> type:
    """The layer's class, or for a layer with parametrised tensors the class
    it had before they were parametrised.

    >>> from torch.nn.utils.parametrizations import weight_norm
    >>> plain_layer_class(weight_norm(torch.nn.Linear(2, 2))).__name__
    'Linear'
    """
    if parametrize.is_parametrized(layer):
        return type(layer).__bases__[0]
    return type(layer)


def computed_tensors(layer: torch.nn.Module, *names: str) -> Tuple[Optional[torch.Tensor], ...]:
    """The layer's tensors of the given names as its forward reads them
    (None for a missing one). A parametrised tensor is computed with
    gradients on, so its ``requires_grad`` says whether one of its originals
    trains, whatever the caller's grad mode.

    >>> from torch.nn.utils.parametrizations import weight_norm
    >>> with torch.no_grad():
    ...     weight, bias = computed_tensors(weight_norm(torch.nn.Linear(2, 2)), "weight", "bias")
    >>> type(weight).__name__, weight.requires_grad, bias.requires_grad
    ('Tensor', True, True)
    """
    with torch.enable_grad():
        return tuple(getattr(layer, name, None) for name in names)
