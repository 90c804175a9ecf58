"""Gates of architecture search.

The gates propagate an input through different subsets of operations and
combine their outputs; some of them control which weights of a weighted
operation sum receive gradients in the backward pass.
"""

import functools
from contextlib import nullcontext
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn as nn
from torch.utils import _pytree as pytree

from nuvra.core._operation_outputs import (
    describe_outline,
    operation_label,
    outline,
    outlined_shape,
    remembered_probe_outline,
)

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
        gate_input_tensors = _save_gate_input(ctx, gate_input)
        ctx.save_for_backward(forward_weights, backward_weights, *gate_input_tensors, *operation_outputs)
        _save_autocast_state(ctx, (*operation_outputs, *gate_input_tensors))
        ctx.forward_map = forward_map
        ctx.backward_map = backward_map
        ctx.operations = operations
        return gate_output

    @staticmethod
    def backward(ctx: Any, *grad_outputs: torch.Tensor) -> Tuple[Optional[torch.Tensor], ...]:
        (grad_gate_output,) = grad_outputs
        forward_weights, backward_weights, *saved_input_output = ctx.saved_tensors
        n = ctx.gate_input_tensor_count
        gate_input = _saved_gate_input(ctx, saved_input_output[:n])
        operation_outputs = list(saved_input_output[n:])
        forward_map, backward_map, operations = ctx.forward_map, ctx.backward_map, ctx.operations

        grad_backward_weights = None
        grad_operation_outputs = [None] * len(operations)
        if backward_map is not None:
            grad_backward_weights = torch.zeros_like(backward_weights)
            for i, idx in enumerate(backward_map):
                if operation_outputs[idx] is None:
                    with _recompute_autocast(ctx):
                        operation_outputs[idx] = operations[idx](*gate_input)
                grad_backward_weights[i] = _output_gradient_sum(
                    grad_gate_output, operation_outputs[idx], operation_label(operations, int(idx))
                )
        for i, idx in enumerate(forward_map):
            if ctx.needs_input_grad[_NAS_GATE_OPERATION_OUTPUT_0_ID + idx]:
                grad = forward_weights[i] * grad_gate_output
                # An operation listed twice contributes once per occurrence.
                previous = grad_operation_outputs[idx]
                grad_operation_outputs[idx] = grad if previous is None else previous + grad
        return (None, None, grad_backward_weights, None, None, None, *grad_operation_outputs)


_NEEDS_TENSORS = "Architecture gradients need operations that return tensors"
_NEEDS_ONE_SHAPE = "Architecture gradients need operations whose outputs have one shape"


def _gradient_mismatch(need: str, label: str, output_outline: Any, gate_outline: Any) -> str:
    return (
        f"{need}: {label} returns {describe_outline(output_outline)} where the gate's output is "
        f"{describe_outline(gate_outline)}"
    )


def _output_gradient_sum(grad_gate_output: torch.Tensor, operation_output: Any, label: str) -> torch.Tensor:
    # The gradient of a backward weight: what the weighted sum of the
    # backward operations' outputs would give. It needs an output that meets
    # the gate's gradient element by element.
    if not isinstance(operation_output, torch.Tensor):
        raise RuntimeError(
            _gradient_mismatch(_NEEDS_TENSORS, label, outline(operation_output), outline(grad_gate_output))
        )
    try:
        return torch.sum(grad_gate_output * operation_output)
    except RuntimeError as error:
        raise RuntimeError(
            _gradient_mismatch(_NEEDS_ONE_SHAPE, label, outline(operation_output), outline(grad_gate_output))
        ) from error


def _check_backward_only_outputs(
    operations: Sequence[nn.Module],
    forward_map: np.ndarray,
    backward_map: np.ndarray,
    operation_outputs: Sequence[Any],
    gate_input: Tuple[Any, ...],
) -> None:
    # A backward weight's gradient multiplies the gate's output gradient by
    # its operation's output. An operation that runs only in the backward
    # pass is probed here on a meta-device copy (once for inputs of one
    # shape), so that an output that cannot meet the gate's output is refused
    # in the forward pass, before any backward pass; an operation that cannot
    # run on the meta device is left to the backward pass.
    forward_outputs = [operation_outputs[idx] for idx in forward_map]
    if not forward_outputs:
        return
    gate_shape = torch.broadcast_shapes(*(output.shape for output in forward_outputs))
    for idx in dict.fromkeys(int(index) for index in backward_map):
        if operation_outputs[idx] is not None:
            continue
        found = remembered_probe_outline(operations[idx], gate_input)
        if found is None:
            continue
        shape = outlined_shape(found)
        if shape is None:
            need = _NEEDS_TENSORS
        else:
            try:
                torch.broadcast_shapes(gate_shape, shape)
                continue
            except RuntimeError:
                need = _NEEDS_ONE_SHAPE
        # The weighted sum of the forward outputs, as the gate forms it.
        dtype = functools.reduce(torch.promote_types, [output.dtype for output in forward_outputs])
        gate = outline(torch.empty(gate_shape, dtype=dtype, device="meta"))
        raise ValueError(_gradient_mismatch(need, operation_label(operations, idx), found, gate))


