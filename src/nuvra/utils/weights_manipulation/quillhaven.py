"""Layers made like a source layer with other sizes, filled with its mapped weights.

Each layer kind has a builder (``<kind>_like``), a copier
(``<kind>_apply_mapping``) that carries the source's values over through index
mappings, and a combination (``create_<kind>_and_apply_mapping``). A copy
rewrites the whole destination tensor: positions no mapping reaches become 0.
The convolution functions are also bound under 1d, 2d and 3d names; these are
the same function objects and check nothing about the layers' dimension.
"""

from typing import Dict, Optional, Tuple, Union

import torch
from torch import nn
from torch.nn.modules.batchnorm import _BatchNorm
from torch.nn.modules.conv import _ConvNd, _ConvTransposeNd
from torch.nn.modules.normalization import _shape_t

from nuvra.models.operations.common_operations import kernel_size_tuple
from nuvra.utils.common import integer_index, uninitialised_module
from nuvra.utils.weights_manipulation.dervalith import get_dervalith
from nuvra.utils.weights_manipulation.hobbanet import apply_mapping_1d, apply_mapping_2d, apply_nd_mapping
from nuvra.utils.weights_manipulation.kivvermane import (
    TDimensionMapping,
    TTensorMapping,
    check_dimension_mapping,
    map_tensors,
)

ConvNd = _ConvNd
ConvTransposeNd = _ConvTransposeNd
BatchNormNd = _BatchNorm

_KernelSize = Union[int, Tuple[int, ...], None]


# --- batch norm, layer norm, linear ---------------------------------------------


def _check_bias_presence(src: nn.Module, dst: nn.Module, kind: str) -> None:
    if (src.bias is None) != (dst.bias is None):
        raise ValueError(f"(src_{kind}.bias is None) != (dst_{kind}.bias is None)")


def _check_mappings(**mappings: Optional[TDimensionMapping]) -> None:
    # Checked up front, so that an error names the caller's argument.
    for name, mapping in mappings.items():
        check_dimension_mapping(mapping, name)


def _copy_affine(src: nn.Module, dst: nn.Module, mapping, apply) -> None:
    apply(src.weight, dst.weight, mapping)
    if dst.bias is not None:
        apply(src.bias, dst.bias, mapping)


# Exact PyTorch layer classes whose constructor allocates the tensors and
# then fills them in ``reset_parameters``.
_TORCH_LAYERS = (
    nn.BatchNorm1d,
    nn.BatchNorm2d,
    nn.BatchNorm3d,
    nn.Conv1d,
    nn.Conv2d,
    nn.Conv3d,
    nn.ConvTranspose1d,
    nn.ConvTranspose2d,
    nn.ConvTranspose3d,
)


def _new_layer(layer_class: type, initialise: bool, settings: Dict[str, object]) -> nn.Module:
    """``layer_class(**settings)``; without ``initialise`` the tensors of one
    of PyTorch's own layer classes are left as allocated (a subclass may fill
    its tensors in its own constructor, so it is always built in full)."""
    if initialise or layer_class not in _TORCH_LAYERS:
        return layer_class(**settings)
    return uninitialised_module(layer_class, **settings)


def _to_like(module: nn.Module, probe: torch.Tensor, reference: torch.Tensor) -> None:
    """Move a new module to the device and floating type of ``reference``.

    ``probe`` is one of the module's floating tensors; the constructor made
    them all alike, so when it already matches nothing needs to move.
    """
    if probe.device != reference.device or probe.dtype != reference.dtype:
        module.to(reference)


def bn_like(src_bn: BatchNormNd, dst_num_features: int) -> BatchNormNd:
    """Make a batch norm of the source's class and settings with another width.

    The new layer is on the device and floating type of the source's affine
    weight, or of its running mean when it is not affine; its values are the
    constructor's.

    Args:
        src_bn: The source batch norm.
        dst_num_features: Number of features of the new layer.

    Returns:
        The new batch norm, with the source's training flag.

    >>> bn_like(torch.nn.BatchNorm2d(8, momentum=None), 4)
    BatchNorm2d(4, eps=1e-05, momentum=None, affine=True, bias=True, track_running_stats=True)
    """
    return _bn_like(src_bn, dst_num_features, initialise=True)


