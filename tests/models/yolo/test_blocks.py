import re

import numpy as np
import pytest
import torch
import torch.nn as nn

from nuvra.models.yolo.blocks import (
    C3,
    BepC3,
    Bottleneck,
    BottleNecksSequence,
    BottleRepVgg,
    ConvBNActivation,
    RepVGGBlock,
)

_BN_KEYS = ["bn.weight", "bn.bias", "bn.running_mean", "bn.running_var", "bn.num_batches_tracked"]


def _cba(c_in, c_out, k=1, act=True):
    return ConvBNActivation(
        nn.Conv2d(c_in, c_out, k, padding=k // 2, bias=False),
        nn.BatchNorm2d(c_out),
        nn.SiLU() if act else None,
    )


def _randomise_bns(module):
    for bn in module.modules():
        if isinstance(bn, nn.BatchNorm2d):
            bn.running_mean.uniform_(-1, 1)
            bn.running_var.uniform_(0.5, 2)
            bn.weight.data.uniform_(0.5, 2)
            bn.bias.data.uniform_(-1, 1)
    return module.eval()


def _shapes(module):
    return [(name, tuple(t.shape)) for name, t in module.state_dict().items()]


def _prefixed(prefix, block):
    return [(prefix + name, shape) for name, shape in _shapes(block)]


def test_conv_bn_activation_names_and_passes():
    x = torch.randn(2, 3, 5, 5)
    plain = _randomise_bns(_cba(3, 4, 3, act=False))
    assert [name for name, _ in plain.named_children()] == ["conv", "bn"] and plain.act is None
    assert _shapes(plain) == [
        ("conv.weight", (4, 3, 3, 3)),
        ("bn.weight", (4,)),
        ("bn.bias", (4,)),
        ("bn.running_mean", (4,)),
        ("bn.running_var", (4,)),
        ("bn.num_batches_tracked", ()),
    ]
    torch.testing.assert_close(plain(x), plain.bn(plain.conv(x)))
    torch.testing.assert_close(plain.forward_fuse(x), plain.conv(x))

    with_act = _randomise_bns(_cba(3, 4, 3))
    assert [name for name, _ in with_act.named_children()] == ["conv", "bn", "act"]
    torch.testing.assert_close(with_act(x), nn.functional.silu(with_act.bn(with_act.conv(x))))
    torch.testing.assert_close(with_act.forward_fuse(x), nn.functional.silu(with_act.conv(x)))
    del with_act.act
    torch.testing.assert_close(with_act.forward_fuse(x), with_act.conv(x))


def test_activation_entries_follow_the_batch_norm():
    block = ConvBNActivation(nn.Conv2d(2, 3, 1, bias=False), nn.BatchNorm2d(3), nn.PReLU(3))
    assert list(block.state_dict()) == ["conv.weight", *_BN_KEYS, "act.weight"]


@pytest.mark.parametrize("skip, residual", [(False, False), (True, True), (1, True), (0, False)])
def test_bottleneck_residual_follows_the_skip_object(skip, residual):
    block = _randomise_bns(Bottleneck(_cba(4, 2), _cba(2, 4, 3), skip))
    assert block.add is skip
    x = torch.randn(1, 4, 6, 6)
    branch = block.cv2(block.cv1(x))
    torch.testing.assert_close(block(x), x + branch if residual else branch)


@pytest.mark.parametrize("wrap", [list, lambda items: nn.Sequential(*items)], ids=["list", "sequential"])
def test_bottlenecks_sequence(wrap):
    items = [Bottleneck(_cba(64, 32), _cba(32, 64, 3), True) for _ in range(3)]
    sequence = _randomise_bns(BottleNecksSequence(wrap(items)))
    assert sequence.bottlenecks_count == 3
    assert type(sequence.width_expansion) is float and sequence.width_expansion == 0.5
    assert sequence.args == {"in_channels": 64, "skip": True} and sequence.args is sequence.args
    assert [name for name, _ in sequence.body.named_children()] == ["0", "1", "2"]
    assert all(child is item for child, item in zip(sequence.body, items))
    x = torch.randn(1, 64, 4, 4)
    torch.testing.assert_close(sequence(x), items[2](items[1](items[0](x))))
    for name in ("bottlenecks_count", "width_expansion", "args"):
        with pytest.raises(AttributeError):
            setattr(sequence, name, 1)


def test_whole_expansion_is_a_float_and_empty_sequence_fails():
    sequence = BottleNecksSequence([Bottleneck(_cba(8, 8), _cba(8, 8), False)])
    assert type(sequence.width_expansion) is float and sequence.width_expansion == 1.0
    with pytest.raises(IndexError):
        BottleNecksSequence([])


def test_c3_order_and_names():
    bottle = BottleNecksSequence([Bottleneck(_cba(4, 4), _cba(4, 4, 3), True)])
    block = _randomise_bns(C3(_cba(8, 4), _cba(8, 4), _cba(8, 8), bottle))
    x = torch.randn(2, 8, 5, 5)
    expected = block.cv3(torch.cat((block.bottle(block.cv1(x)), block.cv2(x)), dim=1))
    torch.testing.assert_close(block(x), expected)
    assert _shapes(block) == (
        _prefixed("cv1.", block.cv1)
        + _prefixed("cv2.", block.cv2)
        + _prefixed("cv3.", block.cv3)
        + _prefixed("bottle.body.0.", bottle.body[0])
    )
    assert list(block.state_dict())[-12] == "bottle.body.0.cv1.conv.weight"


@pytest.mark.parametrize("identity", [False, True], ids=["no-identity", "identity"])
def test_repvgg_block(identity):
    skip_bn = nn.BatchNorm2d(4) if identity else None
    block = _randomise_bns(RepVGGBlock(skip_bn, _cba(4, 4, 3, act=False), _cba(4, 4, 1, act=False), nn.ReLU()))
    x = torch.randn(1, 4, 5, 5)
    total = block.rbr_dense(x) + block.rbr_1x1(x)
    if identity:
        total = total + block.rbr_identity(x)
    torch.testing.assert_close(block(x), torch.relu(total))
    expected_names = (
        (_prefixed("rbr_identity.", skip_bn) if identity else [])
        + _prefixed("rbr_dense.", block.rbr_dense)
        + _prefixed("rbr_1x1.", block.rbr_1x1)
    )
    assert _shapes(block) == expected_names
    assert ("rbr_dense.conv.weight", (4, 4, 3, 3)) in expected_names
    assert ("rbr_1x1.conv.weight", (4, 4, 1, 1)) in expected_names


def test_repvgg_activation_entries_come_first():
    block = RepVGGBlock(None, _cba(2, 2, 3, act=False), _cba(2, 2, act=False), nn.PReLU())
    assert list(block.state_dict())[:2] == ["nonlinearity.weight", "rbr_dense.conv.weight"]


def _bep_c3(concat=True):
    unit = BottleRepVgg(
        RepVGGBlock(None, _cba(4, 4, 3, act=False), _cba(4, 4, act=False), nn.ReLU()),
        RepVGGBlock(nn.BatchNorm2d(4), _cba(4, 4, 3, act=False), _cba(4, 4, act=False), nn.ReLU()),
    )
    return BepC3(_cba(6, 4), _cba(6, 4), _cba(8 if concat else 4, 6), nn.Sequential(unit), concat=concat)


def test_bep_c3_and_bottle_rep_vgg():
    block = _randomise_bns(_bep_c3())
    assert [name for name, _ in block.named_children()] == ["cv1", "cv2", "cv3", "m"]
    assert list(block.state_dict())[-1] == "m.0.cv2.rbr_1x1.bn.num_batches_tracked"
    x = torch.randn(2, 6, 5, 5)
    unit = block.m[0]
    y = block.cv1(x)
    torch.testing.assert_close(unit(y), unit.cv2(unit.cv1(y)) + y)
    torch.testing.assert_close(block(x), block.cv3(torch.cat((block.m(y), block.cv2(x)), dim=1)))


def test_bep_c3_without_concat_skips_cv2():
    block = _bep_c3(concat=False).train()
    x = torch.randn(2, 6, 5, 5)
    torch.testing.assert_close(block(x), block.cv3(block.m(block.cv1(x))))
    block(x).sum().backward()
    assert all(p.grad is None for p in block.cv2.parameters())
    assert block.cv1.conv.weight.grad is not None


@pytest.mark.parametrize(
    "concat, got", [(1, "int"), (np.bool_(True), "numpy.bool"), (None, "NoneType")], ids=["int", "numpy-bool", "none"]
)
def test_bep_c3_refuses_a_non_bool_concat(concat, got):
    message = f"Argument 'concat' has incorrect type (expected bool, got {got})"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        BepC3(nn.Identity(), nn.Identity(), nn.Identity(), nn.Identity(), concat)