def _gradients_follow(backward_weights: Optional[torch.Tensor]) -> bool:
    # Whether a backward pass can follow and reach the backward weights.
    return torch.is_grad_enabled() and isinstance(backward_weights, torch.Tensor) and backward_weights.requires_grad


class _NASStructuredGateImpl(torch.autograd.Function):
    # The gate over the one forward operation of an architecture step whose
    # output is not one floating tensor (a tuple, a dict, a namedtuple ...):
    # its floating tensors pass through with the weight 1, and each backward
    # weight gets the gradient that the weighted sum of the backward
    # operations' outputs would give, summed over the tensors that the loss
    # uses (those with a gradient). Inputs: the gate input, the backward
    # weights, the forward index, the backward map, the operations, the
    # output's structure, then the floating tensors of the output in the
    # order of that structure.

    @staticmethod
    def forward(ctx: Any, *args, **kwargs) -> Tuple[torch.Tensor, ...]:
        gate_input, backward_weights, forward_index, backward_map, operations, structure = args[:6]
        weighted = args[6:]
        gate_input_tensors = _save_gate_input(ctx, gate_input)
        ctx.save_for_backward(backward_weights, *gate_input_tensors, *weighted)
        _save_autocast_state(ctx, (*weighted, *gate_input_tensors))
        # Tensors of the output that the loss does not use get no gradient,
        # and need no counterpart in the other operations' outputs.
        ctx.set_materialize_grads(False)
        ctx.forward_index = forward_index
        ctx.backward_map = backward_map
        ctx.operations = operations
        ctx.structure = structure
        return tuple(weighted)

    @staticmethod
    def backward(ctx: Any, *grad_outputs: Optional[torch.Tensor]) -> Tuple[Optional[torch.Tensor], ...]:
        backward_weights, *saved = ctx.saved_tensors
        n = ctx.gate_input_tensor_count
        gate_input = _saved_gate_input(ctx, saved[:n])
        forward_weighted = saved[n:]
        structure = ctx.structure
        grad_backward_weights = torch.zeros_like(backward_weights)
        recomputed = {}
        for i, idx in enumerate(ctx.backward_map):
            if idx == ctx.forward_index:
                weighted = forward_weighted
            else:
                if idx not in recomputed:
                    with _recompute_autocast(ctx):
                        output = ctx.operations[idx](*gate_input)
                    label = operation_label(ctx.operations, int(idx))
                    recomputed[idx] = structure.matching_tensors(output, grad_outputs, label)
                weighted = recomputed[idx]
            grad_backward_weights[i] = sum(
                (torch.sum(grad * tensor) for grad, tensor in zip(grad_outputs, weighted) if grad is not None), 0.0
            )
        return (None, grad_backward_weights, None, None, None, None, *grad_outputs)


