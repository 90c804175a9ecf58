"""Gates of architecture search.

The gates propagate an input through different subsets of operations and
combine their outputs; some of them control which weights of a weighted
operation sum receive gradients in the backward pass.
"""

from contextlib import nullcontext
from typing import Any, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn as nn

__all__ = ["darts_gate", "subsample_gate", "unweighted_gate", "nas_gate"]

# Position of the first operation output among the inputs of the autograd
# function: six fixed inputs come first.
_NAS_GATE_OPERATION_OUTPUT_0_ID = 6
# Stands for a tensor gate input in the list of non-tensor gate inputs.
_NAS_TENSOR_VARIABLE = object()


def darts_gate(operations: Sequence[nn.Module], gate_input: torch.Tensor, forward_weights: torch.Tensor) -> torch.Tensor:
    """Weighted sum of the outputs of all operations.

    Args:
        operations: The candidate operations.
        gate_input: The input of every operation.
        forward_weights: One weight per operation, shape ``(len(operations),)``.

    Returns:
        ``sum_k forward_weights[k] * operations[k](gate_input)`` (the integer 0
        when there are no operations).

    >>> ops = [torch.nn.Identity(), torch.nn.ReLU()]
    >>> darts_gate(ops, torch.tensor([-1.0, 2.0]), torch.tensor([0.5, 0.5]))
    tensor([-0.5000,  2.0000])
    """
    num_ops = len(operations)
    return sum(forward_weights[i] * operations[i](gate_input) for i in range(num_ops))


def subsample_gate(
    operations: Sequence[nn.Module], gate_input: torch.Tensor, forward_weights: torch.Tensor, forward_map: np.ndarray
) -> torch.Tensor:
    """Weighted sum of the outputs of the operations in ``forward_map``.

    Args:
        operations: The candidate operations.
        gate_input: The input of every operation that runs.
        forward_weights: One weight per operation (indexed by operation, not
            by map position), shape ``(len(operations),)``.
        forward_map: Indices of the operations to run, in the order of the terms.

    Returns:
        ``sum_{k in forward_map} forward_weights[k] * operations[k](gate_input)``.
    """
    return sum(forward_weights[idx] * operations[idx](gate_input) for idx in forward_map)


def unweighted_gate(operations: Sequence[nn.Module], gate_input: torch.Tensor, forward_map: np.ndarray) -> torch.Tensor:
    """Plain sum of the outputs of the operations in ``forward_map``.

    Args:
        operations: The candidate operations.
        gate_input: The input of every operation that runs.
        forward_map: Indices of the operations to run, in the order of the terms.

    Returns:
        ``sum_{k in forward_map} operations[k](gate_input)``.
    """
    return sum(operations[idx](gate_input) for idx in forward_map)


def _autocast_device_type(tensors) -> Optional[str]:
    for tensor in tensors:
        if isinstance(tensor, torch.Tensor):
            device_type = tensor.device.type
            return device_type if torch.amp.is_autocast_available(device_type) else None
    return None


class _NASGateImpl(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, *args, **kwargs) -> torch.Tensor:
        gate_input, forward_weights, backward_weights, forward_map, backward_map, operations = args[
            :_NAS_GATE_OPERATION_OUTPUT_0_ID
        ]
        operation_outputs = args[_NAS_GATE_OPERATION_OUTPUT_0_ID:]
        gate_output = sum(forward_weights[i] * operation_outputs[idx] for i, idx in enumerate(forward_map))
        gate_input_tensors = [item for item in gate_input if isinstance(item, torch.Tensor)]
        gate_input_non_tensors = [
            _NAS_TENSOR_VARIABLE if isinstance(item, torch.Tensor) else item for item in gate_input
        ]
        ctx.save_for_backward(forward_weights, backward_weights, *gate_input_tensors, *operation_outputs)
        # Operations recomputed in backward run under the mixed-precision
        # state of this pass, on the device type the operations ran on.
        device_type = _autocast_device_type((*operation_outputs, *gate_input_tensors))
        ctx.autocast_device_type = device_type
        ctx.had_autocast_in_fwd = device_type is not None and torch.is_autocast_enabled(device_type)
        ctx.autocast_dtype = torch.get_autocast_dtype(device_type) if device_type is not None else None
        ctx.gate_input_tensor_count = len(gate_input_tensors)
        ctx.forward_map = forward_map
        ctx.backward_map = backward_map
        ctx.operations = operations
        ctx.gate_input_non_tensors = gate_input_non_tensors
        return gate_output

    @staticmethod
    def backward(ctx: Any, *grad_outputs: torch.Tensor) -> Tuple[Optional[torch.Tensor], ...]:
        (grad_gate_output,) = grad_outputs
        forward_weights, backward_weights, *saved_input_output = ctx.saved_tensors
        n = ctx.gate_input_tensor_count
        gate_input_tensor = saved_input_output[:n]
        operation_outputs = list(saved_input_output[n:])
        forward_map, backward_map, operations = ctx.forward_map, ctx.backward_map, ctx.operations

        gate_input = []
        t_index = 0
        for g_inpt in ctx.gate_input_non_tensors:
            if g_inpt is _NAS_TENSOR_VARIABLE:
                gate_input.append(gate_input_tensor[t_index])
                t_index += 1
            else:
                gate_input.append(g_inpt)

        grad_backward_weights = None
        grad_operation_outputs = [None] * len(operations)
        if backward_map is not None:
            grad_backward_weights = torch.zeros_like(backward_weights)
            for i, idx in enumerate(backward_map):
                if operation_outputs[idx] is None:
                    with _recompute_autocast(ctx):
                        operation_outputs[idx] = operations[idx](*gate_input)
                grad_backward_weights[i] = torch.sum(grad_gate_output * operation_outputs[idx])
        for i, idx in enumerate(forward_map):
            if ctx.needs_input_grad[_NAS_GATE_OPERATION_OUTPUT_0_ID + idx]:
                grad = forward_weights[i] * grad_gate_output
                # An operation listed twice contributes once per occurrence.
                previous = grad_operation_outputs[idx]
                grad_operation_outputs[idx] = grad if previous is None else previous + grad
        return (None, None, grad_backward_weights, None, None, None, *grad_operation_outputs)


