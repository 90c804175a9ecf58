import re

import numpy as np
import pytest
import torch
import torch.nn as nn

from nuvra.models import operations
from nuvra.models.operations import (
    ConvBN,
    IdentityOperation,
    SearchableMobileInvertedBottleneck,
    get_searchable_op_class_with_params,
)


def test_library_operations_are_registered_by_name():
    registry = operations.SEARCHABLE_OPS_REGISTRY
    assert [registry[name] for name in ("conv", "mb", "identity")] == [
        ConvBN,
        SearchableMobileInvertedBottleneck,
        IdentityOperation,
    ]


@pytest.mark.parametrize(
    "text, check",
    [
        ("conv_k=5_act=hardswish", lambda op: op.conv.kernel_size == (5, 5) and isinstance(op.act, nn.Hardswish)),
        ("mb_k=7_e=2.5", lambda op: op.layers.expand.conv.out_channels == 20 and op.layers.depthwise.conv.kernel_size == (7, 7)),
        ("mb_e=1", lambda op: "expand" not in op.layers._modules),
        ("identity", lambda op: isinstance(op, nn.Identity)),
    ],
    ids=["conv", "mb-expanded", "mb-without-expansion", "identity"],
)
def test_description_strings_build_layers_that_keep_the_layer_shape(text, check):
    op = get_searchable_op_class_with_params(text)(in_channels=8, out_channels=8, stride=1)
    assert check(op)
    assert op(torch.randn(2, 8, 6, 6)).shape == (2, 8, 6, 6)


@pytest.mark.parametrize(
    "text",
    ["conv_k=0", "conv_k=03", "conv_k=+3", "conv_k= 3", "conv_k=3.0", "mb_e=0", "mb_e=1e3", "mb_e=-1", "conv_act=ReLU", "conv_act=__import__('os')"],
)
def test_values_are_parsed_strictly(text):
    with pytest.raises(ValueError):
        get_searchable_op_class_with_params(text)


@pytest.mark.parametrize(
    "kwargs, children, bias",
    [
        ({}, ["conv", "bn", "act"], False),
        ({"bn": False}, ["conv", "act"], True),
        ({"activation": None}, ["conv", "bn"], False),
        ({"bn": False, "bias": False, "activation": None}, ["conv"], False),
    ],
    ids=["default", "no-bn-gets-bias", "no-activation", "bare-conv"],
)
def test_conv_bn_children(kwargs, children, bias):
    block = ConvBN(3, 4, **kwargs)
    assert [name for name, _ in block.named_children()] == children
    assert (block.conv.bias is not None) is bias


@pytest.mark.parametrize(
    "kernel_size, stride, dilation, out_size",
    [(1, 1, 1, 9), (3, 2, 1, 5), (5, 1, 2, 9), ((3, 5), 1, 1, 9), (4, 1, 2, 9)],
    ids=["1x1", "strided", "dilated", "pair", "even-kernel-even-dilation"],
)
def test_conv_bn_default_padding_keeps_the_size_at_stride_one(kernel_size, stride, dilation, out_size):
    block = ConvBN(2, 2, kernel_size, stride, None, dilation=dilation)
    assert block(torch.randn(1, 2, 9, 9)).shape[-2:] == (out_size, out_size)