class _OutputStructure:
    # The structure of an operation's output, where its floating tensors
    # stand in it, and what it looks like (for messages).

    def __init__(self, output: Any, label: str):
        leaves_with_paths, self.spec = pytree.tree_flatten_with_path(output)
        self.label = label
        self.positions = [position for position, (_, leaf) in enumerate(leaves_with_paths) if _is_weighable(leaf)]
        self.paths = [leaves_with_paths[position][0] for position in self.positions]
        self.outline = outline(output)

    def split(self, output: Any) -> Tuple[List[Any], List[torch.Tensor]]:
        leaves, _ = pytree.tree_flatten(output)
        return leaves, [leaves[position] for position in self.positions]

    def join(self, leaves: List[Any], weighted: Sequence[torch.Tensor]) -> Any:
        leaves = list(leaves)
        for position, tensor in zip(self.positions, weighted):
            leaves[position] = tensor
        return pytree.tree_unflatten(leaves, self.spec)

    def matching_tensors(
        self, output: Any, grad_outputs: Sequence[Optional[torch.Tensor]], label: str
    ) -> List[Optional[torch.Tensor]]:
        # The tensors of a backward operation's output that stand where the
        # forward operation's used tensors stand, with their shapes.
        leaves = dict(pytree.tree_flatten_with_path(output)[0])
        matching = []
        for path, grad in zip(self.paths, grad_outputs):
            tensor = leaves.get(path)
            if grad is not None and not (_is_weighable(tensor) and tensor.shape == grad.shape):
                raise RuntimeError(
                    "Architecture gradients need operations whose outputs agree in structure and shape where the "
                    f"loss uses them: {label} returns {describe_outline(outline(output))} where the forward "
                    f"{self.label} returns {describe_outline(self.outline)}"
                )
            matching.append(tensor)
        return matching


def _is_weighable(value: Any) -> bool:
    # What a weight can multiply without changing its dtype: a floating or
    # complex tensor.
    return isinstance(value, torch.Tensor) and (value.is_floating_point() or value.is_complex())


def _save_gate_input(ctx: Any, gate_input: Tuple[Any, ...]) -> List[torch.Tensor]:
    # Keeps the non-tensor gate inputs on the context, with a marker where a
    # tensor stood; gives the tensors, which are saved with the outputs.
    tensors = [item for item in gate_input if isinstance(item, torch.Tensor)]
    ctx.gate_input_non_tensors = [
        _NAS_TENSOR_VARIABLE if isinstance(item, torch.Tensor) else item for item in gate_input
    ]
    ctx.gate_input_tensor_count = len(tensors)
    return tensors


def _saved_gate_input(ctx: Any, tensors: Sequence[torch.Tensor]) -> List[Any]:
    gate_input = []
    t_index = 0
    for g_inpt in ctx.gate_input_non_tensors:
        if g_inpt is _NAS_TENSOR_VARIABLE:
            gate_input.append(tensors[t_index])
            t_index += 1
        else:
            gate_input.append(g_inpt)
    return gate_input


def _save_autocast_state(ctx: Any, tensors: Sequence[Any]) -> None:
    # Operations recomputed in backward run under the mixed-precision
    # state of this pass, on the device type the operations ran on.
    device_type = _autocast_device_type(tensors)
    ctx.autocast_device_type = device_type
    ctx.had_autocast_in_fwd = device_type is not None and torch.is_autocast_enabled(device_type)
    ctx.autocast_dtype = torch.get_autocast_dtype(device_type) if device_type is not None else None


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


def run_forward_operations(operations: Sequence[nn.Module], forward_map: np.ndarray, *gate_input: Any) -> List[Any]:
    """Runs every operation of ``forward_map`` once, in map order, under the
    caller's gradient mode.

    Returns:
        One entry per operation: its output, or None where it did not run.
    """
    operation_outputs = [None] * len(operations)
    for idx in forward_map:
        if operation_outputs[idx] is None:
            operation_outputs[idx] = operations[idx](*gate_input)
    return operation_outputs


def nas_gate_single_path(
    operations: Sequence[nn.Module], block_weights: torch.Tensor, forward_map: np.ndarray, output: Any, *gate_input: Any
) -> Any:
    """``nas_gate`` over one forward operation without backward weights.

    The weight of a single forward operation, the softmax of one finite
    value, is exactly 1: the gate would return ``0 + 1.0 * o`` and pass
    ``1.0 * g`` back to ``o``, the same values and gradients as ``o`` itself,
    so a plain floating tensor ``o`` is returned as it is, or a copy of it
    when it is (a view of) a gate input, such as an identity's: a new tensor,
    as the gate gives. A tensor subclass goes through the gate with that unit
    weight. Any other output is returned as the operation gave it: an
    integer tensor keeps its dtype (a copy when it is a gate input), and a
    tuple, a dict or another structure is handed on as it is.

    Args:
        operations: The candidate operations.
        block_weights: The block weights; the unit weight takes their dtype
            and device.
        forward_map: The one forward index.
        output: What that operation returned.
        *gate_input: Positional inputs of the operation.

    Returns:
        The gate output.
    """
    if not _is_weighable(output):
        return _unweighted(output, gate_input)
    if type(output) is torch.Tensor:
        # ``1.0 * o`` of a gate input is a copy of it, with ``o``'s gradient.
        return output.clone() if _shares_storage_root(output, gate_input) else output
    idx = forward_map[0]
    operation_outputs = [None] * len(operations)
    operation_outputs[idx] = output
    forward_weights = block_weights.detach().new_ones(1)
    return _NASGateImpl.apply(gate_input, forward_weights, None, forward_map, None, operations, *operation_outputs)


