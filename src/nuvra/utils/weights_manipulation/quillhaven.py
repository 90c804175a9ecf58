"""Layers made like a source layer with other sizes, filled with its mapped weights.

Each layer kind has a builder (``<kind>_like``), a copier
(``<kind>_apply_mapping``) that carries the source's values over through index
mappings, and a combination (``create_<kind>_and_apply_mapping``). A copy
rewrites the whole destination tensor: positions no mapping reaches become 0.
New layers hold ordinary tensors also when made under ``torch.inference_mode()``,
so they can be trained.
The convolution functions are also bound under 1d, 2d and 3d names; these are
the same function objects and check nothing about the layers' dimension.
"""

from typing import Callable, Dict, Optional, Tuple, Union

import torch
from torch import nn
from torch.nn.modules.batchnorm import _BatchNorm
from torch.nn.modules.conv import _ConvNd, _ConvTransposeNd
from torch.nn.modules.lazy import LazyModuleMixin
from torch.nn.modules.normalization import _shape_t
from torch.nn.utils import parametrize

from nuvra.models.operations.common_operations import kernel_size_tuple
from nuvra.utils.common import integer_index, uninitialised_module
from nuvra.utils.parametrised_layers import computed_tensors, plain_layer_class
from nuvra.utils.tensors import trainable_tensors
from nuvra.utils.weights_manipulation._conv_geometry import kernel_offsets, resized_padding
from nuvra.utils.weights_manipulation._conv_groups import channel_mappings, check_groups_alike, is_depthwise
from nuvra.utils.weights_manipulation._rebuild_probe import computes_alike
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


_LAYER_KINDS = {
    _ConvNd: "convolution",
    _BatchNorm: "batch norm",
    nn.Linear: "linear layer",
    nn.LayerNorm: "layer norm",
}


def _check_layer(module: nn.Module, layer_class: type, name: str) -> None:
    """Refuses a module that is not of ``layer_class``, or a lazy one whose sizes are not known yet."""
    if not isinstance(module, layer_class):
        raise TypeError(f"{name} must be a {_LAYER_KINDS[layer_class]}, got {type(module).__name__}")
    if isinstance(module, LazyModuleMixin) and module.has_uninitialized_params():
        raise ValueError(
            f"{name} is a {type(module).__name__} whose sizes are not known yet: run it on an input once first"
        )


def _check_destination(dst: nn.Module, name: str) -> None:
    # A parametrised tensor is computed on every read: a copy into it is lost.
    if parametrize.is_parametrized(dst):
        raise ValueError(
            f"{name} has parametrised tensors ({', '.join(dst.parametrizations)}), which a copy cannot write: "
            "copy into a layer without parametrisations"
        )


def _check_sizes(**sizes) -> None:
    """Refuses a negative channel count, feature count or normalised size, naming it."""
    for name, size in sizes.items():
        values = size if isinstance(size, (tuple, list, torch.Size)) else (size,)
        if any(isinstance(value, int) and value < 0 for value in values):
            raise ValueError(f"{name} must not be negative, got {size}")


def _check_mappings(**mappings: Optional[TDimensionMapping]) -> None:
    # Checked up front, so that an error names the caller's argument.
    for name, mapping in mappings.items():
        check_dimension_mapping(mapping, name)


def _check_extents(mapping: Optional[TDimensionMapping], name: str, src_size: int, dst_size: int, what: str) -> None:
    """Refuses a checked dimension mapping that does not fit the extents it
    maps, naming it: an index beyond them, or None (every entry kept)
    between extents of other sizes, where the source's is not a single
    entry, which is broadcast."""
    if mapping is None:
        if src_size not in (1, dst_size):
            raise ValueError(
                f"{name} is None, which keeps every {what}, but the source has {src_size} and the destination "
                f"{dst_size}: give the (source index, destination index) pairs to keep"
            )
        return
    for pair in mapping:
        for side, index, size in (("source", int(pair[0]), src_size), ("destination", int(pair[1]), dst_size)):
            if not -size <= index < size:
                raise IndexError(
                    f"{name}: {side} index {index} of the pair {tuple(pair)!r} is beyond the {side}'s {size} {what}s"
                )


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
    if layer_class in _TORCH_LAYERS:
        return layer_class(**settings) if initialise else uninitialised_module(layer_class, **settings)
    try:
        return layer_class(**settings)
    except TypeError as e:
        raise TypeError(
            f"{layer_class.__name__} cannot be made like the source: its constructor does not take the settings of "
            f"the PyTorch layer it derives from ({e})"
        ) from e