def _bn_like(src_bn: BatchNormNd, dst_num_features: int, initialise: bool) -> BatchNormNd:
    """``bn_like``; without ``initialise`` a PyTorch batch norm's tensors are
    left as allocated, to be overwritten by the caller."""
    # An affine batch norm may have no bias; the keyword is passed only then,
    # so subclasses with their own constructor keep working.
    no_bias = {"bias": False} if src_bn.affine and src_bn.bias is None else {}
    settings = dict(
        num_features=dst_num_features,
        eps=src_bn.eps,
        momentum=src_bn.momentum,
        affine=src_bn.affine,
        track_running_stats=src_bn.track_running_stats,
        **no_bias,
    )
    dst_bn = _new_layer(type(src_bn), initialise, settings)
    dst_bn.training = src_bn.training
    if src_bn.affine:
        _to_like(dst_bn, dst_bn.weight, src_bn.weight)
    elif src_bn.track_running_stats:
        _to_like(dst_bn, dst_bn.running_mean, src_bn.running_mean)
    return dst_bn


def layer_norm_like(src_ln: nn.LayerNorm, dst_num_shape: _shape_t) -> nn.LayerNorm:
    """Make a layer norm with the source's settings over another normalised shape.

    Args:
        src_ln: The source layer norm.
        dst_num_shape: Normalised shape of the new layer.

    Returns:
        The new layer norm, with the constructor's values and the source's
        training flag, device and floating type.
    """
    elementwise_affine = src_ln.elementwise_affine
    dst_ln = nn.LayerNorm(
        normalized_shape=dst_num_shape,
        elementwise_affine=elementwise_affine,
        eps=src_ln.eps,
        # A layer norm may be affine without a bias.
        bias=not elementwise_affine or src_ln.bias is not None,
    )
    dst_ln.training = src_ln.training
    if elementwise_affine:
        dst_ln.to(src_ln.weight)
    return dst_ln


def linear_like(
    src_linear: nn.Linear, dst_in_features: int, dst_out_features: int, init_w_const: Optional[float] = 0.0
) -> nn.Linear:
    """Make a linear layer like the source with other feature counts.

    Args:
        src_linear: The source layer.
        dst_in_features: Input features of the new layer.
        dst_out_features: Output features of the new layer.
        init_w_const: Value for every weight entry; None keeps the
            constructor's initialisation. The bias always keeps it.

    Returns:
        The new layer, on the source weight's device and floating type, with
        its training flag.
    """
    dst_linear = nn.Linear(
        in_features=dst_in_features, out_features=dst_out_features, bias=src_linear.bias is not None
    )
    dst_linear.to(src_linear.weight)
    dst_linear.training = src_linear.training
    if init_w_const is not None:
        nn.init.constant_(dst_linear.weight, init_w_const)
    return dst_linear


def _check_bn_settings(src_bn: BatchNormNd, dst_bn: BatchNormNd) -> None:
    if src_bn.affine != dst_bn.affine:
        raise ValueError("src_bn.affine != dst_bn.affine")
    if src_bn.track_running_stats != dst_bn.track_running_stats:
        raise ValueError("src_bn.track_running_stats != dst_bn.track_running_stats")
    _check_bias_presence(src_bn, dst_bn, "bn")


def bn_apply_mapping(src_bn: BatchNormNd, dst_bn: BatchNormNd, mapping: Optional[TDimensionMapping]) -> None:
    """Copy a batch norm's affine parameters and running statistics through a channel mapping.

    ``num_batches_tracked`` is copied whole.

    Args:
        src_bn: The source batch norm.
        dst_bn: The destination, changed in place.
        mapping: Channel mapping; None copies every channel.

    Raises:
        ValueError: The two layers differ in ``affine``,
            ``track_running_stats`` or in having a bias; nothing is copied.
        TypeError: An index of ``mapping`` is not an integer; nothing is copied.
    """
    _check_bn_settings(src_bn, dst_bn)
    _check_mappings(mapping=mapping)
    with torch.no_grad():
        if dst_bn.affine:
            _copy_affine(src_bn, dst_bn, mapping, apply_mapping_1d)
        if dst_bn.track_running_stats:
            apply_mapping_1d(src_bn.running_mean, dst_bn.running_mean, mapping)
            apply_mapping_1d(src_bn.running_var, dst_bn.running_var, mapping)
            dst_bn.num_batches_tracked.copy_(src_bn.num_batches_tracked)


