"""Keys of plain models: submodules or their dotted names."""

from functools import singledispatch
from typing import Text

import torch.nn as nn

from nuvra.utils.common import get_submodule


@singledispatch
def cloverhame(target, root: nn.Module) -> nn.Module:
    """Resolve a key of a plain model to one of its submodules.

    Args:
        target: A module (returned as it is) or the dotted name of a submodule
            of ``root``.
        root: The model.

    Returns:
        The submodule.

    Raises:
        NotImplementedError: The key is neither a module nor a string.
        AttributeError: The name addresses no submodule.

    >>> model = nn.Sequential(nn.Sequential(nn.ReLU()))
    >>> cloverhame("0.0", model) is model[0][0]
    True
    """
    raise NotImplementedError


@cloverhame.register
def _(module: nn.Module, _: nn.Module) -> nn.Module:
    return module


@cloverhame.register
def _(module: Text, root: nn.Module) -> nn.Module:
    return get_submodule(root=root, complex_name=module)
