"""Pruned search variants of MobileNetV2 inverted bottlenecks.

A variant rebuilds the block's main branch (expansion, depthwise and
projection convolutions with their batch norms and activations) with another
hidden width and, optionally, another depthwise kernel size. The hidden
channels kept are those of largest running variance in the depthwise
convolution's batch norm; one selection runs through the expansion's
outputs, the depthwise convolution and the projection's inputs, so the
inherited weights stay aligned. A depthwise convolution with a channel
multiplier (``m`` outputs per group) keeps its multiplier: a variant keeps
whole groups, ranked by the summed running variance of their ``m`` outputs,
and narrowing to ``k`` groups keeps ``k * m`` depthwise outputs. The block's
input and output channels never change.
"""

from typing import Optional, Tuple

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_as_activation, graph_node_module
from nuvra.graph.garrowind.base import (
    PrunedSubgraphTransformPattern,
    SkipConnectionMixin,
    conv_bn_like,
    matched_skip_module,
)
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import MobileNetBlockMatchPattern, MobileNetBlockSCMatchPattern, SubgraphMatchPattern
from nuvra.utils.common import scale_channels_number
from nuvra.utils.weights_manipulation.kivvermane import TDimensionMapping, get_mapping_from_bn

__all__ = ["MobileNetBlockTransformPattern", "MobileNetBlockSCTransformPattern"]


def _mobile_inverted_bottleneck_main_branch(
    root_module,
    pattern_mapping: dict,
    ch_mappings: tuple,
    channel_configuration: tuple,
    dst_kernel_size: Optional[int] = None,
    init_w_const: Optional[float] = 0.0,
) -> nn.Module:
    """Build the main branch of a matched inverted bottleneck with the given widths.

    Args:
        root_module: The graph module that holds the matched block.
        pattern_mapping: Label to matched node ("conv_0" to "conv_1_bn").
        ch_mappings: ``(in_mapping, dws_mapping, out_mapping)``, each a
            channel mapping or None for all channels in order.
        channel_configuration: ``(in_channels, dws_channels, out_channels)``.
        dst_kernel_size: Kernel size of the depthwise convolution, or None to
            keep it.
        init_w_const: Value of the weight entries no mapping reaches, or None
            for the default initialisation.

    Returns:
        An ``nn.Sequential`` of eight children: expansion convolution, batch
        norm, activation, depthwise convolution, batch norm, activation,
        projection convolution, batch norm. The activations are the modules
        that ``graph_node_as_activation`` gives for the matched ones.
    """
    in_channels, dws_channels, out_channels = channel_configuration
    in_mapping, dws_mapping, out_mapping = ch_mappings
    # The depthwise convolution's groups are the hidden channels; with a
    # channel multiplier each gives that many outputs, which follow the
    # group through the mapping.
    multiplier = _depthwise_multiplier(root_module, pattern_mapping)
    dws_outputs, dws_output_mapping = dws_channels * multiplier, _spread_over_multiplier(dws_mapping, multiplier)
    # Per convolution: its label, its channels and mappings, its kernel size
    # and the label of the activation after it. A depthwise weight's second
    # dimension holds one entry per group, so it takes no input mapping.
    stages = (
        ("conv_0", in_channels, dws_channels, dws_mapping, in_mapping, None, "conv_0_a"),
        ("dws", dws_channels, dws_outputs, dws_output_mapping, None, dst_kernel_size, "dws_a"),
        ("conv_1", dws_outputs, out_channels, out_mapping, dws_output_mapping, None, None),
    )
    children = []
    for label, dst_in, dst_out, stage_out_mapping, stage_in_mapping, kernel_size, activation in stages:
        children.extend(
            conv_bn_like(
                src_conv=graph_node_module(root_module, pattern_mapping[label]),
                src_bn=graph_node_module(root_module, pattern_mapping[label + "_bn"]),
                dst_in_channels=dst_in,
                dst_out_channels=dst_out,
                out_mapping=stage_out_mapping,
                in_mapping=stage_in_mapping,
                dst_kernel_size=kernel_size,
                init_w_const=init_w_const,
            )
        )
        if activation is not None:
            children.append(graph_node_as_activation(root_module, pattern_mapping[activation]))
    return nn.Sequential(*children)


def _depthwise_multiplier(root_module: torch.fx.GraphModule, pattern_mapping: dict) -> int:
    """Outputs per group of the matched depthwise convolution."""
    dws = graph_node_module(root_module, pattern_mapping["dws"])
    return dws.out_channels // dws.in_channels