def _check_rebuilt(src: nn.Module, name: str, rebuild: Callable[[], nn.Module]) -> None:
    """Refuses a subclass of a PyTorch layer that a layer rebuilt from its
    settings at its own sizes (``rebuild()``) does not reproduce."""
    if plain_layer_class(src) in _TORCH_LAYERS or plain_layer_class(src) in (nn.Linear, nn.LayerNorm):
        return
    tensors = [getattr(src, attribute, None) for attribute in ("weight", "running_mean")]
    reference = next((tensor for tensor in tensors if tensor is not None), torch.empty(0))
    if not computes_alike(src, rebuild(), reference):
        raise ValueError(
            f"{name} ({type(src).__name__}) computes otherwise than a layer rebuilt from its PyTorch settings: its "
            "class holds settings or computations of its own, which a layer made like it would not have"
        )


def _to_like(module: nn.Module, probe: torch.Tensor, reference: torch.Tensor) -> None:
    """Move a new module to the device and floating type of ``reference``.

    ``probe`` is one of the module's floating tensors; the constructor made
    them all alike, so when it already matches nothing needs to move.
    """
    if probe.device != reference.device or probe.dtype != reference.dtype:
        module.to(reference)


def _follow_source(module: nn.Module, src: nn.Module) -> None:
    """Give a new layer and every module in it (a batch norm's activation)
    the modes of the source's modules of the same names and, parameter by
    parameter, the trainable flag of the source's tensor of the same name."""
    source_modules = dict(src.named_modules())
    for name, submodule in module.named_modules():
        submodule.training = source_modules.get(name, src).training
    names = [name for name, _ in module.named_parameters(recurse=False)]
    for name, source in zip(names, computed_tensors(src, *names)):
        if isinstance(source, torch.Tensor):
            module.get_parameter(name).requires_grad_(source.requires_grad)


def bn_like(src_bn: BatchNormNd, dst_num_features: int) -> BatchNormNd:
    """Make a batch norm of the source's class and settings with another width.

    The new layer is on the device and floating type of the source's affine
    weight, or of its running mean when it is not affine; its values are the
    constructor's.

    Args:
        src_bn: The source batch norm.
        dst_num_features: Number of features of the new layer.

    Returns:
        The new batch norm, with the source's training flag and its
        tensors' trainable flags.

    >>> bn_like(torch.nn.BatchNorm2d(8, momentum=None), 4)
    BatchNorm2d(4, eps=1e-05, momentum=None, affine=True, bias=True, track_running_stats=True)
    """
    return _bn_like(src_bn, dst_num_features, initialise=True)


def _bn_settings(src_bn: BatchNormNd, num_features: int) -> Dict[str, object]:
    # An affine batch norm may have no bias; the keyword is passed only then,
    # so subclasses with their own constructor keep working.
    no_bias = {"bias": False} if src_bn.affine and src_bn.bias is None else {}
    return dict(
        num_features=num_features,
        eps=src_bn.eps,
        momentum=src_bn.momentum,
        affine=src_bn.affine,
        track_running_stats=src_bn.track_running_stats,
        **no_bias,
    )


def _bn_like(src_bn: BatchNormNd, dst_num_features: int, initialise: bool) -> BatchNormNd:
    """``bn_like``; without ``initialise`` a PyTorch batch norm's tensors are
    left as allocated, to be overwritten by the caller."""
    _check_layer(src_bn, BatchNormNd, "src_bn")
    _check_sizes(dst_num_features=dst_num_features)
    own_sizes = _bn_settings(src_bn, src_bn.num_features)
    _check_rebuilt(src_bn, "src_bn", lambda: _new_layer(plain_layer_class(src_bn), True, own_sizes))
    with trainable_tensors():
        dst_bn = _new_layer(plain_layer_class(src_bn), initialise, _bn_settings(src_bn, dst_num_features))
        _follow_source(dst_bn, src_bn)
        if src_bn.affine:
            _to_like(dst_bn, dst_bn.weight, src_bn.weight)
        elif src_bn.track_running_stats:
            _to_like(dst_bn, dst_bn.running_mean, src_bn.running_mean)
    return dst_bn


def _plain_layer_norm(src_ln: nn.LayerNorm, normalized_shape: _shape_t) -> nn.LayerNorm:
    elementwise_affine = src_ln.elementwise_affine
    return nn.LayerNorm(
        normalized_shape=normalized_shape,
        elementwise_affine=elementwise_affine,
        eps=src_ln.eps,
        # A layer norm may be affine without a bias.
        bias=not elementwise_affine or src_ln.bias is not None,
    )


