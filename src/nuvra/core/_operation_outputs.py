"""What the candidate operations of a search block take and return, outlined.

An outline keeps the structure of a value (tuples, lists, dicts and the
classes derived from them, namedtuples included), and of every tensor in it
the shape and dtype: what the layers after a search block see of its output,
and what decides the cost of an operation. Outlines compare equal when two
values could stand in for one another there; they are hashable and pickle.
"""

import copy
import weakref
from typing import Any, Dict, Hashable, Optional, Sequence, Tuple

import torch
from torch import nn

__all__ = [
    "outline",
    "describe_outline",
    "distinct_outlines",
    "operation_label",
    "probe_inputs",
    "probe_outline",
    "remembered_probe_outline",
    "outlined_shape",
]

_TENSOR = "tensor"
_SEQUENCE = "sequence"
_MAPPING = "mapping"
_OTHER = "other"


def outline(value: Any) -> Hashable:
    """The structure of ``value`` with the shape and dtype of every tensor in it.

    >>> describe_outline(outline((torch.zeros(2, 3), {"ids": torch.zeros(2, dtype=torch.int64)})))
    "tuple((2, 3) float32, dict('ids': (2,) int64))"
    """
    if isinstance(value, torch.Tensor):
        return (_TENSOR, tuple(int(size) for size in value.shape), value.dtype)
    if isinstance(value, dict):
        return (_MAPPING, type(value).__name__, tuple((key, outline(item)) for key, item in value.items()))
    if isinstance(value, (tuple, list)):
        return (_SEQUENCE, type(value).__name__, tuple(outline(item) for item in value))
    return (_OTHER, type(value).__name__)


def describe_outline(value_outline: Hashable) -> str:
    """The outline as text: a tensor as its shape and dtype, a container as its
    type with its entries, anything else as its type."""
    kind = value_outline[0]
    if kind == _TENSOR:
        _, shape, dtype = value_outline
        return f"{shape} {str(dtype).replace('torch.', '')}"
    if kind == _MAPPING:
        _, type_name, entries = value_outline
        return f"{type_name}(" + ", ".join(f"{key!r}: {describe_outline(item)}" for key, item in entries) + ")"
    if kind == _SEQUENCE:
        _, type_name, entries = value_outline
        return f"{type_name}(" + ", ".join(describe_outline(item) for item in entries) + ")"
    return value_outline[1]


def outlined_shape(value_outline: Hashable) -> Optional[Tuple[int, ...]]:
    """The shape of the tensor an outline stands for, or None when it stands
    for something else."""
    return value_outline[1] if value_outline[0] == _TENSOR else None


def distinct_outlines(outlines: Sequence[Optional[Hashable]]) -> bool:
    """Whether two of the known outlines (None: unknown) differ."""
    return len({item for item in outlines if item is not None}) > 1


def operation_label(operations: Sequence[nn.Module], index: int) -> str:
    """Names an operation of a search block in messages: its position and the
    class of the user's operation inside its search-operation wrapper.

    >>> operation_label([nn.ReLU(), nn.Identity()], 1)
    'operation 1 (Identity)'
    """
    operation = operations[index]
    return f"operation {index} ({type(getattr(operation, 'operation_instance', operation)).__name__})"


def probe_inputs(inputs: Sequence[Any]) -> Tuple[Any, ...]:
    """What :func:`probe_outline` needs of positional inputs, without holding
    their tensors: the shape and dtype of each tensor, every other input as it
    is."""
    return tuple(_TensorLike(item) if isinstance(item, torch.Tensor) else item for item in inputs)


def probe_outline(operation: nn.Module, inputs: Sequence[Any]) -> Optional[Hashable]:
    """The outline of what ``operation`` returns for inputs like ``inputs``, found
    on a copy of it on the meta device: nothing is computed, no memory is
    taken for its weights, and neither the operation, its statistics nor the
    hooks put on it see the run.

    Args:
        operation: The operation.
        inputs: Its positional inputs, or what :func:`probe_inputs` keeps of
            them.

    Under mixed precision (``torch.autocast`` on the inputs' device), which
    meta tensors do not get, the copy and the floating inputs run in the
    autocast dtype: the shapes are found as the real run gives them, and the
    floating dtype is the autocast dtype.

    Returns:
        The outline, or None when the operation cannot run on the meta device.
    """
    mixed = _autocast_dtype(inputs)
    try:
        probe = _meta_copy(operation)
        if mixed is not None:
            probe = probe.to(mixed)
        with torch.no_grad():
            return outline(probe(*[_meta_input(item, mixed) for item in inputs]))
    except Exception:  # noqa: BLE001 -- a probe that fails only leaves the outline unknown
        return None


