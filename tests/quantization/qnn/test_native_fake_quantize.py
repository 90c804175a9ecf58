"""The native fake-quantization node against the torch operations it replaces.

Outputs and input gradients must be bit for bit those of the torch path (the
quantizers' ``_torch_brisquet``); the range-parameter gradients, sums over the
tensor, agree to the rounding of those sums. The native scaling by clipped
factors gives bit for bit the values and gradients of its two operations.
"""

import warnings

import pytest
import torch
import torch.nn as nn

from nuvra.quantization.qnn.brisquet import AsymmetricFakeQuantization, SymmetricFakeQuantization
from nuvra.quantization.qnn.native_fake_quantize import clipped_scale
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import (
    QuantizationType,
    TensorInfo,
    differentiable_round_half_to_even,
    differentiable_round_half_up,
)
from tests.conftest import requires_cuda

_DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16]
_ROUNDINGS = {"half-up": differentiable_round_half_up, "half-to-even": differentiable_round_half_to_even}
# (input shape, channel axis or None for one range per tensor, memory format)
_LAYOUTS = {
    "layerwise": ((3, 5, 7), None, None),
    "layerwise-channels-last": ((2, 6, 5, 4), None, torch.channels_last),
    "layerwise-empty": ((0, 4), None, None),
    "layerwise-three-chunks": ((5, 7000), None, None),
    "weight-axis-0": ((6, 3, 3, 3), 0, None),
    "activation-axis-1": ((2, 5, 4, 3), 1, None),
    "negative-axis": ((4, 9), -1, None),
    "bias": ((8,), 0, None),
    "weight-long-rows": ((3, 2000), 0, None),
}
# Range-parameter gradients: the native sums are exact to double precision, the
# torch sums round in the tensor's type; the relative tolerance covers both.
_RANGE_GRAD_RTOL = {torch.float32: 1e-5, torch.float64: 1e-12, torch.float16: 4e-3, torch.bfloat16: 3e-2}


def _quantizer(quantizer_class, layout, dtype, rounding, num_bits):
    shape, axis, _ = layout
    info = None if axis is None else TensorInfo(shape=shape, channel_axis=axis)
    quantizer = quantizer_class(info, rounding_function=rounding, num_bits=num_bits, device="cpu", dtype=dtype)
    generator = torch.Generator().manual_seed(len(shape) * 31 + num_bits)

    def uniform(low, high):
        values = torch.rand(quantizer.alpha_threshold.shape, generator=generator, dtype=torch.float64)
        return (low + (high - low) * values).to(dtype)

    with torch.no_grad():
        # Factors inside and outside their clips; one channel of zero range.
        if quantizer_class is SymmetricFakeQuantization:
            quantizer.threshold.copy_(uniform(0.2, 2.0))
            quantizer.alpha_threshold.copy_(uniform(0.0, 1.5))
            quantizer.threshold.view(-1)[:1].zero_()
        else:
            quantizer.threshold_min.copy_(uniform(-2.0, 0.0))
            quantizer.threshold_max.copy_(uniform(0.0, 3.0))
            quantizer.alpha_threshold.copy_(uniform(-0.3, 0.5))
            quantizer.alpha_width.copy_(uniform(0.4, 1.1))
            quantizer.threshold_min.view(-1)[:1].zero_()
            quantizer.threshold_max.view(-1)[:1].zero_()
    return quantizer


def _input(quantizer, layout, dtype):
    # Random values up to beyond the range, and values at and next to the
    # ties of the grid (half-integer multiples of the scale), where a
    # rounding that differs by one ulp picks another level.
    shape, _, memory_format = layout
    generator = torch.Generator().manual_seed(sum(shape) + 7)
    with torch.no_grad():
        scale = quantizer.calc_scale().to(torch.float64)
    random = torch.randn(shape, generator=generator, dtype=torch.float64) * 2
    ties = (torch.randint(-140, 140, shape, generator=generator) + 0.5) * scale
    value = torch.where(torch.rand(shape, generator=generator) < 0.5, random, ties).to(dtype)
    nudged = torch.nextafter(value, torch.full_like(value, float("inf")))
    value = torch.where(torch.rand(shape, generator=generator) < 0.2, nudged, value)
    if value.numel():
        value.view(-1)[:3] = torch.tensor([0.0, -0.0, 1e-30], dtype=dtype)
    if memory_format is not None:
        value = value.contiguous(memory_format=memory_format)
    return value


