import re

import numpy as np
import pytest
import torch
from torch import nn
from timm.layers import BatchNormAct2d
from torch.nn.utils.parametrizations import weight_norm
from torchvision.models.resnet import BasicBlock

from nuvra.utils.weights_manipulation import quillhaven as q
from nuvra.utils.weights_manipulation.kivvermane import get_mapping_from_bn


def _arg_error(name, expected, got):
    return f"^{re.escape(f'Argument {name!r} has incorrect type (expected {expected}, got {got})')}$"


def _trained_bn(num_features, **kwargs):
    bn = nn.BatchNorm2d(num_features, **kwargs)
    with torch.no_grad():
        for tensor in (bn.weight, bn.bias, bn.running_mean):
            if tensor is not None:
                tensor.normal_()
        if bn.running_var is not None:
            bn.running_var.uniform_(0.1, 2.0)
            bn.num_batches_tracked.fill_(7)
    return bn


# --- batch norm, layer norm, linear ---------------------------------------------


class _MyBatchNorm(nn.BatchNorm1d):
    pass


@pytest.mark.parametrize(
    "src, expected_dtype",
    [
        (nn.BatchNorm2d(8, momentum=None).double(), torch.float64),
        (_MyBatchNorm(8, affine=False).double(), torch.float64),
        (nn.BatchNorm2d(8, affine=False, track_running_stats=False).double(), torch.float32),
    ],
    ids=["affine-follows-weight", "stats-follow-running-mean", "neither-default-dtype"],
)
def test_bn_like(src, expected_dtype):
    src.eval()
    dst = q.bn_like(src, 3)
    assert type(dst) is type(src) and dst.num_features == 3 and not dst.training
    assert (dst.eps, dst.momentum, dst.affine, dst.track_running_stats) == (
        src.eps,
        src.momentum,
        src.affine,
        src.track_running_stats,
    )
    assert all(t.dtype == expected_dtype for t in dst.parameters())
    assert all(t.dtype == expected_dtype for name, t in dst.named_buffers() if name != "num_batches_tracked")
    if src.track_running_stats:
        assert dst.num_batches_tracked.dtype == torch.int64


@pytest.mark.parametrize("bias", [True, False], ids=["bias", "affine-without-bias"])
def test_create_bn_and_apply_mapping(bias):
    src = _trained_bn(6, bias=bias)
    mapping = [(4, 0), (1, 2)]
    dst = q.create_bn_and_apply_mapping(src, 3, mapping)
    assert (dst.bias is None) == (not bias)
    for name in ["weight", "running_mean", "running_var"] + ["bias"] * bias:
        expected = torch.zeros(3)
        expected[[0, 2]] = getattr(src, name).detach()[[4, 1]]
        assert torch.equal(getattr(dst, name).detach(), expected), name
    assert dst.num_batches_tracked.item() == 7
    assert all(p.requires_grad for p in dst.parameters())


def _filled(bn):
    with torch.no_grad():
        for tensor in bn.state_dict().values():
            tensor.copy_(torch.randint_like(tensor, 1, 9) if tensor.dtype == torch.int64 else torch.rand_like(tensor) + 0.5)
    return bn


@pytest.mark.parametrize("mapping", [None, [(3, 0), (0, 1), (5, 3)]], ids=["whole", "mapped"])
@pytest.mark.parametrize(
    "make_src",
    [
        lambda: _filled(nn.BatchNorm2d(6)).eval(),
        lambda: _filled(nn.BatchNorm2d(6, affine=False)),
        lambda: _filled(nn.BatchNorm1d(6, track_running_stats=False)),
        lambda: _filled(nn.BatchNorm3d(6, bias=False).double()),
        lambda: _filled(_MyBatchNorm(6, momentum=None)),
    ],
    ids=["2d-eval", "not-affine", "no-running-stats", "3d-float64-no-bias", "subclass"],
)
def test_create_bn_and_apply_mapping_equals_a_built_batch_norm_filled(make_src, mapping):
    torch.manual_seed(0)
    src = make_src()
    width = 6 if mapping is None else 4
    expected = q.bn_like(src, width)
    q.bn_apply_mapping(src, expected, mapping)
    dst = q.create_bn_and_apply_mapping(src, width, mapping)
    assert type(dst) is type(expected) and repr(dst) == repr(expected) and dst.training == expected.training
    assert dst.state_dict().keys() == expected.state_dict().keys()
    for name, tensor in expected.state_dict().items():
        assert torch.equal(dst.state_dict()[name], tensor), name
    assert [p.requires_grad for p in dst.parameters()] == [p.requires_grad for p in expected.parameters()]


@pytest.mark.parametrize(
    "src, dst, message",
    [
        (nn.BatchNorm2d(4), nn.BatchNorm2d(4, affine=False), "src_bn.affine != dst_bn.affine"),
        (nn.BatchNorm2d(4), nn.BatchNorm2d(4, track_running_stats=False), "src_bn.track_running_stats != dst_bn.track_running_stats"),
    ],
    ids=["affine", "running-stats"],
)
def test_bn_apply_mapping_flag_mismatch(src, dst, message):
    before = [t.clone() for t in dst.state_dict().values()]
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        q.bn_apply_mapping(src, dst, None)
    assert all(torch.equal(a, b) for a, b in zip(before, dst.state_dict().values()))


def test_bn_apply_mapping_without_tensors_copies_nothing():
    plain = nn.BatchNorm2d(4, affine=False, track_running_stats=False)
    assert q.bn_apply_mapping(plain, nn.BatchNorm2d(2, affine=False, track_running_stats=False), [(0, 0)]) is None


