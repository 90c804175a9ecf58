import numpy as np
import pytest
import torch
from torch import nn

from nuvra.utils.module_replacement.heddlemores.group_ops import PrunableGroupConv, PrunableGroupNorm


@pytest.mark.parametrize(
    "conv",
    [
        lambda: nn.Conv2d(32, 64, 3, groups=4),
        lambda: nn.Conv2d(32, 64, (3, 5), groups=4, stride=2, padding=(1, 2), dilation=(2, 1), bias=False),
        lambda: nn.Conv2d(16, 16, 3, groups=16, padding="same"),
        lambda: nn.Conv2d(6, 4, 1),
    ],
    ids=["groups4", "pairs-no-bias", "depthwise-same", "groups1"],
)
def test_group_conv_matches_and_reverts(conv):
    conv = conv().eval()
    x = torch.randn(2, conv.in_channels, 11, 11)
    twin = PrunableGroupConv.from_module(conv)
    torch.testing.assert_close(twin(x), conv(x), atol=1e-5, rtol=0)
    assert twin.weight.data_ptr() == conv.weight.data_ptr() and twin.training

    reverted = twin.revert()
    assert type(reverted) is nn.Conv2d
    for name in ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups"):
        assert getattr(reverted, name) == getattr(conv, name), name
    torch.testing.assert_close(reverted.weight, conv.weight, atol=0, rtol=0)
    assert (reverted.bias is None) == (conv.bias is None)
    torch.testing.assert_close(reverted(x), conv(x), atol=0, rtol=0)


def test_group_conv_layout():
    twin = PrunableGroupConv.from_module(nn.Conv2d(32, 64, 3, groups=4))
    assert repr(twin) == "PrunableGroupConv(32, 64, groups=4)"
    assert [getattr(twin, f"_input_slice_index_{k}") for k in range(5)] == [0, 8, 16, 24, 32]
    assert twin.weight.shape == (4, 16, 8, 3, 3) and twin.bias.shape == (4, 16)
    assert list(twin.state_dict()) == ["weight", "bias"]
    odd = PrunableGroupConv(10, 6, 3, groups=3)
    assert [getattr(odd, f"_input_slice_index_{k}") for k in range(4)] == [0, 3, 6, 9]


def test_shrunk_group_conv_reverts_to_its_sizes():
    conv = nn.Conv2d(32, 64, 3, groups=4, padding=1)
    twin = PrunableGroupConv.from_module(conv)
    # Keep 12 of 16 outputs and 6 of 8 inputs in every group.
    twin.weight = nn.Parameter(twin.weight[:, :12, :6].detach().clone())
    twin.bias = nn.Parameter(twin.bias[:, :12].detach().clone())
    for k in range(5):
        setattr(twin, f"_input_slice_index_{k}", 6 * k)
    assert repr(twin) == "PrunableGroupConv(24, 48, groups=4)"
    reverted = twin.revert()
    assert (reverted.in_channels, reverted.out_channels, reverted.groups) == (24, 48, 4)
    assert reverted.weight.shape == (48, 6, 3, 3)
    x = torch.randn(1, 24, 7, 7)
    torch.testing.assert_close(reverted(x), twin(x), atol=1e-5, rtol=0)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"in_channels": True}, TypeError, "Argument 'in_channels' has incorrect type (expected int, got bool)"),
        ({"groups": None}, TypeError, "Argument 'groups' has incorrect type (expected int, got NoneType)"),
        ({"out_channels": np.int64(4)}, TypeError,
         "Argument 'out_channels' has incorrect type (expected int, got numpy.int64)"),
        ({"padding_mode": None}, TypeError, "Argument 'padding_mode' has incorrect type (expected str, got NoneType)"),
        ({"padding_mode": "reflect"}, NotImplementedError,
         "Prunable version of \"nn.Conv2d\" is implemented only for \"padding_mode\"=\"zeros\", "
         "got \"padding_mode\"=\"reflect\""),
    ],
    ids=lambda v: next(iter(v)) if isinstance(v, dict) else None,
)
def test_group_conv_refuses(kwargs, error, message):
    args = {"in_channels": 4, "out_channels": 4, "kernel_size": 3, "groups": 2, **kwargs}
    with pytest.raises(error) as info:
        PrunableGroupConv(**args)
    assert str(info.value) == message


