import copy
import warnings
from collections import Counter

import numpy as np
import onnx
import onnxruntime
import pytest
import torch
import torch.nn as nn
import torchvision
from onnx import TensorProto, helper, numpy_helper

from nuvra.quantization.calibration.functions import AsymmetricMinMaxCalibration, SymmetricMinMaxCalibration
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.quantization.qnn import brisquet
from nuvra.quantization.qnn.brisquet import AsymmetricFakeQuantization, FakeQuantization, SymmetricFakeQuantization
from nuvra.quantization.utils.common import TensorInfo
from nuvra.quantization.utils.onnx_export import count_qdq_pairs, export_onnx
from nuvra.quantization.vesperane import STMFakeQuantizedModel
from tests.utils.checkpoints import saved_and_loaded

_SCALE = "_FakeQuantization__scale_onnx_export_parameter"
_ZERO_POINT = "_FakeQuantization__zero_point_onnx_export_parameter"


class _QuantizedConv(nn.Module):
    """A convolution with a symmetric per-tensor input quantizer and an
    asymmetric per-channel (axis 1) output quantizer."""

    def __init__(self):
        super().__init__()
        output_info = TensorInfo(shape=(1, 8, 6, 6), channel_axis=1)
        self.fq_input = SymmetricFakeQuantization(None, SymmetricMinMaxCalibration(tensor_info=None))
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.fq_output = AsymmetricFakeQuantization(output_info, AsymmetricMinMaxCalibration(tensor_info=output_info))

    def forward(self, x):
        return self.fq_output(self.conv(self.fq_input(x)))


def _set_modes(model, calibration, quantization):
    for module in model.modules():
        if isinstance(module, FakeQuantization):
            module.calibration_enabled, module.quantization_enabled = calibration, quantization


def _calibrated(model, data):
    _set_modes(model, True, False)
    with torch.no_grad():
        model(data)
    _set_modes(model, False, True)
    return model


def _run(exported, x):
    # Basic optimisations only: the extended ones fuse QDQ-Conv-QDQ into
    # QLinearConv, which takes no per-channel output zero point.
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_BASIC
    session = onnxruntime.InferenceSession(exported.SerializeToString(), options, providers=["CPUExecutionProvider"])
    return session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]


def _initializers(exported):
    return {tensor.name: numpy_helper.to_array(tensor) for tensor in exported.graph.initializer}


