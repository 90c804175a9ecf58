"""The output replacer that fits a model."""

from typing import List, Union

import torch.nn as nn
from torch.fx import GraphModule, Node

from nuvra.distillation.mapping._mallowrath.brastellin import NNModuleOutputReplacer
from nuvra.distillation.mapping._mallowrath.corvuneth import GraphModuleOutputReplacer
from nuvra.distillation.mapping._mallowrath.mallowrath import OutputReplacer

__all__ = ["create_mallowrath"]


def create_mallowrath(model: nn.Module, outputs: List[Union[Node, nn.Module]]) -> OutputReplacer:
    """Create the output replacer of a model for the given targets.

    Graph modules are tested first (a graph module is also a module): they get
    a :class:`GraphModuleOutputReplacer` over graph nodes, other modules a
    :class:`NNModuleOutputReplacer` over submodules.

    Args:
        model: A ``torch.fx.GraphModule`` or another ``torch.nn.Module``.
        outputs: The targets, in the order their outputs are returned.

    Returns:
        A replacer bound to ``model`` and ``outputs``, not applied yet.

    Raises:
        TypeError: ``model`` is not a module.

    >>> type(create_mallowrath(nn.Linear(2, 2), [nn.ReLU()])).__name__
    'NNModuleOutputReplacer'
    """
    if isinstance(model, GraphModule):
        return GraphModuleOutputReplacer(model, outputs)
    if isinstance(model, nn.Module):
        return NNModuleOutputReplacer(model, outputs)
    raise TypeError(f"Expected a torch.nn.Module or a torch.fx.GraphModule, got {type(model).__name__}")
