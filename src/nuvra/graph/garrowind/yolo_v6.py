"""Pruned search variants of YOLOv6 blocks: RepVGG chains and ER blocks.

A variant keeps the block's input and output channels and narrows the
channels inside it by the descriptor's width multiplier. The channels kept
are those of largest batch-norm running variance, and the new convolutions
and batch norms take the kept channels' weights and statistics from the
matched modules; the matched activations are put unchanged into the new
blocks.

Where branches of a block are summed, every branch and every consumer of the
sum uses one channel selection, so the inherited weights stay aligned: a
RepVGG block chooses its output channels by its 3x3 branch's batch norm, and
a block with an identity branch (a RepVGG block after the first of a chain,
every block of a BottleRep unit) keeps the channels of its input, which the
identity branch adds position by position.

The builders pass a block's output channels on to the next stage as a counts
pair and a mappings pair, entry 0 for the first and entry 1 for the second of
the two convolutions that read the tensor; a None mapping stands for all
matched channels in their matched order.
"""

from typing import List, Optional

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_as_activation, inherit_flags
from nuvra.graph.garrowind.base import PrunedSubgraphTransformPattern, conv_bn_like, matched_module, matched_skip_module
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import ERBlockWithBEPC3BlockMatchPattern, YoloV6RepVGGBlockMatchPattern
from nuvra.models.yolo.blocks import BepC3, BottleRepVgg, ConvBNActivation, RepVGGBlock
from nuvra.utils.common import eager_under_compile, scale_channels_number
from nuvra.utils.weights_manipulation.kivvermane import TDimensionMapping, get_mapping_from_bn
from nuvra.utils.weights_manipulation.quillhaven import create_bn_and_apply_mapping

__all__ = ["Yolov6REPVGGBlockPattern", "Yolov6ERBepC3TransformPattern"]


class _PlacedChannels(nn.Module):
    """Runs a module on some channels of its input and places its output at
    the given positions of a wider output whose other channels are 0.

    Args:
        module: Maps ``(N, k, ...)`` to ``(N, k, ...)``.
        positions: The ``k`` output channel positions, one per channel.
        out_channels: The channel count of the output.
        reads: The ``k`` input channels the module reads, or None for the
            whole input.
    """

    def __init__(self, module: nn.Module, positions: List[int], out_channels: int, reads: Optional[List[int]] = None):
        super().__init__()
        self.module = module
        self.out_channels = out_channels
        self.register_buffer("positions", torch.tensor(positions, dtype=torch.long))
        self.register_buffer("reads", None if reads is None else torch.tensor(reads, dtype=torch.long))

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """Input ``(N, C, ...)``; output ``(N, out_channels, ...)``."""
        y = self.module(x if self.reads is None else x.index_select(1, self.reads))
        placed = y.new_zeros((y.shape[0], self.out_channels) + tuple(y.shape[2:]))
        return placed.index_copy(1, self.positions, y)


def _get_conv_variants(
    root_module,
    pattern_mapping: dict,
    index: int,
    out_mapping,
    in_mapping,
    dst_in_channels: Optional[int] = None,
    dst_out_channels: Optional[int] = None,
    init_w_const: Optional[float] = 0.0,
    prefix: str = "",
):
    """Rebuild the matched convolution ``{prefix}conv_{index}`` and its batch norm.

    Args:
        root_module: The graph module that holds the matched modules.
        pattern_mapping: Label to matched node.
        index: Number of the convolution in its labels.
        out_mapping: Output channel mapping of the new convolution and batch
            norm, or None for all matched channels.
        in_mapping: Input channel mapping of the new convolution, or None.
        dst_in_channels: Input channels of the new convolution; None keeps
            the matched count.
        dst_out_channels: Output channels; None keeps the matched count.
        init_w_const: Value of the weight entries no mapping reaches; None
            keeps the default initialisation.
        prefix: Label prefix.

    Returns:
        ``(convolution, batch norm, activation)``: the two new modules and the
        activation module of ``{prefix}conv_{index}_a`` (None when the label is
        absent or unbound).
    """
    conv_name = f"{prefix}conv_{index}"
    conv = matched_module(root_module, pattern_mapping, conv_name)
    bn = matched_module(root_module, pattern_mapping, conv_name + "_bn")
    if dst_in_channels is None:
        dst_in_channels = conv.in_channels
    if dst_out_channels is None:
        dst_out_channels = conv.out_channels
    new_conv, new_bn = conv_bn_like(
        src_conv=conv,
        src_bn=bn,
        dst_in_channels=dst_in_channels,
        dst_out_channels=dst_out_channels,
        out_mapping=out_mapping,
        in_mapping=in_mapping,
        init_w_const=init_w_const,
    )
    activation_node = pattern_mapping.get(conv_name + "_a")
    activation = None if activation_node is None else graph_node_as_activation(root_module, activation_node)
    return new_conv, new_bn, activation


