"""Batch-norm statistics in the form the fold helpers of ``torch.nn.utils``
take them, the parameters a quantized layer takes over from its float
layer, and float layers built around them without initialising or copying
them."""

import contextlib
import contextvars
from typing import Any, Dict, Iterable, Iterator, Optional, Type

import torch
from torch.nn.modules.batchnorm import _BatchNorm

from nuvra.utils.common import uninitialised_module

__all__ = [
    "batch_norm_fold_arguments",
    "sharing_float_parameters",
    "taken_parameter",
    "derived_parameter",
    "module_with_parameters",
    "float_layer",
]

_SHARING = contextvars.ContextVar("sharing_float_parameters", default=False)


@contextlib.contextmanager
def sharing_float_parameters() -> Iterator[None]:
    """Within the context, quantized layers built from float layers hold the
    float layers' own parameter objects wherever they take a value unchanged.

    The rewrite of a model works on modules that the rewritten model replaces,
    so its quantized layers keep the float model's sharing: a weight tied to
    an embedding, or one layer called at several places, stays one parameter.

    >>> layer = torch.nn.Linear(2, 3)
    >>> with sharing_float_parameters():
    ...     taken_parameter(layer.weight) is layer.weight
    True
    >>> taken_parameter(layer.weight) is layer.weight
    False
    """
    token = _SHARING.set(True)
    try:
        yield
    finally:
        _SHARING.reset(token)


def taken_parameter(parameter: Optional[torch.Tensor]) -> Optional[torch.nn.Parameter]:
    """The parameter a quantized layer takes over unchanged from its float
    layer: the float parameter itself while ``sharing_float_parameters`` is
    in force, else a copy with the same ``requires_grad``.

    Args:
        parameter: The float layer's parameter, or None.

    Returns:
        The parameter for the quantized layer, or None.
    """
    if parameter is None:
        return None
    if _SHARING.get() and isinstance(parameter, torch.nn.Parameter):
        return parameter
    return torch.nn.Parameter(parameter.detach().clone(), requires_grad=parameter.requires_grad)


def derived_parameter(value: torch.Tensor, sources: Iterable[Optional[torch.Tensor]]) -> torch.nn.Parameter:
    """A new parameter over a value computed from others (a folded weight or
    bias): it trains when any of its sources does, so folding frozen layers
    gives a frozen layer.

    Args:
        value: The computed tensor, held by nobody else.
        sources: The tensors it was computed from (None entries are skipped).

    Returns:
        The new parameter.

    >>> frozen = torch.nn.Parameter(torch.ones(2), requires_grad=False)
    >>> derived_parameter(2 * frozen.detach(), [frozen, None]).requires_grad
    False
    """
    trainable = any(source is not None and source.requires_grad for source in sources)
    return torch.nn.Parameter(value, requires_grad=trainable)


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
    replaced by the given ``torch.nn.Parameter`` itself, or by a new one over
    a given plain tensor (None entries are skipped). A module holding further
    parameters or buffers is built on the tensors' device instead; given
    parameters are put in, plain tensors copied in. The caller hands over
    plain tensors nobody else holds.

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
            setattr(module, name, value if isinstance(value, torch.nn.Parameter) else torch.nn.Parameter(value))
        return module
    module = module_class(**kwargs)
    with torch.no_grad():
        for name, value in values.items():
            if isinstance(value, torch.nn.Parameter):
                setattr(module, name, value)
            else:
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
