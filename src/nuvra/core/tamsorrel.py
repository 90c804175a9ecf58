"""Interface of an operation with latency properties.

To be implemented by every module that is expected to provide latency
information about itself.
"""

from abc import ABCMeta, abstractmethod

import torch

__all__ = ["IOperationWithLatency"]


class IOperationWithLatency(metaclass=ABCMeta):
    """An abstract class for every operation which latency should be tracked."""

    @property
    @abstractmethod
    def latency_expectation(self) -> torch.Tensor:
        """Expectation of latency of current module (using recursive policy).

        The expectation, over the architecture parameters, of the module's
        inference time, where that time depends on a random distribution
        parameterised by the architecture parameters.

        Returns:
            float: the module's latency expectation.
        """
        raise NotImplementedError()

    @property
    @abstractmethod
    def forward_latency_expectation(self) -> torch.Tensor:
        """Expectation of latency of current module on forward pass (using recursive policy).

        The expected inference time with some paths of the network fixed as
        the ones used in the forward pass, their weights rescaled from the
        paths' architecture parameters.

        Returns:
            float: the module's forward latency expectation.
        """
        raise NotImplementedError()

    @property
    @abstractmethod
    def loss_latency_expectation(self) -> torch.Tensor:
        """Expectation of latency of current module used in the latency loss.

        For every module whose latency depends on differentiable parameters,
        the value is differentiable with respect to the module's own
        parameters and not with respect to its sub-modules' parameters: the
        sub-modules' expected latencies are computed without gradient tracking
        and combined with the module's own parameters. The value has no
        meaning beyond computing the latency loss.

        Returns:
            A tensor when differentiable parameters took part in computing it,
            a float when none did.
        """
        raise NotImplementedError()

    @property
    @abstractmethod
    def forward_latency(self) -> torch.Tensor:
        """Total latency of current module on forward pass (using recursive policy).

        The module's forward inference time with all paths taken with weights
        equal to 1.

        Returns:
            float: the module's total forward latency.
        """
        raise NotImplementedError()