def test_quantized_conv_exports_one_pair_per_quantizer_and_runs_like_pytorch():
    torch.manual_seed(0)
    model = _calibrated(_QuantizedConv(), torch.randn(16, 3, 6, 6))
    x = torch.randn(4, 3, 6, 6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exported = export_onnx(model, x, opset_version=13)
    assert not caught, [str(w.message) for w in caught]
    assert [node.op_type for node in exported.graph.node] == [
        "QuantizeLinear",
        "DequantizeLinear",
        "Conv",
        "QuantizeLinear",
        "DequantizeLinear",
    ]
    initializers = _initializers(exported)
    pairs = [node for node in exported.graph.node if node.op_type in ("QuantizeLinear", "DequantizeLinear")]
    for node, (zero_point_type, axis, scale_shape) in zip(pairs, [(np.int8, 0, ())] * 2 + [(np.uint8, 1, (8,))] * 2):
        scale, zero_point = initializers[node.input[1]], initializers[node.input[2]]
        assert zero_point.dtype == zero_point_type and scale.dtype == np.float32
        assert scale.shape == zero_point.shape == scale_shape
        assert helper.get_attribute_value(node.attribute[0]) == axis
    # A quantizer's export carriers keep what was exported.
    torch.testing.assert_close(model.fq_output._parameters[_SCALE], model.fq_output.calc_scale().detach().flatten())
    assert model.fq_output._parameters[_ZERO_POINT].dtype == torch.uint8

    with torch.no_grad():
        expected = model(x)
    step = model.fq_output.calc_scale().detach()
    assert (torch.from_numpy(_run(exported, x)) - expected).abs().le(step * 1.001).all()

    # A checkpoint saved after the export loads into a fresh model.
    fresh = _QuantizedConv()
    fresh.load_state_dict(saved_and_loaded(model.state_dict()))
    with torch.no_grad():
        assert torch.equal(fresh(x), expected)


def test_export_ignores_the_modes_and_overwrites_the_carriers():
    info = TensorInfo(shape=(3, 4), channel_axis=0)
    quantizer = SymmetricFakeQuantization(info, SymmetricMinMaxCalibration(tensor_info=info))
    with torch.no_grad():
        quantizer.threshold.copy_(torch.tensor([[1.0], [2.0], [4.0]]))
    quantizer.calibration_enabled, quantizer.quantization_enabled = True, False
    x = torch.randn(3, 4) * 10
    outputs = []
    for threshold in ([1.0, 2.0, 4.0], [2.0, 4.0, 8.0]):
        with torch.no_grad():
            quantizer.threshold.copy_(torch.tensor(threshold)[:, None])
        exported = export_onnx(quantizer, x)
        assert count_qdq_pairs(exported) == 1
        assert quantizer.threshold.flatten().tolist() == threshold  # no calibration during the export
        torch.testing.assert_close(quantizer._parameters[_SCALE], quantizer.calc_scale().detach().flatten())
        outputs.append(_run(exported, x))
        np.testing.assert_allclose(outputs[-1], quantizer.calc_fake_quantized_value(x).numpy(), atol=1e-6)
    assert not np.allclose(outputs[0], outputs[1])


@pytest.mark.parametrize("quantizer_class", [SymmetricFakeQuantization, AsymmetricFakeQuantization])
@pytest.mark.parametrize("num_bits", [4, 7])
def test_narrow_grid_exports_a_matching_clip(quantizer_class, num_bits):
    quantizer = quantizer_class(None, num_bits=num_bits)
    with torch.no_grad():
        if quantizer_class is SymmetricFakeQuantization:
            quantizer.threshold.fill_(1.0)
        else:
            quantizer.threshold_min.fill_(-0.5)
            quantizer.threshold_max.fill_(1.5)
    x = torch.linspace(-4.0, 4.0, 97)  # far beyond the range on both sides
    exported = export_onnx(quantizer, x)
    assert [node.op_type for node in exported.graph.node if node.op_type != "Constant"] == [
        "QuantizeLinear",
        "Clip",
        "DequantizeLinear",
    ]
    step = quantizer.calc_scale().item()
    expected = quantizer.calc_fake_quantized_value(x).numpy()
    assert np.abs(_run(exported, x) - expected).max() <= step * 1.001


def _traced_node_kinds(block):
    for node in block.nodes():
        yield node.kind()
        for inner in node.blocks():
            yield from _traced_node_kinds(inner)


def test_each_quantizer_call_adds_one_export_node_to_the_trace():
    # The exporter's passes cost, per recorded autograd call, time that grows
    # with the whole graph: the quantizers' arithmetic (scale, zero point,
    # fake quantization) must stay out of the trace, leaving the call that
    # the pair's symbolic replaces.
    info = TensorInfo(shape=(2, 3, 4), channel_axis=1)
    model = nn.Sequential(SymmetricFakeQuantization(None), AsymmetricFakeQuantization(info, num_bits=4))
    with torch.no_grad():
        model[0].threshold.fill_(1.0)
        model[1].threshold_min.fill_(-1.0)
        model[1].threshold_max.fill_(2.0)
        model(torch.zeros(2, 3, 4))  # as calibration would: the one-time dtype and device conversion
    before, recorded, outputs = {}, {}, {}

    def traced_kinds():
        return Counter(_traced_node_kinds(torch._C._get_tracing_state().graph().block()))

    def record_start(module, args):
        before[module] = traced_kinds()

    def record_call(module, args, output):
        recorded[module] = traced_kinds() - before[module]
        outputs[module] = (output.detach().clone(), module.calc_fake_quantized_value(args[0]))

    for quantizer in model:
        quantizer.register_forward_pre_hook(record_start)
        quantizer.register_forward_hook(record_call)
    x = torch.linspace(-3.0, 3.0, 24).reshape(2, 3, 4)
    exported = export_onnx(model, x)

    assert count_qdq_pairs(exported) == 2
    for quantizer in model:
        assert recorded[quantizer]["prim::PythonOp"] == 1, recorded[quantizer]
        assert set(recorded[quantizer]) <= {"prim::PythonOp", "prim::TracedModuleForward", "aten::detach"}
        output, expected = outputs[quantizer]
        assert torch.equal(output, expected)  # the rest of the trace sees the fake-quantized value
    np.testing.assert_allclose(_run(exported, x), outputs[model[1]][1].numpy(), atol=1e-6)


def test_scale_is_exported_in_float32():
    quantizer = SymmetricFakeQuantization(None, device="cpu", dtype=torch.float64)
    with torch.no_grad():
        quantizer.threshold.fill_(1.0)
    exported = export_onnx(quantizer, torch.ones(3))
    (scale,) = [value for name, value in _initializers(exported).items() if name.endswith(_SCALE)]
    assert scale.dtype == np.float32 and quantizer.threshold.dtype == torch.float64


class _MismatchedZeroPoint(SymmetricFakeQuantization):
    def calc_zero_point(self):
        return torch.zeros(2, dtype=torch.int8)


def _with_range(quantizer):
    with torch.no_grad():
        quantizer.threshold.fill_(1.0)
    return quantizer


def test_export_errors(monkeypatch, tmp_path):
    with pytest.raises(ValueError, match="need opset 13 or higher, got opset 12"):
        export_onnx(SymmetricFakeQuantization(None), torch.ones(2), opset_version=12)
    compiled = torch.compile(_with_range(SymmetricFakeQuantization(None)), backend="eager")
    with pytest.raises(TypeError, match=r"^export_onnx cannot export a torch\.compile'd model: .*\(model\._orig_mod\)$"):
        export_onnx(compiled, torch.ones(2), tmp_path / "compiled.onnx")
    assert not (tmp_path / "compiled.onnx").exists()
    info = TensorInfo(shape=(3,), channel_axis=0)
    with pytest.raises(
        ValueError,
        match=r"^Shapes of quantization parameters: scale \(torch\.Size\(\[3\]\)\) and zero point "
        r"\(torch\.Size\(\[2\]\)\) should be equal$",
    ):
        export_onnx(_with_range(_MismatchedZeroPoint(info)), torch.ones(3))
    # A symbolic that emits no pair is caught by the pair count.
    monkeypatch.setattr(brisquet._FakeQuantizationOnnxExport, "symbolic", staticmethod(lambda g, x, *args: g.op("Identity", x)))
    with pytest.raises(RuntimeError, match="holds 0 QuantizeLinear/DequantizeLinear pairs for 2 fake-quantizer calls"):
        export_onnx(nn.Sequential(_with_range(SymmetricFakeQuantization(None)), _with_range(SymmetricFakeQuantization(None))), torch.ones(2))


@pytest.mark.parametrize(
    "opset, error",
    [(13.0, "float"), (True, "bool"), ("13", "str"), (None, "NoneType")],
    ids=["float", "bool", "str", "none"],
)
def test_opset_version_must_be_an_integer(opset, error):
    with pytest.raises(TypeError, match=rf"^Argument 'opset_version' has incorrect type \(expected int, got {error}\)$"):
        export_onnx(_with_range(SymmetricFakeQuantization(None)), torch.ones(2), opset_version=opset)


@pytest.mark.parametrize("opset", [np.int64(13), torch.tensor(17)], ids=["numpy-integer", "0-d-tensor"])
def test_integer_opsets_of_other_types_export(opset):
    exported = export_onnx(_with_range(SymmetricFakeQuantization(None)), torch.ones(2), opset_version=opset)
    assert exported.opset_import[0].version == int(opset)
    np.testing.assert_allclose(_run(exported, torch.ones(2)), np.full(2, 254 / 255), rtol=1e-6)


def _uncalibrated_models():
    half = _QuantizedConv()
    with torch.no_grad():
        half.fq_input.threshold.fill_(2.0)  # a range set by hand counts as calibrated
    return {
        "quantizer": (SymmetricFakeQuantization(None), torch.ones(2), "1 of 1", "'SymmetricFakeQuantization'"),
        "model": (_QuantizedConv(), torch.randn(1, 3, 6, 6), "2 of 2", "'fq_input', 'fq_output'"),
        "half-calibrated": (half, torch.randn(1, 3, 6, 6), "1 of 2", "'fq_output'"),
        "recipe": (
            OpenvinoFakeQuantizedModel(nn.Sequential(*[nn.Conv2d(3, 3, 1) for _ in range(4)]).eval()),
            torch.randn(1, 3, 6, 6),
            "8 of 8",
            "'_q_model.transformed_modules.0._zephrilon.weight_brisquet', "
            "'_q_model.transformed_modules.1._zephrilon.weight_brisquet', "
            "'_q_model.transformed_modules.2._zephrilon.weight_brisquet' and 5 more",
        ),
    }


@pytest.mark.parametrize("case", ["quantizer", "model", "half-calibrated", "recipe"])
def test_uncalibrated_quantizers_are_refused_before_anything_is_written(case, tmp_path):
    model, x, counted, named = _uncalibrated_models()[case]
    path = tmp_path / "model.onnx"
    before = {name: tensor.clone() for name, tensor in model.named_parameters()}
    modes = [(m.calibration_enabled, m.quantization_enabled) for m in model.modules() if isinstance(m, FakeQuantization)]
    with pytest.raises(RuntimeError) as info:
        export_onnx(model, x, path)
    assert str(info.value).startswith(
        f"Cannot export the model to ONNX: {counted} fake quantizers are not calibrated ({named}); "
        "their range is still the initial one. Calibrate the model first "
        "(nuvra.quantization.calibration.umbrisette.calibrate_quantized_model"
    )
    assert "calibration_context" in str(info.value) and "load a calibrated state dict" in str(info.value)
    assert not path.exists()
    # The export carriers are parameters: none was written.
    assert all(torch.equal(tensor, before[name]) for name, tensor in model.named_parameters())
    assert modes == [(m.calibration_enabled, m.quantization_enabled) for m in model.modules() if isinstance(m, FakeQuantization)]


def test_a_loaded_range_counts_as_calibrated():
    torch.manual_seed(0)
    x = torch.randn(4, 3, 6, 6)
    calibrated = _calibrated(_QuantizedConv(), x)
    fresh = _QuantizedConv()
    fresh.load_state_dict(calibrated.state_dict())
    assert count_qdq_pairs(export_onnx(fresh, x)) == 2


def _zero_range(*, value, **bounds):
    # A calibration function that finds nothing but zeros, for either quantizer.
    zeros = tuple(torch.zeros_like(bound) for bound in bounds.values())
    return zeros[0] if len(zeros) == 1 else zeros


@pytest.mark.parametrize("quantizer_class", [SymmetricFakeQuantization, AsymmetricFakeQuantization])
@pytest.mark.parametrize(
    "dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16], ids=["float32", "float64", "float16", "bfloat16"]
)
def test_a_zero_range_exports_a_positive_scale_and_finite_values(quantizer_class, dtype):
    info = TensorInfo(shape=(3, 4), channel_axis=0)
    quantizer = quantizer_class(info, _zero_range, device="cpu", dtype=dtype)
    _set_modes(quantizer, True, False)
    quantizer(torch.zeros(3, 4, dtype=dtype))
    _set_modes(quantizer, False, True)
    x = torch.tensor([[0.0, 1.0, -1.0, 5.0], [0.0, 0.0, 0.0, 0.0], [-5.0, 2.0, 0.0, 1e-3]])
    exported = export_onnx(quantizer, x)
    (scale,) = [value for name, value in _initializers(exported).items() if name.endswith(_SCALE)]
    assert scale.dtype == np.float32 and (scale > 0).all()  # QuantizeLinear divides by it
    got = _run(exported, x)
    assert np.isfinite(got).all()
    # Every value lands on an end level of a scale next to nothing.
    np.testing.assert_allclose(got, quantizer.calc_fake_quantized_value(x).float().numpy(), rtol=0, atol=1e-30)


def test_dynamo_based_export_is_refused(monkeypatch):
    quantizer = SymmetricFakeQuantization(None)
    # What the dynamo-based exporter sets while it runs.
    monkeypatch.setattr(torch.onnx._internal.exporter._flags, "_is_onnx_exporting", True)
    monkeypatch.setattr(torch.compiler, "is_exporting", lambda: True)
    with pytest.raises(RuntimeError, match="only with the TorchScript-based exporter: pass dynamo=False"):
        quantizer(torch.ones(2))


def test_count_qdq_pairs():
    def node(op, inputs, output):
        return helper.make_node(op, inputs, [output])

    nodes = [
        node("QuantizeLinear", ["x", "s", "z"], "q0"),
        node("DequantizeLinear", ["q0", "s", "z"], "d0"),
        node("QuantizeLinear", ["d0", "s", "z"], "q1"),
        node("Clip", ["q1", "lo", "hi"], "c1"),
        node("DequantizeLinear", ["c1", "s", "z"], "d1"),
        node("QuantizeLinear", ["d1", "s", "z"], "q2"),  # through another node: no pair
        node("Relu", ["q2"], "r2"),
        node("DequantizeLinear", ["r2", "s", "z"], "d2"),
        node("QuantizeLinear", ["d2", "s", "z"], "q3"),  # dangling
    ]
    value = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    graph = helper.make_graph(nodes, "pairs", [value], [helper.make_tensor_value_info("q3", TensorProto.INT8, [2])])
    assert count_qdq_pairs(helper.make_model(graph)) == 2


def _conv_net():
    torch.manual_seed(0)
    model = nn.Sequential(
        nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 8, 3), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4),
    ).eval()
    nn.init.zeros_(model[-1].bias)  # a quantized bias is calibrated on zeros: its range stays the initial one
    return model