def _identity_branch(
    source_bn: nn.Module, in_channels: int, in_mapping: Optional[TDimensionMapping], keep_output: bool
) -> nn.Module:
    """The new identity batch norm of a block whose input of ``in_channels``
    channels holds ``in_mapping``'s channels.

    When the block keeps every matched output channel while its input is
    narrowed or widened, the batch norm reads the input channels that hold
    matched ones and its output is placed at their matched positions.
    """
    if not keep_output or in_mapping is None:
        return inherit_flags(create_bn_and_apply_mapping(source_bn, in_channels, in_mapping), source_bn)
    pairs = sorted(in_mapping, key=lambda pair: pair[1])
    positions = [source for source, _ in pairs]
    reads = [destination for _, destination in pairs]
    if positions == reads == list(range(source_bn.num_features)) == list(range(in_channels)):
        return inherit_flags(create_bn_and_apply_mapping(source_bn, in_channels, in_mapping), source_bn)
    # The batch norm's channel j is the matched channel positions[j].
    bn = inherit_flags(
        create_bn_and_apply_mapping(source_bn, len(pairs), [(source, j) for j, source in enumerate(positions)]),
        source_bn,
    )
    placed = _PlacedChannels(bn, positions, source_bn.num_features, None if reads == list(range(in_channels)) else reads)
    return inherit_flags(placed, source_bn)


