"""Layers made like a source compute what the source computes.

The oracle of a narrowed layer: the source's output at the kept output
channels, for an input whose dropped channels are zero, equals the new
layer's output for the kept input channels (and anything at its unmapped
inputs). The oracle of a grown kernel: the source's output itself.
"""

import copy
import pickle

import pytest
import torch
from torch import nn

from nuvra.utils.weights_manipulation import quillhaven as q

_DTYPES = [
    pytest.param(torch.float32, "train", False, id="float32-train"),
    pytest.param(torch.float64, "eval", True, id="float64-eval-frozen-weights"),
]


def _tolerance(dtype):
    return dict(atol=1e-5, rtol=1e-5) if dtype == torch.float32 else dict(atol=1e-12, rtol=1e-12)


def _trained(module, dtype, mode, frozen):
    """``module`` in ``dtype`` with random values (positive variances) in ``mode``."""
    module = module.to(dtype).train(mode == "train")
    with torch.no_grad():
        for name, tensor in module.state_dict().items():
            if name.endswith("num_batches_tracked"):
                tensor.fill_(5)
            elif name.endswith("running_var"):
                tensor.uniform_(0.5, 2.0)
            else:
                tensor.normal_()
    if frozen:
        module.weight.requires_grad_(False)
    return module


def _state(*modules):
    return [
        (name, tensor.clone(), tensor.requires_grad, module.training)
        for module in modules
        for name, tensor in module.state_dict(keep_vars=True).items()
    ]


def _assert_unchanged(before, *modules):
    after = _state(*modules)
    flags = [[(name, grad, mode) for name, _, grad, mode in state] for state in (before, after)]
    assert flags[0] == flags[1]
    assert all(torch.equal(b[1], a[1]) for b, a in zip(before, after))


def _assert_follows(dst, src):
    """The new layer's mode, and per tensor its dtype, device and trainable flag, are the source's."""
    assert dst.training == src.training
    for name, tensor in dst.named_parameters():
        assert (tensor.dtype, tensor.device, tensor.requires_grad) == (
            getattr(src, name).dtype,
            getattr(src, name).device,
            getattr(src, name).requires_grad,
        ), name


def _rebuilt(module):
    """A fresh layer made like ``module`` itself, loaded with its state dict."""
    if isinstance(module, q.ConvNd):
        fresh = q.conv_nd_like(module, module.in_channels, module.out_channels)
    elif isinstance(module, q.BatchNormNd):
        fresh = q.bn_like(module, module.num_features)
    else:
        fresh = q.linear_like(module, module.in_features, module.out_features)
    fresh.load_state_dict(module.state_dict())
    return fresh


def _round_trips(layers):
    """The layers as they are, deep-copied, pickled, and rebuilt from their state dicts."""
    yield "as-built", layers
    yield "deepcopy", copy.deepcopy(layers)
    yield "pickle", pickle.loads(pickle.dumps(layers))
    yield "state_dict", [_rebuilt(layer) for layer in layers]


def _run(layers, x):
    # Each run on copies: a batch norm in training mode updates its statistics.
    with torch.no_grad():
        for layer in copy.deepcopy(layers):
            x = layer(x)
    return x


def _inputs(src_channels, dst_channels, in_pairs, spatial, dtype):
    """The source's input with the dropped channels zeroed, and the new layer's
    input holding the kept ones at their positions and noise elsewhere."""
    x = torch.randn((2, src_channels) + spatial, dtype=dtype)
    x_dst = torch.randn((2, dst_channels) + spatial, dtype=dtype)
    kept = torch.zeros(src_channels, dtype=torch.bool)
    for src, dst in in_pairs:
        x_dst[:, dst] = x[:, src]
        kept[src] = True
    x[:, ~kept] = 0
    return x, x_dst


def _pairs(n):
    return [(i, i) for i in range(n)]


_OUT = [(7, 0), (1, 1), (4, 3)]
_IN = [(5, 0), (0, 2)]