def _run(quantizer, compute, value, grad_output):
    quantizer.zero_grad(set_to_none=True)
    value = value.detach().clone(memory_format=torch.preserve_format).requires_grad_()
    output = compute(value)
    output.backward(grad_output)
    grads = [p.grad for p in quantizer.parameters() if p.requires_grad]
    return output.detach(), value.grad, grads


def _bits(tensor):
    # The bit pattern, so that -0.0 and 0.0 count as different.
    return tensor.view({2: torch.int16, 4: torch.int32, 8: torch.int64}[tensor.element_size()])


@pytest.mark.parametrize("quantizer_class", [SymmetricFakeQuantization, AsymmetricFakeQuantization])
@pytest.mark.parametrize("layout", _LAYOUTS.values(), ids=_LAYOUTS.keys())
@pytest.mark.parametrize("dtype", _DTYPES, ids=str)
@pytest.mark.parametrize(
    "rounding, num_bits", [("half-up", 8), ("half-to-even", 8), ("half-up", 7), ("half-to-even", 2)],
    ids=["half-up-8", "half-to-even-8", "half-up-7", "half-to-even-2"],
)
def test_native_node_gives_the_values_and_gradients_of_the_torch_path(
    quantizer_class, layout, dtype, rounding, num_bits
):
    quantizer = _quantizer(quantizer_class, layout, dtype, _ROUNDINGS[rounding], num_bits)
    value = _input(quantizer, layout, dtype)
    grad_output = torch.randn(value.shape, generator=torch.Generator().manual_seed(5), dtype=torch.float64).to(dtype)
    assert quantizer._native_brisquet(value) is not None, "the native node must take this case"

    native = _run(quantizer, quantizer._brisquet, value, grad_output)
    reference = _run(quantizer, quantizer._torch_brisquet, value, grad_output)

    (output, grad_input, range_grads), (expected, expected_grad_input, expected_range_grads) = native, reference
    assert output.dtype == dtype and output.stride() == expected.stride()
    assert torch.equal(_bits(output), _bits(expected))
    assert torch.equal(_bits(grad_input), _bits(expected_grad_input))
    assert len(range_grads) == len(expected_range_grads)
    for grad, expected_grad in zip(range_grads, expected_range_grads):
        scale = float(expected_grad.abs().max()) if expected_grad.numel() else 0.0
        rtol = _RANGE_GRAD_RTOL[dtype]
        torch.testing.assert_close(grad, expected_grad, rtol=rtol, atol=rtol * scale + 1e-30)


def _arriving_gradient(case, output, weights):
    # The loss of ``output`` for each way its gradient may reach the quantizer;
    # returns the loss and what must stay as it was (or None).
    if case == "fresh":
        return (output * weights).sum(), None
    if case == "kept-by-a-hook":
        kept = []
        output.register_hook(lambda grad: kept.append((grad, grad.clone())))
        return (output * weights).sum(), kept
    if case.endswith("matrix-product"):
        # As a linear layer's weight: the gradient arrives as a view (the
        # transpose of a product) that alone holds the product.
        rows = torch.randn(7, output.shape[-1], generator=torch.Generator().manual_seed(5))
        loss = (nn.functional.linear(rows, output.reshape(-1, output.shape[-1])) * weights.reshape(-1)[:7, None]).sum()
        if case == "view-kept-by-a-hook-of-a-matrix-product":
            kept = []
            output.register_hook(lambda grad: kept.append((grad, grad.clone())))
            return loss, kept
        return loss, None
    if case == "slice-of-a-concatenation":
        # Views of one gradient tensor, handed to both inputs.
        other = torch.zeros_like(output, requires_grad=True)
        joined = torch.cat([output, other])
        return (joined * torch.cat([weights, weights + 1])).sum(), other
    if case == "slice-kept-by-a-hook-of-a-concatenation":
        # A view that alone reaches the quantizer, of a gradient a hook keeps.
        joined = torch.cat([output, torch.zeros_like(output)])
        kept = []
        joined.register_hook(lambda grad: kept.append((grad, grad.clone())))
        return (joined * torch.cat([weights, weights + 1])).sum(), kept
    # An addition hands one gradient tensor to both of its inputs.
    other = torch.zeros_like(output, requires_grad=True)
    return ((output + other) * weights).sum(), other