def _prune_rep_vgg(
    root_module,
    pattern_mapping: dict,
    descriptor,
    prev_dst_in_num: Optional[tuple] = None,
    prev_dst_in_mapping: Optional[tuple] = None,
    prefix: str = "",
    prune_output=True,
    prune_bn=True,
):
    """Rebuild the matched RepVGG block ``prefix`` at the descriptor's width.

    Args:
        root_module: The graph module that holds the matched modules.
        pattern_mapping: Label to matched node.
        descriptor: The variant's ``TransformationParameters`` (its
            ``width_mult`` is read).
        prev_dst_in_num: Counts pair of the block's input, or None for the
            matched input.
        prev_dst_in_mapping: Mappings pair of the block's input, or None.
        prefix: Label prefix of the block (such as "0_").
        prune_output: Narrow the block's output; otherwise it keeps every
            matched output channel.
        prune_bn: Rebuild the identity branch from ``prefix + "bn_1"``;
            otherwise the new block has none.

    Returns:
        ``(block, counts pair, mappings pair)``: the new ``RepVGGBlock``, the
        scaled output counts (also when the output is kept) and the output
        mappings ((None, None) when the output is kept).

    Raises:
        TypeError: ``prune_bn`` is true and a pair is None.
        ValueError: A scaled count is 0 or less, or a branch batch norm does
            not track running statistics.
    """
    width_mult = descriptor.width_mult
    dense_bn = matched_module(root_module, pattern_mapping, prefix + "conv_1_bn")
    one_bn = matched_module(root_module, pattern_mapping, prefix + "conv_2_bn")
    skip_source = matched_module(root_module, pattern_mapping, prefix + "bn_1") if prune_bn else None
    dense_channels = scale_channels_number(dense_bn.num_features, width_mult)
    one_channels = scale_channels_number(one_bn.num_features, width_mult)
    output_mapping = get_mapping_from_bn(dense_bn, dense_channels)
    get_mapping_from_bn(one_bn, one_channels)
    skip_bn = None
    if prune_bn:
        skip_bn = _identity_branch(skip_source, prev_dst_in_num[0], prev_dst_in_mapping[0], not prune_output)
        # The identity branch adds the input's channels position by position.
        output_mapping = prev_dst_in_mapping[0]
        dense_channels = one_channels = prev_dst_in_num[0]
    if prune_output:
        out_mappings = (output_mapping, output_mapping)
        out_channels = (dense_channels, dense_channels)
    else:
        out_mappings = (None, None)
        out_channels = (None, None)
    is_prev_dst = prev_dst_in_num is not None and prev_dst_in_mapping is not None
    conv_bns = []
    for k in (0, 1):
        new_conv, new_bn, _ = _get_conv_variants(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            index=k + 1,
            prefix=prefix,
            out_mapping=out_mappings[k],
            in_mapping=prev_dst_in_mapping[k] if is_prev_dst else None,
            dst_in_channels=prev_dst_in_num[k] if is_prev_dst else None,
            dst_out_channels=out_channels[k],
        )
        conv_bns.append(ConvBNActivation(conv=new_conv, bn=new_bn, act=None))
    activation = graph_node_as_activation(root_module, pattern_mapping[prefix + "activation"])
    block = RepVGGBlock(skip_bn=skip_bn, rbr_dense=conv_bns[0], rbr_1x1=conv_bns[1], activation=activation)
    return block, (dense_channels, one_channels), out_mappings


def _prune_bottle_rep(
    root_module, pattern_mapping: dict, descriptor, prev_dst_in_num: tuple, prev_dst_in_mapping: tuple, prefix: str
):
    """Rebuild the matched BottleRep unit ``prefix`` as a ``BottleRepVgg``.

    Both RepVGG blocks keep the unit input's channels, which the shortcut
    adds to their output.

    Args:
        root_module: The graph module that holds the matched modules.
        pattern_mapping: Label to matched node.
        descriptor: The variant's ``TransformationParameters``.
        prev_dst_in_num: Counts pair of the unit's input.
        prev_dst_in_mapping: Mappings pair of the unit's input.
        prefix: The unit prefix (such as "m_conv_1_bottlerep_").

    Returns:
        ``(unit, counts pair, mappings pair)`` of the unit's second block.
    """
    blocks = []
    counts, mappings = prev_dst_in_num, prev_dst_in_mapping
    for side in ("cv1_0_", "cv2_0_"):
        block, counts, mappings = _prune_rep_vgg(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            descriptor=descriptor,
            prev_dst_in_num=counts,
            prev_dst_in_mapping=mappings,
            prefix=prefix + side,
            prune_output=True,
            prune_bn=True,
        )
        blocks.append(block)
    return BottleRepVgg(blocks[0], blocks[1]), counts, mappings


def _prune_m(
    root_module,
    pattern_mapping: dict,
    descriptor,
    n_repeats: int,
    prev_dst_in_num: tuple,
    prev_dst_in_mapping: tuple,
) -> nn.Module:
    """Rebuild the BepC3 block's chain of ``n_repeats`` + 1 BottleRep units.

    Returns:
        An ``nn.Sequential`` of the units, in chain order.
    """
    prefixes = ["m_conv_1_bottlerep_"] + [f"m_block_{i}_bottlerep_" for i in range(n_repeats)]
    units = []
    for prefix in prefixes:
        unit, prev_dst_in_num, prev_dst_in_mapping = _prune_bottle_rep(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            descriptor=descriptor,
            prev_dst_in_num=prev_dst_in_num,
            prev_dst_in_mapping=prev_dst_in_mapping,
            prefix=prefix,
        )
        units.append(unit)
    return nn.Sequential(*units)