def _autocast_dtype(inputs: Sequence[Any]) -> Optional[torch.dtype]:
    # The autocast dtype on the device of the first tensor input, where
    # autocast is on there.
    for item in inputs:
        if isinstance(item, (torch.Tensor, _TensorLike)):
            device_type = item.device.type
            if torch.amp.is_autocast_available(device_type) and torch.is_autocast_enabled(device_type):
                return torch.get_autocast_dtype(device_type)
            return None
    return None


# Per operation, the outlines its probes found, by what they were found for;
# an operation that is dropped takes its entries with it.
_PROBED: "weakref.WeakKeyDictionary[nn.Module, Dict[Hashable, Optional[Hashable]]]" = weakref.WeakKeyDictionary()
# The most inputs remembered per operation (resolutions, a smaller last batch).
_REMEMBERED_PER_OPERATION = 8
# Inputs other than tensors that a remembered probe tells apart by value.
_PLAIN_VALUES = (type(None), bool, int, float, complex, str, bytes)


def remembered_probe_outline(operation: nn.Module, inputs: Sequence[Any]) -> Optional[Hashable]:
    """:func:`probe_outline`, remembered: a probe runs once for inputs of one
    shape and dtype (and equal other inputs) while the operation's parameters
    and buffers keep their shapes, so that a check made at every step costs a
    look-up after the first.

    Args:
        operation: The operation.
        inputs: Its positional inputs.

    Returns:
        The outline, or None when the operation cannot run on the meta device.
    """
    key = _probe_key(operation, inputs)
    if key is None:
        return probe_outline(operation, inputs)
    remembered = _PROBED.setdefault(operation, {})
    if key not in remembered:
        if len(remembered) >= _REMEMBERED_PER_OPERATION:
            remembered.pop(next(iter(remembered)))
        remembered[key] = probe_outline(operation, inputs)
    return remembered[key]


def _probe_key(operation: nn.Module, inputs: Sequence[Any]) -> Optional[Hashable]:
    # What decides the outline: the inputs (tensors by shape and dtype) and
    # the shapes of the operation's tensors; None when an input is neither a
    # tensor nor a plain value.
    described = []
    for item in inputs:
        if isinstance(item, (torch.Tensor, _TensorLike)):
            described.append((_TENSOR, tuple(item.shape), item.dtype))
            continue
        if not isinstance(item, _PLAIN_VALUES):
            return None
        described.append((_OTHER, type(item), item))
    tensors = tuple(tuple(tensor.shape) for tensor in (*operation.parameters(), *operation.buffers()))
    return tuple(described), tensors, _autocast_dtype(inputs)


def _meta_copy(operation: nn.Module) -> nn.Module:
    # The copy takes meta tensors for the parameters and buffers (the memo
    # of ``deepcopy`` hands them out, so no real copy of them is made), and
    # none of the hooks.
    memo = {}
    for tensor in (*operation.parameters(), *operation.buffers()):
        meta = torch.empty_like(tensor, device="meta")
        memo[id(tensor)] = nn.Parameter(meta, tensor.requires_grad) if isinstance(tensor, nn.Parameter) else meta
    probe = copy.deepcopy(operation, memo)
    for module in probe.modules():
        module._forward_pre_hooks.clear()
        module._forward_hooks.clear()
    return probe


class _TensorLike:
    # The shape, dtype and device of a tensor input, all a probe needs of it.
    __slots__ = ("shape", "dtype", "device")

    def __init__(self, tensor: torch.Tensor):
        self.shape = tuple(tensor.shape)
        self.dtype = tensor.dtype
        self.device = tensor.device


def _meta_input(value: Any, mixed: Optional[torch.dtype] = None) -> Any:
    # A meta tensor like a tensor input; a floating one in the autocast
    # dtype ``mixed`` unless it is None.
    if isinstance(value, (torch.Tensor, _TensorLike)):
        dtype = mixed if mixed is not None and value.dtype.is_floating_point else value.dtype
        return torch.empty(value.shape, dtype=dtype, device="meta")
    return value