def _mobilenet_v3_small():
    torch.manual_seed(0)
    return torchvision.models.mobilenet_v3_small(weights=None, num_classes=10).eval()


def _images(seed, dtype=torch.float32, size=16):
    return torch.randn(2, 3, size, size, generator=torch.Generator().manual_seed(seed)).to(dtype)


def _calibrated_recipe(recipe, build, dtype=torch.float32):
    model = recipe(build()).to(dtype)
    calibrate_quantized_model(model, [(_images(seed, dtype),) for seed in range(3)])
    return model


def _session(path_or_proto):
    source = path_or_proto if isinstance(path_or_proto, str) else path_or_proto.SerializeToString()
    return onnxruntime.InferenceSession(source, providers=["CPUExecutionProvider"])


@pytest.mark.parametrize(
    "recipe, build, opset",
    [
        (TrtFakeQuantizedModel, _conv_net, 13),
        (OpenvinoFakeQuantizedModel, _conv_net, 19),  # 7-bit weights: pairs with a Clip
        (STMFakeQuantizedModel, _conv_net, 21),
        (TrtFakeQuantizedModel, _mobilenet_v3_small, 19),
    ],
    ids=["tensorrt-opset13", "openvino-opset19", "stm-opset21", "tensorrt-mobilenet_v3_small-opset19"],
)
def test_float16_models_export_their_pairs_in_float32_between_casts(recipe, build, opset, tmp_path):
    model = _calibrated_recipe(recipe, build, torch.float16)
    x = _images(7, torch.float16)
    path = str(tmp_path / "model.onnx")
    exported = export_onnx(model, x, path, opset_version=opset)
    inferred = onnx.shape_inference.infer_shapes(exported, check_type=True, strict_mode=True)
    types = {value.name: value.type.tensor_type.elem_type for value in inferred.graph.value_info}
    types.update({tensor.name: tensor.data_type for tensor in inferred.graph.initializer})
    for node in inferred.graph.node:
        if node.op_type == "Constant":
            types[node.output[0]] = node.attribute[0].t.data_type
    consumers = {name: node for node in exported.graph.node for name in node.input[:1]}
    pairs = [node for node in exported.graph.node if node.op_type == "QuantizeLinear"]
    assert len(pairs) == count_qdq_pairs(exported) > 0
    for quantize in pairs:
        assert types[quantize.input[0]] == types[quantize.input[1]] == TensorProto.FLOAT
        dequantize = consumers[quantize.output[0]]
        if dequantize.op_type == "Clip":
            dequantize = consumers[dequantize.output[0]]
        cast = consumers[dequantize.output[0]]
        assert (cast.op_type, helper.get_attribute_value(cast.attribute[0])) == ("Cast", TensorProto.FLOAT16)
    session = _session(path)
    got = session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
    with torch.no_grad():
        expected = model(x).numpy()
    assert got.dtype == np.float16 and np.isfinite(got).all()
    # Half-precision sums in another order may land a value one level off.
    assert np.abs(got.astype(np.float32) - expected).max() <= 0.15 * np.abs(expected).max() + 1e-3