@pytest.mark.parametrize("quantizer_class", [SymmetricFakeQuantization, AsymmetricFakeQuantization])
@pytest.mark.parametrize(
    "case",
    [
        "fresh",
        "kept-by-a-hook",
        "shared-with-an-addition",
        "matrix-product",
        "view-kept-by-a-hook-of-a-matrix-product",
        "slice-of-a-concatenation",
        "slice-kept-by-a-hook-of-a-concatenation",
    ],
)
def test_input_gradient_reuses_only_a_gradient_nobody_else_sees(quantizer_class, case):
    layout = _LAYOUTS["activation-axis-1"]
    quantizer = _quantizer(quantizer_class, layout, torch.float32, differentiable_round_half_up, 8)
    value = _input(quantizer, layout, torch.float32)
    weights = torch.randn(value.shape, generator=torch.Generator().manual_seed(3))
    grads, arrived_at = {}, {}
    for name, compute in (("native", quantizer._brisquet), ("torch", quantizer._torch_brisquet)):
        leaf = value.clone().requires_grad_()
        output = compute(leaf)
        output.register_hook(lambda grad, name=name: arrived_at.update({name: grad.data_ptr()}))
        loss, witness = _arriving_gradient(case, output, weights)
        loss.backward()
        grads[name] = leaf.grad
        if "kept-by-a-hook" in case:
            kept, copy = witness[0]
            assert torch.equal(kept, copy)
        elif case == "shared-with-an-addition":
            assert torch.equal(witness.grad, weights)
        elif case == "slice-of-a-concatenation":
            assert torch.equal(witness.grad, weights + 1)
    assert torch.equal(_bits(grads["native"]), _bits(grads["torch"]))
    # A gradient no one else holds takes the input gradient in place; one
    # that a hook keeps, or whose memory another input's gradient shares,
    # does not.
    in_place = grads["native"].data_ptr() == arrived_at["native"]
    if case != "shared-with-an-addition":
        assert in_place == (case in ("fresh", "matrix-product"))


def test_range_gradients_do_not_depend_on_the_thread_count():
    # Several chunks per channel: the partial sums meet in a fixed order.
    layout = ((3, 70001), 0, None)
    results = []
    previous = torch.get_num_threads()
    try:
        for threads in (1, 2, 3):
            torch.set_num_threads(threads)
            quantizer = _quantizer(AsymmetricFakeQuantization, layout, torch.float32, differentiable_round_half_up, 8)
            value = _input(quantizer, layout, torch.float32)
            results.append(_run(quantizer, quantizer._brisquet, value, torch.ones_like(value)))
    finally:
        torch.set_num_threads(previous)
    for output, grad_input, range_grads in results[1:]:
        assert torch.equal(output, results[0][0]) and torch.equal(grad_input, results[0][1])
        assert all(torch.equal(grad, first) for grad, first in zip(range_grads, results[0][2]))


class _Subclass(torch.Tensor):
    pass


def _calibrated(quantizer):
    quantizer.threshold.data.fill_(1.0)
    return quantizer


def _layerwise(dtype=None):
    return _calibrated(SymmetricFakeQuantization(None, device="cpu" if dtype else None, dtype=dtype))


def _channelwise():
    return _calibrated(SymmetricFakeQuantization(TensorInfo(shape=(4, 6), channel_axis=0)))


def _threshold_with_grad():
    quantizer = _channelwise()
    quantizer.threshold.requires_grad_()
    return quantizer, torch.randn(4, 6)


def _on_cuda():
    return _layerwise().cuda(), torch.randn(5, device="cuda")


_TORCH_ONLY = {
    "mixed-dtypes": lambda: (_layerwise(torch.float32), torch.randn(5, dtype=torch.float64)),
    "tensor-subclass": lambda: (_layerwise(), torch.randn(5).as_subclass(_Subclass)),
    "channelwise-non-contiguous": lambda: (_channelwise(), torch.randn(6, 4).t()),
    "channelwise-broadcast": lambda: (_channelwise(), torch.randn(3, 4, 6)),
    "threshold-with-grad": _threshold_with_grad,
}


@pytest.mark.parametrize(
    "case",
    [*_TORCH_ONLY.values(), pytest.param(_on_cuda, marks=requires_cuda)],
    ids=[*_TORCH_ONLY.keys(), "cuda"],
)
def test_inputs_the_native_node_leaves_to_torch(case):
    quantizer, value = case()
    assert quantizer._native_brisquet(value) is None
    torch.testing.assert_close(quantizer(value), quantizer._torch_brisquet(value))


def test_a_subclass_that_redefines_the_scale_keeps_its_own():
    class FixedScale(SymmetricFakeQuantization):
        def calc_scale(self):
            return torch.tensor(0.5)

    quantizer = _calibrated(FixedScale(None))
    assert quantizer._native_brisquet(torch.ones(2)) is None
    assert quantizer(torch.tensor([0.3, 1.2, 100.0])).tolist() == [0.5, 1.0, 63.5]


