"""Pruned search variants of ResNet blocks and bottlenecks.

A variant narrows the channels between the block's convolutions by the
descriptor's width multiplier (kernel sizes are kept), keeping per hidden
tensor the channels of largest running variance in the batch norm that
produces it; the block's input and output channels never change. A block
with a skip connection gets variants inside a ``SkipConnection``, whose
shortcut is a copy of a down-sampling block's 1x1 convolution and batch
norm. The skip module of a block with a skip connection is its shortcut
alone: the input itself, or the copied down-sampling branch.
"""

from typing import Dict, List

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_as_activation
from nuvra.graph.garrowind.base import (
    PrunedSubgraphTransformPattern,
    conv_bn_like,
    matched_module,
    matched_skip_module,
    SkipConnectionMixin,
)
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import (
    ResNetBlockDownsampleSCMatchPattern,
    ResNetBlockMatchPattern,
    ResNetBlockSCMatchPattern,
    ResNetBottleneckDownsampleSCMatchPattern,
    ResNetBottleneckMatchPattern,
    ResNetBottleneckSCMatchPattern,
    SubgraphMatchPattern,
)
from nuvra.models.operations import SkipConnection
from nuvra.utils.common import scale_channels_number
from nuvra.utils.weights_manipulation.kivvermane import get_mapping_from_bn

__all__ = [
    "ResNetBlockTransformPattern",
    "ResNetBlockSCTransformPattern",
    "ResNetBlockDownsampleSCTransformPattern",
    "ResNetBottleneckTransformPattern",
    "ResNetBottleneckSCTransformPattern",
    "ResNetBottleneckDownsampleSCTransformPattern",
]


def _main_path(
    root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], n_convs: int, width_mult: float
) -> nn.Sequential:
    """The block's convolutions "conv_0" ... with their batch norms and the
    activations between them, every inner width scaled by ``width_mult``."""
    layers: List[nn.Module] = []
    in_channels, in_mapping = None, None
    for index in range(n_convs):
        conv = matched_module(root_module, pattern_mapping, f"conv_{index}")
        bn = matched_module(root_module, pattern_mapping, f"conv_{index}_bn")
        if index < n_convs - 1:
            out_channels = scale_channels_number(bn.num_features, width_mult)
            out_mapping = get_mapping_from_bn(bn, out_channels)
        else:
            out_channels, out_mapping = conv.out_channels, None
        new_conv, new_bn = conv_bn_like(
            src_conv=conv,
            src_bn=bn,
            dst_in_channels=conv.in_channels if in_channels is None else in_channels,
            dst_out_channels=out_channels,
            out_mapping=out_mapping,
            in_mapping=in_mapping,
        )
        layers += [new_conv, new_bn]
        if index < n_convs - 1:
            layers.append(graph_node_as_activation(root_module, pattern_mapping[f"conv_{index}_a"]))
        in_channels, in_mapping = out_channels, out_mapping
    return nn.Sequential(*layers)


def _downsample_copy(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> nn.Sequential:
    """New modules equal to the matched down-sampling convolution and batch norm."""
    conv = matched_module(root_module, pattern_mapping, "downsample_conv")
    bn = matched_module(root_module, pattern_mapping, "downsample_bn")
    new_conv, new_bn = conv_bn_like(
        src_conv=conv,
        src_bn=bn,
        dst_in_channels=conv.in_channels,
        dst_out_channels=conv.out_channels,
        out_mapping=None,
        in_mapping=None,
    )
    return nn.Sequential(new_conv, new_bn)


class _ResNetTransformPattern(PrunedSubgraphTransformPattern):
    """Plain ResNet block patterns: subclasses set ``_MATCH_PATTERN`` and
    ``_N_CONVS``, the number of convolutions on the main path."""

    _MATCH_PATTERN: SubgraphMatchPattern
    _N_CONVS: int

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The class's match pattern."""
        return self._MATCH_PATTERN

    def _create_pruned_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        return _main_path(root_module, pattern_mapping, self._N_CONVS, descriptor.width_mult)

    def _create_skip_module(self, root_module: torch.fx.GraphModule, pattern_mapping: dict) -> nn.Module:
        conv_labels = [f"conv_{index}" for index in range(self._N_CONVS)]
        return matched_skip_module(root_module, pattern_mapping, conv_labels, f"conv_{self._N_CONVS - 1}_bn")


class _DownsampleSkipConnectionMixin:
    """Variants inside a ``SkipConnection`` whose shortcut copies the matched
    down-sampling branch, which alone is the skip module."""

    def _create_pruned_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        branch = super()._create_pruned_module(root_module, pattern_mapping, descriptor)
        return SkipConnection(operation=branch, shortcut=_downsample_copy(root_module, pattern_mapping))

    def _create_skip_module(self, root_module: torch.fx.GraphModule, pattern_mapping: dict) -> nn.Module:
        return _downsample_copy(root_module, pattern_mapping)


class ResNetBlockTransformPattern(_ResNetTransformPattern):
    """Replaces a ResNet block without skip connection (two 3x3 convolutions)
    by pruned search variants or a single pruned module.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = ResNetBlockMatchPattern()
    _N_CONVS = 2


class ResNetBlockSCTransformPattern(SkipConnectionMixin, ResNetBlockTransformPattern):
    """Replaces a ResNet block with skip connection by pruned search variants
    or a single pruned module.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = ResNetBlockSCMatchPattern()


class ResNetBlockDownsampleSCTransformPattern(_DownsampleSkipConnectionMixin, ResNetBlockTransformPattern):
    """Replaces a ResNet block with down-sampling skip connection by pruned
    search variants or a single pruned module.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = ResNetBlockDownsampleSCMatchPattern()


class ResNetBottleneckTransformPattern(_ResNetTransformPattern):
    """Replaces a ResNet bottleneck without skip connection (1x1, 3x3, 1x1
    convolutions) by pruned search variants or a single pruned module.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = ResNetBottleneckMatchPattern()
    _N_CONVS = 3


class ResNetBottleneckSCTransformPattern(SkipConnectionMixin, ResNetBottleneckTransformPattern):
    """Replaces a ResNet bottleneck with skip connection by pruned search
    variants or a single pruned module.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = ResNetBottleneckSCMatchPattern()


class ResNetBottleneckDownsampleSCTransformPattern(_DownsampleSkipConnectionMixin, ResNetBottleneckTransformPattern):
    """Replaces a ResNet bottleneck with down-sampling skip connection by
    pruned search variants or a single pruned module.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = ResNetBottleneckDownsampleSCMatchPattern()