def _float32_model_float64_input(recipe):
    return _calibrated_recipe(recipe, _conv_net), _images(7, torch.float64)


@pytest.mark.parametrize(
    "recipe, model_dtype, input_dtype, opset",
    [
        (TrtFakeQuantizedModel, torch.float64, torch.float64, 13),
        (OpenvinoFakeQuantizedModel, torch.float64, torch.float64, 17),
        (STMFakeQuantizedModel, torch.bfloat16, torch.bfloat16, 19),
        (TrtFakeQuantizedModel, torch.bfloat16, torch.bfloat16, 21),
        (TrtFakeQuantizedModel, torch.float32, torch.float64, 13),
    ],
    ids=["tensorrt-float64", "openvino-float64", "stm-bfloat16", "tensorrt-bfloat16", "float32-model-float64-input"],
)
def test_float64_and_bfloat16_exports_are_refused_before_anything_changes(recipe, model_dtype, input_dtype, opset, tmp_path):
    model = _calibrated_recipe(recipe, _conv_net, model_dtype)
    x = _images(7, input_dtype)
    path = tmp_path / "model.onnx"
    state = {name: (tensor.dtype, tensor.clone()) for name, tensor in [*model.named_parameters(), *model.named_buffers()]}
    message = (
        r"^Cannot export the model to ONNX: fake quantizer '_q_model\.transformed_modules\.fq_\d+': Fake quantizers "
        rf"export float32 and float16 tensors to ONNX, got a {input_dtype} tensor: convert the model and its inputs "
        r"to float32 \(model\.float\(\)\) before exporting$"
    )
    with pytest.raises(NotImplementedError, match=message):
        export_onnx(model, x, path, opset_version=opset)
    assert not path.exists() and not model.training
    after = {name: tensor for name, tensor in [*model.named_parameters(), *model.named_buffers()]}
    assert all(after[name].dtype == dtype and torch.equal(after[name], value) for name, (dtype, value) in state.items())
    # Converted as the message says, the model exports and runs.
    exported = export_onnx(model.float(), x.float(), opset_version=opset)
    session = _session(exported)
    assert np.isfinite(session.run(None, {session.get_inputs()[0].name: x.float().numpy()})[0]).all()