def layer_norm_like(src_ln: nn.LayerNorm, dst_num_shape: _shape_t) -> nn.LayerNorm:
    """Make a layer norm with the source's settings over another normalised shape.

    Args:
        src_ln: The source layer norm.
        dst_num_shape: Normalised shape of the new layer.

    Returns:
        The new layer norm, with the constructor's values and the source's
        training flag, trainable flags, device and floating type.
    """
    _check_layer(src_ln, nn.LayerNorm, "src_ln")
    _check_sizes(dst_num_shape=dst_num_shape)
    _check_rebuilt(src_ln, "src_ln", lambda: _plain_layer_norm(src_ln, src_ln.normalized_shape))
    with trainable_tensors():
        dst_ln = _plain_layer_norm(src_ln, dst_num_shape)
        _follow_source(dst_ln, src_ln)
        if src_ln.elementwise_affine:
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
        its training flag and its tensors' trainable flags.
    """
    _check_layer(src_linear, nn.Linear, "src_linear")
    _check_sizes(dst_in_features=dst_in_features, dst_out_features=dst_out_features)
    has_bias = src_linear.bias is not None
    _check_rebuilt(
        src_linear, "src_linear", lambda: nn.Linear(src_linear.in_features, src_linear.out_features, has_bias)
    )
    with trainable_tensors():
        dst_linear = nn.Linear(in_features=dst_in_features, out_features=dst_out_features, bias=has_bias)
        dst_linear.to(src_linear.weight)
        _follow_source(dst_linear, src_linear)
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
    _check_layer(src_bn, BatchNormNd, "src_bn")
    _check_layer(dst_bn, BatchNormNd, "dst_bn")
    _check_destination(dst_bn, "dst_bn")
    _check_bn_settings(src_bn, dst_bn)
    _check_mappings(mapping=mapping)
    _check_extents(mapping, "mapping", src_bn.num_features, dst_bn.num_features, "feature")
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
    _check_layer(src_ln, nn.LayerNorm, "src_ln")
    _check_layer(dst_ln, nn.LayerNorm, "dst_ln")
    _check_destination(dst_ln, "dst_ln")
    if src_ln.elementwise_affine != dst_ln.elementwise_affine:
        raise ValueError("src_ln.elementwise_affine != dst_ln.elementwise_affine")
    _check_bias_presence(src_ln, dst_ln, "ln")
    _check_mappings(**{f"mapping[{d}]": dimension_mapping for d, dimension_mapping in enumerate(mapping or ())})
    if mapping is not None and len(mapping) > len(dst_ln.normalized_shape):
        raise ValueError(
            f"mapping has {len(mapping)} dimension mappings for a normalised shape of {len(dst_ln.normalized_shape)} "
            "dimensions"
        )
    for d, (src_size, dst_size) in enumerate(zip(src_ln.normalized_shape, dst_ln.normalized_shape)):
        dimension_mapping = mapping[d] if mapping is not None and d < len(mapping) else None
        _check_extents(dimension_mapping, f"mapping[{d}]", src_size, dst_size, f"entry of dimension {d}")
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
    _check_layer(src_linear, nn.Linear, "src_linear")
    _check_layer(dst_linear, nn.Linear, "dst_linear")
    _check_destination(dst_linear, "dst_linear")
    _check_bias_presence(src_linear, dst_linear, "linear")
    _check_mappings(out_mapping=out_mapping, in_mapping=in_mapping)
    _check_extents(out_mapping, "out_mapping", src_linear.out_features, dst_linear.out_features, "output feature")
    _check_extents(in_mapping, "in_mapping", src_linear.in_features, dst_linear.in_features, "input feature")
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


def conv_nd_like(
    src_conv: ConvNd,
    dst_in_channels: int,
    dst_out_channels: int,
    dst_kernel_size: _KernelSize = None,
    init_w_const: Optional[float] = 0.0,
) -> ConvNd:
    """Make a convolution of the source's class and settings with other sizes.

    A depthwise source (``groups`` equal to ``in_channels``, more than one)
    gives a depthwise layer, any other keeps its groups (a dense layer of one
    input channel stays dense); stride, dilation, padding mode and bias
    presence are the source's. With another kernel size the padding (and a
    transposed layer's output padding) makes the new layer, holding the
    source's kernel at its centre, compute what the source computes, for
    every input size; a kernel size for which no padding does is refused.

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
        its training flag and its tensors' trainable flags. No weight is
        copied.

    Raises:
        TypeError: A kernel size is not an integer (a bool neither).
        ValueError: A kernel size is negative, ``dst_kernel_size`` holds
            another number of sizes than the source has dimensions, or no
            padding keeps the source's output: an ordinary convolution's
            kernel changes by an odd number of taps (an even kernel in place
            of an odd one) or shrinks by more than twice its padding, or no
            output padding below the stride or the dilation makes up for a
            transposed one's new kernel.

    >>> conv_nd_like(torch.nn.Conv2d(8, 8, 3, stride=2, padding=1), 4, 6, dst_kernel_size=5)
    Conv2d(4, 6, kernel_size=(5, 5), stride=(2, 2), padding=(2, 2))
    """
    return _conv_nd_like(src_conv, dst_in_channels, dst_out_channels, dst_kernel_size, init_w_const, initialise=True)


def _conv_settings(
    src_conv: ConvNd, dst_in_channels: int, dst_out_channels: int, dst_kernel_size: _KernelSize = None
) -> Dict[str, object]:
    """The constructor's keywords of a convolution like the source with other sizes."""
    kernel_size = _destination_kernel(src_conv, dst_kernel_size)
    return dict(
        in_channels=dst_in_channels,
        out_channels=dst_out_channels,
        kernel_size=kernel_size,
        stride=src_conv.stride,
        dilation=src_conv.dilation,
        groups=dst_in_channels if is_depthwise(src_conv) else src_conv.groups,
        bias=src_conv.bias is not None,
        padding_mode=src_conv.padding_mode,
        **resized_padding(src_conv, kernel_size, dst_kernel_size),
    )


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
    _check_layer(src_conv, ConvNd, "src_conv")
    _check_sizes(dst_in_channels=dst_in_channels, dst_out_channels=dst_out_channels)
    settings = _conv_settings(src_conv, dst_in_channels, dst_out_channels, dst_kernel_size)
    own_sizes = _conv_settings(src_conv, src_conv.in_channels, src_conv.out_channels)
    _check_rebuilt(src_conv, "src_conv", lambda: _new_layer(plain_layer_class(src_conv), True, own_sizes))
    with trainable_tensors():
        dst_conv = _new_layer(plain_layer_class(src_conv), initialise, settings)
        _to_like(dst_conv, dst_conv.weight, src_conv.weight)
        _follow_source(dst_conv, src_conv)
        if initialise and init_w_const is not None:
            nn.init.constant_(dst_conv.weight, init_w_const)
    return dst_conv