def _unweighted(output: Any, gate_input: Tuple[Any, ...]) -> Any:
    # An output that no weight multiplies. An integer tensor that is a gate
    # input is copied: a block hands on a tensor of its own, as the gate does.
    if isinstance(output, torch.Tensor) and _shares_storage_root(output, gate_input):
        return output.clone()
    return output


def nas_gate_outputs(
    operations: Sequence[nn.Module],
    forward_weights: torch.Tensor,
    forward_map: np.ndarray,
    backward_weights: Optional[torch.Tensor],
    backward_map: Optional[np.ndarray],
    operation_outputs: Sequence[Any],
    *gate_input: Any,
) -> Any:
    """``nas_gate`` over the outputs that the forward operations gave
    (:func:`run_forward_operations`).

    With one forward operation, whose weight is exactly 1, an output that is
    not a floating tensor keeps its type: an integer tensor is returned as it
    is (no gradient can pass through it), and of a tuple, a dict or another
    structure every floating tensor passes through the gate, so that the
    backward weights get the gradients summed over those tensors.

    Raises:
        ValueError: Several forward operations whose outputs are not tensors
            of shapes that broadcast together: they have no weighted sum. In
            a pass that records gradients of the backward weights, an
            operation that runs only backward whose output, found on a
            meta-device copy of it, is no tensor or does not broadcast with
            the gate's output: its weight could get no gradient.
        RuntimeError: In the backward pass, a backward operation's output
            does not match the forward operation's in structure or shape
            (where the forward pass could not tell).
    """
    if len(forward_map) == 1:
        output = operation_outputs[forward_map[0]]
        if not _is_weighable(output):
            forward_index = int(forward_map[0])
            return _structured_gate(operations, backward_weights, forward_index, backward_map, output, gate_input)
    else:
        _check_weighted_sum(operations, operation_outputs, forward_map)
    if backward_map is not None and _gradients_follow(backward_weights):
        _check_backward_only_outputs(operations, forward_map, backward_map, operation_outputs, gate_input)
    return _NASGateImpl.apply(
        gate_input, forward_weights, backward_weights, forward_map, backward_map, operations, *operation_outputs
    )


def _check_weighted_sum(
    operations: Sequence[nn.Module], operation_outputs: Sequence[Any], forward_map: np.ndarray
) -> None:
    outputs = {int(idx): operation_outputs[idx] for idx in forward_map}
    described = ", ".join(
        f"{operation_label(operations, idx)} returns {describe_outline(outline(out))}" for idx, out in outputs.items()
    )
    if not all(isinstance(out, torch.Tensor) for out in outputs.values()):
        raise ValueError(
            f"Several forward operations need a weighted sum of their outputs, which only tensors have: {described}; "
            "select one forward operation to hand on what it returns"
        )
    try:
        torch.broadcast_shapes(*(out.shape for out in outputs.values()))
    except RuntimeError as error:
        raise ValueError(
            f"Several forward operations need a weighted sum of their outputs, whose shapes do not broadcast "
            f"together: {described}"
        ) from error


def _structured_gate(
    operations: Sequence[nn.Module],
    backward_weights: Optional[torch.Tensor],
    forward_index: int,
    backward_map: Optional[np.ndarray],
    output: Any,
    gate_input: Tuple[Any, ...],
) -> Any:
    structure = _OutputStructure(output, operation_label(operations, forward_index))
    if backward_map is None or not structure.positions:
        return _unweighted(output, gate_input)
    leaves, weighted = structure.split(output)
    gated = _NASStructuredGateImpl.apply(
        gate_input, backward_weights, forward_index, backward_map, operations, structure, *weighted
    )
    return structure.join(leaves, gated)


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
    operation_outputs = run_forward_operations(operations, forward_map, *gate_input)
    return nas_gate_outputs(
        operations, forward_weights, forward_map, backward_weights, backward_map, operation_outputs, *gate_input
    )