def _prune_bep(
    root_module, pattern_mapping: dict, descriptor, prev_ch_mapping, prev_in_channels, n_repeats: int
) -> nn.Module:
    """Rebuild the matched BepC3 block (labels "bep_" and "m_") as a ``BepC3``.

    "bep_conv_1" and "bep_conv_2" read the input described by the pairs and
    are narrowed by their own batch norms; the inner chain keeps
    "bep_conv_1"'s channels; "bep_conv_3" reads the concatenation of both
    and keeps every matched output channel.

    Args:
        root_module: The graph module that holds the matched modules.
        pattern_mapping: Label to matched node.
        descriptor: The variant's ``TransformationParameters``.
        prev_ch_mapping: Mappings pair of the block's input.
        prev_in_channels: Counts pair of the block's input.
        n_repeats: Number of BottleRep units after the first.

    Returns:
        The new ``BepC3``.
    """
    conv_1_bn = matched_module(root_module, pattern_mapping, "bep_conv_1_bn")
    conv_2_bn = matched_module(root_module, pattern_mapping, "bep_conv_2_bn")
    inner_src_channels_1 = conv_1_bn.num_features
    inner_src_channels_2 = conv_2_bn.num_features
    inner_dst_channels_0 = scale_channels_number(inner_src_channels_1, descriptor.width_mult)
    inner_dst_channels_1 = scale_channels_number(inner_src_channels_2, descriptor.width_mult)
    inner_ch_mappings = {
        0: get_mapping_from_bn(conv_1_bn, inner_dst_channels_0),
        1: get_mapping_from_bn(conv_2_bn, inner_dst_channels_1),
    }
    inner_ch_mappings[2] = inner_ch_mappings[0] + [
        (source + inner_src_channels_1, destination + inner_dst_channels_0)
        for source, destination in inner_ch_mappings[1]
    ]
    out_mapping = [inner_ch_mappings[0], inner_ch_mappings[1], None]
    in_mapping = [prev_ch_mapping[0], prev_ch_mapping[1], inner_ch_mappings[2]]
    dst_in_channels = [prev_in_channels[0], prev_in_channels[1], inner_dst_channels_0 + inner_dst_channels_1]
    dst_out_channels = [inner_dst_channels_0, inner_dst_channels_1, None]
    conv_bns = []
    for k in (1, 2, 3):
        new_conv, new_bn, activation = _get_conv_variants(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            index=k,
            prefix="bep_",
            out_mapping=out_mapping[k - 1],
            in_mapping=in_mapping[k - 1],
            dst_in_channels=dst_in_channels[k - 1],
            dst_out_channels=dst_out_channels[k - 1],
        )
        conv_bns.append(ConvBNActivation(conv=new_conv, bn=new_bn, act=activation))
    # The chain's units add their input to their output: both of the first
    # unit's convolutions read "bep_conv_1"'s channels.
    pruned_m = _prune_m(
        root_module=root_module,
        pattern_mapping=pattern_mapping,
        descriptor=descriptor,
        n_repeats=n_repeats,
        prev_dst_in_num=(inner_dst_channels_0, inner_dst_channels_0),
        prev_dst_in_mapping=(inner_ch_mappings[0], inner_ch_mappings[0]),
    )
    return BepC3(conv_bns[0], conv_bns[1], conv_bns[2], pruned_m)