@pytest.mark.parametrize("bias", [True, False], ids=["bias", "affine-without-bias"])
def test_create_ln_and_apply_mapping(bias):
    src = nn.LayerNorm((4, 6), bias=bias).double()
    with torch.no_grad():
        for p in src.parameters():
            p.normal_()
    dst = q.create_ln_and_apply_mapping(src, [2, 6], [[(3, 0), (0, 1)], None])
    assert dst.normalized_shape == (2, 6) and dst.weight.dtype == torch.float64
    assert torch.equal(dst.weight.detach(), src.weight.detach()[[3, 0]])
    assert (dst.bias is None) == (not bias)
    if bias:
        assert torch.equal(dst.bias.detach(), src.bias.detach()[[3, 0]])


def test_create_linear_and_apply_mapping():
    src = nn.Linear(5, 4)
    dst = q.create_linear_and_apply_mapping(src, 3, 2, [(3, 1)], [(0, 0), (4, 2)])
    expected = torch.zeros(2, 3)
    expected[1, [0, 2]] = src.weight.detach()[3, [0, 4]]
    assert torch.equal(dst.weight.detach(), expected)
    assert torch.equal(dst.bias.detach(), torch.tensor([0.0, src.bias[3].item()]))


def test_linear_like_initialisation():
    src = nn.Linear(5, 4).double().eval()
    zeros = q.linear_like(src, 3, 2)
    assert not zeros.training and zeros.weight.dtype == torch.float64
    assert torch.count_nonzero(zeros.weight) == 0 and torch.count_nonzero(zeros.bias) > 0
    assert torch.count_nonzero(q.linear_like(src, 3, 2, init_w_const=None).weight) > 0


def test_linear_apply_mapping_bias_mismatch_copies_nothing():
    dst = nn.Linear(3, 2, bias=False)
    before = dst.weight.detach().clone()
    with pytest.raises(ValueError, match=re.escape("(src_linear.bias is None) != (dst_linear.bias is None)")):
        q.linear_apply_mapping(nn.Linear(3, 2), dst, None, None)
    assert torch.equal(dst.weight.detach(), before)
    q.linear_apply_mapping(nn.Linear(3, 2, bias=False), dst, [(1, 0)], None)
    assert torch.count_nonzero(dst.weight[1]) == 0


# --- argument types ----------------------------------------------------------------

_CONV, _BN = nn.Conv2d(4, 4, 3, padding=1), nn.BatchNorm2d(4)


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda: q.bn_like(_BN, True), "dst_num_features", "int", "bool"),
        (lambda: q.linear_like(nn.Linear(2, 2), 2, 2, init_w_const=0), "init_w_const", "float", "int"),
        (lambda: q.create_linear_and_apply_mapping(nn.Linear(2, 2), 2.0, 2, None, None), "dst_in_features", "int", "float"),
        (lambda: q.conv2d_like(_CONV, True, 4), "dst_in_channels", "int", "bool"),
        (lambda: q.conv2d_like(_CONV, 4, 4, init_w_const=0), "init_w_const", "float", "int"),
        (lambda: q.conv_nd_bn_like(_CONV, _BN, 4, None), "dst_out_channels", "int", "NoneType"),
        (lambda: q.create_conv2d_bn_and_apply_mapping(_CONV, _BN, 4, 4, None, None, (3, 3)), "dst_kernel_size", "int", "tuple"),
    ],
    ids=["bn-bool", "linear-int-const", "linear-float-features", "conv-bool", "conv-int-const", "conv-bn-none", "conv-bn-tuple-kernel"],
)
def test_argument_types(call, name, expected, got):
    with pytest.raises(TypeError, match=_arg_error(name, expected, got)):
        call()


# --- convolutions ------------------------------------------------------------------


@pytest.mark.parametrize(
    "src, args, expected",
    [
        (nn.Conv2d(8, 8, 3, groups=8), (4, 8), dict(groups=4)),
        (nn.Conv2d(8, 8, 3, groups=2), (4, 8), dict(groups=2)),
        (nn.Conv2d(1, 4, 3), (3, 12), dict(groups=1)),
        (nn.Conv2d(4, 4, 3, padding=0), (4, 4, 3), dict(padding=(0, 0), kernel_size=(3, 3))),
        (nn.Conv2d(4, 4, 5, padding=2), (4, 4, 0), dict(padding=(2, 2), kernel_size=(5, 5))),
        (nn.Conv2d(4, 4, 3, padding=1), (4, 4, (5, 5)), dict(padding=(2, 2), kernel_size=(5, 5))),
        (nn.Conv1d(4, 4, 3, padding=1), (2, 2, 5), dict(padding=(2,), kernel_size=(5,))),
        (nn.ConvTranspose2d(4, 4, 3, stride=2, padding=1, output_padding=1), (2, 2), dict(output_padding=(1, 1))),
    ],
    ids=[
        "depthwise-stays-depthwise",
        "grouped-keeps-groups",
        "one-input-channel-stays-dense",
        "same-kernel-keeps-padding",
        "zero-kernel-keeps-kernel",
        "tuple-kernel",
        "conv1d-through-2d-name",
        "transposed-keeps-output-padding",
    ],
)
def test_conv_like_settings(src, args, expected):
    dst = q.conv2d_like(src.double().eval(), *args)
    assert type(dst) is type(src) and not dst.training and dst.weight.dtype == torch.float64
    assert (dst.in_channels, dst.out_channels) == args[:2]
    for name, value in expected.items():
        assert getattr(dst, name) == value, name
    assert torch.count_nonzero(dst.weight) == 0