# (source, dst in, dst out, out_mapping, in_mapping, input channel pairs, output channel pairs)
_CONV_CASES = {
    "conv1d": (nn.Conv1d(6, 8, 3, padding=1), 3, 4, _OUT, _IN, _IN, _OUT),
    "conv2d": (nn.Conv2d(6, 8, 3, padding=1), 3, 4, _OUT, _IN, _IN, _OUT),
    "conv3d-no-bias": (nn.Conv3d(6, 8, 3, padding=1, bias=False), 3, 4, _OUT, _IN, _IN, _OUT),
    "conv2d-whole": (nn.Conv2d(6, 8, 3, stride=2), 6, 8, None, None, _pairs(6), _pairs(8)),
    "transposed1d": (nn.ConvTranspose1d(6, 8, 3, stride=2, padding=1, output_padding=1), 3, 4, _OUT, _IN, _IN, _OUT),
    "transposed2d": (nn.ConvTranspose2d(6, 8, 3, stride=2, padding=1), 3, 4, _OUT, _IN, _IN, _OUT),
    "transposed3d": (nn.ConvTranspose3d(6, 8, 2, stride=2), 3, 4, _OUT, _IN, _IN, _OUT),
    # A grayscale stem widened to three inputs stays dense.
    "one-channel-conv1d-widened": (nn.Conv1d(1, 4, 3), 3, 4, None, [(0, 0)], [(0, 0)], _pairs(4)),
    "one-channel-conv2d-widened": (nn.Conv2d(1, 12, 3), 3, 12, None, [(0, 1)], [(0, 1)], _pairs(12)),
    "one-channel-transposed-widened": (nn.ConvTranspose2d(1, 4, 3, stride=2), 3, 4, None, [(0, 2)], [(0, 2)],
                                       _pairs(4)),
    # Grouped: every kept channel stays in its group; the input mapping gives
    # positions within one group.
    "grouped2d": (nn.Conv2d(8, 12, 3, padding=1, groups=2), 4, 6, [(0, 0), (2, 1), (5, 2), (6, 3), (7, 4), (11, 5)],
                  [(1, 0), (3, 1)], [(1, 0), (3, 1), (5, 2), (7, 3)],
                  [(0, 0), (2, 1), (5, 2), (6, 3), (7, 4), (11, 5)]),
    "grouped1d-one-group-kept": (nn.Conv1d(8, 8, 3, groups=4), 8, 8, [(3, 2), (2, 3)], None, _pairs(8),
                                 [(3, 2), (2, 3)]),
    "grouped-transposed2d": (nn.ConvTranspose2d(8, 12, 3, stride=2, groups=2), 4, 6, [(0, 0), (2, 1), (5, 2)],
                             [(1, 0), (3, 1), (5, 2), (7, 3)], [(1, 0), (3, 1), (5, 2), (7, 3)],
                             [(0, 0), (2, 1), (5, 2), (6, 3), (8, 4), (11, 5)]),
    # Depthwise: the groups narrow with the channels.
    "depthwise2d": (nn.Conv2d(8, 8, 3, padding=1, groups=8), 3, 3, [(0, 0), (3, 1), (5, 2)], None,
                    [(0, 0), (3, 1), (5, 2)], [(0, 0), (3, 1), (5, 2)]),
    "depthwise1d-in-mapping-names-channels": (nn.Conv1d(8, 8, 3, groups=8), 3, 3, [(0, 0), (3, 1), (5, 2)],
                                              [(0, 0), (3, 1), (5, 2)], [(0, 0), (3, 1), (5, 2)],
                                              [(0, 0), (3, 1), (5, 2)]),
    "depthwise-multiplier-2": (nn.Conv2d(4, 8, 3, groups=4), 2, 4, [(2, 0), (3, 1), (6, 2), (7, 3)],
                               [(1, 0), (3, 1)], [(1, 0), (3, 1)], [(2, 0), (3, 1), (6, 2), (7, 3)]),
    "depthwise-transposed": (nn.ConvTranspose2d(4, 4, 3, groups=4), 2, 2, None, [(1, 0), (2, 1)],
                             [(1, 0), (2, 1)], [(1, 0), (2, 1)]),
    "depthwise-transposed-multiplier-2": (nn.ConvTranspose1d(4, 8, 3, groups=4), 2, 4, None, [(1, 0), (3, 1)],
                                          [(1, 0), (3, 1)], [(2, 0), (3, 1), (6, 2), (7, 3)]),
    "depthwise-transposed-out-mapping-names-channels": (nn.ConvTranspose2d(4, 8, 3, groups=4), 2, 4,
                                                        [(2, 0), (3, 1), (6, 2), (7, 3)], [(1, 0), (3, 1)],
                                                        [(1, 0), (3, 1)], [(2, 0), (3, 1), (6, 2), (7, 3)]),
}