def ln_apply_mapping(src_ln: nn.LayerNorm, dst_ln: nn.LayerNorm, mapping: Optional[TTensorMapping]) -> None:
    """Copy a layer norm's affine parameters through a mapping of its normalised shape.

    Args:
        src_ln: The source layer norm.
        dst_ln: The destination, changed in place.
        mapping: One dimension mapping (or None) per normalised dimension;
            None copies them whole.

    Raises:
        ValueError: The layers differ in ``elementwise_affine`` or in having a
            bias; nothing is copied.
        TypeError: An index of a mapping is not an integer; nothing is copied.
    """
    if src_ln.elementwise_affine != dst_ln.elementwise_affine:
        raise ValueError("src_ln.elementwise_affine != dst_ln.elementwise_affine")
    _check_bias_presence(src_ln, dst_ln, "ln")
    _check_mappings(**{f"mapping[{d}]": dimension_mapping for d, dimension_mapping in enumerate(mapping or ())})
    with torch.no_grad():
        if src_ln.elementwise_affine:
            _copy_affine(src_ln, dst_ln, mapping, apply_nd_mapping)


def linear_apply_mapping(
    src_linear: nn.Linear,
    dst_linear: nn.Linear,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> None:
    """Copy a linear layer's weight and bias through feature mappings.

    Args:
        src_linear: The source layer.
        dst_linear: The destination, changed in place.
        out_mapping: Output-feature mapping; None copies them whole.
        in_mapping: Input-feature mapping; None copies them whole.

    Raises:
        ValueError: Only one of the layers has a bias; nothing is copied.
        TypeError: An index of a mapping is not an integer; nothing is copied.
    """
    _check_bias_presence(src_linear, dst_linear, "linear")
    _check_mappings(out_mapping=out_mapping, in_mapping=in_mapping)
    with torch.no_grad():
        apply_mapping_2d(src_linear.weight, dst_linear.weight, out_mapping, in_mapping)
        if dst_linear.bias is not None:
            apply_mapping_1d(src_linear.bias, dst_linear.bias, out_mapping)


def create_bn_and_apply_mapping(
    src_bn: BatchNormNd, dst_num_features: int, mapping: Optional[TDimensionMapping]
) -> BatchNormNd:
    """Make a batch norm like the source (:func:`bn_like`) and fill it through ``mapping``.

    >>> src = torch.nn.BatchNorm1d(4)
    >>> src.running_var = torch.tensor([0.5, 2.0, 1.0, 3.0])
    >>> create_bn_and_apply_mapping(src, 2, [(1, 0), (3, 1)]).running_var
    tensor([2., 3.])
    """
    # The copy overwrites every tensor whole, so they are not initialised first.
    dst_bn = _bn_like(src_bn, dst_num_features, initialise=False)
    bn_apply_mapping(src_bn=src_bn, dst_bn=dst_bn, mapping=mapping)
    return dst_bn


def create_ln_and_apply_mapping(
    src_ln: nn.LayerNorm, dst_num_shape: _shape_t, mapping: Optional[TTensorMapping]
) -> nn.LayerNorm:
    """Make a layer norm like the source (:func:`layer_norm_like`) and fill it through ``mapping``."""
    dst_ln = layer_norm_like(src_ln=src_ln, dst_num_shape=dst_num_shape)
    ln_apply_mapping(src_ln=src_ln, dst_ln=dst_ln, mapping=mapping)
    return dst_ln


def create_linear_and_apply_mapping(
    src_linear: nn.Linear,
    dst_in_features: int,
    dst_out_features: int,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
    init_w_const: Optional[float] = 0.0,
) -> nn.Linear:
    """Make a linear layer like the source (:func:`linear_like`) and fill it through the mappings."""
    dst_linear = linear_like(
        src_linear=src_linear,
        dst_in_features=dst_in_features,
        dst_out_features=dst_out_features,
        init_w_const=init_w_const,
    )
    linear_apply_mapping(src_linear=src_linear, dst_linear=dst_linear, out_mapping=out_mapping, in_mapping=in_mapping)
    return dst_linear


# --- convolutions ------------------------------------------------------------------


def _destination_kernel(src_conv: ConvNd, dst_kernel_size: _KernelSize) -> Tuple[int, ...]:
    """The new layer's kernel size, one int per spatial dimension; None, 0
    and an empty tuple keep the source's."""
    is_sequence = isinstance(dst_kernel_size, (tuple, list, torch.Size))
    if dst_kernel_size is None or (
        len(dst_kernel_size) == 0 if is_sequence else integer_index(dst_kernel_size, "dst_kernel_size") == 0
    ):
        return tuple(src_conv.kernel_size)
    return kernel_size_tuple(dst_kernel_size, len(src_conv.kernel_size), "dst_kernel_size")


def _moved_padding(padding: int, reach: int) -> Optional[int]:
    """A convolution's padding after its kernel's reach over the input grew
    by ``reach`` (negative when it shrank), or None where no padding keeps
    the output size.

    The output size depends on ``2 * padding - reach`` alone, so the padding
    takes up half of the change: an odd change, or a shrink beyond the
    padding there is, cannot be made up.
    """
    if reach % 2:
        return None
    moved = padding + reach // 2
    return moved if moved >= 0 else None


def _moved_transposed_padding(padding: int, output_padding: int, reach: int, limit: int) -> Optional[Tuple[int, int]]:
    """``(padding, output_padding)`` of a transposed convolution after its
    kernel's reach grew by ``reach``, or None where none keeps the output size.

    The output size depends on ``2 * padding - output_padding - reach``
    alone; the output padding takes up what the padding cannot, and must stay
    below ``limit``, the larger of stride and dilation.
    """
    moved, moved_output = padding + reach // 2, output_padding - reach % 2
    if moved_output < 0:
        moved, moved_output = moved + 1, moved_output + 2
    if moved < 0:
        moved, moved_output = 0, moved_output - 2 * moved
    return (moved, moved_output) if moved_output < limit else None


def _padding_like(src_conv: ConvNd, kernel_size: Tuple[int, ...], dst_kernel_size: _KernelSize) -> Dict[str, object]:
    """Padding (and a transposed convolution's output padding) with which a
    convolution of the source's settings and ``kernel_size`` has the source's
    output size, for every input size.

    Raises:
        ValueError: No padding does; the message names ``dst_kernel_size``
            as given and the source's settings.
    """
    if src_conv.padding == "same":
        return {"padding": "same"}
    n_dims = len(src_conv.kernel_size)
    src_padding = (0,) * n_dims if src_conv.padding == "valid" else tuple(src_conv.padding)
    transposed = isinstance(src_conv, ConvTransposeNd)
    padding, output_padding = [], []
    for i in range(n_dims):
        dilation = src_conv.dilation[i]
        reach = dilation * (kernel_size[i] - src_conv.kernel_size[i])
        if transposed:
            moved = _moved_transposed_padding(
                src_padding[i], src_conv.output_padding[i], reach, max(src_conv.stride[i], dilation)
            )
        else:
            moved = _moved_padding(src_padding[i], reach)
        if moved is None:
            raise ValueError(_size_not_kept_message(src_conv, dst_kernel_size, transposed, reach))
        if transposed:
            padding.append(moved[0])
            output_padding.append(moved[1])
        else:
            padding.append(moved)
    if transposed:
        return {"padding": tuple(padding), "output_padding": tuple(output_padding)}
    return {"padding": tuple(padding)}


def _size_not_kept_message(src_conv: ConvNd, dst_kernel_size: _KernelSize, transposed: bool, reach: int) -> str:
    if transposed:
        reason = "the output padding that would make up for the new kernel is not below the stride or the dilation"
    elif reach % 2:
        reason = (
            "the kernel's reach (dilation times kernel size) would change by an odd amount, "
            "which symmetric padding cannot make up"
        )
    else:
        reason = "the source's padding is too small for the kernel to shrink by that much"
    return (
        f"dst_kernel_size={dst_kernel_size} cannot keep the output size of the source {type(src_conv).__name__} "
        f"(kernel_size={src_conv.kernel_size}, stride={src_conv.stride}, padding={src_conv.padding}, "
        f"dilation={src_conv.dilation}): {reason}"
    )


def conv_nd_like(
    src_conv: ConvNd,
    dst_in_channels: int,
    dst_out_channels: int,
    dst_kernel_size: _KernelSize = None,
    init_w_const: Optional[float] = 0.0,
) -> ConvNd:
    """Make a convolution of the source's class and settings with other sizes.

    A depthwise source (``groups`` equal to ``in_channels``) gives a depthwise
    layer; stride, dilation, padding mode and bias presence are the source's.
    The padding (and a transposed layer's output padding) keeps the source's
    output size for every input size: the source's own when the kernel is
    unchanged, moved by half the change of the kernel's reach otherwise. A
    kernel size for which no padding does so is refused.

    Args:
        src_conv: The source convolution (transposed ones included).
        dst_in_channels: Input channels of the new layer.
        dst_out_channels: Output channels of the new layer.
        dst_kernel_size: Kernel size, a positive int (a NumPy integer too)
            or one per spatial dimension; None, 0 or an empty tuple keeps
            the source's.
        init_w_const: Value for every weight entry; None keeps the
            constructor's initialisation. The bias always keeps it.

    Returns:
        The new layer, on the source weight's device and floating type, with
        its training flag. No weight is copied.

    Raises:
        TypeError: A kernel size is not an integer (a bool neither).
        ValueError: A kernel size is negative, ``dst_kernel_size`` holds
            another number of sizes than the source has dimensions, or no
            padding keeps the source's output size: the kernel's reach
            (dilation times kernel size) changes by an odd amount (an even
            kernel in place of an odd one), or shrinks by more than twice the
            source's padding.

    >>> conv_nd_like(torch.nn.Conv2d(8, 8, 3, stride=2, padding=1), 4, 6, dst_kernel_size=5)
    Conv2d(4, 6, kernel_size=(5, 5), stride=(2, 2), padding=(2, 2))
    """
    return _conv_nd_like(src_conv, dst_in_channels, dst_out_channels, dst_kernel_size, init_w_const, initialise=True)


def _conv_nd_like(
    src_conv: ConvNd,
    dst_in_channels: int,
    dst_out_channels: int,
    dst_kernel_size: _KernelSize,
    init_w_const: Optional[float],
    initialise: bool,
) -> ConvNd:
    """``conv_nd_like``; without ``initialise`` a PyTorch convolution's
    weight and bias are left uninitialised, to be overwritten by the caller."""
    groups = dst_in_channels if src_conv.groups == src_conv.in_channels else src_conv.groups
    kernel_size = _destination_kernel(src_conv, dst_kernel_size)
    settings = dict(
        in_channels=dst_in_channels,
        out_channels=dst_out_channels,
        kernel_size=kernel_size,
        stride=src_conv.stride,
        dilation=src_conv.dilation,
        groups=groups,
        bias=src_conv.bias is not None,
        padding_mode=src_conv.padding_mode,
        **_padding_like(src_conv, kernel_size, dst_kernel_size),
    )
    dst_conv = _new_layer(type(src_conv), initialise, settings)
    _to_like(dst_conv, dst_conv.weight, src_conv.weight)
    dst_conv.training = src_conv.training
    if initialise and init_w_const is not None:
        nn.init.constant_(dst_conv.weight, init_w_const)
    return dst_conv


def _normalised_pairs(mapping: TDimensionMapping, src_size: int, dst_size: int):
    # Negative indices count from the end, as in the copies.
    return {(int(src) % src_size, int(dst) % dst_size) for src, dst in mapping}


def _fits(mapping: TDimensionMapping, src_size: int, dst_size: int) -> bool:
    return all(-src_size <= int(src) < src_size and -dst_size <= int(dst) < dst_size for src, dst in mapping)


def _depthwise_group_dimension_mapping(
    src_conv: ConvNd,
    dst_conv: ConvNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> Optional[TDimensionMapping]:
    """The mapping of a depthwise weight's second dimension.

    That dimension holds the positions within one group (a single entry for
    a depthwise convolution, ``out_channels / groups`` for a transposed one),
    while the caller's mapping for it (``in_mapping``, resp. ``out_mapping``)
    usually names channels: the input channels, which are the groups, resp.
    the output channels. A mapping that fits the dimension is taken as
    passed; one that names channels narrows the groups along with the
    channels, provided both mappings keep the same groups.

    Returns:
        ``given`` itself when it is taken as passed, else a new mapping (or
        None) for the dimension.

    Raises:
        ValueError: The mapping names channels of other groups than the
            other mapping keeps.
    """
    transposed = isinstance(src_conv, ConvTransposeNd)
    name, given = ("out_mapping", out_mapping) if transposed else ("in_mapping", in_mapping)
    src_per_group, dst_per_group = src_conv.weight.shape[1], dst_conv.weight.shape[1]
    if given is None or _fits(given, src_per_group, dst_per_group):
        return given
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
    if not transposed or (src_per_group == dst_per_group and len(within) == dst_per_group
                          and all(src == dst for src, dst in within)):
        # A depthwise weight's single input entry is copied as it is.
        return None
    return sorted(within, key=lambda pair: pair[1])


def _check_grouped_dimension_mapping(src_conv: ConvNd, dst_conv: ConvNd, mapping, name: str) -> None:
    """Refuses a grouped weight's second-dimension mapping that names channels.

    That dimension holds the positions within one group, so a mapping of the
    layer's channels would fail deep in the copy with a bare index error.
    """
    src_per_group, dst_per_group = src_conv.weight.shape[1], dst_conv.weight.shape[1]
    if mapping is None or _fits(mapping, src_per_group, dst_per_group):
        return
    raise ValueError(
        f"{name} names channels of the grouped {type(src_conv).__name__} (groups={src_conv.groups}), whose weight "
        f"has {src_per_group} entries per group in that dimension ({dst_per_group} in the destination): give "
        f"{name} over the positions within one group"
    )


def _check_depthwise_alike(src_conv: ConvNd, dst_conv: ConvNd) -> None:
    """Refuses a depthwise source with a destination that is not depthwise.

    A depthwise weight holds one entry per group in its second dimension:
    copied into a dense destination it would be broadcast over every input
    channel, each output reading all inputs through one kernel. Layers of one
    input channel count as either.
    """
    if src_conv.groups != src_conv.in_channels or dst_conv.groups == dst_conv.in_channels:
        return
    if min(src_conv.in_channels, dst_conv.in_channels) == 1:
        return
    raise ValueError(
        f"dst_conv (in_channels={dst_conv.in_channels}, groups={dst_conv.groups}) is not depthwise while src_conv "
        f"(in_channels={src_conv.in_channels}, groups={src_conv.groups}) is: a depthwise layer's weights copy only "
        "into a depthwise layer (groups equal to in_channels), as conv_nd_like makes it"
    )


def conv_nd_apply_mapping(
    src_conv: ConvNd,
    dst_conv: ConvNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> None:
    """Copy a convolution's weight and bias through channel mappings and a kernel mapping.

    The kernel mapping comes from :func:`get_dervalith`; a smaller kernel
    takes the strongest window among the channels the mappings keep.
    A transposed weight ``(C_in, C_out / groups, K...)`` takes
    ``[in_mapping, out_mapping]``; the bias takes ``out_mapping``, or
    ``in_mapping`` for a depthwise transposed source. A depthwise weight's
    second dimension holds one group's positions; a mapping given for it
    that names channels (``in_mapping`` with the kept input channels, i.e.
    groups, of a depthwise convolution) narrows the groups along with the
    channels.

    Args:
        src_conv: The source convolution.
        dst_conv: The destination, of the same class, changed in place.
        out_mapping: Output-channel mapping; None copies them whole.
        in_mapping: Mapping of the weight's input dimension
            (``in_channels / groups`` entries); None copies it whole.

    Raises:
        ValueError: The classes differ, only one layer has a bias, a
            depthwise source's destination is not depthwise, a depthwise source's ``in_mapping`` and ``out_mapping`` keep
            different groups, or a grouped (not depthwise) source's mapping
            of the weight's second dimension names positions beyond one
            group's; nothing is copied.
        TypeError: An index of a mapping is not an integer; nothing is copied.
        RuntimeError: The kernel changes and is not square.
    """
    if type(src_conv) != type(dst_conv):
        raise ValueError(f"src_conv type is {type(src_conv)}, but dst_conv type is {type(dst_conv)}")
    _check_bias_presence(src_conv, dst_conv, "conv")
    _check_depthwise_alike(src_conv, dst_conv)
    _check_mappings(out_mapping=out_mapping, in_mapping=in_mapping)
    transposed = isinstance(src_conv, ConvTransposeNd)
    channel_mapping = [in_mapping, out_mapping] if transposed else [out_mapping, in_mapping]
    bias_mapping = in_mapping if transposed and src_conv.groups == src_conv.in_channels else out_mapping
    if src_conv.groups == src_conv.in_channels:
        group_dimension_mapping = _depthwise_group_dimension_mapping(src_conv, dst_conv, out_mapping, in_mapping)
        if group_dimension_mapping is not channel_mapping[1]:
            # Named by channels, the output channels (and so the bias) follow out_mapping.
            channel_mapping[1] = group_dimension_mapping
            bias_mapping = out_mapping
    elif src_conv.groups > 1:
        _check_grouped_dimension_mapping(
            src_conv, dst_conv, channel_mapping[1], "out_mapping" if transposed else "in_mapping"
        )
    src_weight, dst_weight = src_conv.weight, dst_conv.weight
    with torch.no_grad():
        if src_weight.shape[2:] == dst_weight.shape[2:]:
            # The kernel mapping would map every tap to itself: copied whole.
            kernel_mapping = [None] * (src_weight.dim() - 2)
        else:
            # The strongest window is looked for among the kept channels only.
            kept_channels = src_weight.new_empty(tuple(dst_weight.shape[:2]) + tuple(src_weight.shape[2:]))
            window_source = map_tensors(src_weight, kept_channels, channel_mapping)
            kernel_mapping = get_dervalith(window_source, dst_weight)
        apply_nd_mapping(src=src_weight, dst=dst_weight, mapping=channel_mapping + kernel_mapping)
        if dst_conv.bias is not None:
            apply_mapping_1d(src_conv.bias, dst_conv.bias, bias_mapping)


def _check_conv_bn_pair(conv: ConvNd, bn: BatchNormNd, side: str) -> None:
    # A batch norm normalises its convolution's outputs: a pair of other
    # sizes comes from two unrelated layers.
    if conv.out_channels != bn.num_features:
        raise ValueError(
            f"{side}_bn does not belong to {side}_conv: the convolution has {conv.out_channels} output channels, "
            f"the batch norm {bn.num_features} features"
        )


def conv_nd_bn_like(
    src_conv: ConvNd,
    src_bn: BatchNormNd,
    dst_in_channels: int,
    dst_out_channels: int,
    dst_kernel_size: Optional[int] = None,
    init_w_const: Optional[float] = None,
) -> Tuple[ConvNd, BatchNormNd]:
    """Make a convolution like ``src_conv`` (:func:`conv_nd_like`) and its batch norm like ``src_bn``.

    ``init_w_const`` defaults to None here: the convolution keeps the
    constructor's initialisation.

    Returns:
        ``(convolution, batch norm)``; the batch norm has ``dst_out_channels`` features.

    Raises:
        ValueError: ``src_bn`` does not have a feature per output channel of ``src_conv``.
    """
    _check_conv_bn_pair(src_conv, src_bn, "src")
    dst_conv = conv_nd_like(
        src_conv,
        dst_in_channels=dst_in_channels,
        dst_out_channels=dst_out_channels,
        dst_kernel_size=dst_kernel_size,
        init_w_const=init_w_const,
    )
    dst_bn = bn_like(src_bn=src_bn, dst_num_features=dst_out_channels)
    return dst_conv, dst_bn


def conv_nd_bn_apply_mapping(
    src_conv: ConvNd,
    src_bn: BatchNormNd,
    dst_conv: ConvNd,
    dst_bn: BatchNormNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> None:
    """Copy a convolution (:func:`conv_nd_apply_mapping`) and its batch norm, the latter through ``out_mapping``.

    Raises:
        ValueError: A batch norm does not have a feature per output channel
            of its convolution, or a pair of layers differs in its settings
            (see :func:`conv_nd_apply_mapping` and :func:`bn_apply_mapping`);
            nothing is copied.
    """
    _check_conv_bn_pair(src_conv, src_bn, "src")
    _check_conv_bn_pair(dst_conv, dst_bn, "dst")
    # The batch norm's settings are checked before the convolution is written.
    _check_bn_settings(src_bn, dst_bn)
    conv_nd_apply_mapping(src_conv=src_conv, dst_conv=dst_conv, out_mapping=out_mapping, in_mapping=in_mapping)
    bn_apply_mapping(src_bn=src_bn, dst_bn=dst_bn, mapping=out_mapping)


def create_conv_nd_and_apply_mapping(
    src_conv: ConvNd,
    dst_in_channels: int,
    dst_out_channels: int,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
    dst_kernel_size: Optional[int] = None,
    init_w_const: Optional[float] = 0.0,
) -> ConvNd:
    """Make a convolution like the source (:func:`conv_nd_like`) and fill it
    (:func:`conv_nd_apply_mapping`).

    >>> src = torch.nn.Conv2d(4, 8, 5, padding=2)
    >>> create_conv_nd_and_apply_mapping(src, 4, 2, [(0, 0), (5, 1)], None, dst_kernel_size=3)
    Conv2d(4, 2, kernel_size=(3, 3), stride=(1, 1), padding=(1, 1))
    """
    # The copy overwrites weight and bias whole, so they are not initialised first.
    dst_conv = _conv_nd_like(
        src_conv, dst_in_channels, dst_out_channels, dst_kernel_size, init_w_const, initialise=False
    )
    conv_nd_apply_mapping(src_conv=src_conv, dst_conv=dst_conv, out_mapping=out_mapping, in_mapping=in_mapping)
    return dst_conv


def create_conv_nd_bn_and_apply_mapping(
    src_conv: ConvNd,
    src_bn: BatchNormNd,
    dst_in_channels: int,
    dst_out_channels: int,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
    dst_kernel_size: Optional[int] = None,
    init_w_const: Optional[float] = 0.0,
) -> Tuple[ConvNd, BatchNormNd]:
    """Make and fill a convolution and its batch norm; the batch norm takes ``out_mapping``.

    Returns:
        ``(convolution, batch norm)``.

    Raises:
        ValueError: ``src_bn`` does not have a feature per output channel of ``src_conv``.
        TypeError: An index of a mapping is not an integer.
    """
    _check_conv_bn_pair(src_conv, src_bn, "src")
    dst_conv = create_conv_nd_and_apply_mapping(
        src_conv=src_conv,
        dst_in_channels=dst_in_channels,
        dst_out_channels=dst_out_channels,
        out_mapping=out_mapping,
        in_mapping=in_mapping,
        dst_kernel_size=dst_kernel_size,
        init_w_const=init_w_const,
    )
    dst_bn = create_bn_and_apply_mapping(src_bn=src_bn, dst_num_features=dst_out_channels, mapping=out_mapping)
    return dst_conv, dst_bn


conv1d_like = conv2d_like = conv3d_like = conv_nd_like
conv1d_bn_like = conv2d_bn_like = conv3d_bn_like = conv_nd_bn_like
conv1d_apply_mapping = conv2d_apply_mapping = conv3d_apply_mapping = conv_nd_apply_mapping
conv1d_bn_apply_mapping = conv2d_bn_apply_mapping = conv3d_bn_apply_mapping = conv_nd_bn_apply_mapping
create_conv1d_and_apply_mapping = create_conv2d_and_apply_mapping = create_conv3d_and_apply_mapping = (
    create_conv_nd_and_apply_mapping
)
create_conv1d_bn_and_apply_mapping = create_conv2d_bn_and_apply_mapping = create_conv3d_bn_and_apply_mapping = (
    create_conv_nd_bn_and_apply_mapping
)