def test_conv_like_refuses_output_channels_off_the_groups():
    with pytest.raises(ValueError):
        q.conv2d_like(nn.Conv2d(4, 4, 3, groups=4), 2, 3)


def test_conv_bn_like_keeps_initialisation():
    conv, bn = q.conv2d_bn_like(_CONV, _BN, 2, 6)
    assert torch.count_nonzero(conv.weight) > 0 and bn.num_features == 6


@pytest.mark.parametrize(
    "src, dst, message",
    [
        (nn.Conv2d(4, 4, 3), nn.ConvTranspose2d(4, 4, 3), "src_conv type is <class 'torch.nn.modules.conv.Conv2d'>, "
         "but dst_conv type is <class 'torch.nn.modules.conv.ConvTranspose2d'>"),
        (nn.Conv2d(4, 4, 3), nn.Conv2d(4, 4, 3, bias=False), "(src_conv.bias is None) != (dst_conv.bias is None)"),
    ],
    ids=["class", "bias"],
)
def test_conv_apply_mapping_mismatch(src, dst, message):
    before = dst.weight.detach().clone()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        q.conv_nd_apply_mapping(src, dst, None, None)
    assert torch.equal(dst.weight.detach(), before)


def _state(*modules):
    return [tensor.clone() for module in modules for tensor in module.state_dict().values()]


def _unchanged(before, *modules):
    return all(torch.equal(a, b) for a, b in zip(before, _state(*modules)))


# Each case: (call with a mapping in one argument, the layers it reads or writes, that argument's name).
def _bn_case(mapping):
    src, dst = _trained_bn(4), nn.BatchNorm2d(2)
    return lambda: q.bn_apply_mapping(src, dst, mapping), (src, dst), "mapping"


def _ln_case(mapping):
    src, dst = nn.LayerNorm(4), nn.LayerNorm(2)
    return lambda: q.ln_apply_mapping(src, dst, [mapping]), (src, dst), "mapping[0]"


def _linear_case(mapping):
    src, dst = nn.Linear(4, 4), nn.Linear(2, 2)
    return lambda: q.linear_apply_mapping(src, dst, [(0, 0)], mapping), (src, dst), "in_mapping"


def _create_linear_case(mapping):
    src = nn.Linear(4, 4)
    return lambda: q.create_linear_and_apply_mapping(src, 4, 2, mapping, None), (src,), "out_mapping"


def _conv_case(mapping):
    src, dst = nn.Conv2d(4, 4, 3), nn.Conv2d(4, 2, 3)
    return lambda: q.conv_nd_apply_mapping(src, dst, mapping, None), (src, dst), "out_mapping"


def _conv_bn_case(mapping):
    src_conv, dst_conv, src_bn, dst_bn = nn.Conv2d(4, 4, 3), nn.Conv2d(2, 4, 3), _trained_bn(4), nn.BatchNorm2d(4)
    call = lambda: q.conv_nd_bn_apply_mapping(src_conv, src_bn, dst_conv, dst_bn, None, mapping)
    return call, (src_conv, dst_conv, src_bn, dst_bn), "in_mapping"


def _create_conv_bn_case(mapping):
    conv, bn = nn.Conv2d(3, 4, 3), _trained_bn(4)
    return lambda: q.create_conv_nd_bn_and_apply_mapping(conv, bn, 3, 2, mapping, None), (conv, bn), "out_mapping"


@pytest.mark.parametrize(
    "case",
    [_bn_case, _ln_case, _linear_case, _create_linear_case, _conv_case, _conv_bn_case, _create_conv_bn_case],
    ids=["bn", "ln", "linear", "create-linear", "conv", "conv-bn", "create-conv-bn"],
)
@pytest.mark.parametrize(
    "mapping, shown",
    [([(0, 0), (1.5, 1)], "1.5 of the pair (1.5, 1) is a float"), ([(True, 0)], "True of the pair (True, 0) is a bool"),
     ([(0, np.float64(1.0))], "np.float64(1.0) of the pair (0, np.float64(1.0)) is a float64")],
    ids=["float", "bool", "numpy-float"],
)
def test_non_integer_index_is_refused_naming_the_argument(case, mapping, shown):
    call, layers, name = case(mapping)
    before = _state(*layers)
    with pytest.raises(TypeError, match=f"^{re.escape(f'{name}: index {shown}, not an integer')}$"):
        call()
    assert _unchanged(before, *layers)


@pytest.mark.parametrize(
    "case",
    [_bn_case, _ln_case, _linear_case, _create_linear_case, _conv_case, _conv_bn_case, _create_conv_bn_case],
    ids=["bn", "ln", "linear", "create-linear", "conv", "conv-bn", "create-conv-bn"],
)
@pytest.mark.parametrize(
    "make_mapping, error, shown",
    [
        (lambda: [(0, 0), (4, 1)], IndexError, ": source index 4 of the pair (4, 1) is beyond the source's 4 "),
        (lambda: [(0, -3)], IndexError, ": destination index -3 of the pair (0, -3) is beyond the destination's 2 "),
        (lambda: None, ValueError, " is None, which keeps every "),
        (lambda: ((i, i) for i in range(2)), TypeError, ": a dimension mapping must be a list of (source index, "
         "destination index) pairs, not a generator"),
    ],
    ids=["source-index-beyond", "destination-index-beyond", "none-between-other-sizes", "generator"],
)
def test_a_mapping_that_does_not_fit_is_refused_naming_the_argument(case, make_mapping, error, shown):
    call, layers, name = case(make_mapping())
    before = _state(*layers)
    with pytest.raises(error, match=f"^{re.escape(name + shown)}"):
        call()
    assert _unchanged(before, *layers)