_TRANSPORTS = {
    "state-dict": lambda source: source.state_dict(),
    "torch-save": lambda source: saved_and_loaded(source.state_dict()),
    "deep-copy-then-torch-save": lambda source: saved_and_loaded(copy.deepcopy(source).state_dict()),
    # Without the metadata the values tell, and a model calibrated as a
    # whole was calibrated on zeros where a range is still the initial one.
    "plain-dict-of-an-earlier-version": lambda source: dict(source.state_dict()),
}


@pytest.mark.parametrize("recipe", [TrtFakeQuantizedModel, STMFakeQuantizedModel], ids=["tensorrt", "stm"])
@pytest.mark.parametrize("transport", list(_TRANSPORTS))
def test_a_loaded_state_dict_keeps_whether_calibration_ran(recipe, transport, tmp_path):
    x = _images(7)
    uncalibrated = recipe(_conv_net())
    target = recipe(_conv_net())
    target.load_state_dict(_TRANSPORTS[transport](uncalibrated))
    path = tmp_path / "model.onnx"
    with pytest.raises(RuntimeError, match=r"^Cannot export the model to ONNX: \d+ of \d+ fake quantizers are not calibrated"):
        export_onnx(target, x, path)
    assert not path.exists()

    calibrated = _calibrated_recipe(recipe, _conv_net)
    target = recipe(_conv_net())
    target.load_state_dict(_TRANSPORTS[transport](calibrated))
    exported = export_onnx(target, x, path)
    assert exported.SerializeToString() == export_onnx(calibrated, x).SerializeToString()
    session = _session(str(path))
    with torch.no_grad():
        expected = calibrated(x).numpy()
    np.testing.assert_allclose(session.run(None, {session.get_inputs()[0].name: x.numpy()})[0], expected, atol=1e-4)