def test_group_conv_refuses_source_with_other_padding_mode():
    with pytest.raises(NotImplementedError):
        PrunableGroupConv.from_module(nn.Conv2d(4, 4, 3, groups=2, padding=1, padding_mode="circular"))


@pytest.mark.parametrize(
    "groups, channels, shape, affine",
    [
        (4, 8, (2, 8, 5, 5), True),
        (2, 6, (2, 6, 5, 5), False),
        (2, 4, (3, 4), True),
        (2, 4, (3, 4, 7), True),
        (1, 6, (2, 6, 3, 3), True),
        (6, 6, (2, 6, 3, 3), True),
    ],
    ids=["4x8", "non-affine", "2d", "3d", "one-group", "group-per-channel"],
)
def test_group_norm_matches_and_reverts(groups, channels, shape, affine):
    norm = nn.GroupNorm(groups, channels, affine=affine)
    if affine:
        with torch.no_grad():
            norm.weight.normal_()
            norm.bias.normal_()
    x = torch.randn(shape)
    twin = PrunableGroupNorm.from_module(norm)
    torch.testing.assert_close(twin(x), norm(x), atol=1e-5, rtol=0)
    assert len(list(twin.parameters())) == (2 if affine else 0)

    reverted = twin.revert()
    assert type(reverted) is nn.GroupNorm
    assert (reverted.num_groups, reverted.num_channels, reverted.eps, reverted.affine) == (groups, channels, 1e-5, affine)
    if affine:
        assert reverted.weight.data_ptr() == twin.weight.data_ptr() == norm.weight.data_ptr()
    torch.testing.assert_close(reverted(x), norm(x), atol=0, rtol=0)


def test_group_norm_text_and_arguments():
    assert repr(PrunableGroupNorm.from_module(nn.GroupNorm(4, 8))) == "PrunableGroupNorm(4, 8, eps=1e-05, affine=True)"
    twin = PrunableGroupNorm(2, 4, False, 0)
    assert not twin.affine and repr(twin) == "PrunableGroupNorm(2, 4, eps=0.0, affine=False)"
    with pytest.raises(TypeError, match=r"Argument 'num_groups' has incorrect type \(expected int, got bool\)"):
        PrunableGroupNorm(True, 4)
    with pytest.raises(ValueError) as info:
        PrunableGroupNorm(4, 6)
    assert str(info.value) == "\"num_channels\"=6 should be divisible by \"num_groups\"=4"
    with pytest.raises(ValueError) as info:
        PrunableGroupNorm(0, 4)
    assert str(info.value) == "\"num_groups\"=0 should be positive"


def test_group_norm_shares_weights_with_source():
    norm = nn.GroupNorm(2, 4)
    twin = PrunableGroupNorm.from_module(norm)
    with torch.no_grad():
        twin.weight.mul_(3)
    torch.testing.assert_close(norm.weight, torch.full((4,), 3.0))


def test_shrunk_group_norm_reverts_to_its_sizes():
    norm = nn.GroupNorm(4, 8)
    twin = PrunableGroupNorm.from_module(norm)
    twin.group_slice, twin.num_channels = 1, 4
    twin.weight = nn.Parameter(torch.rand(4))
    twin.bias = nn.Parameter(torch.rand(4))
    assert repr(twin) == "PrunableGroupNorm(4, 4, eps=1e-05, affine=True)"
    x = torch.randn(2, 4, 3, 3)
    reverted = twin.revert()
    assert (reverted.num_groups, reverted.num_channels) == (4, 4)
    torch.testing.assert_close(reverted(x), twin(x), atol=1e-5, rtol=0)