class _ConvWithOwnConstructor(nn.Conv2d):
    def __init__(self, in_channels, out_channels, kernel_size):
        super().__init__(in_channels, out_channels, kernel_size, padding=1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: q.conv2d_like(nn.Sequential(nn.Conv2d(2, 2, 1)), 2, 2), TypeError,
         "src_conv must be a convolution, got Sequential"),
        (lambda: q.conv_nd_apply_mapping(nn.Linear(2, 2), nn.Linear(2, 2), None, None), TypeError,
         "src_conv must be a convolution, got Linear"),
        (lambda: q.create_conv2d_bn_and_apply_mapping(_CONV, nn.LayerNorm(4), 4, 4, None, None), TypeError,
         "src_bn must be a batch norm, got LayerNorm"),
        (lambda: q.bn_like(nn.InstanceNorm2d(4), 2), TypeError, "src_bn must be a batch norm, got InstanceNorm2d"),
        (lambda: q.linear_apply_mapping(nn.Linear(2, 2), nn.Bilinear(2, 2, 2), None, None), TypeError,
         "dst_linear must be a linear layer, got Bilinear"),
        (lambda: q.create_ln_and_apply_mapping(nn.GroupNorm(1, 4), [4], None), TypeError,
         "src_ln must be a layer norm, got GroupNorm"),
        (lambda: q.conv2d_like(nn.LazyConv2d(4, 3), 2, 2), ValueError,
         "src_conv is a LazyConv2d whose sizes are not known yet: run it on an input once first"),
        (lambda: q.create_bn_and_apply_mapping(nn.LazyBatchNorm2d(), 2, None), ValueError,
         "src_bn is a LazyBatchNorm2d whose sizes are not known yet"),
        (lambda: q.create_conv_nd_and_apply_mapping(_ConvWithOwnConstructor(2, 2, 3), 2, 2, None, None), TypeError,
         "_ConvWithOwnConstructor cannot be made like the source: its constructor does not take the settings of the "
         "PyTorch layer it derives from ("),
        (lambda: q.create_conv2d_and_apply_mapping(_CONV, 4, -2, None, None), ValueError,
         "dst_out_channels must not be negative, got -2"),
        (lambda: q.bn_like(_BN, -1), ValueError, "dst_num_features must not be negative, got -1"),
        (lambda: q.linear_like(nn.Linear(2, 2), -3, 2), ValueError, "dst_in_features must not be negative, got -3"),
        (lambda: q.layer_norm_like(nn.LayerNorm([2, 2]), [2, -2]), ValueError,
         "dst_num_shape must not be negative, got [2, -2]"),
    ],
    ids=["not-a-conv", "copy-not-a-conv", "not-a-bn", "instance-norm", "not-linear", "group-norm", "lazy-conv",
         "lazy-bn", "subclass-with-own-constructor", "negative-channels", "negative-features", "negative-in-features",
         "negative-normalised-size"],
)
def test_layers_of_another_kind_are_refused_naming_the_argument(call, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        call()


class _ScaledConv(nn.Conv2d):
    def __init__(self, *args, scale=1.0, **kwargs):
        super().__init__(*args, **kwargs)
        self.scale = scale

    def forward(self, x):
        return self.scale * super().forward(x)


class _DoublingLinear(nn.Linear):
    def forward(self, x):
        return 2 * super().forward(x)


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.create_bn_and_apply_mapping(BatchNormAct2d(4, act_layer=nn.SiLU), 2, None),
        lambda: q.conv_nd_bn_like(_CONV, BatchNormAct2d(4, act_layer=nn.SiLU), 4, 2),
        lambda: q.create_conv_nd_and_apply_mapping(_ScaledConv(4, 4, 3, scale=3.0), 4, 2, [(0, 0)], None),
        # A linear layer is made a plain one.
        lambda: q.linear_like(_DoublingLinear(4, 4), 2, 2),
    ],
    ids=["bn-with-its-own-activation", "conv-bn-like", "conv-with-its-own-scale", "linear-computing-otherwise"],
)
def test_a_subclass_that_its_settings_do_not_rebuild_is_refused(call):
    with pytest.raises(ValueError, match=r"^src_(bn|conv|linear) \((BatchNormAct2d|_ScaledConv|_DoublingLinear)\) "
                       "computes otherwise than a layer rebuilt from its PyTorch settings"):
        call()
    # Left at its default, the setting is rebuilt.
    dst = q.create_conv_nd_and_apply_mapping(_ScaledConv(4, 4, 3), 4, 2, [(0, 0)], None)
    assert type(dst) is _ScaledConv


def test_a_subclass_its_settings_rebuild_is_made_as_that_class():
    src = _trained_bn(4)
    src.__class__ = BatchNormAct2d
    src.act, src.drop = nn.ReLU(), nn.Identity()
    dst = q.create_bn_and_apply_mapping(src.eval(), 2, [(3, 0), (1, 1)])
    x = torch.randn(2, 4, 3, 3)
    assert type(dst) is BatchNormAct2d
    # The modules inside it (its activation) take their source's modes too.
    assert [module.training for module in dst.modules()] == [False, False, False]
    assert torch.equal(dst(x[:, [3, 1]]), src(x)[:, [3, 1]])