_BATCH_NORMS = {1: nn.BatchNorm1d, 2: nn.BatchNorm2d, 3: nn.BatchNorm3d}


def _create(src, bn, dst_in, dst_out, out_mapping, in_mapping):
    return [q.create_conv_nd_and_apply_mapping(src, dst_in, dst_out, out_mapping, in_mapping)]


def _create_with_bn(src, bn, dst_in, dst_out, out_mapping, in_mapping):
    return list(q.create_conv_nd_bn_and_apply_mapping(src, bn, dst_in, dst_out, out_mapping, in_mapping))


def _like_then_apply(src, bn, dst_in, dst_out, out_mapping, in_mapping):
    dst_conv, dst_bn = q.conv_nd_bn_like(src, bn, dst_in, dst_out)
    q.conv_nd_bn_apply_mapping(src, bn, dst_conv, dst_bn, out_mapping, in_mapping)
    return [dst_conv, dst_bn]


@pytest.mark.parametrize(
    "route", [_create, _create_with_bn, _like_then_apply], ids=["create", "create-bn", "like-apply-bn"]
)
@pytest.mark.parametrize("dtype, mode, frozen", _DTYPES)
@pytest.mark.parametrize("case", sorted(_CONV_CASES))
def test_a_narrowed_convolution_computes_the_kept_channels(case, dtype, mode, frozen, route):
    src, dst_in, dst_out, out_mapping, in_mapping, in_pairs, out_pairs = _CONV_CASES[case]
    spatial_dims = len(src.kernel_size)
    src = _trained(copy.deepcopy(src), dtype, mode, frozen)
    bn = _trained(_BATCH_NORMS[spatial_dims](src.out_channels), dtype, mode, frozen)
    source = [src] if route is _create else [src, bn]
    before = _state(src, bn)

    layers = route(src, bn, dst_in, dst_out, out_mapping, in_mapping)

    _assert_unchanged(before, src, bn)
    for layer, origin in zip(layers, source):
        _assert_follows(layer, origin)
    assert layers[0].groups == (dst_in if src.groups == src.in_channels > 1 else src.groups)
    x, x_dst = _inputs(src.in_channels, dst_in, in_pairs, (5,) * spatial_dims, dtype)
    expected = _run(source, x)[:, [s for s, _ in out_pairs]]
    for how, built in _round_trips(layers):
        got = _run(built, x_dst)[:, [d for _, d in out_pairs]]
        assert got.dtype == dtype and torch.allclose(got, expected, **_tolerance(dtype)), how


_LINEAR_AND_BN_CASES = {
    "linear": (lambda: nn.Linear(6, 8), (3, 4), (_OUT, _IN), _IN, _OUT),
    "linear-no-bias-widened": (lambda: nn.Linear(2, 3, bias=False), (4, 5), ([(2, 4)], [(1, 3)]), [(1, 3)], [(2, 4)]),
    "batch-norm1d": (lambda: nn.BatchNorm1d(6), (3,), ([(5, 0), (1, 2)],), [(5, 0), (1, 2)], [(5, 0), (1, 2)]),
    "batch-norm2d-no-bias": (lambda: nn.BatchNorm2d(6, bias=False), (3,), ([(5, 0), (1, 2)],), [(5, 0), (1, 2)],
                             [(5, 0), (1, 2)]),
    "batch-norm3d-whole": (lambda: nn.BatchNorm3d(3), (3,), (None,), _pairs(3), _pairs(3)),
}