class Yolov6REPVGGBlockPattern(PrunedSubgraphTransformPattern):
    """Replaces RepVGG yoloV6 block by pruned search variants or single pruned module.

    Regulates width multiplier and depth multiplier. Kernel sizes are not supported.

    The chain of ``n_repeats`` RepVGG blocks becomes an ``nn.Sequential`` of
    new ``RepVGGBlock``s; only the channels between consecutive blocks are
    narrowed, and every block keeps its identity branch.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
        n_repeats: The chain length.

    >>> from nuvra.graph.quollixane import TransformationParameters
    >>> pattern = Yolov6REPVGGBlockPattern((TransformationParameters(0.5),), 3)
    >>> pattern.pattern.n_repeats
    3
    """

    def __init__(self, search_variant_descriptors: Optional[tuple], n_repeats: int):
        super().__init__(search_variant_descriptors)
        self._match_pattern = YoloV6RepVGGBlockMatchPattern(n_repeats)

    @property
    def pattern(self) -> YoloV6RepVGGBlockMatchPattern:
        """The chain's match pattern."""
        return self._match_pattern

    def _create_pruned_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        """The chain at the descriptor's width: an ``nn.Sequential`` of blocks "0", "1", ..."""
        n_repeats = self._match_pattern.n_repeats
        counts = mappings = None
        blocks = []
        for n in range(n_repeats):
            block, counts, mappings = _prune_rep_vgg(
                root_module=root_module,
                pattern_mapping=pattern_mapping,
                descriptor=descriptor,
                prev_dst_in_num=counts,
                prev_dst_in_mapping=mappings,
                prefix=f"{n}_",
                prune_output=n < n_repeats - 1,
                prune_bn=n > 0,
            )
            blocks.append(block)
        return nn.Sequential(*blocks)

    def _create_skip_module(self, root_module: torch.fx.GraphModule, pattern_mapping: dict) -> nn.Module:
        """The skip module of the chain's 3x3 convolutions and last 3x3-branch batch norm."""
        n_repeats = self._match_pattern.n_repeats
        conv_labels = [f"{i}_conv_1" for i in range(n_repeats)]
        return matched_skip_module(root_module, pattern_mapping, conv_labels, f"{n_repeats - 1}_conv_1_bn")


class Yolov6ERBepC3TransformPattern(PrunedSubgraphTransformPattern):
    """Replaces RepVGG yoloV6 block by pruned search variants or single pruned module.

    Regulates width multiplier and depth multiplier. Kernel sizes are not supported.

    The ER block (a RepVGG block without identity branch and a BepC3 block
    with ``n_repeats`` + 1 BottleRep units) becomes an ``nn.Sequential`` of
    the new ``RepVGGBlock`` ("0") and the new ``BepC3`` ("1"); the block's
    input and output channels are kept.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the default widths.
        n_repeats: The BepC3 block's count of BottleRep units after the first.

    Attributes:
        n_repeats: The count, read at every build.
    """

    def __init__(self, search_variant_descriptors: Optional[tuple], n_repeats: int):
        super().__init__(search_variant_descriptors)
        self._match_pattern = ERBlockWithBEPC3BlockMatchPattern(n_repeats)
        self.n_repeats = n_repeats

    @property
    def pattern(self) -> ERBlockWithBEPC3BlockMatchPattern:
        """The ER block's match pattern."""
        return self._match_pattern

    def _create_pruned_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: dict, descriptor: TransformationParameters
    ) -> nn.Module:
        """The ER block at the descriptor's width."""
        input_rep_vgg, prev_dst_in_num, prev_dst_in_mapping = _prune_rep_vgg(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            descriptor=descriptor,
            prev_dst_in_num=None,
            prev_dst_in_mapping=None,
            prefix="input_rep_vgg_0_",
            prune_output=True,
            prune_bn=False,
        )
        bep_block = _prune_bep(
            root_module=root_module,
            pattern_mapping=pattern_mapping,
            descriptor=descriptor,
            prev_ch_mapping=prev_dst_in_mapping,
            prev_in_channels=prev_dst_in_num,
            n_repeats=self.n_repeats,
        )
        return nn.Sequential(input_rep_vgg, bep_block)

    def _create_skip_module(self, root_module: torch.fx.GraphModule, pattern_mapping: dict) -> nn.Module:
        """A module of the ER block's output shape: the block's input channels,
        stride and output channels are those of its main path."""
        conv_labels = ("input_rep_vgg_0_conv_1", "bep_conv_1", "bep_conv_3")
        return matched_skip_module(root_module, pattern_mapping, conv_labels, "bep_conv_3_bn")