@pytest.mark.parametrize(
    "src, dst_args, x",
    [
        (weight_norm(nn.Conv2d(4, 6, 3, padding=1)), (4, 6, [(i, i) for i in range(6)], None, 5),
         torch.randn(2, 4, 6, 6)),
        (weight_norm(nn.Linear(4, 6)), (4, 6, None, None), torch.randn(2, 4)),
    ],
    ids=["conv-grown", "linear"],
)
def test_a_parametrised_source_gives_a_plain_layer_holding_its_tensors_as_computed(src, dst_args, x):
    create = q.create_conv_nd_and_apply_mapping if isinstance(src, nn.Conv2d) else q.create_linear_and_apply_mapping
    dst = create(src, *dst_args)
    assert type(dst) in (nn.Conv2d, nn.Linear) and dst.weight.requires_grad
    with torch.no_grad():
        assert torch.allclose(dst(x), src(x), atol=1e-6)
    before = _state(dst)
    refused = r"^dst_(conv|linear) has parametrised tensors \(weight\), which a copy cannot write"
    with pytest.raises(ValueError, match=refused):
        (q.conv_nd_apply_mapping if create is q.create_conv_nd_and_apply_mapping else q.linear_apply_mapping)(
            dst, src, None, None
        )
    assert _unchanged(before, dst)


def _layers_made_like_float64_sources():
    conv, bn, linear, norm = nn.Conv2d(2, 4, 3, padding=1), nn.BatchNorm2d(4), nn.Linear(4, 3), nn.LayerNorm(4)
    for layer in (conv, bn, linear, norm):
        layer.double()
    return [
        q.conv_nd_like(conv, 2, 4, dst_kernel_size=5),
        *q.conv_nd_bn_like(conv, bn, 2, 4),
        q.create_conv_nd_and_apply_mapping(conv, 2, 2, [(0, 0), (3, 1)], None),
        *q.create_conv_nd_bn_and_apply_mapping(conv, bn, 2, 4, None, None),
        q.bn_like(bn, 2),
        q.create_bn_and_apply_mapping(bn, 2, [(1, 0), (2, 1)]),
        q.linear_like(linear, 4, 3),
        q.create_linear_and_apply_mapping(linear, 4, 2, [(0, 0), (2, 1)], None),
        q.layer_norm_like(norm, [4]),
        q.create_ln_and_apply_mapping(norm, [4], None),
    ]


def _input_for(layer):
    if isinstance(layer, nn.Conv2d):
        return torch.randn(2, layer.in_channels, 3, 3, dtype=torch.float64)
    if isinstance(layer, nn.BatchNorm2d):
        return torch.randn(2, layer.num_features, 3, 3, dtype=torch.float64)
    return torch.randn(2, layer.weight.shape[-1], dtype=torch.float64)


def test_layers_made_under_inference_mode_train_outside_it():
    # Sources converted to float64 make every builder move its new tensors.
    with torch.inference_mode():
        layers = _layers_made_like_float64_sources()
    for layer in layers:
        tensors = list(layer.parameters()) + list(layer.buffers())
        assert not any(tensor.is_inference() for tensor in tensors), type(layer).__name__
        assert all(tensor.dtype == torch.float64 for tensor in tensors if tensor.is_floating_point())
        layer.train()(_input_for(layer)).square().sum().backward()
        assert all(parameter.grad is not None for parameter in layer.parameters())


@pytest.mark.parametrize("trains", [True, False], ids=["trainable-originals", "frozen-originals"])
def test_a_parametrised_source_gives_tensors_trainable_as_its_originals_also_under_no_grad(trains):
    src = weight_norm(nn.Conv2d(2, 4, 3)).requires_grad_(trains)
    with torch.no_grad():
        dst = q.create_conv_nd_and_apply_mapping(src, 2, 4, None, None)
    assert dst.weight.requires_grad == trains and dst.bias.requires_grad == trains


def _conv_bn_pairs():
    conv32, bn16 = nn.Conv2d(3, 32, 3), _trained_bn(16)
    conv8, bn4, bn8 = nn.Conv2d(3, 8, 3), _trained_bn(4), _trained_bn(8)
    unaffine = nn.BatchNorm2d(8, affine=False)
    eight = [(i, i) for i in range(8)]
    return {
        "create-without-mapping": (lambda: q.create_conv_nd_bn_and_apply_mapping(conv32, bn16, 3, 8, None, None), "src", 32, 16),
        "create-with-mapping": (lambda: q.create_conv_nd_bn_and_apply_mapping(conv32, bn16, 3, 8, eight, None), "src", 32, 16),
        "like": (lambda: q.conv_nd_bn_like(conv32, bn16, 3, 8), "src", 32, 16),
        "apply-src": (lambda: q.conv_nd_bn_apply_mapping(conv32, bn16, conv8, bn8, eight, None), "src", 32, 16),
        "apply-dst": (lambda: q.conv_nd_bn_apply_mapping(conv32, _trained_bn(32), conv8, bn4, eight, None), "dst", 8, 4),
        # The batch norms differ in their settings: the convolution must not be written either.
        "apply-bn-settings": (lambda: q.conv_nd_bn_apply_mapping(conv32, _trained_bn(32), conv8, unaffine, eight, None), None, 0, 0),
    }, (conv32, bn16, conv8, bn4, bn8, unaffine)


@pytest.mark.parametrize(
    "case", ["create-without-mapping", "create-with-mapping", "like", "apply-src", "apply-dst", "apply-bn-settings"]
)
def test_conv_bn_pair_of_other_sizes_is_refused(case):
    cases, layers = _conv_bn_pairs()
    call, side, channels, features = cases[case]
    before = _state(*layers)
    if side is None:
        message = "src_bn.affine != dst_bn.affine"
    else:
        message = (
            f"{side}_bn does not belong to {side}_conv: the convolution has {channels} output channels, "
            f"the batch norm {features} features"
        )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()
    assert _unchanged(before, *layers)


