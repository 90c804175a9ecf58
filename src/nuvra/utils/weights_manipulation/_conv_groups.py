"""How the channel mappings of a convolution copy meet its groups.

A weight's first dimension holds channels (the outputs of a convolution, the
inputs of a transposed one), split into ``groups`` runs of equal length; its
second dimension holds the positions within one group of the other side.
A dense layer (``groups`` 1, also with a single input channel) has one group.
A grouped layer keeps its group count, so every channel stays in its group; a
depthwise one (``groups`` equal to ``in_channels``, more than 1) narrows its
groups with its input channels, each destination group taking the channels
of one source group.
"""

from typing import Dict, List, Optional, Set, Tuple

from torch.nn.modules.conv import _ConvNd, _ConvTransposeNd

from nuvra.utils.weights_manipulation.kivvermane import TDimensionMapping, TTensorMapping

__all__ = ["is_depthwise", "check_groups_alike", "channel_mappings"]


def is_depthwise(conv: _ConvNd) -> bool:
    """Whether a convolution has one group per input channel, and more than one."""
    return conv.groups == conv.in_channels and conv.groups > 1


def _layer(conv: _ConvNd) -> str:
    return f"(in_channels={conv.in_channels}, groups={conv.groups})"


def check_groups_alike(src_conv: _ConvNd, dst_conv: _ConvNd) -> None:
    """Refuses a destination whose channels are grouped otherwise than the source's.

    A depthwise source copies into a depthwise destination or one of a
    single input channel, a grouped one into one of as many groups, a dense
    one into a dense one: other pairs would broadcast one kernel over inputs
    it never read, or cut filters off inputs they did read.

    Raises:
        ValueError: The destination's groups do not fit; it names both layers.
    """
    if is_depthwise(src_conv):
        if is_depthwise(dst_conv) or dst_conv.in_channels == 1:
            return
        reason = "is not depthwise while src_conv {src} is: a depthwise layer's weights copy only into a depthwise "
        reason += "layer (groups equal to in_channels)"
    elif src_conv.groups > 1:
        if dst_conv.groups == src_conv.groups:
            return
        reason = "does not have the groups of src_conv {src}: a grouped layer's weights copy only into a layer of as "
        reason += "many groups"
    else:
        if dst_conv.groups == 1:
            return
        reason = "groups its channels while src_conv {src} is dense: a dense layer's weights copy only into a dense "
        reason += "layer (groups 1)"
    raise ValueError(f"dst_conv {_layer(dst_conv)} {reason.format(src=_layer(src_conv))}, as conv_nd_like makes it")


def _fits(mapping: TDimensionMapping, src_size: int, dst_size: int) -> bool:
    return all(-src_size <= int(src) < src_size and -dst_size <= int(dst) < dst_size for src, dst in mapping)


def _normalised_pairs(mapping: TDimensionMapping, src_size: int, dst_size: int) -> Set[Tuple[int, int]]:
    # Negative indices count from the end, as in the copies.
    return {(int(src) % src_size, int(dst) % dst_size) for src, dst in mapping}


def _identity(src_size: int, dst_size: int) -> Set[Tuple[int, int]]:
    """The pairs of a dimension copied whole: a source of one entry is broadcast."""
    return {(position if src_size > 1 else 0, position) for position in range(dst_size)}


def _group_sizes(conv: _ConvNd) -> Tuple[int, int]:
    """Channels per group along the weight's first dimension, and positions along its second."""
    return conv.weight.shape[0] // conv.groups, conv.weight.shape[1]


def _check_groups_kept(src_conv: _ConvNd, dst_conv: _ConvNd, mapping, name: str) -> Dict[int, int]:
    """The source group of every destination group that the first-dimension
    ``mapping`` reaches.

    Raises:
        ValueError: A channel of a grouped layer leaves its group, or a
            destination group of a depthwise layer takes channels of two
            source groups; the message names ``name`` and the groups.
    """
    (src_share, _), (dst_share, _) = _group_sizes(src_conv), _group_sizes(dst_conv)
    src_size, dst_size = src_conv.weight.shape[0], dst_conv.weight.shape[0]
    if mapping is None:
        return {group: group for group in range(dst_conv.groups)}
    if not _fits(mapping, src_size, dst_size):
        # Left to the copy, which names the index and the dimension.
        return {}
    kind = "depthwise" if is_depthwise(src_conv) else "grouped"
    shares = f"{src_share} source and {dst_share} destination channels per group"
    sources: Dict[int, int] = {}
    for src, dst in sorted(_normalised_pairs(mapping, src_size, dst_size), key=lambda pair: pair[1]):
        src_group, dst_group = src // src_share, dst // dst_share
        if kind == "grouped" and src_group != dst_group:
            raise ValueError(
                f"{name} breaks the groups of the grouped {type(src_conv).__name__} (groups={src_conv.groups}): "
                f"source channel {src} of group {src_group} goes to destination channel {dst} of group {dst_group}; "
                f"every channel stays in its group ({shares})"
            )
        if sources.setdefault(dst_group, src_group) != src_group:
            raise ValueError(
                f"{name} mixes the groups of the depthwise {type(src_conv).__name__} (groups={src_conv.groups}): "
                f"destination group {dst_group} takes channels of source groups {sources[dst_group]} and {src_group}; "
                f"each destination group takes the channels of one source group ({shares})"
            )
    return sources


