"""Lagrangians that keep one loss under an upper bound while another is minimised.

The Lagrange multiplier is trained by the same optimiser as the model: passed
through :func:`make_gradient_ascent`, it receives the negated gradient, so a
descent step raises it while the bound is exceeded and lowers it otherwise.
"""

from typing import Any, Union

import torch

__all__ = [
    "make_gradient_ascent",
    "clip_negative",
    "clip_positive",
    "mdmm_upper_bound_lagrangian",
    "bdmm_upper_bound_lagrangian",
]

TensorOrFloat = Union[torch.Tensor, float]


class _AscentFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, *args: Any, **kwargs: Any) -> Any:
        if kwargs:
            raise RuntimeError("Kwargs are not supported for autograd ascent")
        return args[0] if len(args) == 1 else args

    @staticmethod
    def backward(ctx: Any, *grad_outputs: Any) -> Any:
        if len(grad_outputs) == 1:
            return -grad_outputs[0]
        return tuple(-grad for grad in grad_outputs)


def make_gradient_ascent(tensor: torch.Tensor) -> torch.Tensor:
    """Changes tensor gradient direction to the opposite one.

    Args:
        tensor: The tensor.

    Returns:
        A tensor with the value of ``tensor`` through which every gradient
        reaches ``tensor`` negated.

    >>> x = torch.ones(3, requires_grad=True)
    >>> make_gradient_ascent(x).sum().backward()
    >>> x.grad
    tensor([-1., -1., -1.])
    """
    return _AscentFunction.apply(tensor)


def clip_negative(tensor: torch.Tensor) -> torch.Tensor:
    """Keeps only positive values in tensor (convenient ReLU wrapper).

    >>> clip_negative(torch.tensor([-2.0, 0.0, 3.0]))
    tensor([0., 0., 3.])
    """
    return torch.relu(tensor)


def clip_positive(tensor: torch.Tensor) -> torch.Tensor:
    """Keeps only negative values in tensor.

    >>> torch.equal(clip_positive(torch.tensor([-2.0, 0.0, 3.0])), torch.tensor([-2.0, 0.0, 0.0]))
    True
    """
    return -torch.relu(-tensor)


def mdmm_upper_bound_lagrangian(
    main_loss: torch.Tensor,
    constraint_loss: torch.Tensor,
    multiplier: torch.Tensor,
    constraint: TensorOrFloat,
    damping: TensorOrFloat,
) -> torch.Tensor:
    """Modified Differential Method of Multipliers with upper bound.

    With ``margin = constraint - constraint_loss`` the result is
    ``main_loss - margin * (multiplier - damping * min(margin, 0))``, the
    damping factor cut off from the autograd graph: the constraint loss gets
    the gradient ``multiplier`` while the bound holds and
    ``multiplier + damping * |margin|`` beyond it, which fades oscillations.

    Args:
        main_loss: The loss to minimise.
        constraint_loss: The loss to keep at most ``constraint``.
        multiplier: The Lagrange multiplier (passed through
            :func:`make_gradient_ascent` to train it by ascent).
        constraint: The upper bound for ``constraint_loss``.
        damping: The strength of the damping.

    Returns:
        The modified loss to back-propagate.

    >>> mdmm_upper_bound_lagrangian(torch.tensor(1.0), torch.tensor(12.0), torch.tensor(0.5), 10.0, 2.0)
    tensor(10.)
    """
    margin = constraint - constraint_loss
    scaled_damping = damping * clip_positive(margin).detach()
    return main_loss - margin * (multiplier - scaled_damping)


def bdmm_upper_bound_lagrangian(
    main_loss: torch.Tensor, constraint_loss: torch.Tensor, multiplier: torch.Tensor, constraint: TensorOrFloat
) -> torch.Tensor:
    """Basic Differential Multiplier Method with upper bound.

    Args:
        main_loss: The loss to minimise.
        constraint_loss: The loss to keep at most ``constraint``.
        multiplier: The Lagrange multiplier.
        constraint: The upper bound for ``constraint_loss``.

    Returns:
        ``main_loss - multiplier * (constraint - constraint_loss)``.

    >>> bdmm_upper_bound_lagrangian(torch.tensor(1.0), torch.tensor(12.0), torch.tensor(0.5), 10.0)
    tensor(2.)
    """
    return main_loss - multiplier * (constraint - constraint_loss)
