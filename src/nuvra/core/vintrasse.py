"""Wrappers that turn any module into a candidate operation of a search block."""

from typing import Any, Optional

import torch
from torch import nn

from nuvra.core.kabbelow import NamedLatencyModule
from nuvra.core.tamsorrel import IOperationWithLatency
from nuvra.utils.common import eager_under_compile

__all__ = ["SearchOperationWrapper", "SearchOperationWithConstantLatency"]

_OVERRIDE_LATENCY_DOCSTRING = (
    "\n    This method is overriden and will return constant float value that defines operation"
    "\n    latency.\n    "
)


class SearchOperationWrapper(NamedLatencyModule):
    """Base of candidate operations whose latency may be non-constant.

    The forward pass is exactly that of the wrapped operation. Do not derive
    from this class for an operation that has architecture parameters: derive
    from :class:`~nuvra.core.dallowend.NasModule` instead.

    Args:
        operation: The operation that computes the search operation's output.
        operation_name: The search operation's class name; None keeps the
            wrapper's class name.
    """

    _operation: nn.Module

    def __init__(self, operation: nn.Module, operation_name: Optional[str] = None):
        super().__init__(operation_name)
        self._operation = operation

    @property
    def operation_instance(self) -> nn.Module:
        """The base operation used to compute the search operation's output."""
        return self._operation

    @eager_under_compile
    def forward(self, *inputs: Any) -> Any:
        """Runs the wrapped operation on the positional inputs, unchanged and in order."""
        return self.operation_instance(*inputs)


class SearchOperationWithConstantLatency(SearchOperationWrapper):
    """A candidate operation whose latency does not change during the search.

    The latency is a non-persistent zero-dimensional buffer: it follows the
    module through ``to()`` and dtype conversions and stays out of
    ``state_dict()``. All latency properties return that buffer itself.

    Args:
        operation: The operation that computes the search operation's output.
        operation_name: The search operation's class name; None keeps the
            wrapper's class name.
        latency: The search operation's constant forward latency.

    >>> op = SearchOperationWithConstantLatency(torch.nn.Identity(), latency=2.5)
    >>> op.forward_latency.item(), op.name
    (2.5, 'SearchOperationWithConstantLatency')
    """

    def __init__(self, operation: nn.Module, operation_name: Optional[str] = None, latency: float = 0.0):
        super().__init__(operation, operation_name)
        self.register_buffer("_latency", torch.tensor(data=latency), persistent=False)

    def reset_latency(self, latency: float) -> None:
        """Resets the latency value, keeping the buffer's dtype and device.

        The value goes straight into the buffer's dtype: a float64 operation
        keeps it in double precision, not rounded through the default dtype
        (where a value beyond float32's range would become inf).

        Args:
            latency: The new latency (any number).
        """
        current = self._latency
        self._latency = torch.tensor(data=latency, dtype=current.dtype, device=current.device)

    @property
    def constant_latency(self) -> torch.Tensor:
        """The search operation's constant forward latency (0-dim tensor)."""
        return self._latency

    @property
    def latency_expectation(self) -> torch.Tensor:
        return self._latency

    @property
    def forward_latency_expectation(self) -> torch.Tensor:
        return self._latency

    @property
    def loss_latency_expectation(self) -> torch.Tensor:
        return self._latency

    @property
    def forward_latency(self) -> torch.Tensor:
        return self._latency


def _update_docstrings() -> None:
    for name in ("latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency"):
        interface_doc = getattr(IOperationWithLatency, name).__doc__
        getattr(SearchOperationWithConstantLatency, name).__doc__ = interface_doc + _OVERRIDE_LATENCY_DOCSTRING


_update_docstrings()
