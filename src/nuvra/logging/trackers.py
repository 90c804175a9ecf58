"""Exponential running means of logged values."""

from typing import Any

import torch

__all__ = ["RunningMeanLogger"]


class RunningMeanLogger:
    """Tracks running mean value.

    Each assignment to :attr:`running_value` folds the value in as
    ``momentum * running + (1 - momentum) * value``; the first value is taken
    as it is. Tensors are kept detached from autograd, so tracking a loss
    does not keep its graph alive.

    Args:
        momentum: Weight of the previous running value in each update.

    >>> tracker = RunningMeanLogger()
    >>> tracker.running_value = 10.0
    >>> tracker.running_value = 20.0
    >>> tracker.running_value
    11.0
    """

    def __init__(self, momentum: float = 0.9):
        self._running_value = None
        self._momentum = momentum

    @property
    def running_value(self) -> Any:
        """The running mean; None before the first value."""
        return self._running_value

    @running_value.setter
    def running_value(self, value: Any) -> None:
        if isinstance(value, torch.Tensor):
            value = value.detach()
        if self._running_value is None:
            self._running_value = value
            return
        self._running_value = self._momentum * self._running_value + (1.0 - self._momentum) * value
