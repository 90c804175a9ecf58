"""Weights manipulation keeps the layers it copies: every convolution,
transposed convolution, linear layer and batch norm of every entry of the
table rebuilt, narrowed, widened and given a larger kernel. The oracle is the
source layer on the inputs it gets in the entry: restricted to the kept
channels, or equal where nothing is dropped (new input channels get zero
weights, a larger kernel is centred)."""

import copy
from typing import Callable, NamedTuple

import pytest
import torch
from torch import nn

from nuvra.utils.weights_manipulation import (
    create_bn_and_apply_mapping,
    create_conv_nd_and_apply_mapping,
    create_linear_and_apply_mapping,
)
from tests.roads import model_checks as checks
from tests.roads.awkward_models import entry_params

_CONVOLUTIONS = (nn.Conv1d, nn.Conv2d, nn.Conv3d, nn.ConvTranspose1d, nn.ConvTranspose2d, nn.ConvTranspose3d)
_KINDS = _CONVOLUTIONS + (nn.Linear, nn.modules.batchnorm._BatchNorm)


def layers_with_inputs(model, inputs):
    """``(name, layer, its first input)`` of every layer the functions take, as the entry runs."""
    found = {}

    def keep_first_input(name):
        def hook(module, args):
            found.setdefault(name, (module, args[0]))

        return hook

    handles = [
        module.register_forward_pre_hook(keep_first_input(name))
        for name, module in model.named_modules()
        if isinstance(module, _KINDS)
    ]
    try:
        checks.reference(model, inputs)
    finally:
        for handle in handles:
            handle.remove()
    return [(name, module, x) for name, (module, x) in found.items()]


class Variant(NamedTuple):
    """A layer built from ``source``, the input it runs on and what it must
    give: ``oracle(source)``, the source's own computation on its input,
    in whatever mode the source is."""

    layer: nn.Module
    x: torch.Tensor
    oracle: Callable[[nn.Module], torch.Tensor]


def _channels(module):
    if isinstance(module, nn.Linear):
        return module.in_features, module.out_features, 1
    if isinstance(module, _CONVOLUTIONS):
        return module.in_channels, module.out_channels, module.groups
    return module.num_features, module.num_features, module.num_features


def _run(module, x):
    # The layer's own computation: ``x`` is its input as the entry runs,
    # after its pre-hooks; hooks belong to the model, not to the layer.
    with torch.no_grad():
        return copy.deepcopy(module).forward(x)


def _build(source, x, kind):
    """The variant ``kind`` of ``source`` on input ``x``, or None where the kind does not apply."""
    c_in, c_out, groups = _channels(source)
    itself = lambda module: _run(module, x)  # noqa: E731 - the oracle of a variant computing all the source does
    if isinstance(source, nn.modules.batchnorm._BatchNorm):
        if kind == "rebuilt":
            return Variant(create_bn_and_apply_mapping(source, c_in, None), x, itself)
        if kind == "first-half-of-outputs":
            half = c_in // 2
            layer = create_bn_and_apply_mapping(source, half, [(i, i) for i in range(half)])
            return Variant(layer, x[:, :half], lambda module: _run(module, x)[:, :half])
        return None
    linear = isinstance(source, nn.Linear)
    create = create_linear_and_apply_mapping if linear else create_conv_nd_and_apply_mapping
    # Features are the last dimension of a linear layer's input, channels the second of a convolution's.
    dim = -1 if linear else 1
    depthwise = groups == c_in and c_in > 1
    if kind == "rebuilt":
        return Variant(create(source, c_in, c_out, None, None), x, itself)
    if kind in ("first-half-of-outputs", "every-other-output"):
        kept = list(range(c_out // 2)) if kind == "first-half-of-outputs" else list(range(0, c_out, 2))
        out_mapping = [(src, dst) for dst, src in enumerate(kept)]

        def kept_outputs(module):
            return _run(module, x).index_select(dim, torch.tensor(kept))

        if depthwise:
            layer = create(source, len(kept), len(kept), out_mapping, out_mapping)
            return Variant(layer, x.index_select(dim, torch.tensor(kept)), kept_outputs)
        return Variant(create(source, c_in, len(kept), out_mapping, None), x, kept_outputs)
    if kind == "two-more-inputs" and groups == 1:
        shape = list(x.shape)
        shape[dim] = 2
        extra = torch.randn(shape, dtype=x.dtype, generator=torch.Generator().manual_seed(1))
        layer = create(source, c_in + 2, c_out, None, [(i, i) for i in range(c_in)], init_w_const=0.0)
        return Variant(layer, torch.cat([x, extra], dim=dim), itself)
    if kind.startswith("kernel-plus-") and isinstance(source, _CONVOLUTIONS):
        grown = source.kernel_size[0] + int(kind[-1])
        layer = create(source, c_in, c_out, None, None, dst_kernel_size=grown)
        return Variant(layer, x, itself)
    return None


# (Plain convolutions refuse a kernel grown by one tap: no padding serves it exactly.)
_VARIANTS = ["rebuilt", "first-half-of-outputs", "every-other-output", "two-more-inputs", "kernel-plus-1", "kernel-plus-2"]


@pytest.mark.parametrize("kind", _VARIANTS)
@pytest.mark.parametrize("entry, dtype", entry_params())
def test_built_layers_compute_what_their_source_computes_on_the_kept_channels(entry, dtype, kind):
    model, inputs = entry.build(dtype), entry.inputs(dtype)
    fresh_layers = {name: layer for name, layer, _ in layers_with_inputs(entry.build(dtype, seed=1), inputs)}
    for name, source, x in layers_with_inputs(model, inputs):
        before = checks.snapshot(source)
        variant, error = checks.attempt(lambda: _build(source, x, kind))
        checks.assert_unchanged(source, before)
        if error is not None:
            checks.assert_clear_refusal(error, ["mapping", "kernel", "groups", type(source).__name__])
            continue
        if variant is None:
            continue
        where = f"{name} ({type(source).__name__}), {kind}"
        try:
            checks.assert_keeps_model(
                variant.layer, source, ((variant.x,), {}), variant.oracle(source), dtype,
                fresh=lambda: _build(fresh_layers[name], x, kind).layer,
                reference=lambda module, _: variant.oracle(module),
            )
        except AssertionError as failure:
            raise AssertionError(f"{where}: {failure}") from failure


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_layers_built_under_inference_mode_train(entry, dtype):
    model, inputs = entry.build(dtype), entry.inputs(dtype)
    for name, source, x in layers_with_inputs(model, inputs):
        checks.assert_built_under_inference_mode_trains(
            lambda: _build(source, x, "rebuilt").layer, ((x,), {}), [type(source).__name__]
        )
