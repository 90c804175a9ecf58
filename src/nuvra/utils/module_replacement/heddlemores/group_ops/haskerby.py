"""Prunable substitute of a grouped two-dimensional convolution."""

from typing import Optional

import torch
from torch import nn
from torch.nn.modules.utils import _pair

from nuvra.utils.common import eager_under_compile
from nuvra.utils.module_replacement.heddlemores import PrunableModule


class PrunableGroupConv(PrunableModule):
    """Prunable version of group Conv from torch package.

    Native group Conv replaced with slice and convolutions.
    Be careful, diff is about 1e-7.

    Each group reads its input channels through a slice and runs an ordinary
    convolution with its own kernel; the group outputs are concatenated along
    the channel dimension. The weight keeps the group as a dimension of its
    own: ``(groups, out_channels // groups, in_channels // groups, kh, kw)``.

    Example:
        >>> conv = nn.Conv2d(32, 64, 3, groups=4)
        >>> twin = PrunableGroupConv.from_module(conv)
        >>> twin(torch.rand(1, 32, 8, 8)).shape
        torch.Size([1, 64, 6, 6])
        >>> type(twin.revert())
        <class 'torch.nn.modules.conv.Conv2d'>
    """

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        kernel_size,
        groups: int = 1,
        stride=1,
        padding=0,
        dilation=1,
        bias: bool = True,
        padding_mode: str = "zeros",
    ):
        """Initialization almost like in nn.Conv2d.

        Args:
            in_channels: Total number of input channels.
            out_channels: Total number of output channels.
            kernel_size: Kernel size, an integer or a pair.
            groups: Number of groups.
            stride: Stride, an integer or a pair.
            padding: Padding, a padding name accepted by the convolution, an
                integer or a pair.
            dilation: Dilation, an integer or a pair.
            bias: Whether the convolution has a bias.
            padding_mode: Only "zeros" is supported: each group pads with zeros.

        Raises:
            NotImplementedError: If ``padding_mode`` is not "zeros".
        """
        if padding_mode != "zeros":
            raise NotImplementedError(
                "Prunable version of \"nn.Conv2d\" is implemented only for \"padding_mode\"=\"zeros\", "
                f"got \"padding_mode\"=\"{padding_mode}\""
            )
        super().__init__()
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.padding = padding if isinstance(padding, str) else _pair(padding)
        self.dilation = _pair(dilation)
        self.padding_mode = padding_mode
        self.groups = groups
        self.in_channels = in_channels
        self.out_channels = out_channels

        group_in = in_channels // groups
        group_out = out_channels // groups
        for k in range(groups + 1):
            setattr(self, f"_input_slice_index_{k}", group_in * k)

        self.weight = nn.Parameter(torch.rand(groups, group_out, group_in, *self.kernel_size))
        if bias:
            self.bias = nn.Parameter(torch.rand(groups, group_out))
        else:
            self.bias = None

    @eager_under_compile
    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Equivalent forward implementation for group conv.

        Args:
            input_tensor: Input of shape ``(N, C_in, H, W)``.

        Returns:
            Output of shape ``(N, C_out, H_out, W_out)``.
        """
        outputs = []
        for g in range(self.groups):
            begin = getattr(self, f"_input_slice_index_{g}")
            end = getattr(self, f"_input_slice_index_{g + 1}")
            group_input = input_tensor[:, begin:end, :, :]
            outputs.append(
                nn.functional.conv2d(
                    input=group_input,
                    weight=self.weight[g],
                    bias=self.bias[g] if self.bias is not None else None,
                    stride=self.stride,
                    padding=self.padding,
                    dilation=self.dilation,
                    groups=1,
                )
            )
        return torch.cat(outputs, dim=1)

    @classmethod
    def from_module(cls, original_module: nn.Conv2d) -> "PrunableGroupConv":
        """Create an identical but prunable module.

        Args:
            original_module: The convolution to stand in for; it is not changed.

        Returns:
            A new twin whose parameters share storage with the convolution's.

        Raises:
            NotImplementedError: If the convolution pads otherwise than with zeros.
        """
        twin = cls(
            in_channels=original_module.in_channels,
            out_channels=original_module.out_channels,
            kernel_size=original_module.kernel_size,
            groups=original_module.groups,
            stride=original_module.stride,
            padding=original_module.padding,
            dilation=original_module.dilation,
            bias=original_module.bias is not None,
            padding_mode=original_module.padding_mode,
        )
        twin._convert_weights(original_module.weight, original_module.bias)
        return twin

    def revert(self) -> nn.Conv2d:
        """Revert prunable version to original one.

        Returns:
            A new ``nn.Conv2d`` whose sizes follow the twin's current weight and
            whose parameters share storage with the twin's.
        """
        groups, group_out, group_in, *kernel = self.weight.shape
        conv = nn.Conv2d(
            in_channels=group_in * groups,
            out_channels=group_out * groups,
            kernel_size=tuple(kernel),
            stride=self.stride,
            padding=self.padding,
            dilation=self.dilation,
            groups=groups,
            bias=self.bias is not None,
            padding_mode=self.padding_mode,
        )
        conv.weight = nn.Parameter(self.weight.reshape(group_out * groups, group_in, *kernel))
        if self.bias is not None:
            conv.bias = nn.Parameter(self.bias.reshape(group_out * groups))
        return conv

    def _convert_weights(self, weight: torch.Tensor, bias: Optional[torch.Tensor]) -> None:
        out_channels, in_channels, *kernel = weight.shape
        self.weight = nn.Parameter(weight.reshape(self.groups, out_channels // self.groups, in_channels, *kernel))
        if bias is not None:
            self.bias = nn.Parameter(bias.reshape(self.groups, out_channels // self.groups))

    def __repr__(self) -> str:
        group_out, group_in = self.weight.shape[1], self.weight.shape[2]
        return f"PrunableGroupConv({group_in * self.groups}, {group_out * self.groups}, groups={self.groups})"
