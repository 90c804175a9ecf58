"""What the candidate operations of a search block take and return, outlined.

An outline keeps the structure of a value (tuples, lists, dicts and the
classes derived from them, namedtuples included), and of every tensor in it
the shape and dtype: what the layers after a search block see of its output,
and what decides the cost of an operation. Outlines compare equal when two
values could stand in for one another there; they are hashable and pickle.
"""

import copy
from typing import Any, Hashable, Optional, Sequence, Tuple

import torch
from torch import nn

__all__ = ["outline", "describe_outline", "distinct_outlines", "operation_label", "probe_inputs", "probe_outline"]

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

    Returns:
        The outline, or None when the operation cannot run on the meta device.
    """
    try:
        probe = _meta_copy(operation)
        with torch.no_grad():
            return outline(probe(*[_meta_input(item) for item in inputs]))
    except Exception:  # noqa: BLE001 -- a probe that fails only leaves the outline unknown
        return None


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
    # The shape and dtype of a tensor input, all a probe needs of it.
    __slots__ = ("shape", "dtype")

    def __init__(self, tensor: torch.Tensor):
        self.shape = tuple(tensor.shape)
        self.dtype = tensor.dtype


def _meta_input(value: Any) -> Any:
    if isinstance(value, (torch.Tensor, _TensorLike)):
        return torch.empty(value.shape, dtype=value.dtype, device="meta")
    return value
