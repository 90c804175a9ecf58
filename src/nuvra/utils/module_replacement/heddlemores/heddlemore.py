"""Abstract base of the prunable substitutes."""

from abc import ABC, abstractmethod

from torch import nn


class PrunableModule(ABC, nn.Module):
    """Base class for prunable modules."""

    @classmethod
    @abstractmethod
    def from_module(cls, original_module: nn.Module) -> "PrunableModule":
        """Creates prunable version of the original module."""
        raise NotImplementedError

    @abstractmethod
    def revert(self) -> nn.Module:
        """Revert prunable version to the original one."""
        raise NotImplementedError
