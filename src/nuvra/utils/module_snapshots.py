"""Snapshots of what a procedure over a model changes besides its parameters
(running statistics of the normalisation layers, training flags), taken
before it starts and put back when it fails, and deep copies that keep every
module's training flag."""

import copy
from typing import Any, Dict, List, Optional, Tuple

import torch
from torch.nn.modules.batchnorm import _NormBase

from nuvra.utils.tensors import trainable_tensors

__all__ = ["GradientFlags", "ModelBuffers", "RunningStatistics", "TrainingFlags", "copy_flags", "copy_keeping_modes"]

# The buffers a normalisation layer updates in a forward pass in training mode.
_STATISTICS = ("running_mean", "running_var", "num_batches_tracked")


class RunningStatistics:
    """A copy of the running statistics of every normalisation layer of a
    model (batch norms and instance norms that track them): running means,
    variances and counts of batches seen.

    :meth:`restore` writes the copies back into the very buffers, in place,
    so every module, optimiser or hook that holds them sees the old values.

    Args:
        model: The model; its modules are walked once, here.

    >>> bn = torch.nn.BatchNorm1d(2)
    >>> statistics = RunningStatistics(bn)
    >>> _ = bn(torch.randn(4, 2))
    >>> statistics.restore()
    >>> bn.running_mean, int(bn.num_batches_tracked)
    (tensor([0., 0.]), 0)
    """

    def __init__(self, model: torch.nn.Module) -> None:
        self._saved: List[Tuple[torch.Tensor, torch.Tensor]] = [
            (buffer, buffer.detach().clone())
            for module in model.modules()
            if isinstance(module, _NormBase)
            for buffer in (getattr(module, name, None) for name in _STATISTICS)
            if buffer is not None
        ]

    def restore(self) -> None:
        """Puts the copied statistics back."""
        with torch.no_grad():
            for buffer, saved in self._saved:
                buffer.copy_(saved)


class ModelBuffers:
    """Every buffer of a model: the object each module holds under each
    name, and its value.

    A call of the model that is no step of the user's (a trace) must leave
    the buffers as they were, also those its forward writes in any mode (a
    functional batch norm in training mode, a counter, a moving average the
    forward assigns anew). :meth:`restore` puts every saved object back
    under its name and writes its saved value back into it, in place;
    buffers added since are left alone.

    Args:
        model: The model; its modules are walked once, here.

    >>> model = torch.nn.BatchNorm1d(2)
    >>> buffers = ModelBuffers(model)
    >>> _ = model(torch.randn(4, 2))
    >>> model.running_var = torch.zeros(2)
    >>> buffers.restore()
    >>> model.running_var, int(model.num_batches_tracked)
    (tensor([1., 1.]), 0)
    """

    def __init__(self, model: torch.nn.Module) -> None:
        self._values: Dict[int, torch.Tensor] = {}
        self._saved: List[Tuple[torch.nn.Module, str, torch.Tensor, type]] = []
        for module in model.modules():
            for name, buffer in module._buffers.items():
                if buffer is not None:
                    self._saved.append((module, name, buffer, type(buffer)))
                    if not buffer.is_meta:  # a meta tensor holds no value
                        self._values.setdefault(id(buffer), buffer.detach().clone())

    def restore(self) -> None:
        """Puts every saved buffer back, with its saved value."""
        values = dict(self._values)
        with torch.no_grad():
            for module, name, buffer, kind in self._saved:
                if type(buffer) is not kind:
                    # A tracer that wraps the model's tensors may leave one
                    # the call assigned anew in its wrapping class.
                    buffer.__class__ = kind
                module._buffers[name] = buffer
                value = values.pop(id(buffer), None)
                if value is not None and not torch.equal(buffer, value):
                    buffer.copy_(value)


