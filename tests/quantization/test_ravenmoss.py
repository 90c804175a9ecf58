import collections
import copy

import pytest
import torch
import torch.nn as nn

from nuvra.graph.thimbrook import ReluRelu6ActivationRule
from nuvra.quantization import FakeQuantizedModel
from nuvra.quantization.distillation.modules import QuantDistillationModule
from nuvra.quantization.graph.garrowind import (
    QuantizableAddTransformPattern,
    QuantizeConvTransformPattern,
    QuantizeLinearTransformPattern,
)
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType

_WEIGHTS = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE, use_weight_scale_factors=True)
_ACTIVATIONS = QuantizationType()


def _groups():
    convolutions = tuple(
        QuantizeConvTransformPattern(
            regular=True, dimension=2, bn=bn, activation_rule=rule, quantization_type=_WEIGHTS
        )
        for bn in (True, False)
        for rule in (ReluRelu6ActivationRule(), None)
    )
    linear = QuantizeLinearTransformPattern(bn=False, activation_rule=None, quantization_type=_WEIGHTS)
    return [(*convolutions, linear), (QuantizableAddTransformPattern(),)]


class _Residual(nn.Module):
    """conv1 feeds conv2 and (directly) the residual add; the add feeds conv3 and the output."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 4, 3, padding=1)
        self.conv2 = nn.Conv2d(4, 4, 3, padding=1)
        self.conv3 = nn.Conv2d(4, 4, 1)
        self.marker = QuantDistillationModule()

    def forward(self, x):
        a = self.conv1(x)
        s = self.conv2(a) + a
        return self.conv3(s), self.marker(s.relu())


def _quantizers(model):
    return [module for module in model.modules() if isinstance(module, FakeQuantization)]


def _fq_targets(model):
    """For each fake-quantizer call: (quantizer name, the node it reads, the users' names)."""
    graph_module = model.ravenmoss
    return sorted(
        (node.target.split(".")[-1], node.args[0].name if isinstance(node.args[0], torch.fx.Node) else "tuple", sorted(u.name for u in node.users))
        for node in graph_module.graph.nodes
        if node.op == "call_module" and isinstance(graph_module.get_submodule(node.target), FakeQuantization)
    )


def test_construction_leaves_the_float_model_and_follows_its_mode():
    model = _Residual().eval()
    before = {name: tensor.clone() for name, tensor in model.state_dict().items()}
    leaves = [model.marker, nn.ReLU]
    quantized = FakeQuantizedModel(model, _groups(), _ACTIVATIONS, leaf_modules=leaves)
    assert quantized.training is False and quantized.ravenmoss.training is False
    assert all(torch.equal(before[name], tensor) for name, tensor in model.state_dict().items())
    # The caller's leaf instance is replaced by the copy's module of that name.
    assert leaves[0] is nn.ReLU and leaves[1] is not model.marker and isinstance(leaves[1], QuantDistillationModule)
    assert quantized.ravenmoss is quantized.ravenmoss
    x = torch.randn(2, 3, 6, 6)
    quantized.enable_quantization_mode(False)
    with torch.no_grad():
        for got, expected in zip(quantized(x), model(x)):
            assert torch.allclose(got, expected, atol=1e-6)
    # The marker stays one call.
    assert [n.target for n in quantized.ravenmoss.graph.nodes if n.op == "call_module" and "marker" in n.target] == ["marker"]
    # The model, its patterns and settings copy (as training scripts keep copies of models).
    with torch.no_grad():
        for got, expected in zip(copy.deepcopy(quantized)(x), quantized(x)):
            assert torch.equal(got, expected)


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            {},
            [("fq_0", "add", ["transformed_modules_2"]), ("fq_1", "transformed_modules_0", ["add", "transformed_modules_1"]),
             ("fq_2", "transformed_modules_1", ["add"]), ("fq_3", "x", ["transformed_modules_0"])],
        ),
        (
            # One quantizer for the add and both summands; numbering counts the group's three members.
            {"share_fq_modules": True},
            [("fq_0", "add", ["transformed_modules_2"]), ("fq_0", "transformed_modules_0", ["add", "transformed_modules_1"]),
             ("fq_0", "transformed_modules_1", ["add"]), ("fq_3", "x", ["transformed_modules_0"])],
        ),
        (
            # Every consumer of a quantized input reads it; each returned tensor gets its own output quantizer.
            {"quantize_whole_acts": True, "quantize_outputs": True},
            [("fq_0", "add", ["relu", "transformed_modules_2"]), ("fq_1", "transformed_modules_0", ["add", "transformed_modules_1"]),
             ("fq_2", "transformed_modules_1", ["add"]), ("fq_3", "x", ["transformed_modules_0"]),
             ("fq_output_0", "transformed_modules_2", ["output"]), ("fq_output_1", "marker", ["output"])],
        ),
    ],
    ids=["default", "shared-add", "whole-acts-and-outputs"],
)
def test_activation_quantizers(options, expected):
    quantized = FakeQuantizedModel(_Residual().eval(), _groups(), _ACTIVATIONS, **options)
    assert _fq_targets(quantized) == expected
    outputs = quantized.enable_quantization_mode(False)(torch.randn(1, 3, 5, 5))
    assert isinstance(outputs, tuple) and len(outputs) == 2



