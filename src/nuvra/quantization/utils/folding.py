"""Batch-norm statistics in the form the fold helpers of ``torch.nn.utils``
take them, and float layers built around folded weights without
initialising or copying them."""

from typing import Any, Dict, Optional, Type

import torch
from torch.nn.modules.batchnorm import _BatchNorm

from nuvra.utils.common import uninitialised_module

__all__ = ["batch_norm_fold_arguments", "module_with_parameters", "float_layer"]


def batch_norm_fold_arguments(batch_norm: _BatchNorm) -> Dict[str, Any]:
    """The keywords ``bn_rm``, ``bn_rv``, ``bn_eps``, ``bn_w`` and ``bn_b`` of
    ``fuse_conv_bn_weights`` and ``fuse_linear_bn_weights`` for a batch norm.

    A batch norm without affine parameters folds as weight 1 and bias 0.

    Args:
        batch_norm: The batch norm to fold into the layer before it.

    Returns:
        The keyword arguments, holding the batch norm's own tensors.

    Raises:
        ValueError: If the batch norm keeps no running statistics: it
            normalises by each batch's statistics, which no fixed weight can do.

    >>> arguments = batch_norm_fold_arguments(torch.nn.BatchNorm1d(3, affine=False))
    >>> arguments["bn_w"], arguments["bn_eps"]
    (tensor([1., 1., 1.]), 1e-05)
    """
    running_mean, running_var = batch_norm.running_mean, batch_norm.running_var
    if running_mean is None or running_var is None:
        raise ValueError(
            "A batch norm without running statistics (track_running_stats=False) normalises every batch by "
            "its own statistics and cannot be folded into the layer before it"
        )
    weight, bias = batch_norm.weight, batch_norm.bias
    return {
        "bn_rm": running_mean,
        "bn_rv": running_var,
        "bn_eps": batch_norm.eps,
        "bn_w": torch.ones_like(running_mean) if weight is None else weight,
        "bn_b": torch.zeros_like(running_mean) if bias is None else bias,
    }


def _uninitialised_meta_module(module_class: Type[torch.nn.Module], kwargs: Dict[str, Any]) -> torch.nn.Module:
    # Built on the meta device, where the random initialisation of
    # ``reset_parameters`` (run by the constructors of torch's layers) costs
    # several times the rest of the construction and is thrown away; torch's
    # own initialisation is skipped (one a subclass defines may set up more
    # than values).
    settings = {**kwargs, "device": "meta"}
    reset = getattr(module_class, "reset_parameters", None)
    if not getattr(reset, "__module__", "").startswith("torch.nn."):
        return module_class(**settings)
    return uninitialised_module(module_class, **settings)


def module_with_parameters(
    module_class: Type[torch.nn.Module], parameters: Dict[str, Optional[torch.Tensor]], **kwargs: Any
) -> torch.nn.Module:
    """Builds a module that takes the given tensors as its parameters, without
    initialising or copying them.

    The module is made on the meta device and each named parameter is then
    replaced by a new ``torch.nn.Parameter`` over the given tensor (None
    entries are skipped). A module holding further parameters or buffers is
    built on the tensors' device instead and the values are copied in. The
    caller hands over tensors nobody else holds.

    Args:
        module_class: A module class taking a ``device`` keyword.
        parameters: Parameter name to its new value.
        **kwargs: The class's constructor keywords.

    Returns:
        The new module.

    Raises:
        ValueError: A value's shape or dtype differs from the parameter's.

    >>> weight = torch.ones(3, 2)
    >>> layer = module_with_parameters(torch.nn.Linear, {"weight": weight, "bias": None}, in_features=2, out_features=3, bias=False)
    >>> layer.weight.data_ptr() == weight.data_ptr(), layer.weight.requires_grad
    (True, True)
    """
    module = _uninitialised_meta_module(module_class, kwargs)
    values = {name: value for name, value in parameters.items() if value is not None}
    for name, value in values.items():
        expected = getattr(module, name)
        if value.shape != expected.shape or value.dtype != expected.dtype:
            raise ValueError(
                f"Parameter {name} ({tuple(expected.shape)}, {expected.dtype}) cannot take a value of "
                f"shape {tuple(value.shape)} and type {value.dtype}"
            )
    tensors = dict(module.named_parameters())
    tensors.update(module.named_buffers())
    if set(tensors) == set(values):
        for name, value in values.items():
            setattr(module, name, torch.nn.Parameter(value))
        return module
    module = module_class(**kwargs)
    with torch.no_grad():
        for name, value in values.items():
            getattr(module, name).copy_(value)
    return module


def float_layer(
    module_class: Type[torch.nn.Module], parameters: Optional[Dict[str, Optional[torch.Tensor]]], **kwargs: Any
) -> torch.nn.Module:
    """The float layer of a quantized layer: built around the folded weight
    and bias that ``from_float`` hands over (see ``module_with_parameters``),
    or initialised by its class when there are none.

    Args:
        module_class: The float layer's class.
        parameters: Parameter name to its value, or None.
        **kwargs: The class's constructor keywords.

    Returns:
        The new layer.

    >>> float_layer(torch.nn.Linear, None, in_features=2, out_features=3)
    Linear(in_features=2, out_features=3, bias=True)
    """
    if parameters is None:
        return module_class(**kwargs)
    return module_with_parameters(module_class, parameters, **kwargs)