def _recompute_autocast(ctx: Any):
    if ctx.autocast_device_type is None:
        return nullcontext()
    return torch.amp.autocast(ctx.autocast_device_type, dtype=ctx.autocast_dtype, enabled=ctx.had_autocast_in_fwd)


def _shares_storage_root(tensor: torch.Tensor, others: Tuple[Any, ...]) -> bool:
    # Whether ``tensor`` is one of ``others`` or a view of the same base.
    root = tensor if tensor._base is None else tensor._base
    return any(
        isinstance(other, torch.Tensor) and (other if other._base is None else other._base) is root
        for other in others
    )


def nas_gate_single_path(
    operations: Sequence[nn.Module], block_weights: torch.Tensor, forward_map: np.ndarray, *gate_input: Any
) -> Any:
    """``nas_gate`` over one forward operation without backward weights.

    The weight of a single forward operation, the softmax of one finite
    value, is exactly 1: the gate would return ``0 + 1.0 * o`` and pass
    ``1.0 * g`` back to ``o``, the same values and gradients as ``o`` itself,
    so a plain floating tensor ``o`` is returned as it is. An output that is
    (a view of) a gate input, such as an identity's, or of another kind goes
    through the gate with that unit weight, which gives a new tensor.

    Args:
        operations: The candidate operations.
        block_weights: The block weights; the unit weight takes their dtype
            and device.
        forward_map: The one forward index.
        *gate_input: Positional inputs of the operation.

    Returns:
        The gate output.
    """
    idx = forward_map[0]
    output = operations[idx](*gate_input)
    if type(output) is torch.Tensor and output.is_floating_point() and not _shares_storage_root(output, gate_input):
        return output
    operation_outputs = [None] * len(operations)
    operation_outputs[idx] = output
    forward_weights = block_weights.detach().new_ones(1)
    return _NASGateImpl.apply(gate_input, forward_weights, None, forward_map, None, operations, *operation_outputs)


def nas_gate(
    operations: Sequence[nn.Module],
    forward_weights: torch.Tensor,
    forward_map: np.ndarray,
    backward_weights: torch.Tensor,
    backward_map: np.ndarray,
    *gate_input: torch.Tensor,
) -> torch.Tensor:
    """Weighted sum of the forward operations, with architecture gradients for the backward ones.

    Forward: ``y = sum_i forward_weights[i] * o(forward_map[i])``, where only
    the operations of ``forward_map`` run (each once). Backward: the forward
    operations' outputs get ``forward_weights[i] * g`` (so their parameters
    and the gate inputs train as usual), the forward weights get no gradient,
    and backward weight ``j`` gets ``sum(g * o(backward_map[j]))``: the
    gradient that ``sum_j backward_weights[j] * o(backward_map[j])`` would
    give. Operations of ``backward_map`` that did not run forward run once in
    the backward pass, under the mixed-precision state of the forward pass.

    Args:
        operations: The candidate operations, indexable by operation index.
        forward_weights: Weights of the forward pass that get no gradient, one
            per entry of ``forward_map``, shape ``(len(forward_map),)``.
        forward_map: Indices of the operations that run forward.
        backward_weights: Weights for which the gate computes gradients, one
            per entry of ``backward_map``, shape ``(len(backward_map),)``; None
            in normal mode.
        backward_map: Indices of the weights that get gradients; None in
            normal mode.
        *gate_input: Positional inputs of every operation that runs.

    Returns:
        The gate output (the integer 0 for an empty ``forward_map``).

    >>> ops = [torch.nn.Identity(), torch.nn.ReLU()]
    >>> weights = torch.tensor([0.3, 0.7], requires_grad=True)
    >>> x = torch.tensor([-1.0, 2.0])
    >>> y = nas_gate(ops, torch.ones(1), np.array([0]), weights, np.array([0, 1]), x)
    >>> y.sum().backward()
    >>> weights.grad
    tensor([1., 2.])
    """
    operation_outputs = [None] * len(operations)
    for idx in forward_map:
        if operation_outputs[idx] is None:
            operation_outputs[idx] = operations[idx](*gate_input)
    return _NASGateImpl.apply(
        gate_input, forward_weights, backward_weights, forward_map, backward_map, operations, *operation_outputs
    )