@pytest.mark.parametrize("dtype, mode, frozen", _DTYPES)
@pytest.mark.parametrize("case", sorted(_LINEAR_AND_BN_CASES))
def test_a_narrowed_linear_or_batch_norm_computes_the_kept_features(case, dtype, mode, frozen):
    make, sizes, mappings, in_pairs, out_pairs = _LINEAR_AND_BN_CASES[case]
    src = _trained(make(), dtype, mode, frozen)
    before = _state(src)
    if isinstance(src, nn.Linear):
        dst = q.create_linear_and_apply_mapping(src, *sizes, *mappings)
        spatial = ()
    else:
        dst = q.create_bn_and_apply_mapping(src, *sizes, *mappings)
        spatial = (3,) * int(type(src).__name__[-2])
    _assert_unchanged(before, src)
    _assert_follows(dst, src)
    width = src.in_features if isinstance(src, nn.Linear) else src.num_features
    x, x_dst = _inputs(width, dst.in_features if isinstance(dst, nn.Linear) else dst.num_features, in_pairs,
                       spatial, dtype)
    expected = _run([src], x)[:, [s for s, _ in out_pairs]]
    for how, built in _round_trips([dst]):
        got = _run(built, x_dst)[:, [d for _, d in out_pairs]]
        assert torch.allclose(got, expected, **_tolerance(dtype)), how


# --- kernels of other sizes ----------------------------------------------------------

# (source, kernel sizes from 1 to 7 that no padding can serve)
_KERNEL_CASES = {
    "stride-1": (nn.Conv2d(3, 3, 3, padding=1), {2, 4, 6}),
    "stride-2": (nn.Conv2d(3, 3, 3, stride=2, padding=1), {2, 4, 6}),
    # At an even dilation an odd change keeps the size but moves the taps by half an input step.
    "dilated": (nn.Conv2d(3, 3, 3, padding=2, dilation=2), {2, 4, 6}),
    "dilated-strided": (nn.Conv2d(3, 3, 3, stride=2, padding=3, dilation=3), {2, 4, 6}),
    "kernel-5-strided": (nn.Conv2d(3, 3, 5, stride=2, padding=2), {2, 4, 6}),
    "unpadded": (nn.Conv2d(3, 3, 3), {1, 2, 4, 6}),
    "even-unpadded": (nn.Conv2d(3, 3, 2), {1, 3, 5, 7}),
    "same-string-dilated": (nn.Conv2d(3, 3, 3, padding="same", dilation=2), {2, 4, 6}),
    "same-string-even": (nn.Conv2d(3, 3, 4, padding="same"), set()),
    "reflect": (nn.Conv2d(3, 3, 3, padding=1, padding_mode="reflect"), {2, 4, 6}),
    "conv1d": (nn.Conv1d(3, 3, 3, stride=2, padding=1), {2, 4, 6}),
    "conv3d": (nn.Conv3d(3, 3, 3, padding=1), {2, 4, 6}),
    "transposed": (nn.ConvTranspose2d(3, 3, 3, stride=2, padding=1, output_padding=1), set()),
    "transposed-4-stride-2": (nn.ConvTranspose2d(3, 3, 4, stride=2, padding=1), set()),
    "transposed-2-stride-2": (nn.ConvTranspose1d(3, 3, 2, stride=2), set()),
    "transposed-dilated": (nn.ConvTranspose2d(3, 3, 3, stride=2, padding=2, dilation=2, output_padding=1), {2, 4, 6}),
    "transposed-stride-3": (nn.ConvTranspose2d(3, 3, 5, stride=3, padding=2, output_padding=2), set()),
    "transposed-unpadded": (nn.ConvTranspose1d(3, 3, 3, stride=2), {1}),
    "transposed-dilation-above-stride": (nn.ConvTranspose2d(3, 3, 3, padding=1, dilation=3, output_padding=2),
                                         {1, 2, 4, 6}),
    "transposed3d": (nn.ConvTranspose3d(3, 3, 3, stride=2, padding=1, output_padding=1), set()),
}


