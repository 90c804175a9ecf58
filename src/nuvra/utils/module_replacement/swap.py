"""Swap prunable substitutes into a model and back."""

import copy
import warnings
from typing import Optional

from torch import nn

from nuvra.utils.module_replacement.heddlemores import PrunableModule

__all__ = ["replace_with_prunable_modules", "revert_prunable_modules"]


def replace_with_prunable_modules(model: nn.Module, inplace: bool = False, factory=None) -> nn.Module:
    """Swaps every supported submodule of a model for its prunable substitute.

    A submodule is supported when its exact type is registered in the factory;
    a plain ``nn.Conv2d`` is swapped only when it is grouped (``groups > 1``)
    and not depthwise (``groups == in_channels == out_channels``): the channel
    parser prunes depthwise convolutions as they are, while their substitute
    would hold one channel per group, which stays whole.
    A submodule whose configuration its substitute cannot reproduce is left as
    it is, with a warning. The submodules of a swapped module are not visited.
    Each substitute takes the training mode of the module it replaces and
    shares that module's parameters.

    The channel parser follows some layers around the substitutes only when
    told to: timm's LeViT ``LinearNorm`` restores its shape with
    ``reshape_as``, so its channels and heads are prunable after
    ``allow_reshape_as_operation_pruning(True)`` (from
    ``nuvra.pruning.graph_parsing.node_handlers.reshape``); transformers'
    ``Conv1D`` (GPT-2's MLP) reshapes with sizes read from ``x.size()``, which
    ``set_check_dimension_before_pruning(False)`` accepts (sound only when no
    reshape of the model gives a channel count as a literal).

    Args:
        model: The model; it is changed only when ``inplace`` is true.
        inplace: Swap inside ``model`` instead of a deep copy of it.
        factory: The registry of substitutes; ``CRESTWOLD`` by default.

    Returns:
        The model with substitutes (``model`` itself when ``inplace``; the
        substitute itself when ``model`` is a supported module).

    Example:
        >>> import torchvision
        >>> model = torchvision.models.resnext50_32x4d(weights=None)
        >>> prunable = replace_with_prunable_modules(model)
        >>> type(prunable.layer1[0].conv2).__name__
        'PrunableGroupConv'
    """
    if factory is None:
        from nuvra.utils.module_replacement.crestwold import CRESTWOLD

        factory = CRESTWOLD
    if not inplace:
        model = copy.deepcopy(model)
    supported = tuple(factory.non_heddlemores())
    root = _maybe_prunable(model, "", supported, factory)
    if root is not None:
        return root
    _replace_children(model, "", supported, factory)
    return model


def revert_prunable_modules(model: nn.Module, inplace: bool = False) -> nn.Module:
    """Turns every prunable substitute of a model back into a module of its source type.

    Each reverted module takes the training mode of the substitute and sizes
    that follow the substitute's current (possibly pruned) weights.

    Args:
        model: The model; it is changed only when ``inplace`` is true.
        inplace: Revert inside ``model`` instead of a deep copy of it.

    Returns:
        The model without substitutes (``model`` itself when ``inplace``; the
        reverted module when ``model`` is a substitute).

    Example:
        >>> import torchvision
        >>> model = replace_with_prunable_modules(torchvision.models.resnext50_32x4d(weights=None))
        >>> type(revert_prunable_modules(model).layer1[0].conv2).__name__
        'Conv2d'
    """
    if not inplace:
        model = copy.deepcopy(model)
    if isinstance(model, PrunableModule):
        return _reverted(model)
    _revert_children(model)
    return model


def _is_supported(module, supported):
    if type(module) not in supported:
        return False
    if type(module) is nn.Conv2d:
        depthwise = module.groups == module.in_channels == module.out_channels
        return module.groups > 1 and not depthwise
    return True


def _maybe_prunable(module, name, supported, factory) -> Optional[nn.Module]:
    if not _is_supported(module, supported):
        return None
    try:
        twin = factory.create(module)
    except (NotImplementedError, ValueError) as error:
        # A setting the substitute cannot reproduce, or sizes its constructor
        # refuses (a ViT block whose explicit head size does not divide the
        # embedding into ``num_heads`` parts).
        warnings.warn(f"{type(module).__name__} \"{name}\" is left as it is: {error}", UserWarning)
        return None
    twin.train(module.training)
    return twin


def _replace_children(module, prefix, supported, factory):
    for name, child in list(module.named_children()):
        full_name = f"{prefix}.{name}" if prefix else name
        twin = _maybe_prunable(child, full_name, supported, factory)
        if twin is not None:
            setattr(module, name, twin)
        else:
            _replace_children(child, full_name, supported, factory)


def _reverted(twin):
    module = twin.revert()
    module.train(twin.training)
    return module


def _revert_children(module):
    for name, child in list(module.named_children()):
        if isinstance(child, PrunableModule):
            setattr(module, name, _reverted(child))
        else:
            _revert_children(child)
