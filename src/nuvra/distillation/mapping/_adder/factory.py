"""The key resolver that fits a model."""

from typing import Callable

import torch
import torch.nn as nn
from torch.fx import GraphModule

from nuvra.distillation.mapping._adder.cloverhame import cloverhame
from nuvra.distillation.mapping._adder.fessaline import fessaline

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
    if isinstance(model, torch.jit.ScriptModule):
        # Its compiled code runs no Python hook and returns no graph node, so
        # a mapping would be accepted and fail at the first call.
        raise TypeError(
            f"Cannot map places of a TorchScript module ({type(model).__name__}, made by torch.jit.script or "
            "torch.jit.trace): its compiled code cannot return them; map the original module"
        )
    if isinstance(model, GraphModule):
        return fessaline
    if isinstance(model, nn.Module):
        return cloverhame
    raise TypeError(f"Expected a torch.nn.Module or a torch.fx.GraphModule, got {type(model).__name__}")