def _outputs(module, size, dtype=torch.float64):
    torch.manual_seed(size)
    x = torch.randn((2, module.in_channels) + (size,) * len(module.kernel_size), dtype=dtype)
    with torch.no_grad():
        return module(x)


def _masked_to_centre(src, kernel):
    """The source with every tap outside its centred window of ``kernel`` taps
    zeroed, and that window made the strongest."""
    start = (src.kernel_size[0] - kernel) // 2
    window = (slice(None), slice(None)) + (slice(start, start + kernel),) * len(src.kernel_size)
    masked = copy.deepcopy(src)
    with torch.no_grad():
        centre = masked.weight[window].clone()
        masked.weight.zero_()
        masked.weight[window] = centre
    return masked


@pytest.mark.parametrize("kernel", range(1, 8))
@pytest.mark.parametrize("case", sorted(_KERNEL_CASES))
@pytest.mark.filterwarnings("ignore:Using padding='same' with even kernel")
def test_a_kernel_of_another_size_keeps_the_output(case, kernel):
    src, refused = _KERNEL_CASES[case]
    src = copy.deepcopy(src).double()
    if kernel in refused:
        before = _state(src)
        with pytest.raises(ValueError, match=f"^dst_kernel_size={kernel} cannot keep the output"):
            q.create_conv_nd_and_apply_mapping(src, 3, 3, None, None, dst_kernel_size=kernel)
        _assert_unchanged(before, src)
        return
    delta = kernel - src.kernel_size[0]
    # A shrunk kernel keeps its strongest window: made the centred one, the
    # source without the other taps is the oracle (for an even change, where
    # the centre is one window).
    oracle = _masked_to_centre(src, kernel) if delta < 0 and delta % 2 == 0 else src
    built = q.create_conv_nd_and_apply_mapping(oracle, 3, 3, None, None, dst_kernel_size=kernel)
    # Made in two steps, the copy finds the kernel where the padding puts it.
    like = q.conv_nd_like(oracle, 3, 3, kernel)
    q.conv_nd_apply_mapping(oracle, like, None, None)
    for dst in (built, like):
        assert dst.kernel_size == (kernel,) * len(src.kernel_size)
        for size in (5, 6):
            expected = _outputs(oracle, size)
            if delta > 0 or oracle is not src:
                assert torch.allclose(_outputs(dst, size), expected, atol=1e-12), (size, dst)
            else:
                assert _outputs(dst, size).shape == expected.shape, (size, dst)


@pytest.mark.parametrize("kernel", [5, 6, 7])
def test_a_grown_transposed_kernel_never_gives_another_output_for_an_output_size(kernel):
    # An odd change moves the range of output sizes the layer serves by one
    # dilation step: a size outside it is refused, every other one is exact.
    src = nn.ConvTranspose2d(4, 4, 4, stride=3, padding=1).double()
    dst = q.create_conv_nd_and_apply_mapping(src, 4, 4, None, None, dst_kernel_size=kernel)
    x = torch.randn(1, 4, 5, 5, dtype=torch.float64)
    served = 0
    with torch.no_grad():
        for size in range(14, 17):  # the sizes the source serves
            try:
                got = dst(x, output_size=[size, size])
            except ValueError as e:
                assert "requested an output size of" in str(e)
                continue
            assert torch.allclose(got, src(x, output_size=[size, size]), atol=1e-12), size
            served += 1
    assert served >= 2 and (served == 3 or kernel % 2 != src.kernel_size[0] % 2)


def test_a_destination_padded_otherwise_takes_the_kernel_centred():
    # A layer made by hand, whose padding puts the kernel nowhere exact.
    src = nn.Conv2d(2, 2, 3, padding=1)
    dst = nn.Conv2d(2, 2, 5, padding=0)
    q.conv_nd_apply_mapping(src, dst, None, None)
    expected = torch.zeros(2, 2, 5, 5)
    expected[:, :, 1:4, 1:4] = src.weight.detach()
    assert torch.equal(dst.weight.detach(), expected)