def _kernel_mapping(src_conv: ConvNd, dst_conv: ConvNd, channel_mapping: TTensorMapping) -> TTensorMapping:
    """The mappings of the kernel dimensions of a convolution weight copy.

    A kernel of unchanged size is copied whole. A larger one holds the
    source's kernel where the destination's padding puts it, when that makes
    it compute what the source computes (as :func:`conv_nd_like` pads it),
    else centred. A smaller one takes the strongest window among the
    channels the mappings keep.
    """
    src_weight, dst_weight = src_conv.weight, dst_conv.weight
    src_kernel, dst_kernel = tuple(src_weight.shape[2:]), tuple(dst_weight.shape[2:])
    if src_kernel == dst_kernel:
        return [None] * len(src_kernel)
    if all(dst >= src for src, dst in zip(src_kernel, dst_kernel)):
        # Refuses kernels that are not square, as for any change of size.
        centred = get_dervalith(src_weight, dst_weight)
        offsets = kernel_offsets(src_conv, dst_conv)
        if offsets is None or any(
            not 0 <= offset <= dst - src for offset, src, dst in zip(offsets, src_kernel, dst_kernel)
        ):
            return centred
        return [[(tap, offset + tap) for tap in range(size)] for size, offset in zip(src_kernel, offsets)]
    kept_channels = src_weight.new_empty(tuple(dst_weight.shape[:2]) + src_kernel)
    return get_dervalith(map_tensors(src_weight, kept_channels, channel_mapping), dst_weight)


