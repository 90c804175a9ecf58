"""Sampler of the candidate operations that take part in a search block's pass."""

from typing import Optional, Sequence, Tuple

import numpy as np
import torch

from nuvra.core.gerravine import NasForwardBackwardPolicy
from nuvra.utils.common import cast_to_numpy, operation_indices

__all__ = ["BlockOperationSampler"]

# Probabilities are floored before a draw: a softmax can underflow to exact
# zeros, and drawing without replacement fails when fewer entries than draws
# are non-zero. Draws run in double precision, where the floor divided by an
# exponential sample stays far from the subnormal range.
_PROBABILITY_FLOOR = 1e-30


def _draw(weights: torch.Tensor, count: int, excluded: Optional[torch.Tensor] = None) -> torch.Tensor:
    """Draws ``count`` distinct indices with probabilities softmax(weights).

    ``excluded`` indices are never drawn.
    """
    with torch.no_grad():
        probabilities = torch.softmax(weights.detach().double(), dim=0).clamp_min_(_PROBABILITY_FLOOR)
        if excluded is not None:
            probabilities[excluded] = 0.0
        return torch.multinomial(probabilities / probabilities.sum(), count, replacement=False)


def _distinct(indices: torch.Tensor) -> torch.Tensor:
    """The distinct entries of an index tensor, in order of first occurrence."""
    values = cast_to_numpy(indices)
    _, first = np.unique(values, return_index=True)
    if len(first) == len(values):
        return indices
    return indices[torch.from_numpy(np.sort(first)).to(indices.device)]


