"""The interface of output replacers."""

from abc import ABC, abstractmethod


class OutputReplacer(ABC):
    """Output replacer interface.

    A replacer is bound to one model and an ordered list of targets in it;
    ``replace()`` rewires the model to return the targets' outputs in list
    order and ``revert()`` undoes that.
    """

    @abstractmethod
    def replace(self):
        """Replace module outputs."""

    @abstractmethod
    def revert(self):
        """Revert all changes."""
