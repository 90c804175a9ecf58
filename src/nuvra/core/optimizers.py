"""Optimisers with a custom ``zero_grad`` for updating the ordinary
(non-architecture) weights during architecture search.

Further optimisers can be added here in the same way: derive from the torch
optimiser and route ``zero_grad`` through ``_custom_zero_grad``.
"""

from typing import Optional

from torch.optim import SGD as DefaultSGD
from torch.optim import Adam as DefaultAdam
from torch.optim import Optimizer

__all__ = ["Adam", "SGD"]


def _custom_zero_grad(optimizer_instance: Optimizer, normal_mode: bool) -> None:
    for group in optimizer_instance.param_groups:
        for parameter in group["params"]:
            if parameter.grad is None:
                continue
            if normal_mode:
                parameter.grad.detach_()
                parameter.grad.zero_()
            else:
                parameter.grad = None


def _normal_mode(normal_mode, set_to_none: Optional[bool]):
    # torch's own flag, when given, decides as it does for torch's optimisers.
    return normal_mode if set_to_none is None else not set_to_none


class Adam(DefaultAdam):
    """Adam with custom zero_grad function."""

    def zero_grad(self, normal_mode: bool = True, set_to_none: Optional[bool] = None) -> None:
        """Same zero_grad function except new mode.

        Args:
            normal_mode: If True, the function is the same as the base
                optimiser's with ``set_to_none=False``: gradients are zeroed in
                place. Otherwise gradients are reset by setting every
                variable's grad to None.
            set_to_none: torch's flag; when given it takes the place of
                ``normal_mode`` (True releases the gradients, False zeroes
                them).

        >>> import torch
        >>> weight = torch.nn.Parameter(torch.ones(2))
        >>> optimizer = Adam([weight])
        >>> weight.sum().backward()
        >>> optimizer.zero_grad(False)
        >>> weight.grad is None
        True
        """
        _custom_zero_grad(self, _normal_mode(normal_mode, set_to_none))


class SGD(DefaultSGD):
    """SGD with custom zero_grad function."""

    def zero_grad(self, normal_mode: bool = True, set_to_none: Optional[bool] = None) -> None:
        """Same zero_grad function except new mode (see :meth:`Adam.zero_grad`)."""
        _custom_zero_grad(self, _normal_mode(normal_mode, set_to_none))