class BlockOperationSampler:
    """Chooses which candidate operations of a search block run forward and
    which receive architecture gradients.

    The block weights (one per candidate) give the probabilities
    softmax(weights). In normal mode ``train_fw`` forward indices are drawn;
    in architecture mode ``arch_fw`` forward and ``arch_bw`` backward indices,
    the smaller set inside the larger one. Draws are without replacement from
    torch's default generator.

    Given indices are used as they are when both lists are given in
    architecture mode (no count or subset check); when one list is given, the
    other is drawn by the subset rule: a larger count extends the given
    (distinct) indices by draws from the remaining operations, a smaller one
    is drawn from among them.

    Args:
        policy: The sampling policy; kept as it is.

    >>> sampler = BlockOperationSampler(NasForwardBackwardPolicy(3, 1, 1, 2))
    >>> sampler.sample(torch.zeros(3), arch_mode=True, forward_indices=[2])
    >>> int(sampler.forward_indices[0]), 2 in sampler.backward_indices, len(sampler.backward_indices)
    (2, True, 2)
    """

    _policy: NasForwardBackwardPolicy
    _weights: Optional[torch.Tensor]
    _forward_indices: Optional[torch.Tensor]
    _backward_indices: Optional[torch.Tensor]
    _forward_indices_np: Optional[np.ndarray]
    _backward_indices_np: Optional[np.ndarray]

    def __init__(self, policy: NasForwardBackwardPolicy):
        self._forward_indices_np = None
        self._backward_indices_np = None
        self._forward_indices = None
        self._backward_indices = None
        self._weights = None
        self._policy = policy

    def _check_values_and_move_to_torch(
        self, indices: Sequence[int], device: torch.device, argument_name: str = "forward_indices"
    ) -> torch.Tensor:
        # Indices are taken as integers only: a float or a flag is refused,
        # not converted (1.7 would silently become 1, True would become 1).
        values = operation_indices(indices, argument_name)
        if any(value < 0 or value >= self.operations_count for value in values):
            raise ValueError("All indices in forward_indices should be in range of [0, operations_count - 1].")
        return torch.tensor(values, dtype=torch.int64, device=device)

    def _check_and_convert_all_indices(
        self,
        arch_mode: bool,
        forward_indices: Optional[Sequence[int]],
        backward_indices: Optional[Sequence[int]],
        device: torch.device,
    ) -> Tuple[Optional[torch.Tensor], Optional[torch.Tensor]]:
        if not arch_mode and backward_indices is not None:
            raise ValueError("Cannot sample backward weights in normal mode.")
        if forward_indices is not None:
            if len(forward_indices) == 0:
                raise ValueError(f"Number of forward operations should be at least 1, but found: {len(forward_indices)}.")
            forward_indices = self._check_values_and_move_to_torch(forward_indices, device)
        if backward_indices is not None:
            if len(backward_indices) == 0:
                raise ValueError(
                    f"Number of backward operations should be at least 1, but found: {len(backward_indices)}."
                )
            backward_indices = self._check_values_and_move_to_torch(backward_indices, device, "backward_indices")
        return forward_indices, backward_indices

    def sample(
        self,
        weights: torch.Tensor,
        arch_mode: bool,
        forward_indices: Optional[Sequence[int]] = None,
        backward_indices: Optional[Sequence[int]] = None,
    ) -> None:
        """Takes or draws the indices of the next pass and keeps them with the weights.

        Args:
            weights: The block weights, shape ``(n,)``; kept by reference, so
                the weight properties stay differentiable with respect to it.
            arch_mode: Whether the block is in architecture mode.
            forward_indices: Forward indices to use instead of drawing them.
            backward_indices: Backward indices to use instead of drawing them
                (architecture mode only).

        Raises:
            TypeError: Given indices that are not integers.
            ValueError: Backward indices in normal mode, an empty index list,
                or an index out of range.
        """
        forward_indices, backward_indices = self._check_and_convert_all_indices(
            arch_mode, forward_indices, backward_indices, weights.device
        )
        self._weights = weights
        if arch_mode:
            forward_indices, backward_indices = self._sample_arch(weights, forward_indices, backward_indices)
        else:
            forward_indices = self._sample_normal(weights, forward_indices)
        self._forward_indices = forward_indices
        self._forward_indices_np = cast_to_numpy(forward_indices)
        if arch_mode:
            self._backward_indices = backward_indices
            self._backward_indices_np = cast_to_numpy(backward_indices)
        else:
            self._backward_indices = None
            self._backward_indices_np = None

    def _sample_normal(self, weights: torch.Tensor, forward_indices: Optional[torch.Tensor]) -> torch.Tensor:
        if forward_indices is not None:
            return forward_indices
        train_fw = self._policy.policy[0]
        return _draw(weights, train_fw)

    def _sample_arch(
        self,
        weights: torch.Tensor,
        forward_indices: Optional[torch.Tensor],
        backward_indices: Optional[torch.Tensor],
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        _, arch_fw, arch_bw = self._policy.policy
        if forward_indices is not None and backward_indices is not None:
            return forward_indices, backward_indices
        if forward_indices is not None:
            return forward_indices, self._complete(weights, forward_indices, arch_bw)
        if backward_indices is not None:
            return self._complete(weights, backward_indices, arch_fw), backward_indices
        if arch_fw == arch_bw:
            indices = _draw(weights, arch_fw)
            return indices, indices
        max_paths, min_paths = max(arch_fw, arch_bw), min(arch_fw, arch_bw)
        outer_indices = _draw(weights, max_paths)
        inner_indices_in_outer_indices = _draw(weights[outer_indices], min_paths)
        inner_indices = outer_indices[inner_indices_in_outer_indices]
        forward_indices = outer_indices if arch_fw > arch_bw else inner_indices
        backward_indices = outer_indices if arch_fw < arch_bw else inner_indices
        return forward_indices, backward_indices

    @staticmethod
    def _complete(weights: torch.Tensor, given: torch.Tensor, count: int) -> torch.Tensor:
        """``count`` indices that hold the given ones, or lie among them when fewer."""
        distinct = _distinct(given)
        if count == len(distinct):
            return distinct
        if count > len(distinct):
            extra = _draw(weights, count - len(distinct), excluded=distinct)
            return torch.cat([distinct, extra])
        return distinct[_draw(weights[distinct], count)]

    def resize(self, operations_count: int) -> None:
        """Serves a block that now holds ``operations_count`` operations.

        The policy becomes a copy of itself with that count
        (``NasForwardBackwardPolicy.with_operations_count``): its sample
        counts stay, nothing is validated again, and a policy object shared
        with other samplers is left as it was.
        """
        self._policy = self._policy.with_operations_count(operations_count)

    def reset_forward_indices(self) -> None:
        """Drops the forward indices; the backward indices and the weights stay."""
        self._forward_indices_np = None
        self._forward_indices = None

    @property
    def forward_weights(self) -> Optional[torch.Tensor]:
        """softmax of the weights at the forward indices, shape ``(len(forward_indices),)``, or None."""
        if self._forward_indices is None:
            return None
        return torch.softmax(self._weights[self._forward_indices], dim=0)

    @property
    def backward_weights(self) -> Optional[torch.Tensor]:
        """softmax of the weights at the backward indices, shape ``(len(backward_indices),)``, or None."""
        if self._backward_indices is None:
            return None
        return torch.softmax(self._weights[self._backward_indices], dim=0)

    @property
    def forward_indices(self) -> Optional[np.ndarray]:
        """The forward indices of the last sampling (int64 array), or None."""
        return self._forward_indices_np

    @property
    def backward_indices(self) -> Optional[np.ndarray]:
        """The backward indices of the last architecture-mode sampling (int64 array), or None."""
        return self._backward_indices_np

    @property
    def operations_count(self) -> int:
        """The policy's number of operations; valid indices lie in ``[0, operations_count)``."""
        return self._policy.operations_count