def test_transposed_weight_and_depthwise_bias_mappings():
    src = nn.ConvTranspose2d(4, 6, 3)
    dst = q.create_conv2d_and_apply_mapping(src, 2, 3, [(0, 0), (2, 1), (5, 2)], [(1, 0), (3, 1)])
    assert torch.equal(dst.weight.detach(), src.weight.detach()[[1, 3]][:, [0, 2, 5]])
    assert torch.equal(dst.bias.detach(), src.bias.detach()[[0, 2, 5]])

    # Depthwise transposed: the weight is (C_in, 1, K, K); the output channels,
    # so the bias and the batch norm, follow the input channels.
    depthwise, bn = nn.ConvTranspose2d(4, 4, 3, groups=4), _trained_bn(4)
    dst_conv, dst_bn = q.create_conv2d_bn_and_apply_mapping(depthwise, bn, 2, 2, [(0, 0)], [(1, 0), (2, 1)])
    assert torch.equal(dst_conv.weight.detach(), depthwise.weight.detach()[[1, 2]])
    assert torch.equal(dst_conv.bias.detach(), depthwise.bias.detach()[[1, 2]])
    assert torch.equal(dst_bn.running_var, bn.running_var[[1, 2]])


_ODD_REACH = "the kernel's reach (dilation times kernel size) would change by an odd amount"


@pytest.mark.parametrize(
    "create, dst_kernel_size, error, message",
    [
        (q.conv_nd_like, 4, ValueError, rf"^dst_kernel_size=4 cannot keep the output size of the source Conv2d "
         rf"\(kernel_size=\(3, 3\), stride=\(1, 1\), padding=\(1, 1\), dilation=\(1, 1\)\): {re.escape(_ODD_REACH)}"),
        (q.conv_nd_like, (3, 4), ValueError, r"^dst_kernel_size=\(3, 4\) cannot keep the output size"),
        (q.create_conv_nd_and_apply_mapping, 2, ValueError, "^dst_kernel_size=2 cannot keep the output size"),
        (q.create_conv_nd_bn_and_apply_mapping, 6, ValueError, "^dst_kernel_size=6 cannot keep the output size"),
        (q.conv_nd_bn_like, 4, ValueError, "^dst_kernel_size=4 cannot keep the output size"),
        (q.conv_nd_like, -3, ValueError, r"^dst_kernel_size must be positive, got -3$"),
        (q.create_conv_nd_and_apply_mapping, -1, ValueError, r"^dst_kernel_size must be positive, got -1$"),
        (q.conv_nd_like, (5, 0), ValueError, r"^dst_kernel_size must be positive, got \(5, 0\)$"),
        (q.conv_nd_like, (5,), ValueError, "^dst_kernel_size must hold 2 sizes, one per spatial dimension"),
        (q.conv_nd_like, True, TypeError, _arg_error("dst_kernel_size", "int", "bool")),
        (q.conv_nd_like, 5.0, TypeError, _arg_error("dst_kernel_size", "int", "float")),
        (q.conv_nd_like, (5, np.float64(5)), TypeError, _arg_error("dst_kernel_size", "int", "numpy.float64")),
    ],
    ids=[
        "even-growth",
        "even-growth-in-one-dimension",
        "even-shrink-created",
        "even-growth-with-bn",
        "even-growth-like-with-bn",
        "negative",
        "negative-created",
        "zero-in-a-pair",
        "pair-too-short",
        "bool",
        "float",
        "float-in-a-pair",
    ],
)
def test_refused_kernel_sizes(create, dst_kernel_size, error, message):
    conv, bn = nn.Conv2d(4, 4, 3, padding=1), _trained_bn(4)
    before = [tensor.clone() for tensor in (*conv.state_dict().values(), *bn.state_dict().values())]
    args = {
        q.conv_nd_like: (conv, 4, 4),
        q.conv_nd_bn_like: (conv, bn, 4, 4),
        q.create_conv_nd_and_apply_mapping: (conv, 4, 4, None, None),
        q.create_conv_nd_bn_and_apply_mapping: (conv, bn, 4, 4, None, None),
    }[create]
    with pytest.raises(error, match=message):
        create(*args, dst_kernel_size=dst_kernel_size)
    after = [*conv.state_dict().values(), *bn.state_dict().values()]
    assert len(before) == len(after) and all(torch.equal(b, a) for b, a in zip(before, after))


@pytest.mark.parametrize("dst_kernel_size", [np.int64(5), torch.tensor(5), [5, 5], torch.Size([5, 5])])
def test_integer_kernel_sizes_of_other_types(dst_kernel_size):
    dst = q.conv_nd_like(nn.Conv2d(4, 4, 3, padding=1), 4, 4, dst_kernel_size)
    assert dst.kernel_size == (5, 5) and dst.padding == (2, 2)
    assert all(type(size) is int for size in dst.kernel_size + dst.padding)