def test_a_graph_of_the_backward_is_refused():
    # The native backward holds no second derivative: better an error than zeros.
    value = torch.randn(4, requires_grad=True)
    output = _layerwise()(value).sum()
    with pytest.raises(RuntimeError, match="differentiable once"):
        torch.autograd.grad(output, value, create_graph=True)


# ---- a layer's scale factors: value * clip(factor, 0, 1.5) in one node

_SCALE_BOUNDS = (0.0, 1.5)


def _factors(shape, dtype):
    # Factors inside, at and beyond both bounds, and a NaN.
    generator = torch.Generator().manual_seed(len(shape) + 11)
    factor = (torch.rand(shape, generator=generator, dtype=torch.float64) * 2.2 - 0.4).to(dtype)
    if factor.numel() >= 5:
        factor.view(-1)[:5] = torch.tensor([0.0, 1.5, -0.0, float("nan"), 1.4999], dtype=torch.float64).to(dtype)
    return factor


def _scaled_run(compute, value, factor, grad_output, needs):
    value = value.clone().requires_grad_(needs[0])
    factor = factor.clone().requires_grad_(needs[1])
    output = compute(value, factor)
    output.backward(grad_output)
    return output.detach(), value.grad, factor.grad


@pytest.mark.parametrize("shape", [(7,), (6, 3, 3, 3), (3, 7000), (0, 4)], ids=["bias", "weight", "long", "empty"])
@pytest.mark.parametrize("dtype", _DTYPES, ids=str)
@pytest.mark.parametrize("needs", [(False, True), (True, True), (True, False)], ids=["factor", "both", "value"])
def test_clipped_scale_gives_the_values_and_gradients_of_the_torch_operations(shape, dtype, needs):
    generator = torch.Generator().manual_seed(3)
    value = torch.randn(shape, generator=generator, dtype=torch.float64).to(dtype)
    factor = _factors(shape, dtype)
    grad_output = torch.randn(shape, generator=generator, dtype=torch.float64).to(dtype)
    native = _scaled_run(lambda v, f: clipped_scale(v, f, *_SCALE_BOUNDS), value, factor, grad_output, needs)
    reference = _scaled_run(lambda v, f: v * torch.clip(f, *_SCALE_BOUNDS), value, factor, grad_output, needs)
    assert native[0].dtype == dtype
    for got, expected in zip(native, reference):
        assert (got is None) == (expected is None)
        if got is not None:
            # NaN where torch has NaN (of whatever payload), the same bits elsewhere.
            nan = torch.isnan(expected)
            assert torch.equal(torch.isnan(got), nan)
            assert torch.equal(_bits(got)[~nan], _bits(expected)[~nan])


_SCALE_TORCH_ONLY = {
    "another-shape": lambda: (torch.randn(4, 3), torch.ones(4, 1)),
    "another-layout": lambda: (torch.randn(4, 3), torch.ones(3, 4).t()),
    "mixed-dtypes": lambda: (torch.randn(5), torch.ones(5, dtype=torch.float64)),
    "tensor-subclass": lambda: (torch.randn(5).as_subclass(_Subclass), torch.ones(5)),
    "integer": lambda: (torch.arange(5), torch.ones(5, dtype=torch.int64)),
}


@pytest.mark.parametrize(
    "case",
    [*_SCALE_TORCH_ONLY.values(), pytest.param(lambda: (torch.randn(5, device="cuda"),) * 2, marks=requires_cuda)],
    ids=[*_SCALE_TORCH_ONLY.keys(), "cuda"],
)
def test_inputs_the_clipped_scale_leaves_to_torch(case):
    value, factor = case()
    assert clipped_scale(value, factor, *_SCALE_BOUNDS) is None


def test_a_layers_scale_factors_take_the_native_node_and_a_trace_the_torch_operations():
    module = WeightQuantizationModule(
        nn.Parameter(torch.randn(4, 3)), nn.Parameter(torch.randn(4)), QuantizationType(use_bias_scale_factors=True), 0
    )
    bias, factor = module.bias_scale_factor.detach() * 0.5, module.bias_scale_factor
    assert module._scaled(bias, factor, "unused").grad_fn.name().endswith("ClippedScale>")
    # A TorchScript trace (an ONNX export's) records the operations themselves.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traced = torch.jit.trace(lambda b, f: module._scaled(b, f, "unused"), (bias, factor.detach()))
    assert {"aten::clamp", "aten::mul"} <= {node.kind() for node in traced.graph.nodes()}


