"""Module tensors that stay out of saved model state.

Fake quantizers and weight quantization modules hold parameters that only
carry values into an ONNX export.  They are registered parameters, so they keep
their place in ``parameters()``, but a checkpoint must not depend on them: a
model saved after an export has to load into a freshly built one.
"""

from functools import partial
from typing import Any, Dict, Iterable, List, Tuple

import torch
import torch.nn as nn

from nuvra.quantization.utils.common import in_onnx_export

__all__ = ["keep_out_of_state_dict"]


def _drop_saved(names: Tuple[str, ...], module: nn.Module, state_dict: Dict[str, Any], prefix: str, local_metadata: Any) -> None:
    # The TorchScript-based ONNX exporter reads a model's parameters through
    # its state dict, so they stay in while an export runs.
    if in_onnx_export():
        return
    for name in names:
        state_dict.pop(prefix + name, None)


def _load_own(
    names: Tuple[str, ...],
    module: nn.Module,
    state_dict: Dict[str, Any],
    prefix: str,
    local_metadata: Any,
    strict: bool,
    missing_keys: List[str],
    unexpected_keys: List[str],
    error_msgs: List[str],
) -> None:
    # Whatever a checkpoint holds under these names (older checkpoints saved
    # them), each tensor keeps its own value: nothing is missing and nothing
    # of another shape is copied in.
    for name in names:
        own = module._parameters.get(name, module._buffers.get(name))
        if own is None:
            state_dict.pop(prefix + name, None)
        else:
            state_dict[prefix + name] = own.detach()


def keep_out_of_state_dict(module: nn.Module, names: Iterable[str]) -> None:
    """Keeps the module's own parameters or buffers ``names`` out of its saved state.

    ``state_dict()`` leaves them out (except while an ONNX export runs);
    ``load_state_dict()`` ignores any entry under those names and does not
    report them missing.

    Args:
        module: The module owning the tensors.
        names: Attribute names of its parameters or buffers.

    >>> layer = nn.Linear(2, 2)
    >>> keep_out_of_state_dict(layer, ["bias"])
    >>> list(layer.state_dict())
    ['weight']
    >>> layer.load_state_dict({"weight": torch.zeros(2, 2)})
    <All keys matched successfully>
    """
    names = tuple(names)
    module.register_state_dict_post_hook(partial(_drop_saved, names))
    module.register_load_state_dict_pre_hook(partial(_load_own, names))