def _depthwise_named_by_channels(
    src_conv: _ConvNd,
    dst_conv: _ConvNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> Tuple[Optional[TDimensionMapping], Dict[int, int]]:
    """The mapping of a depthwise weight's second dimension, given by its
    channels, and the source group of every destination group.

    That dimension holds the positions within one group (a single entry for
    a depthwise convolution, ``out_channels / groups`` for a transposed one),
    while the caller's mapping for it (``in_mapping``, resp. ``out_mapping``)
    names channels: the input channels, which are the groups, resp. the
    output channels. It narrows the groups along with the channels, provided
    both mappings keep the same groups.

    Raises:
        ValueError: The mapping names channels of other groups than the
            other mapping keeps.
    """
    transposed = isinstance(src_conv, _ConvTransposeNd)
    name = "out_mapping" if transposed else "in_mapping"
    src_per_group, dst_per_group = src_conv.weight.shape[1], dst_conv.weight.shape[1]
    src_groups, dst_groups = src_conv.in_channels, dst_conv.in_channels
    src_multiplier = src_conv.out_channels // src_groups
    dst_multiplier = max(dst_conv.out_channels // dst_groups, 1)
    if in_mapping is None:
        group_pairs = {(group, group) for group in range(min(src_groups, dst_groups))}
    else:
        group_pairs = _normalised_pairs(in_mapping, src_groups, dst_groups)
    if out_mapping is None:
        channel_pairs = {(channel, channel) for channel in range(min(src_conv.out_channels, dst_conv.out_channels))}
    else:
        channel_pairs = _normalised_pairs(out_mapping, src_conv.out_channels, dst_conv.out_channels)
    within = {(src % src_multiplier, dst % dst_multiplier) for src, dst in channel_pairs}
    spanned = {
        (src_group * src_multiplier + src, dst_group * dst_multiplier + dst)
        for src_group, dst_group in group_pairs
        for src, dst in within
    }
    if {(src // src_multiplier, dst // dst_multiplier) for src, dst in channel_pairs} != group_pairs or (
        transposed and spanned != channel_pairs
    ):
        raise ValueError(
            f"{name} names channels of the depthwise {type(src_conv).__name__} (groups={src_conv.groups}), whose "
            f"weight has {src_per_group} entr{'y' if src_per_group == 1 else 'ies'} per group in that dimension: "
            "in_mapping and out_mapping must then keep the same groups (for one output channel per group, the same "
            "pairs), or pass None for it to keep the groups of the other mapping"
        )
    sources = {dst: src for src, dst in group_pairs}
    if not transposed or (src_per_group == dst_per_group and within == _identity(src_per_group, dst_per_group)):
        # A depthwise weight's single input entry is copied as it is.
        return None, sources
    return sorted(within, key=lambda pair: pair[1]), sources


def _refuse_channels_of_a_grouped_layer(src_conv: _ConvNd, dst_conv: _ConvNd, name: str) -> None:
    # The second dimension holds the positions within one group, so a mapping
    # of the layer's channels would fail deep in the copy with a bare index error.
    src_per_group, dst_per_group = src_conv.weight.shape[1], dst_conv.weight.shape[1]
    raise ValueError(
        f"{name} names channels of the grouped {type(src_conv).__name__} (groups={src_conv.groups}), whose weight "
        f"has {src_per_group} entries per group in that dimension ({dst_per_group} in the destination): give "
        f"{name} over the positions within one group"
    )


def _spread_over_groups(
    sources: Dict[int, int], within: Optional[TDimensionMapping], src_per_group: int, dst_per_group: int
) -> TDimensionMapping:
    """A channel mapping of the second weight dimension's side: the positions
    ``within`` every group, in each destination group from its source group."""
    pairs = _identity(src_per_group, dst_per_group) if within is None else _normalised_pairs(
        within, src_per_group, dst_per_group
    )
    return sorted(
        (src_group * src_per_group + src, dst_group * dst_per_group + dst)
        for dst_group, src_group in sources.items()
        for src, dst in pairs
    )


def channel_mappings(
    src_conv: _ConvNd,
    dst_conv: _ConvNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> Tuple[TTensorMapping, Optional[TDimensionMapping]]:
    """The mappings of a convolution weight's two channel dimensions, and of its bias.

    An ordinary weight ``(C_out, C_in / groups, K...)`` takes
    ``[out_mapping, in_mapping]``, a transposed one ``(C_in, C_out / groups,
    K...)`` takes ``[in_mapping, out_mapping]``; the second of them gives
    positions within one group. A depthwise layer's may give channels
    instead (the kept input channels of a depthwise convolution, the kept
    output channels of a transposed one), which narrow the groups. The bias
    takes ``out_mapping``; a transposed layer's output channels are the
    second dimension's positions in every group, so there it takes them.

    Raises:
        ValueError: A mapping breaks the groups: it moves a channel of a
            grouped layer to another group, gives a depthwise destination
            group the channels of two source groups, names channels in a
            grouped layer's second dimension, or names channels of other
            groups than the other mapping keeps. Checked after
            :func:`check_groups_alike`.
    """
    transposed = isinstance(src_conv, _ConvTransposeNd)
    weight = [in_mapping, out_mapping] if transposed else [out_mapping, in_mapping]
    if src_conv.groups == 1:
        return weight, out_mapping
    names = ("in_mapping", "out_mapping") if transposed else ("out_mapping", "in_mapping")
    src_per_group, dst_per_group = src_conv.weight.shape[1], dst_conv.weight.shape[1]
    if weight[1] is None or _fits(weight[1], src_per_group, dst_per_group):
        sources = _check_groups_kept(src_conv, dst_conv, weight[0], names[0])
    elif is_depthwise(src_conv):
        weight[1], sources = _depthwise_named_by_channels(src_conv, dst_conv, out_mapping, in_mapping)
    else:
        _refuse_channels_of_a_grouped_layer(src_conv, dst_conv, names[1])
    if not transposed:
        return weight, out_mapping
    return weight, _spread_over_groups(sources, weight[1], src_per_group, dst_per_group)
