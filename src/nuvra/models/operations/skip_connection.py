"""A branch with a residual connection around it."""

from typing import Optional

import torch
import torch.nn as nn

__all__ = ["SkipConnection"]


class SkipConnection(nn.Module):
    """Adds a block's input (or a shortcut of it) to the output of its branch.

    Args:
        operation: The branch; its output has the shape of the shortcut's.
        shortcut: Applied to the input before the sum (a down-sampling
            projection), or None to add the input itself.

    >>> block = SkipConnection(operation=nn.Conv2d(4, 4, 1))
    >>> x = torch.randn(1, 4, 3, 3)
    >>> torch.equal(block(x), block.operation(x) + x)
    True
    """

    def __init__(self, operation: nn.Module, shortcut: Optional[nn.Module] = None):
        super().__init__()
        self.operation = operation
        self.shortcut = shortcut

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """``operation(x) + x``, or ``operation(x) + shortcut(x)``.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            The sum, of the branch output's shape.
        """
        identity = x if self.shortcut is None else self.shortcut(x)
        return self.operation(x) + identity