def _poisoned(name, value):
    def poison(model):
        state = model.state_dict()
        state[name].view(-1)[0] = value  # as calibration on a NaN batch left it in earlier versions
        model.load_state_dict(state)
        return model

    return poison


@pytest.mark.parametrize(
    "recipe, poison, named",
    [
        (TrtFakeQuantizedModel, _poisoned("_q_model.transformed_modules.fq_0.threshold", float("inf")), "fq_0"),
        (OpenvinoFakeQuantizedModel, _poisoned("_q_model.transformed_modules.fq_0.threshold_max", float("nan")), "fq_0"),
        (STMFakeQuantizedModel, _poisoned("_q_model.transformed_modules.fq_1.alpha_width", float("nan")), "fq_1"),
    ],
    ids=["tensorrt-inf-threshold", "openvino-nan-maximum", "stm-nan-trained-width"],
)
def test_ranges_that_are_not_finite_are_refused_before_anything_is_written(recipe, poison, named, tmp_path):
    model = poison(_calibrated_recipe(recipe, _conv_net))
    path = tmp_path / "model.onnx"
    with pytest.raises(RuntimeError) as info:
        export_onnx(model, _images(7), path)
    assert str(info.value) == (
        "Cannot export the model to ONNX: 1 of "
        f"{sum(isinstance(m, FakeQuantization) for m in model.modules())} fake quantizers have a scale or zero point "
        f"that is not finite ('_q_model.transformed_modules.{named}'). Calibrate them again, or load finite ranges into them"
    )
    assert not path.exists()


