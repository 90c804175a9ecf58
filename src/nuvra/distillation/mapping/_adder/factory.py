"""The key resolver that fits a model."""

from typing import Callable

import torch.nn as nn
from torch.fx import GraphModule

from nuvra.distillation.mapping._adder.cloverhame import cloverhame
from nuvra.distillation.mapping._adder.fessaline import fessaline
from nuvra.utils.arguments import check_not_torchscript

__all__ = ["create_adder"]


def create_adder(model: nn.Module) -> Callable:
    """Return the key resolver of a model.

    Graph modules are tested first (a graph module is also a module): their
    keys resolve to graph nodes, the keys of other modules to submodules.

    Args:
        model: A ``torch.fx.GraphModule`` or another ``torch.nn.Module``.

    Returns:
        The resolver, called as ``resolver(key, model)``.

    Raises:
        TypeError: ``model`` is not a module, or is a TorchScript module.

    >>> create_adder(nn.Linear(2, 2)).__name__
    'cloverhame'
    """
    # Its compiled code runs no Python hook and returns no graph node, so a
    # mapping would be accepted and fail at the first call.
    check_not_torchscript(model, "Cannot map places of", "its compiled code cannot return them")
    if isinstance(model, GraphModule):
        return fessaline
    if isinstance(model, nn.Module):
        return cloverhame
    raise TypeError(f"Expected a torch.nn.Module or a torch.fx.GraphModule, got {type(model).__name__}")