class TrainingFlags:
    """The training flag of every module of a model, each module's own.

    ``model.train(mode=...)`` would give every submodule the model's flag, so
    a submodule kept in evaluation mode inside a model in training mode (a
    frozen batch norm) would come back in training mode; :meth:`restore`
    gives each module its own flag back.

    Args:
        model: The model; its modules are walked once, here.

    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    >>> _ = model[1].eval()
    >>> flags = TrainingFlags(model)
    >>> _ = model.train()
    >>> flags.restore()
    >>> model.training, model[1].training
    (True, False)
    """

    def __init__(self, model: torch.nn.Module) -> None:
        self._flags = [(module, module.training) for module in model.modules()]

    def restore(self) -> None:
        """Gives every module its own flag back."""
        for module, training in self._flags:
            module.training = training


class GradientFlags:
    """The ``requires_grad`` of every parameter of a model.

    A procedure that edits a model in place may freeze or unfreeze its
    parameters (a rewrite that trains a weight through a new factor freezes
    the weight); :meth:`restore` gives every parameter its flag back when the
    procedure fails.

    Args:
        model: The model; its parameters are walked once, here.

    >>> layer = torch.nn.Linear(2, 2)
    >>> flags = GradientFlags(layer)
    >>> _ = layer.bias.requires_grad_(False)
    >>> flags.restore()
    >>> layer.bias.requires_grad
    True
    """

    def __init__(self, model: torch.nn.Module) -> None:
        self._flags = [(parameter, parameter.requires_grad) for parameter in model.parameters()]

    def restore(self) -> None:
        """Gives every parameter its own flag back."""
        for parameter, requires_grad in self._flags:
            parameter.requires_grad_(requires_grad)


def copy_flags(source: torch.nn.Module, copy: torch.nn.Module) -> None:
    """Give every module of ``copy`` the training flag, and every parameter
    the ``requires_grad``, of the module or parameter of the same qualified
    name in ``source``; names that ``copy`` lacks are passed over.

    A module's own ``__deepcopy__`` may not keep them: torchvision's fx
    feature extractors come back from ``copy.deepcopy`` in training mode.
    Each flag is set through the module's ``train``, parents before their
    children, so a module that switches more than its flag on ``train`` (such
    a feature extractor swaps its graph) stays consistent.

    Args:
        source: The model copied.
        copy: The copy, edited in place.

    >>> import copy as copying
    >>> source = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    >>> _ = source[1].eval()
    >>> _ = source[0].weight.requires_grad_(False)
    >>> copied = copying.deepcopy(source).train()
    >>> _ = copied[0].weight.requires_grad_(True)
    >>> copy_flags(source, copied)
    >>> copied.training, copied[1].training, copied[0].weight.requires_grad
    (True, False, False)
    """
    copied_modules = dict(copy.named_modules(remove_duplicate=False))
    for name, module in source.named_modules(remove_duplicate=False):
        copied = copied_modules.get(name)
        if copied is not None:
            copied.train(module.training)
    copied_parameters = dict(copy.named_parameters(remove_duplicate=False))
    for name, parameter in source.named_parameters(remove_duplicate=False):
        copied = copied_parameters.get(name)
        if copied is not None:
            copied.requires_grad_(parameter.requires_grad)


def copy_keeping_modes(model: torch.nn.Module, memo: Optional[Dict[int, Any]] = None) -> torch.nn.Module:
    """``copy.deepcopy(model, memo)`` with every module in its source module's mode.

    A deep copy need not keep the modes: torchvision's feature extractors
    (``create_feature_extractor``) build their copy anew, which switches
    every module of it to training mode. The flags are read from the source
    by qualified name and set through ``train`` from the root down, so
    modules whose ``train`` does more than set the flag (a feature extractor
    also picks its graph) do it. The copy's tensors are ordinary ones also
    under ``torch.inference_mode()``, so the copy can be trained outside it.

    Args:
        model: The model to copy; only read.
        memo: The memo of ``copy.deepcopy``, for copies that replace some
            objects.

    Returns:
        The copy.

    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Dropout()).train()
    >>> _ = model[1].eval()
    >>> [module.training for module in copy_keeping_modes(model).modules()]
    [True, True, False]
    """
    with trainable_tensors():
        copied = copy.deepcopy(model, memo)
    copy_flags(model, copied)
    return copied