@pytest.mark.parametrize("quantizer_class", [SymmetricFakeQuantization, AsymmetricFakeQuantization])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=str)
def test_a_slice_of_a_larger_tensor_takes_the_native_node_with_the_torch_paths_values(quantizer_class, dtype):
    # A chunk along the channels leaves gaps in memory; one range for the whole
    # tensor quantizes it all the same.
    layout = ((2, 6, 5, 4), None, None)
    quantizer = _quantizer(quantizer_class, layout, dtype, differentiable_round_half_up, 8)
    whole = torch.cat([_input(quantizer, layout, dtype), _input(quantizer, layout, dtype).flip(1)], dim=1)
    grad_output = torch.randn(layout[0], generator=torch.Generator().manual_seed(9)).to(dtype)
    assert quantizer._native_brisquet(whole[:, 3:9]) is not None
    results = []
    for compute in (quantizer._brisquet, quantizer._torch_brisquet):
        quantizer.zero_grad(set_to_none=True)
        leaf = whole.clone().requires_grad_()
        output = compute(leaf[:, 3:9])
        output.backward(grad_output)
        results.append((output.detach(), leaf.grad, [p.grad for p in quantizer.parameters() if p.requires_grad]))
    (output, grad_input, range_grads), (expected, expected_grad_input, expected_range_grads) = results
    assert output.stride() == expected.stride()
    assert torch.equal(_bits(output), _bits(expected))
    assert torch.equal(_bits(grad_input), _bits(expected_grad_input))
    for grad, expected_grad in zip(range_grads, expected_range_grads):
        torch.testing.assert_close(grad, expected_grad, rtol=_RANGE_GRAD_RTOL[dtype], atol=1e-6)


@pytest.mark.parametrize("quantizer_class", [SymmetricFakeQuantization, AsymmetricFakeQuantization])
def test_a_result_the_size_of_a_large_layers_weight_has_the_torch_paths_values(quantizer_class):
    # Results of 32 MiB and more take memory of their own (asked to be backed
    # by huge pages); the values and gradients stay those of the torch path.
    layout = ((1024, 8200), 0, None)
    quantizer = _quantizer(quantizer_class, layout, torch.float32, differentiable_round_half_up, 8)
    value = _input(quantizer, layout, torch.float32)
    grad_output = torch.randn(value.shape, generator=torch.Generator().manual_seed(2))
    output, grad_input, range_grads = _run(quantizer, quantizer._brisquet, value, grad_output)
    expected, expected_grad_input, expected_range_grads = _run(
        quantizer, quantizer._torch_brisquet, value, grad_output
    )
    assert output.nbytes >= 32 << 20
    assert torch.equal(_bits(output), _bits(expected))
    assert torch.equal(_bits(grad_input), _bits(expected_grad_input))
    for grad, expected_grad in zip(range_grads, expected_range_grads):
        scale = float(expected_grad.abs().max())
        torch.testing.assert_close(grad, expected_grad, rtol=1e-5, atol=1e-5 * scale)


def test_saved_tensors_handed_back_in_another_layout_give_the_same_gradients():
    # Saved-tensor hooks (offloading, compression) may return another layout:
    # here a view into a larger tensor.
    def unpack(tensor):
        return torch.cat([tensor, tensor], dim=-1)[..., : tensor.shape[-1]] if tensor.dim() else tensor

    quantizer = _quantizer(SymmetricFakeQuantization, _LAYOUTS["weight-long-rows"], torch.float32,
                           differentiable_round_half_up, 8)
    weight = _input(quantizer, _LAYOUTS["weight-long-rows"], torch.float32)
    factor = _factors(weight.shape, torch.float32)
    grad_output = torch.randn(weight.shape, generator=torch.Generator().manual_seed(4))

    def computed(hooked):
        quantizer.zero_grad(set_to_none=True)
        leaf, leaf_factor = weight.clone().requires_grad_(), factor.clone().requires_grad_()
        with torch.autograd.graph.saved_tensors_hooks(lambda t: t, unpack if hooked else (lambda t: t)):
            output = quantizer._brisquet(clipped_scale(leaf, leaf_factor, *_SCALE_BOUNDS))
        output.backward(grad_output)
        return leaf.grad, leaf_factor.grad, quantizer.alpha_threshold.grad

    for got, expected in zip(computed(True), computed(False)):
        torch.testing.assert_close(got, expected, rtol=0, atol=0, equal_nan=True)
