"""YOLOv5 patterns: fusing a chain of bottlenecks into one module, and pruned
search variants of C3 blocks over a fused chain.

A C3 variant narrows the block's hidden channels by the descriptor's width
multiplier, keeping per tensor the channels of largest running variance in
the batch norm that produces it. The bottleneck chain's residual stream
keeps "conv_1"'s channels (each bottleneck with a skip connection adds its
input position by position); the block's input (unless the convolution in
front belongs to the match) and output channels never change.
"""

from typing import Dict, Optional

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_as_activation, graph_node_module
from nuvra.graph.garrowind.base import (
    PrunedSubgraphTransformPattern,
    SimpleSubgraphTransformPattern,
    conv_bn_like,
    matched_skip_module,
)
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import SubgraphMatchPattern, YoloC3BlockMatchPattern, YoloNBottlenecksMatchPattern
from nuvra.models.yolo.blocks import C3, Bottleneck, BottleNecksSequence, ConvBNActivation
from nuvra.utils.common import scale_channels_number
from nuvra.utils.weights_manipulation.kivvermane import TDimensionMapping, get_mapping_from_bn

__all__ = ["YoloBottleNeckBlockFusePattern", "YoloC3BlockTransformPattern"]


def _matched_unit(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], label: str) -> ConvBNActivation:
    """The matched convolution ``label`` with its batch norm and activation, as one unit."""
    return ConvBNActivation(
        graph_node_module(root_module, pattern_mapping[label]),
        graph_node_module(root_module, pattern_mapping[label + "_bn"]),
        graph_node_as_activation(root_module, pattern_mapping[label + "_a"]),
    )


class YoloBottleNeckBlockFusePattern(SimpleSubgraphTransformPattern):
    """Replaces a chain of ``num_bottlenecks`` YOLOv5 bottlenecks that feeds a
    concatenation by one ``BottleNecksSequence`` built from the matched
    modules themselves.

    Args:
        match_sc: Fuse bottlenecks with skip connections (true) or without.
        num_bottlenecks: The chain length.
    """

    def __init__(self, match_sc: bool, num_bottlenecks: int):
        self._match_sc = bool(match_sc)
        self._pattern = YoloNBottlenecksMatchPattern(match_sc, num_bottlenecks)

    @property
    def pattern(self) -> YoloNBottlenecksMatchPattern:
        """The bottleneck-chain match pattern."""
        return self._pattern

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        bottlenecks = [
            Bottleneck(
                _matched_unit(root_module, pattern_mapping, f"b{n}_cv1_conv"),
                _matched_unit(root_module, pattern_mapping, f"b{n}_cv2_conv"),
                self._match_sc,
            )
            for n in range(self._pattern.n_repeats)
        ]
        return BottleNecksSequence(bottlenecks)


def _narrowed(
    unit: ConvBNActivation,
    in_channels: int,
    in_mapping: Optional[TDimensionMapping],
    out_channels: int,
    out_mapping: Optional[TDimensionMapping],
) -> ConvBNActivation:
    conv, bn = conv_bn_like(
        src_conv=unit.conv,
        src_bn=unit.bn,
        dst_in_channels=in_channels,
        dst_out_channels=out_channels,
        out_mapping=out_mapping,
        in_mapping=in_mapping,
    )
    return ConvBNActivation(conv, bn, unit.act)


def _choice(bn: nn.Module, width_mult: float):
    channels = scale_channels_number(bn.num_features, width_mult)
    return channels, get_mapping_from_bn(bn, channels)


class YoloC3BlockTransformPattern(PrunedSubgraphTransformPattern):
    """Replaces a YOLOv5 C3 block (or the convolution in front and the C3
    block) by pruned search variants or a single pruned module. Kernel sizes
    are kept.

    Args:
        match_zero_conv: The convolution unit in front of the block belongs
            to the match; its output channels are narrowed too.
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    def __init__(self, match_zero_conv: bool, search_variant_descriptors=None):
        super().__init__(search_variant_descriptors)
        self._match_zero_conv = bool(match_zero_conv)
        self._pattern = YoloC3BlockMatchPattern(match_zero_conv)

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The C3 match pattern."""
        return self._pattern

    def _create_pruned_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        width = descriptor.width_mult
        head = None
        conv_1 = _matched_unit(root_module, pattern_mapping, "conv_1")
        in_channels, in_mapping = conv_1.conv.in_channels, None
        if self._match_zero_conv:
            conv_0 = _matched_unit(root_module, pattern_mapping, "conv_0")
            channels, mapping = _choice(conv_0.bn, width)
            head = _narrowed(conv_0, conv_0.conv.in_channels, None, channels, mapping)
            in_channels, in_mapping = channels, mapping
        stream_channels, stream_mapping = _choice(conv_1.bn, width)
        cv1 = _narrowed(conv_1, in_channels, in_mapping, stream_channels, stream_mapping)
        source_bottlenecks = graph_node_module(root_module, pattern_mapping["bottlenecks"])
        bottlenecks = []
        for bottleneck in source_bottlenecks.body:
            inner_channels, inner_mapping = _choice(bottleneck.cv1.bn, width)
            inner = _narrowed(bottleneck.cv1, stream_channels, stream_mapping, inner_channels, inner_mapping)
            if bottleneck.add:
                out_channels, out_mapping = stream_channels, stream_mapping
            else:
                out_channels, out_mapping = _choice(bottleneck.cv2.bn, width)
            outer = _narrowed(bottleneck.cv2, inner_channels, inner_mapping, out_channels, out_mapping)
            bottlenecks.append(Bottleneck(inner, outer, bottleneck.add))
            stream_channels, stream_mapping = out_channels, out_mapping
        conv_2 = _matched_unit(root_module, pattern_mapping, "conv_2")
        side_channels, side_mapping = _choice(conv_2.bn, width)
        cv2 = _narrowed(conv_2, in_channels, in_mapping, side_channels, side_mapping)
        # "conv_3" reads the chain's output followed by "conv_2"'s.
        chain_width = source_bottlenecks.body[-1].cv2.conv.out_channels
        concat_mapping = stream_mapping + [
            (source + chain_width, destination + stream_channels) for source, destination in side_mapping
        ]
        conv_3 = _matched_unit(root_module, pattern_mapping, "conv_3")
        cv3 = _narrowed(conv_3, stream_channels + side_channels, concat_mapping, conv_3.conv.out_channels, None)
        block = C3(cv1, cv2, cv3, BottleNecksSequence(bottlenecks))
        return block if head is None else nn.Sequential(head, block)

    def _create_skip_module(self, root_module: torch.fx.GraphModule, pattern_mapping: dict) -> nn.Module:
        labels = ("conv_0", "conv_1", "conv_3") if self._match_zero_conv else ("conv_1", "conv_3")
        return matched_skip_module(root_module, pattern_mapping, labels, "conv_3_bn")