def _spread_over_multiplier(mapping: Optional[TDimensionMapping], multiplier: int) -> Optional[TDimensionMapping]:
    """A mapping of depthwise groups as the mapping of their outputs: the
    ``multiplier`` outputs of every mapped group, in order."""
    if mapping is None or multiplier == 1:
        return mapping
    return [(src * multiplier + k, dst * multiplier + k) for src, dst in mapping for k in range(multiplier)]


def _group_statistics(dws_bn: nn.Module, multiplier: int) -> nn.Module:
    """A batch norm over the depthwise groups, each holding as its running
    variance the sum of its outputs' running variances in ``dws_bn``, by
    which ``get_mapping_from_bn`` ranks whole groups. ``dws_bn`` itself
    without a multiplier, or when it tracks no statistics (which
    ``get_mapping_from_bn`` refuses)."""
    if multiplier == 1 or not dws_bn.track_running_stats:
        return dws_bn
    variance = dws_bn.running_var.detach().to(dtype=torch.float64).reshape(-1, multiplier).sum(dim=1)
    groups = nn.BatchNorm1d(variance.numel(), device=variance.device, dtype=torch.float64)
    groups.running_var = variance
    return groups


class MobileNetBlockTransformPattern(PrunedSubgraphTransformPattern):
    """Replaces a MobileNetV2 inverted bottleneck without skip connection by
    pruned search variants or a single pruned module.

    Each descriptor's ``width_mult`` scales the hidden width and its
    ``kernel_size`` (when set) replaces the depthwise kernel size.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.

    >>> from nuvra.graph.quollixane import TransformationParameters
    >>> pattern = MobileNetBlockTransformPattern(search_variant_descriptors=(TransformationParameters(0.5),))
    >>> pattern.pattern is MobileNetBlockTransformPattern._MATCH_PATTERN
    True
    """

    _MATCH_PATTERN = MobileNetBlockMatchPattern()

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The class's match pattern."""
        return self._MATCH_PATTERN

    @staticmethod
    def _create_pruned_module(
        root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        """The block's main branch at the descriptor's hidden width and depthwise kernel size."""
        conv_0 = graph_node_module(root_module, pattern_mapping["conv_0"])
        conv_1 = graph_node_module(root_module, pattern_mapping["conv_1"])
        dws_channels, dws_mapping = MobileNetBlockTransformPattern._hidden_mapping(
            root_module, pattern_mapping, descriptor.width_mult
        )
        channel_configuration = (conv_0.in_channels, dws_channels, conv_1.out_channels)
        return _mobile_inverted_bottleneck_main_branch(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            ch_mappings=(None, dws_mapping, None),
            channel_configuration=channel_configuration,
            dst_kernel_size=descriptor.kernel_size,
        )

    @staticmethod
    def _hidden_mapping(
        root_module: torch.fx.GraphModule, pattern_mapping: dict, width_mult: float
    ) -> Tuple[int, TDimensionMapping]:
        """The hidden width at ``width_mult`` and the mapping of the hidden
        channels (the depthwise groups) the variant keeps: those of largest
        running variance in the depthwise batch norm, summed over each
        group's outputs where the depthwise convolution has a channel
        multiplier."""
        dws_bn = graph_node_module(root_module, pattern_mapping["dws_bn"])
        multiplier = _depthwise_multiplier(root_module, pattern_mapping)
        dws_channels = scale_channels_number(dws_bn.num_features // multiplier, width_mult)
        return dws_channels, get_mapping_from_bn(_group_statistics(dws_bn, multiplier), dws_channels)

    @staticmethod
    def _depthwise_output_mapping(
        root_module: torch.fx.GraphModule, pattern_mapping: dict, width_mult: float
    ) -> TDimensionMapping:
        """The mapping of the depthwise outputs the variant at ``width_mult`` keeps."""
        _, dws_mapping = MobileNetBlockTransformPattern._hidden_mapping(root_module, pattern_mapping, width_mult)
        return _spread_over_multiplier(dws_mapping, _depthwise_multiplier(root_module, pattern_mapping))

    @staticmethod
    def _create_skip_module(root_module: torch.fx.GraphModule, pattern_mapping: dict) -> nn.Module:
        """The skip module of the block's three convolutions and last batch norm."""
        return matched_skip_module(root_module, pattern_mapping, ("conv_0", "dws", "conv_1"), "conv_1_bn")


class MobileNetBlockSCTransformPattern(SkipConnectionMixin, MobileNetBlockTransformPattern):
    """Replaces a MobileNetV2 inverted bottleneck with skip connection by
    pruned search variants or a single pruned module, each carrying the skip
    connection (``SkipConnection``); the skip module passes the input on.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
    """

    _MATCH_PATTERN = MobileNetBlockSCMatchPattern()
