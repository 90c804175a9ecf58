"""The tensors a model holds, with the dotted names that reach them.

The walk avoids ``named_modules``' nested generators. Tracing, which lists a
model's tensors twice per trace, has a compiled walk of its own that gives
the same list (``nuvra.tensor_trace.tracing``).
"""

from collections import OrderedDict
from typing import List, Tuple

import torch

__all__ = ["named_tensors"]


def named_tensors(model: torch.nn.Module) -> List[Tuple[str, torch.Tensor]]:
    """List every tensor a model holds with the dotted name that reaches it.

    Parameters, buffers and plain tensor attributes of every submodule are
    listed; a tensor reachable under several names (a submodule registered
    twice, tied weights) comes once for each name. The list is built before
    it is returned, so the model may be changed while it is walked.

    Args:
        model: The model.

    Returns:
        ``(name, tensor)`` pairs.
    """
    result = []
    _collect_named_tensors(model, "", result)
    return result


# Types of most module attributes (flags, sizes, hook tables): never tensors,
# and cheaper to rule out than by an instance test against ``torch.Tensor``.
_NON_TENSOR_TYPES = frozenset(
    [bool, int, float, str, type(None), dict, OrderedDict, set, list, tuple]
)


def _collect_named_tensors(module: object, prefix: str, result: list):
    # The order of ``named_modules(remove_duplicate=False)``, without its
    # nested generators (this runs several times per trace).
    for table in (module._parameters, module._buffers):
        for name, tensor in table.items():
            if tensor is not None:
                result.append((prefix + name, tensor))
    for name, value in module.__dict__.items():
        if type(value) not in _NON_TENSOR_TYPES and isinstance(value, torch.Tensor):
            result.append((prefix + name, value))
    for name, child in module._modules.items():
        if child is not None:
            _collect_named_tensors(child, f"{prefix}{name}.", result)
