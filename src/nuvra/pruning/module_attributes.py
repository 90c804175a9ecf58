"""Keeping the size attributes of standard modules in step with their tensors.

After channels are sliced out of a module's weights, attributes such as
``in_channels`` or ``num_features`` still hold the old sizes. Most of them are
read in ``forward`` (``LayerNorm.normalized_shape``, ``Conv2d.groups``,
``LSTM.hidden_size``) or by code that inspects the model, so they are derived
again from the new tensor shapes here.
"""

from typing import Callable, Dict, List, Tuple, Type

import torch
from torch import nn
from torch.nn.modules.batchnorm import _NormBase
from torch.nn.modules.conv import _ConvNd

__all__ = ["sync_module_attributes"]


def _sync_conv(module: _ConvNd) -> None:
    weight = module.weight
    groups = module.groups
    depthwise = groups > 1 and groups == module.in_channels
    if module.transposed:
        # Weight layout (in, out / groups, *kernel).
        if depthwise:
            groups = weight.shape[0] // (module.in_channels // groups)
        module.in_channels = weight.shape[0]
        module.out_channels = weight.shape[1] * groups
    else:
        # Weight layout (out, in / groups, *kernel).
        if depthwise:
            groups = weight.shape[0] // (module.out_channels // groups)
        module.in_channels = weight.shape[1] * groups
        module.out_channels = weight.shape[0]
    module.groups = groups


def _sync_linear(module: nn.Linear) -> None:
    module.out_features, module.in_features = module.weight.shape


def _sync_bilinear(module: nn.Bilinear) -> None:
    module.out_features, module.in1_features, module.in2_features = module.weight.shape


def _first_tensor(module: nn.Module, names: Tuple[str, ...]):
    for name in names:
        tensor = getattr(module, name, None)
        if isinstance(tensor, torch.Tensor):
            return tensor
    return None


def _sync_norm(module: _NormBase) -> None:
    tensor = _first_tensor(module, ("weight", "bias", "running_mean", "running_var"))
    if tensor is not None:
        module.num_features = tensor.shape[0]


def _sync_group_norm(module: nn.GroupNorm) -> None:
    tensor = _first_tensor(module, ("weight", "bias"))
    if tensor is not None:
        module.num_channels = tensor.shape[0]


def _sync_normalized_shape(module: nn.Module) -> None:
    tensor = _first_tensor(module, ("weight", "bias"))
    if tensor is not None:
        module.normalized_shape = tuple(tensor.shape)


def _sync_embedding(module: nn.Module) -> None:
    module.num_embeddings, module.embedding_dim = module.weight.shape


def _sync_prelu(module: nn.PReLU) -> None:
    module.num_parameters = module.weight.numel()


def _sync_rnn(module: nn.RNNBase) -> None:
    weight_ih = module.weight_ih_l0
    weight_hh = module.weight_hh_l0
    module.input_size = weight_ih.shape[1]
    if getattr(module, "proj_size", 0) > 0:
        weight_hr = module.weight_hr_l0
        module.proj_size = weight_hr.shape[0]
        module.hidden_size = weight_hr.shape[1]
    else:
        module.hidden_size = weight_hh.shape[1]
    # The flat weight list holds the tensors the functional call receives.
    init_flat_weights = getattr(module, "_init_flat_weights", None)
    if init_flat_weights is not None:
        init_flat_weights()


def _sync_transposed_linear(module: nn.Module) -> None:
    # Weight layout (in, out).
    module.nx, module.nf = module.weight.shape


def _is_transposed_linear(module_type: type) -> bool:
    # transformers' ``Conv1D`` (GPT-2 and kin), told by name so that this
    # module does not import transformers.
    return any(
        klass.__name__ == "Conv1D" and klass.__module__.startswith("transformers.") for klass in module_type.__mro__
    )


# Checked in order; the first matching type wins.
_SYNC_BY_TYPE: List[Tuple[Type[nn.Module], Callable[[nn.Module], None]]] = [
    (_ConvNd, _sync_conv),
    (nn.Linear, _sync_linear),
    (nn.Bilinear, _sync_bilinear),
    (_NormBase, _sync_norm),
    (nn.GroupNorm, _sync_group_norm),
    (nn.LayerNorm, _sync_normalized_shape),
    (nn.Embedding, _sync_embedding),
    (nn.EmbeddingBag, _sync_embedding),
    (nn.PReLU, _sync_prelu),
    (nn.RNNBase, _sync_rnn),
]
if hasattr(nn, "RMSNorm"):
    _SYNC_BY_TYPE.append((nn.RMSNorm, _sync_normalized_shape))

_SYNC_CACHE: Dict[type, Callable[[nn.Module], None]] = {}


def _no_sync(module: nn.Module) -> None:
    return None


def _sync_function(module_type: type) -> Callable[[nn.Module], None]:
    sync = _SYNC_CACHE.get(module_type)
    if sync is None:
        sync = _no_sync
        for base, candidate in _SYNC_BY_TYPE:
            if issubclass(module_type, base):
                sync = candidate
                break
        else:
            if _is_transposed_linear(module_type):
                sync = _sync_transposed_linear
        _SYNC_CACHE[module_type] = sync
    return sync


def sync_module_attributes(module: nn.Module) -> None:
    """Derives a standard module's size attributes from its current tensors.

    Handles convolutions and transposed convolutions (``in_channels``,
    ``out_channels`` and the ``groups`` of depthwise ones), ``Linear``,
    ``Bilinear``, batch and instance norms (``num_features``), ``GroupNorm``
    (``num_channels``), ``LayerNorm`` and ``RMSNorm`` (``normalized_shape``),
    ``Embedding`` and ``EmbeddingBag``, ``PReLU`` and the recurrent layers
    (``input_size``, ``hidden_size``, ``proj_size``) and transformers'
    ``Conv1D`` (``nx``, ``nf``). Subclasses count as their base; any other
    module is left alone.

    Args:
        module: The module whose tensors were resized.

    >>> conv = torch.nn.Conv2d(8, 4, 3)
    >>> conv.weight = torch.nn.Parameter(conv.weight[:2, :5].detach())
    >>> sync_module_attributes(conv)
    >>> conv.in_channels, conv.out_channels
    (5, 2)
    """
    _sync_function(type(module))(module)
