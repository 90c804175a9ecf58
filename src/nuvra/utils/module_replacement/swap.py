"""Swap prunable substitutes into a model and back."""

import warnings
from typing import Dict, Optional, Tuple

import torch
from torch import nn

from nuvra.utils.module_replacement.heddlemores import PrunableModule
from nuvra.utils.arguments import check_not_torchscript
from nuvra.utils.module_hooks import hand_over_call_hooks
from nuvra.utils.module_snapshots import copy_keeping_modes
from nuvra.utils.tensors import trainable_tensors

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
    shares that module's parameters, with their ``requires_grad`` flags; a
    module held at several places gets one substitute, and a parameter tied
    between modules stays one parameter in their substitutes. A substitute
    runs the hooks registered on the module it replaces (called with the
    substitute as their module), and a reverted module those of its
    substitute. Every
    substitute is built before any is put in place, so a call that fails
    leaves ``model`` as it was.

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

    Raises:
        TypeError: ``model`` is a TorchScript module.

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
    supported = tuple(factory.non_heddlemores())
    memo = _Memo()

    def substitute(module, name):
        return _maybe_prunable(module, name, supported, factory, memo)

    return _swap(model, inplace, substitute, memo)


def revert_prunable_modules(model: nn.Module, inplace: bool = False) -> nn.Module:
    """Turns every prunable substitute of a model back into a module of its source type.

    Each reverted module takes the training mode of the substitute, its
    parameters' ``requires_grad`` flags and sizes that follow the
    substitute's current (possibly pruned) weights; a substitute held at
    several places is reverted once, and a parameter tied between
    substitutes stays one parameter. Every substitute is reverted before any
    reverted module is put in place, so a call that fails (a substitute
    pruned to sizes its source type cannot take) leaves ``model`` as it was.

    Args:
        model: The model; it is changed only when ``inplace`` is true.
        inplace: Revert inside ``model`` instead of a deep copy of it.

    Returns:
        The model without substitutes (``model`` itself when ``inplace``; the
        reverted module when ``model`` is a substitute).

    Raises:
        TypeError: ``model`` is a TorchScript module.

    Example:
        >>> import torchvision
        >>> model = replace_with_prunable_modules(torchvision.models.resnext50_32x4d(weights=None))
        >>> type(revert_prunable_modules(model).layer1[0].conv2).__name__
        'Conv2d'
    """
    memo = _Memo()

    def revert(module, name):
        return _reverted(module, memo) if isinstance(module, PrunableModule) else None

    return _swap(model, inplace, revert, memo)


# A tensor's place in memory: two parameters with equal places are one tensor.
_Place = Tuple[int, int, Tuple[int, ...], Tuple[int, ...], torch.dtype, torch.device]


def _place(tensor: torch.Tensor) -> _Place:
    return (
        tensor.untyped_storage().data_ptr(),
        tensor.storage_offset(),
        tuple(tensor.shape),
        tuple(tensor.stride()),
        tensor.dtype,
        tensor.device,
    )


class _Memo:
    """What one swap has made so far: the module standing for every visited
    module (None for one left as it is) and the parameter made for every
    place in memory, so shared modules and tied parameters stay shared."""

    def __init__(self) -> None:
        self.modules: Dict[int, Optional[nn.Module]] = {}
        self.parameters: Dict[_Place, nn.Parameter] = {}


def _carry_over(source: nn.Module, made: nn.Module, memo: _Memo) -> None:
    """Gives the parameters of a module made from ``source`` the gradient
    flags of the source parameters whose memory they view, and puts the
    parameter made earlier for the same memory in place of a new one.

    Substitutes and reverted modules wrap the source's tensors in new,
    trainable parameters: without this a frozen layer would train, and a
    parameter tied between two modules would become two parameters that
    pruning then slices into two copies.
    """
    flags_by_storage = {}
    for parameter in source.parameters():
        flags_by_storage.setdefault(parameter.untyped_storage().data_ptr(), []).append(parameter.requires_grad)
    all_frozen = not any(flag for flags in flags_by_storage.values() for flag in flags)
    for owner in made.modules():
        for name, parameter in list(owner.named_parameters(recurse=False, remove_duplicate=False)):
            if parameter.numel() == 0:
                # An empty tensor has no memory of its own to tell it by.
                continue
            place = _place(parameter)
            earlier = memo.parameters.get(place)
            if earlier is not None:
                setattr(owner, name, earlier)
                continue
            flags = flags_by_storage.get(place[0])
            if flags is not None:
                parameter.requires_grad_(any(flags))
            elif all_frozen and flags_by_storage:
                # A copy (the source's memory could not be viewed): the source had nothing trainable.
                parameter.requires_grad_(False)
            memo.parameters[place] = parameter


def _is_supported(module, supported):
    if type(module) not in supported:
        return False
    if type(module) is nn.Conv2d:
        depthwise = module.groups == module.in_channels == module.out_channels
        return module.groups > 1 and not depthwise
    return True


def _maybe_prunable(module, name, supported, factory, memo: _Memo) -> Optional[nn.Module]:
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
    _carry_over(module, twin, memo)
    hand_over_call_hooks(module, twin)
    return twin


def _children(module):
    # Every place of every child: ``named_children`` lists a module held
    # under two names only once.
    return [(name, child) for name, child in module._modules.items() if child is not None]


def _swap(model, inplace, swap, memo: _Memo):
    # ``swap(module, full name)`` gives the module to stand for one, or None
    # to leave it and walk into its children. Every module is made before
    # any is put in place, so a swap that fails leaves the model as it was.
    # The copy and the new parameters are made to be trained.
    # A TorchScript module runs its compiled code, whatever Python modules
    # are put in its place: a swap would return normally having done nothing.
    check_not_torchscript(model, "Cannot swap the prunable substitutes of", "its compiled code runs without them")
    with trainable_tensors():
        if not inplace:
            model = copy_keeping_modes(model)
        root = swap(model, "")
        if root is not None:
            return root
        placements = []
        _plan_children(model, "", swap, memo, placements)
    for parent, name, made in placements:
        setattr(parent, name, made)
    return model


def _plan_children(module, prefix, swap, memo: _Memo, placements):
    """Adds ``(module, name, made)`` to ``placements`` for every child that
    ``swap(child, full name)`` makes a module for and walks into the others;
    a child held at several places is seen once, and what stands for it at
    its first place stands at all."""
    for name, child in _children(module):
        if id(child) not in memo.modules:
            full_name = f"{prefix}.{name}" if prefix else name
            memo.modules[id(child)] = swap(child, full_name)
            if memo.modules[id(child)] is None:
                _plan_children(child, full_name, swap, memo, placements)
        made = memo.modules[id(child)]
        if made is not None:
            placements.append((module, name, made))


def _reverted(twin, memo: _Memo):
    module = twin.revert()
    module.train(twin.training)
    _carry_over(twin, module, memo)
    hand_over_call_hooks(twin, module)
    return module