@pytest.mark.parametrize("stride", [1, 2])
def test_depthwise_block_narrowed_and_shrunk(stride):
    channels, kept = 32, 16
    conv = nn.Conv2d(channels, channels, 5, stride=stride, padding=2, groups=channels, bias=False)
    bn = _trained_bn(channels)
    mapping = get_mapping_from_bn(bn, kept)
    kept_channels = [src for src, _ in mapping]
    dropped = sorted(set(range(channels)) - set(kept_channels))
    with torch.no_grad():
        # The kept channels are strongest in the lower-right window; the dropped
        # ones are far stronger in the upper-left one, which must not count.
        conv.weight.normal_(std=0.1)
        conv.weight[kept_channels, :, 2:, 2:] += 1.0
        conv.weight[dropped, :, :3, :3] += 10.0

    dst_conv, dst_bn = q.create_conv2d_bn_and_apply_mapping(conv, bn, kept, kept, mapping, None, dst_kernel_size=3)

    assert dst_conv.groups == kept and dst_conv.kernel_size == (3, 3)
    assert torch.equal(dst_conv.weight.detach(), conv.weight.detach()[kept_channels][:, :, 2:, 2:])
    assert torch.equal(dst_bn.running_var, bn.running_var[kept_channels])
    block, variant = nn.Sequential(conv, bn).eval(), nn.Sequential(dst_conv, dst_bn).eval()
    x = torch.randn(1, channels, 14, 14)
    assert variant(x[:, kept_channels]).shape == (1, kept, 14 // stride, 14 // stride)
    assert variant(x[:, kept_channels]).shape[2:] == block(x).shape[2:]


@pytest.mark.parametrize("stride", [1, 2])
def test_basic_block_halved_with_grown_kernels(stride):
    downsample = None
    if stride != 1:
        downsample = nn.Sequential(nn.Conv2d(16, 32, 1, stride=stride, bias=False), nn.BatchNorm2d(32))
    block = BasicBlock(16 if stride != 1 else 32, 32, stride=stride, downsample=downsample)
    block.bn1 = _trained_bn(32)
    mapping = get_mapping_from_bn(block.bn1, 16)
    kept = [src for src, _ in mapping]
    conv1, bn1 = block.conv1, block.bn1
    block.conv1, block.bn1 = q.create_conv2d_bn_and_apply_mapping(
        conv1, bn1, conv1.in_channels, 16, mapping, None, dst_kernel_size=5
    )
    block.conv2 = q.create_conv2d_and_apply_mapping(block.conv2, 16, 32, None, mapping, dst_kernel_size=5)

    # The 3x3 kernels sit at the centre of the 5x5 ones, the border is 0.
    centre = torch.zeros(16, conv1.in_channels, 5, 5)
    centre[:, :, 1:4, 1:4] = conv1.weight.detach()[kept]
    assert torch.equal(block.conv1.weight.detach(), centre)
    assert block.conv1.padding == (2, 2) and block.conv2.padding == (2, 2)
    x = torch.randn(2, conv1.in_channels, 16, 16)
    assert block.eval()(x).shape == (2, 32, 16 // stride, 16 // stride)


@pytest.mark.parametrize("nd_name", [name for name in dir(q) if "conv_nd" in name and not name.startswith("_")])
def test_dimension_names_are_the_nd_functions(nd_name):
    function = getattr(q, nd_name)
    assert all(getattr(q, nd_name.replace("_nd", dim)) is function for dim in ("1d", "2d", "3d"))
    assert function.__name__ == nd_name


# A depthwise layer narrowed by channel mappings: (source, in channels kept, out channels kept).
_KEEP = [(0, 0), (3, 1), (5, 2)]
_DOUBLED = [(2, 0), (3, 1), (6, 2), (7, 3)]


@pytest.mark.parametrize(
    "src, in_mapping, out_mapping",
    [
        pytest.param(nn.Conv2d(8, 8, 3, padding=1, groups=8), _KEEP, _KEEP, id="depthwise-in-mapping-names-channels"),
        pytest.param(nn.Conv2d(8, 8, 3, padding=1, groups=8), [(5, -1), (0, 0), (3, 1)], _KEEP,
                     id="depthwise-pairs-reordered-negative"),
        pytest.param(nn.Conv2d(4, 8, 3, padding=1, groups=4), [(1, 0), (3, 1)], _DOUBLED, id="depthwise-multiplier-2"),
        pytest.param(nn.ConvTranspose2d(8, 8, 3, groups=8), _KEEP, _KEEP, id="transposed-out-mapping-names-channels"),
        pytest.param(nn.ConvTranspose2d(4, 8, 3, groups=4), [(1, 0), (3, 1)], _DOUBLED,
                     id="transposed-multiplier-2"),
    ],
)
def test_depthwise_narrowed_by_channel_mappings_computes_the_kept_channels(src, in_mapping, out_mapping):
    bn = _trained_bn(src.out_channels).eval()
    kept_in = [s for s, _ in sorted(in_mapping, key=lambda pair: pair[1] % len(in_mapping))]
    kept_out = [s for s, _ in out_mapping]
    dst_conv, dst_bn = q.create_conv_nd_bn_and_apply_mapping(
        src, bn, len(in_mapping), len(out_mapping), out_mapping, in_mapping
    )
    assert dst_conv.groups == len(in_mapping)
    x = torch.randn(2, src.in_channels, 6, 6)
    with torch.no_grad():
        expected = bn(src(x))[:, kept_out]
        assert torch.allclose(dst_bn.eval()(dst_conv(x[:, kept_in])), expected, atol=1e-6)


_GROUP_PAIRS = [(0, 0), (1, 1), (4, 2), (5, 3)]  # two channels of each of two groups


@pytest.mark.parametrize(
    "src, in_mapping, out_mapping, name, kind, dst_in",
    [
        pytest.param(nn.Conv2d(8, 8, 3, groups=8), [(0, 0), (2, 1), (5, 2)], _KEEP, "in_mapping", "depthwise", 3,
                     id="depthwise-other-groups"),
        pytest.param(nn.ConvTranspose2d(8, 8, 3, groups=8), [(0, 0), (2, 1), (5, 2)], _KEEP, "out_mapping",
                     "depthwise", 3, id="transposed-other-groups"),
        pytest.param(nn.ConvTranspose2d(4, 8, 3, groups=4), [(1, 0), (3, 1)], [(2, 0), (3, 1), (7, 2), (6, 3)],
                     "out_mapping", "depthwise", 2, id="transposed-groups-permuted-differently"),
        pytest.param(nn.Conv2d(8, 8, 3, groups=2), _GROUP_PAIRS, _GROUP_PAIRS, "in_mapping", "grouped", 4,
                     id="grouped-in-mapping-names-channels"),
        pytest.param(nn.Conv1d(8, 8, 3, groups=2), [(4, 0)], _GROUP_PAIRS, "in_mapping", "grouped", 2,
                     id="grouped-1d-in-mapping-beyond-a-group"),
        pytest.param(nn.ConvTranspose2d(8, 8, 3, groups=2), _GROUP_PAIRS, _GROUP_PAIRS, "out_mapping", "grouped", 4,
                     id="grouped-transposed-out-mapping-names-channels"),
    ],
)
def test_channel_mappings_that_do_not_fit_the_groups_are_refused(src, in_mapping, out_mapping, name, kind, dst_in):
    dst = q.conv_nd_like(src, dst_in, len(out_mapping))
    before = _state(src, dst)
    with pytest.raises(ValueError, match=f"^{name} names channels of the {kind} {type(src).__name__}"):
        q.conv_nd_apply_mapping(src, dst, out_mapping, in_mapping)
    assert _unchanged(before, src, dst)


@pytest.mark.parametrize(
    "src, dst, mapping, refused",
    [
        pytest.param(nn.Conv2d(8, 8, 3, groups=8), nn.Conv2d(3, 3, 3), _KEEP, "is not depthwise while src_conv",
                     id="depthwise-into-dense-would-broadcast-the-kernel"),
        pytest.param(nn.ConvTranspose2d(8, 8, 3, groups=8), nn.ConvTranspose2d(3, 3, 3), _KEEP,
                     "is not depthwise while src_conv", id="transposed-depthwise-into-dense"),
        pytest.param(nn.Conv2d(8, 8, 3, groups=2), nn.Conv2d(8, 4, 3, groups=4), _KEEP[:1],
                     "does not have the groups of src_conv", id="grouped-into-other-groups"),
        pytest.param(nn.Conv2d(4, 4, 3), nn.Conv2d(4, 4, 3, groups=2), _KEEP[:1], "groups its channels while src_conv",
                     id="dense-into-grouped"),
        pytest.param(nn.Conv2d(1, 4, 3), nn.Conv2d(2, 4, 3, groups=2), _KEEP[:1], "groups its channels while src_conv",
                     id="one-input-channel-is-dense"),
        pytest.param(nn.Conv2d(8, 8, 3, groups=8), nn.Conv2d(3, 3, 3, groups=3), _KEEP, None, id="depthwise-into-depthwise"),
        # A depthwise layer narrowed to one input channel: one group kept.
        pytest.param(nn.Conv2d(4, 8, 3, groups=4), nn.Conv2d(1, 2, 3), [(5, 1), (4, 0)], None,
                     id="depthwise-into-one-input-channel"),
    ],
)
def test_a_layer_copies_only_into_one_grouped_alike(src, dst, mapping, refused):
    before = _state(src, dst)
    if refused is None:
        q.conv_nd_apply_mapping(src, dst, mapping, None)
        order = [s for s, _ in sorted(mapping, key=lambda pair: pair[1])]
        assert torch.equal(dst.weight.detach(), src.weight.detach()[order])
        return
    with pytest.raises(ValueError, match=f"^dst_conv .* {refused}"):
        q.conv_nd_apply_mapping(src, dst, mapping, None)
    assert _unchanged(before, src, dst)


@pytest.mark.parametrize(
    "src, dst_in, dst_out, out_mapping, in_mapping, message",
    [
        # Channels 0-15 lie in two of the four groups: dst groups 1 and 3 would read other inputs.
        pytest.param(nn.Conv2d(16, 32, 3, groups=4), 16, 16, [(i, i) for i in range(16)], None,
                     "out_mapping breaks the groups of the grouped Conv2d (groups=4): source channel 4 of group 0 "
                     "goes to destination channel 4 of group 1", id="grouped-first-channels"),
        pytest.param(nn.ConvTranspose1d(8, 8, 3, groups=2), 4, 8, None, [(0, 0), (1, 1), (2, 2), (3, 3)],
                     "in_mapping breaks the groups of the grouped ConvTranspose1d (groups=2): source channel 2 of "
                     "group 0 goes to destination channel 2 of group 1", id="grouped-transposed"),
        pytest.param(nn.Conv2d(4, 8, 3, groups=4), 2, 4, [(0, 0), (2, 1), (4, 2), (6, 3)], None,
                     "out_mapping mixes the groups of the depthwise Conv2d (groups=4): destination group 0 takes "
                     "channels of source groups 0 and 1", id="depthwise-multiplier-2"),
    ],
)
def test_a_mapping_that_breaks_the_groups_is_refused(src, dst_in, dst_out, out_mapping, in_mapping, message):
    dst = q.conv_nd_like(src, dst_in, dst_out)
    before = _state(src, dst)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        q.conv_nd_apply_mapping(src, dst, out_mapping, in_mapping)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        q.create_conv_nd_bn_and_apply_mapping(src, _trained_bn(src.out_channels), dst_in, dst_out, out_mapping,
                                              in_mapping)
    assert _unchanged(before, src, dst)