def _nan_in(tensor_name):
    # A training step that diverged: one element of a quantized tensor NaN.
    def poison(model):
        layer = next(m for m in model.modules() if hasattr(m, "_zephrilon"))
        owner = layer if tensor_name.endswith("scale_factor") else layer.conv_layer
        with torch.no_grad():
            getattr(owner._zephrilon if owner is layer else owner, tensor_name).view(-1)[0] = float("nan")
        return model

    return poison


@pytest.mark.parametrize(
    "recipe, poison, quantizer",
    [
        (TrtFakeQuantizedModel, _nan_in("weight"), "weight_brisquet"),
        (STMFakeQuantizedModel, _nan_in("bias"), "bias_brisquet"),
        (lambda model: OpenvinoFakeQuantizedModel(model, use_weight_scale_factors=True), _nan_in("weight_scale_factor"),
         "weight_brisquet"),
    ],
    ids=["tensorrt-nan-weight", "stm-nan-quantized-bias", "openvino-nan-weight-scale-factor"],
)
def test_weights_holding_nan_are_refused_before_anything_is_written(recipe, poison, quantizer, tmp_path):
    # The model computes NaN where the runtime would quantize the weight to
    # a finite level: the file would compute something else.
    model = poison(_calibrated_recipe(recipe, _conv_net)).train()
    path = tmp_path / "model.onnx"
    with pytest.raises(RuntimeError, match=rf"^Cannot export the model to ONNX: fake quantizer '\S+\.{quantizer}' "
                       "quantizes a weight or bias holding NaN"):
        export_onnx(model, _images(7), path)
    assert not path.exists() and model.training


class _TwoInputs(nn.Module):
    def __init__(self):
        super().__init__()
        self.left, self.right = nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x, y=None):
        return self.left(x) + self.right(y)


@pytest.mark.parametrize("recipe", [TrtFakeQuantizedModel, OpenvinoFakeQuantizedModel], ids=["tensorrt", "openvino"])
def test_keyword_inputs_of_a_fake_quantized_model_are_exported(recipe):
    # A fake-quantized model's forward takes (*args, **kwargs), where the
    # exporter finds no name to give a trailing dict of keyword inputs to.
    x, y = _images(0), _images(1)
    model = recipe(_TwoInputs().eval())
    calibrate_quantized_model(model, [((x, y), {})], sample_to_model_inputs=lambda sample: sample)
    with torch.no_grad():
        expected = model.eval()(x, y=y).numpy()
    # The graph as exported: optimised, the runtime quantizes the float
    # biases by its own scales, a level apart here and there.
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = onnxruntime.InferenceSession(export_onnx(model, (x, {"y": y})).SerializeToString(), options)
    outputs = session.run(None, {value.name: tensor.numpy() for value, tensor in zip(session.get_inputs(), (x, y))})
    np.testing.assert_allclose(outputs[0], expected, atol=1e-5, rtol=0)
    with pytest.raises(TypeError, match=r"^Cannot export the model to ONNX: the example inputs \['z'\] given by keyword do not fit"):
        export_onnx(model, (x, {"z": y}))
