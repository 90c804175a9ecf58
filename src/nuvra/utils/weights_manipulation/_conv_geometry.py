"""Where a convolution with another kernel size holds the source's kernel.

Along one spatial dimension, a destination kernel of ``k + delta`` taps holds
the source's ``k`` taps from tap ``offset`` on (a shrunk kernel holds the
window of the source from tap ``-offset`` on). With dilation ``d`` the
destination computes what the source computes on the taps they share
exactly when its padding before the input is ``d * offset`` larger and its
padding after the input ``d * (delta - offset)`` larger than the source's; a
transposed convolution crops its output where the other one pads its input,
and its output padding gives back part of the crop after the output.
"""

from typing import Dict, List, Optional, Tuple, Union

from torch.nn.modules.conv import _ConvNd, _ConvTransposeNd

__all__ = ["resized_padding", "kernel_offsets"]

_KernelSize = Union[int, Tuple[int, ...], None]

_ODD_REACH = (
    "the kernel's reach (dilation times kernel size) would change by an odd amount, which symmetric padding cannot "
    "make up"
)
_HALF_TAP = (
    "an odd change of kernel size cannot be centred on the source's taps, and at dilation {dilation} no padding "
    "moves the kernel by half a tap"
)
_TOO_LITTLE_PADDING = "the source's padding is too small for the kernel to shrink by that much"
_OUTPUT_PADDING = "the output padding that would make up for the new kernel is not below the stride or the dilation"


def _edges(conv: _ConvNd, dim: int, kernel: int) -> Tuple[int, int]:
    """What a convolution adds before and after the input along ``dim`` (for
    a transposed one: what it crops before and after the output), given its
    kernel size there."""
    dilation = conv.dilation[dim]
    if isinstance(conv, _ConvTransposeNd):
        return conv.padding[dim], conv.padding[dim] - conv.output_padding[dim]
    if conv.padding == "valid":
        return 0, 0
    if conv.padding == "same":
        # PyTorch pads an odd total one more after the input.
        total = dilation * (kernel - 1)
        return total // 2, total - total // 2
    return conv.padding[dim], conv.padding[dim]


def _centred_offsets(delta: int) -> List[int]:
    # The offsets that centre the source's kernel, the lower one first.
    return sorted({delta // 2, delta - delta // 2})


def _transposed_padding(src_conv: _ConvTransposeNd, dim: int, delta: int) -> Optional[Tuple[int, int]]:
    """``(padding, output_padding)`` along ``dim`` of a transposed
    convolution whose kernel changed by ``delta`` taps, holding the source's
    kernel centred, or None where no such pair is valid."""
    dilation, stride = src_conv.dilation[dim], src_conv.stride[dim]
    padding, output_padding = src_conv.padding[dim], src_conv.output_padding[dim]
    for offset in _centred_offsets(delta):
        moved = padding + dilation * offset
        moved_output = output_padding + dilation * (2 * offset - delta)
        if moved >= 0 and 0 <= moved_output < max(stride, dilation):
            return moved, moved_output
    return None


def _refusal(src_conv: _ConvNd, dst_kernel_size: _KernelSize, reason: str, size_kept: bool):
    what = "the output of" if size_kept else "the output size of"
    where = " in place" if size_kept else ""
    return ValueError(
        f"dst_kernel_size={dst_kernel_size} cannot keep {what} the source {type(src_conv).__name__} "
        f"(kernel_size={src_conv.kernel_size}, stride={src_conv.stride}, padding={src_conv.padding}, "
        f"dilation={src_conv.dilation}){where}: {reason}"
    )


def resized_padding(src_conv: _ConvNd, kernel_size: Tuple[int, ...], dst_kernel_size: _KernelSize) -> Dict[str, object]:
    """Padding (and a transposed convolution's output padding) of a
    convolution of the source's settings and ``kernel_size`` that holds the
    source's kernel centred and computes what the source computes on the
    taps they share, for every input size.

    Args:
        src_conv: The source convolution.
        kernel_size: The new kernel size, one int per spatial dimension.
        dst_kernel_size: The kernel size as the caller gave it, for the message.

    Returns:
        The keyword arguments ``padding`` (and ``output_padding``) of the
        new layer's constructor.

    Raises:
        ValueError: No padding does: the kernel changes by an odd number of
            taps in an ordinary convolution, the source's padding is too
            small for the kernel to shrink by that much, or no output
            padding below the stride or the dilation makes up for the new
            kernel of a transposed one. The message names
            ``dst_kernel_size`` as given and the source's settings.
    """
    transposed = isinstance(src_conv, _ConvTransposeNd)
    if tuple(kernel_size) == tuple(src_conv.kernel_size):
        kept = {"padding": src_conv.padding}
        return dict(kept, output_padding=src_conv.output_padding) if transposed else kept
    padding, output_padding = [], []
    for dim, (src_kernel, dst_kernel) in enumerate(zip(src_conv.kernel_size, kernel_size)):
        dilation, delta = src_conv.dilation[dim], dst_kernel - src_kernel
        if transposed:
            moved = _transposed_padding(src_conv, dim, delta)
            if moved is None:
                shrunk_too_far = src_conv.padding[dim] + dilation * _centred_offsets(delta)[-1] < 0
                raise _refusal(src_conv, dst_kernel_size, _TOO_LITTLE_PADDING if shrunk_too_far else _OUTPUT_PADDING,
                               size_kept=False)
            padding.append(moved[0])
            output_padding.append(moved[1])
            continue
        if src_conv.padding == "same":
            shift = _edges(src_conv, dim, dst_kernel)[0] - _edges(src_conv, dim, src_kernel)[0]
            if shift % dilation:
                raise _refusal(src_conv, dst_kernel_size, _HALF_TAP.format(dilation=dilation), size_kept=True)
            continue
        if delta % 2:
            if dilation % 2:
                raise _refusal(src_conv, dst_kernel_size, _ODD_REACH, size_kept=False)
            raise _refusal(src_conv, dst_kernel_size, _HALF_TAP.format(dilation=dilation), size_kept=True)
        moved = _edges(src_conv, dim, src_kernel)[0] + dilation * delta // 2
        if moved < 0:
            raise _refusal(src_conv, dst_kernel_size, _TOO_LITTLE_PADDING, size_kept=False)
        padding.append(moved)
    if src_conv.padding == "same":
        return {"padding": "same"}
    if transposed:
        return {"padding": tuple(padding), "output_padding": tuple(output_padding)}
    return {"padding": tuple(padding)}


def kernel_offsets(src_conv: _ConvNd, dst_conv: _ConvNd) -> Optional[List[int]]:
    """The tap of the destination's kernel, per spatial dimension, at which
    its padding puts the source's kernel so that it computes what the source
    computes, or None where no such tap exists (other strides or
    dilations, or paddings that do not fit a whole number of taps)."""
    if src_conv.stride != dst_conv.stride or src_conv.dilation != dst_conv.dilation:
        return None
    offsets = []
    for dim, (src_kernel, dst_kernel) in enumerate(zip(src_conv.kernel_size, dst_conv.kernel_size)):
        dilation = src_conv.dilation[dim]
        src_before, src_after = _edges(src_conv, dim, src_kernel)
        dst_before, dst_after = _edges(dst_conv, dim, dst_kernel)
        shift = dst_before - src_before
        if shift % dilation:
            return None
        offset = shift // dilation
        if dst_after - src_after != dilation * (dst_kernel - src_kernel - offset):
            return None
        offsets.append(offset)
    return offsets
