"""Prunable substitute of group normalisation."""

import torch
from torch import nn

from nuvra.utils.common import eager_under_compile
from nuvra.utils.module_replacement.heddlemores import PrunableModule


class PrunableGroupNorm(PrunableModule):
    """Prunable version of GroupNorm from torch package.

    Native GroupNorm replaced with slice and LayerNorm.
    Be careful, diff is about 1e-7.

    The input is cut along the channel dimension into ``num_groups`` slices of
    ``group_slice`` channels; each slice is normalised by a layer normalisation
    over its channels and all following dimensions, the slices are joined again
    and the per-channel affine transform is applied.

    Example:
        >>> norm = nn.GroupNorm(4, 8)
        >>> twin = PrunableGroupNorm.from_module(norm)
        >>> twin(torch.rand(2, 8, 5, 5)).shape
        torch.Size([2, 8, 5, 5])
        >>> twin
        PrunableGroupNorm(4, 8, eps=1e-05, affine=True)
    """

    def __init__(self, num_groups: int, num_channels: int, affine: bool = True, eps: float = 1e-05):
        """Initialization almost like in nn.GroupNorm.

        Args:
            num_groups: Number of groups.
            num_channels: Number of channels; a multiple of ``num_groups``.
            affine: Whether to learn a per-channel scale and shift.
            eps: Value added to the variance for numerical stability.

        Raises:
            ValueError: If ``num_groups`` is not positive or ``num_channels`` is
                not a multiple of it.
        """
        if num_groups <= 0:
            raise ValueError(f"\"num_groups\"={num_groups} should be positive")
        if num_channels % num_groups != 0:
            raise ValueError(
                f"\"num_channels\"={num_channels} should be divisible by \"num_groups\"={num_groups}"
            )
        super().__init__()
        self.num_channels = num_channels
        self.num_groups = num_groups
        self.weight = torch.empty(num_channels)
        self.bias = torch.empty(num_channels)
        self.affine = affine
        self.eps = eps
        if self.affine:
            self.weight = nn.Parameter(torch.ones(num_channels))
            self.bias = nn.Parameter(torch.zeros(num_channels))
        self.group_slice = num_channels // num_groups

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Equivalent forward implementation for group norm.

        Args:
            input_tensor: Input of shape ``(N, C, d1, ..., dk)``, ``k >= 0``.

        Returns:
            Normalised tensor of the same shape.
        """
        x = input_tensor
        spatial = list(x.shape[2:])
        groups = []
        for _ in range(self.num_groups):
            group_slice = self.group_slice
            part = x[:, :group_slice]
            groups.append(
                nn.functional.layer_norm(input=part, normalized_shape=(group_slice, *spatial), eps=self.eps)
            )
            x = x[:, group_slice:]
        out = torch.cat(groups, dim=1)
        if self.affine:
            view_shape = [1, self.num_channels] + [1] * (input_tensor.dim() - 2)
            out.mul_(self.weight.view(view_shape))
            out.add_(self.bias.view(view_shape))
        return out

    @classmethod
    def from_module(cls, original_module: nn.GroupNorm) -> "PrunableGroupNorm":
        """Create an identical but prunable module.

        Args:
            original_module: The group norm to stand in for; it is not changed.

        Returns:
            A new twin whose parameters share data with the group norm's.
        """
        twin = cls(
            num_groups=original_module.num_groups,
            num_channels=original_module.num_channels,
            affine=original_module.affine,
            eps=original_module.eps,
        )
        if original_module.affine:
            twin.weight = nn.Parameter(original_module.weight)
            twin.bias = nn.Parameter(original_module.bias)
        return twin

    def revert(self) -> nn.GroupNorm:
        """Revert prunable version to original one.

        Returns:
            A new ``nn.GroupNorm`` with the twin's current sizes whose parameters
            share data with the twin's.
        """
        norm = nn.GroupNorm(num_groups=self.num_groups, num_channels=self.num_channels, eps=self.eps, affine=self.affine)
        if self.affine:
            norm.weight = nn.Parameter(self.weight)
            norm.bias = nn.Parameter(self.bias)
        return norm

    def __repr__(self):
        channels = self.num_groups * self.group_slice
        return f"PrunableGroupNorm({self.num_groups}, {channels}, eps={self.eps}, affine={self.affine})"