_EVEN_KERNEL = "cannot keep the spatial size with symmetric padding at dilation"


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: get_searchable_op_class_with_params("conv_k=4"), ValueError, 'Expected an odd kernel size, which keeps the spatial size, got "4"'),
        (lambda: get_searchable_op_class_with_params("mb_k=2_e=6"), ValueError, 'Expected an odd kernel size, which keeps the spatial size, got "2"'),
        (lambda: ConvBN(8, 8, 4), ValueError, f"kernel_size=4 {_EVEN_KERNEL} 1: "),
        (lambda: ConvBN(8, 8, (3, 4), stride=2), ValueError, f"kernel_size=(3, 4) {_EVEN_KERNEL} 1: "),
        (lambda: ConvBN(8, 8, 4, dilation=(2, 3)), ValueError, f"kernel_size=4 {_EVEN_KERNEL} (2, 3): "),
        (lambda: SearchableMobileInvertedBottleneck(8, 8, kernel_size=np.int64(4), expand_ratio=2), ValueError, f"kernel_size=4 {_EVEN_KERNEL} 1: "),
        (lambda: ConvBN(8, 8, 0), ValueError, "kernel_size must be positive, got 0"),
        (lambda: SearchableMobileInvertedBottleneck(8, 8, kernel_size=-3), ValueError, "kernel_size must be positive, got -3"),
        (lambda: ConvBN(8, 8, (3,)), ValueError, "kernel_size must hold 2 sizes, one per spatial dimension, got (3,)"),
        (lambda: ConvBN(8, 8, 3.0), TypeError, "Argument 'kernel_size' has incorrect type (expected int, got float)"),
        (lambda: SearchableMobileInvertedBottleneck(8, 8, kernel_size=True), TypeError, "Argument 'kernel_size' has incorrect type (expected int, got bool)"),
    ],
    ids=[
        "conv-description-even",
        "mb-description-even",
        "conv-even",
        "conv-even-in-one-dimension-strided",
        "conv-even-with-odd-dilation",
        "mb-even-numpy",
        "conv-zero",
        "mb-negative",
        "conv-short-pair",
        "conv-float",
        "mb-bool",
    ],
)
def test_kernel_sizes_that_cannot_keep_the_size_are_refused(build, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        build()


@pytest.mark.parametrize(
    "build, out_size",
    [
        (lambda: ConvBN(8, 8, np.int64(5)), 9),
        (lambda: ConvBN(8, 8, [np.int32(1), 3]), 9),
        (lambda: ConvBN(8, 8, 3, dilation=(1, 3)), 9),
        (lambda: SearchableMobileInvertedBottleneck(8, 8, kernel_size=np.int64(5), expand_ratio=2), 9),
        (lambda: get_searchable_op_class_with_params("mb_k=7")(in_channels=8, out_channels=8, stride=1), 9),
        # A padding given with the kernel is the caller's choice.
        (lambda: ConvBN(8, 8, 4, padding=2), 10),
    ],
    ids=["numpy-int", "numpy-int-in-a-list", "odd-dilation", "mb-numpy-int", "mb-description", "even-with-its-padding"],
)
def test_accepted_kernel_sizes(build, out_size):
    op = build()
    assert all(type(size) is int for conv in op.modules() if isinstance(conv, nn.Conv2d) for size in conv.kernel_size)
    assert op(torch.randn(1, 8, 9, 9)).shape[-2:] == (out_size, out_size)


def test_unknown_activation_name_is_refused():
    with pytest.raises(KeyError, match='"nope"'):
        ConvBN(3, 4, activation="nope")


@pytest.mark.parametrize(
    "kwargs, residual",
    [
        ({"in_channels": 8, "out_channels": 8}, True),
        ({"in_channels": 8, "out_channels": 8, "stride": (1, 1)}, True),
        ({"in_channels": 8, "out_channels": 8, "stride": 2}, False),
        ({"in_channels": 8, "out_channels": 16}, False),
    ],
)
def test_mobile_inverted_bottleneck_adds_the_input_only_when_shapes_agree(kwargs, residual):
    block = SearchableMobileInvertedBottleneck(**kwargs, expand_ratio=2).eval()
    x = torch.randn(1, 8, 6, 6)
    assert block.use_residual is residual
    if residual:
        torch.testing.assert_close(block(x), block.layers(x) + x)


def test_mobile_inverted_bottleneck_channels():
    stem_like = SearchableMobileInvertedBottleneck(in_channels=32, out_channels=16, dw_channels=None, kernel_size=3)
    assert [name for name in stem_like.layers._modules] == ["depthwise", "project"]
    assert stem_like.layers.depthwise.conv.groups == 32 and not hasattr(stem_like.layers.project, "act")
    assert SearchableMobileInvertedBottleneck(8, 8, dw_channels=12).layers.expand.conv.out_channels == 12
    with pytest.raises(ValueError, match="dw_channels or expand_ratio"):
        SearchableMobileInvertedBottleneck(8, 8, dw_channels=12, expand_ratio=2.0)


@pytest.mark.parametrize("kwargs", [{"in_channels": 8, "out_channels": 16}, {"in_channels": 8, "out_channels": 8, "stride": 2}])
def test_identity_refuses_layers_it_cannot_reproduce(kwargs):
    with pytest.raises(ValueError, match="Identity operation"):
        IdentityOperation(**kwargs)


def test_models_package_offers_the_same_classes():
    import nuvra.models

    assert nuvra.models.ConvBN is ConvBN
    assert nuvra.models.SearchableMobileInvertedBottleneck is SearchableMobileInvertedBottleneck
    assert nuvra.models.SearchVariantsContainer is operations.SearchVariantsContainer