def conv_nd_apply_mapping(
    src_conv: ConvNd,
    dst_conv: ConvNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> None:
    """Copy a convolution's weight and bias through channel mappings and a kernel mapping.

    A weight ``(C_out, C_in / groups, K...)`` takes ``[out_mapping,
    in_mapping]``, a transposed one ``(C_in, C_out / groups, K...)`` takes
    ``[in_mapping, out_mapping]``; the second of them gives positions within
    one group. A depthwise layer's may give channels instead (the kept input
    channels of a depthwise convolution, the kept output channels of a
    transposed one), which narrow the groups along with the channels. The
    bias takes ``out_mapping``, spread over every group in a grouped
    transposed layer. A larger kernel holds the source's where the
    destination's padding makes it compute what the source computes (as
    :func:`conv_nd_like` pads it), else centred; a smaller one takes the
    strongest window among the kept channels (:func:`get_dervalith`).

    Args:
        src_conv: The source convolution.
        dst_conv: The destination, of the same class, changed in place.
        out_mapping: Output-channel mapping; None copies them whole.
        in_mapping: Mapping of the weight's input dimension
            (``in_channels / groups`` entries); None copies it whole.

    Raises:
        ValueError: The classes differ, only one layer has a bias, the
            destination groups its channels otherwise than the source
            (depthwise, grouped with as many groups, or dense), or a mapping
            breaks the groups: it moves a channel of a grouped layer into
            another group, gives a group of a depthwise destination the
            channels of two source groups, names channels in a grouped
            layer's second weight dimension, or names channels of other
            groups than the other mapping keeps; nothing is copied.
        TypeError: An index of a mapping is not an integer; nothing is copied.
        RuntimeError: The kernel changes and is not square; nothing is copied.
    """
    _copy_conv(src_conv, dst_conv, out_mapping, in_mapping)


def _copy_conv(
    src_conv: ConvNd,
    dst_conv: ConvNd,
    out_mapping: Optional[TDimensionMapping],
    in_mapping: Optional[TDimensionMapping],
) -> Optional[TDimensionMapping]:
    """``conv_nd_apply_mapping``, returning the mapping of the output
    channels (the bias's), which the batch norm after the layer takes."""
    _check_layer(src_conv, ConvNd, "src_conv")
    _check_layer(dst_conv, ConvNd, "dst_conv")
    _check_destination(dst_conv, "dst_conv")
    if plain_layer_class(src_conv) != plain_layer_class(dst_conv):
        raise ValueError(f"src_conv type is {type(src_conv)}, but dst_conv type is {type(dst_conv)}")
    _check_bias_presence(src_conv, dst_conv, "conv")
    check_groups_alike(src_conv, dst_conv)
    _check_mappings(out_mapping=out_mapping, in_mapping=in_mapping)
    channel_mapping, output_mapping = channel_mappings(src_conv, dst_conv, out_mapping, in_mapping)
    sides = [("out_mapping", "output channel"), ("in_mapping", "input channel")]
    if isinstance(src_conv, ConvTransposeNd):
        sides.reverse()
    if src_conv.groups > 1:
        sides[1] = (sides[1][0], "position within a group")
    for d, (name, what) in enumerate(sides):
        _check_extents(channel_mapping[d], name, src_conv.weight.shape[d], dst_conv.weight.shape[d], what)
    with torch.no_grad():
        kernel_mapping = _kernel_mapping(src_conv, dst_conv, channel_mapping)
        apply_nd_mapping(src=src_conv.weight, dst=dst_conv.weight, mapping=channel_mapping + kernel_mapping)
        if dst_conv.bias is not None:
            apply_mapping_1d(src_conv.bias, dst_conv.bias, output_mapping)
    return output_mapping


def _check_conv_bn_pair(conv: ConvNd, bn: BatchNormNd, side: str) -> None:
    _check_layer(conv, ConvNd, f"{side}_conv")
    _check_layer(bn, BatchNormNd, f"{side}_bn")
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
    """Copy a convolution (:func:`conv_nd_apply_mapping`) and its batch norm,
    the latter through the mapping of the convolution's output channels:
    ``out_mapping``, spread over every group in a grouped transposed layer.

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
    output_mapping = _copy_conv(src_conv, dst_conv, out_mapping, in_mapping)
    bn_apply_mapping(src_bn=src_bn, dst_bn=dst_bn, mapping=output_mapping)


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
    _copy_conv(src_conv, dst_conv, out_mapping, in_mapping)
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
    """Make and fill a convolution (:func:`create_conv_nd_and_apply_mapping`)
    and its batch norm, the latter through the mapping of the convolution's
    output channels: ``out_mapping``, spread over every group in a grouped
    transposed layer.

    Returns:
        ``(convolution, batch norm)``.

    Raises:
        ValueError: ``src_bn`` does not have a feature per output channel of ``src_conv``.
        TypeError: An index of a mapping is not an integer.
    """
    _check_conv_bn_pair(src_conv, src_bn, "src")
    dst_conv = _conv_nd_like(
        src_conv, dst_in_channels, dst_out_channels, dst_kernel_size, init_w_const, initialise=False
    )
    output_mapping = _copy_conv(src_conv, dst_conv, out_mapping, in_mapping)
    dst_bn = create_bn_and_apply_mapping(src_bn=src_bn, dst_num_features=dst_out_channels, mapping=output_mapping)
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