class _ReturnsSizes(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(4, 3)

    def forward(self, x):
        y = self.linear(x)
        return y, x.shape[0], x.size(1) * 2, y.dtype, y.T


def test_output_quantizers_leave_sizes_and_attributes_alone():
    quantized = FakeQuantizedModel(_ReturnsSizes().eval(), _groups(), _ACTIVATIONS, quantize_outputs=True)
    # The linear output and its transpose are tensors; the sizes and the dtype are not.
    assert [target for target in _fq_targets(quantized) if target[0].startswith("fq_output")] == [
        ("fq_output_0", "transformed_modules_0", ["output"]), ("fq_output_1", "getattr_3", ["output"])
    ]
    y, batch, width, dtype, transposed = quantized.enable_quantization_mode(False)(torch.randn(2, 4))
    assert (batch, width, dtype, transposed.shape) == (2, 8, torch.float32, (3, 2))


class _ReturnsNamedTuple(nn.Module):
    Result = collections.namedtuple("Result", "features logits")

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(4, 3)

    def forward(self, x):
        y = self.linear(x)
        return self.Result(y, y.relu())


def test_output_quantizers_reach_the_tensors_of_a_named_tuple():
    quantized = FakeQuantizedModel(_ReturnsNamedTuple().eval(), _groups(), _ACTIVATIONS, quantize_outputs=True)
    outputs = [target for target in _fq_targets(quantized) if target[0].startswith("fq_output")]
    assert [(source, users) for _, source, users in outputs] == [("transformed_modules_0", ["result"]), ("relu", ["result"])]
    result = quantized(torch.randn(2, 4))
    assert type(result) is _ReturnsNamedTuple.Result and result.logits.shape == (2, 3)


def test_construction_errors():
    model = _Residual().eval()
    with pytest.raises(TypeError, match=r"^Argument 'leaf_modules' has incorrect type \(expected list, got tuple\)$"):
        FakeQuantizedModel(model, _groups(), _ACTIVATIONS, leaf_modules=(nn.ReLU,))
    with pytest.raises(ValueError, match=r"^Got unknown extra args \(\{'quantise_outputs': True\}\)\.$"):
        FakeQuantizedModel(model, _groups(), _ACTIVATIONS, quantise_outputs=True)
    with pytest.raises(RuntimeError, match=r"^Cannot find modules for quantization\.$"):
        FakeQuantizedModel(model, [], _ACTIVATIONS)
    with pytest.raises(ValueError, match="Tensor info cannot be None in case of channelwise quantization."):
        FakeQuantizedModel(model, _groups(), _WEIGHTS)


def test_modes_and_their_refusals():
    quantized = FakeQuantizedModel(_Residual().eval(), _groups(), _ACTIVATIONS)
    quantizers = _quantizers(quantized.ravenmoss)
    assert quantized.is_full_brisquet_enabled and not quantized.is_full_calibration_enabled
    with pytest.raises(RuntimeError, match="^Fake quantization should be disabled before enabling calibration mode$"):
        quantized.enable_calibration_mode()
    assert (quantizers[0].calibration_enabled, quantizers[0].quantization_enabled) == (True, True)
    assert all(not q.calibration_enabled for q in quantizers[1:])
    assert quantized.enable_quantization_mode(False).enable_calibration_mode(True) is quantized
    assert quantized.is_full_calibration_enabled and not quantized.is_full_brisquet_enabled
    with pytest.raises(RuntimeError, match="^Calibration mode should be disabled before enabling fake quantization mode$"):
        quantized.enable_quantization_mode()
    quantized.enable_calibration_mode(False).enable_quantization_mode(False)
    assert not quantized.is_full_calibration_enabled and not quantized.is_full_brisquet_enabled


def test_parameter_groups_partition_the_parameters_once_each():
    quantized = FakeQuantizedModel(_Residual().eval(), _groups(), _ACTIVATIONS)
    # One quantizer registered under a second parent must still be listed once.
    shared = _quantizers(quantized.ravenmoss.transformed_modules)[0]
    quantized.ravenmoss.add_module("alias", nn.ModuleList([shared]))
    groups = [list(quantized.quantization_parameters()), list(quantized.scale_factors()), list(quantized.regular_parameters())]
    ids = [[id(p) for p in group] for group in groups]
    assert all(len(group) == len(set(group)) for group in ids)
    assert sorted(sum(ids, [])) == sorted(id(p) for p in quantized.parameters())
    assert {id(p) for p in shared.parameters()} <= set(ids[0])
    layers = [m for m in quantized.modules() if isinstance(m, QuantizedLayer) and hasattr(m, "conv_layer")]
    assert {id(layer.conv_layer.weight) for layer in layers} <= set(ids[2])
    assert {id(layer._zephrilon.weight_scale_factor) for layer in layers} <= set(ids[1])
    iterator = quantized.quantization_parameters()
    list(iterator)
    assert list(iterator) == []
