"""Pruned search variants of EfficientNetV2-S inverted-residual blocks.

The block's main path is rebuilt as a MobileNet inverted bottleneck (hidden
width and depthwise kernel size from the descriptor), and its
squeeze-and-excitation branch is rebuilt for the new hidden width: both SE
convolutions take their weights from the matched ones through the hidden
channel selection, and the SE width keeps the matched reduction ratio (at
least one channel), its channels chosen by the weight norms of both SE
convolutions.
"""

from typing import List

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_as_activation, graph_node_module, inherit_flags
from nuvra.graph.garrowind.base import SkipConnectionMixin
from nuvra.graph.garrowind.mobilenet import MobileNetBlockTransformPattern
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import (
    EfficientNetV2SInvertedResidualMatchPattern,
    EfficientNetV2SInvertedResidualSCMatchPattern,
)
from nuvra.utils.common import eager_under_compile
from nuvra.utils.weights_manipulation.kivvermane import TDimensionMapping
from nuvra.utils.weights_manipulation.quillhaven import create_conv2d_and_apply_mapping

__all__ = ["SE", "EfficientNetV2SInvertedResidualTransformPattern", "EfficientNetV2SInvertedResidualSCTransformPattern"]


class SE(nn.Module):
    """Squeeze-and-excitation: implements the mean and the multiplication of
    the SE block around its four modules.

    Args:
        conv_reduce: Convolution from the block's channels to the SE width.
        a: Activation between the two convolutions.
        conv_expand: Convolution from the SE width back to the block's channels.
        gate: Activation that gives the channel weights.

    >>> se = SE(nn.Conv2d(8, 2, 1), nn.SiLU(), nn.Conv2d(2, 8, 1), nn.Sigmoid())
    >>> se(torch.randn(2, 8, 5, 7)).shape
    torch.Size([2, 8, 5, 7])
    """

    def __init__(self, conv_reduce: nn.Module, a: nn.Module, conv_expand: nn.Module, gate: nn.Module):
        super().__init__()
        self._conv_reduce = conv_reduce
        self._a = a
        self._conv_expand = conv_expand
        self._gate = gate

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """``x * gate(conv_expand(a(conv_reduce(mean of x over H, W))))``.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of shape ``(N, C, H, W)``.
        """
        scale = x.mean((2, 3), keepdim=True)
        scale = self._conv_expand(self._a(self._conv_reduce(scale)))
        return x * self._gate(scale)


def _se_width(reduce: nn.Conv2d, in_channels: int) -> int:
    """The SE width for ``in_channels`` block channels at the matched
    reduction ratio, rounded half to even, at least 1."""
    ratio = reduce.out_channels / reduce.in_channels
    return max(1, round(in_channels * ratio))


def _se_mapping(
    reduce: nn.Conv2d, expand: nn.Conv2d, hidden_mapping: TDimensionMapping, rd_channels: int
) -> TDimensionMapping:
    """The ``rd_channels`` SE channels whose reduce rows and expand columns,
    over the kept block channels, have the largest product of norms; in
    ascending order, paired with destinations 0, 1, ..."""
    if rd_channels >= reduce.out_channels:
        return [(channel, channel) for channel in range(reduce.out_channels)]
    kept = torch.tensor([source for source, _ in hidden_mapping], dtype=torch.long)
    with torch.no_grad():
        reduce_norms = reduce.weight.detach()[:, kept].flatten(1).norm(dim=1)
        expand_norms = expand.weight.detach()[kept].transpose(0, 1).flatten(1).norm(dim=1)
        score = (reduce_norms * expand_norms).to(device="cpu", dtype=torch.float64)
    chosen: List[int] = sorted(torch.argsort(score, descending=True, stable=True)[:rd_channels].tolist())
    return [(channel, position) for position, channel in enumerate(chosen)]


class EfficientNetV2SInvertedResidualTransformPattern(MobileNetBlockTransformPattern):
    """Replaces an EfficientNetV2-S inverted-residual block without skip
    connection by pruned search variants or a single pruned module.

    A variant is an ``nn.Sequential`` of nine children: the first six of the
    MobileNet variant, the rebuilt ``SE``, the last two of the MobileNet
    variant. The SE activation and gate are the modules that
    ``graph_node_as_activation`` gives for the matched nodes.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = EfficientNetV2SInvertedResidualMatchPattern()

    @staticmethod
    def _create_pruned_module(
        root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        """The block at the descriptor's hidden width and depthwise kernel size."""
        variant = MobileNetBlockTransformPattern._create_pruned_module(root_module, pattern_mapping, descriptor)
        conv_0, conv_0_bn, conv_0_a, dws, dws_bn, dws_a, conv_1, conv_1_bn = variant
        reduce = graph_node_module(root_module, pattern_mapping["se_conv_reduce"])
        a = graph_node_as_activation(root_module, pattern_mapping["se_a"])
        expand = graph_node_module(root_module, pattern_mapping["se_conv_expand"])
        gate = graph_node_as_activation(root_module, pattern_mapping["se_gate"])
        in_channels = dws.out_channels
        # The depthwise outputs the MobileNet variant kept, which the SE reads and scales.
        hidden_mapping = MobileNetBlockTransformPattern._depthwise_output_mapping(
            root_module, pattern_mapping, descriptor.width_mult
        )
        rd_channels = _se_width(reduce, in_channels)
        rd_mapping = _se_mapping(reduce, expand, hidden_mapping, rd_channels)
        new_reduce = create_conv2d_and_apply_mapping(
            src_conv=reduce,
            dst_in_channels=in_channels,
            dst_out_channels=rd_channels,
            out_mapping=rd_mapping,
            in_mapping=hidden_mapping,
        )
        new_expand = create_conv2d_and_apply_mapping(
            src_conv=expand,
            dst_in_channels=rd_channels,
            dst_out_channels=in_channels,
            out_mapping=hidden_mapping,
            in_mapping=rd_mapping,
        )
        se = SE(inherit_flags(new_reduce, reduce), a, inherit_flags(new_expand, expand), gate)
        return nn.Sequential(conv_0, conv_0_bn, conv_0_a, dws, dws_bn, dws_a, se, conv_1, conv_1_bn)


class EfficientNetV2SInvertedResidualSCTransformPattern(SkipConnectionMixin, EfficientNetV2SInvertedResidualTransformPattern):
    """Replaces an EfficientNetV2-S inverted-residual block with skip
    connection by pruned search variants or a single pruned module, each
    inside a ``SkipConnection``.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = EfficientNetV2SInvertedResidualSCMatchPattern()
