"""ONNX export of fake-quantized models as QuantizeLinear/DequantizeLinear pairs.

Fake quantizers emit their pairs through autograd-function symbolics, which
only the TorchScript-based exporter (``torch.onnx.export(..., dynamo=False)``)
honours; the default dynamo-based exporter would trace through them and leave
a float-only graph.  :func:`export_onnx` takes the TorchScript-based path,
keeps its deprecation notices out of the caller's warnings, checks the model
with ``onnx.checker`` and checks that the graph holds one pair for every
fake-quantizer call.
"""

import inspect
import io
import operator
import os
import warnings
from collections import defaultdict
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple, Union

import onnx
import torch
import torch.fx
import torch.nn as nn

from nuvra.quantization.qnn.brisquet import FakeQuantization, _FakeQuantizationOnnxExport
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import in_onnx_export
from nuvra.utils.tensors import first_non_finite, untraced
from nuvra.utils.torch_compile import is_compiled_module

__all__ = ["MIN_OPSET_VERSION", "export_onnx", "count_qdq_pairs"]

# QuantizeLinear/DequantizeLinear take an ``axis`` (per-channel scales) from opset 13.
MIN_OPSET_VERSION = _FakeQuantizationOnnxExport._MIN_OPSET_VERSION

# How many uncalibrated quantizers an export refusal names.
_NAMES_SHOWN = 3

# Notices of the TorchScript-based exporter about its own deprecation.
_EXPORTER_DEPRECATIONS = (
    (r"You are using the legacy TorchScript-based ONNX export", r""),
    (r"The feature will be removed", r"torch\.onnx"),
)


def count_qdq_pairs(model: onnx.ModelProto) -> int:
    """Counts the QuantizeLinear nodes whose output feeds a DequantizeLinear,
    directly or through one Clip (the form of grids narrower than 8 bits).

    Args:
        model: An ONNX model.

    Returns:
        The number of quantize/dequantize pairs in the main graph.
    """
    consumers: Dict[str, List[onnx.NodeProto]] = defaultdict(list)
    for node in model.graph.node:
        for name in node.input:
            consumers[name].append(node)

    def feeds_dequantize(output: str, through_clip: bool) -> bool:
        users = consumers.get(output, [])
        if len(users) != 1:
            return False
        (user,) = users
        if user.op_type == "DequantizeLinear":
            return user.input[0] == output
        if user.op_type == "Clip" and through_clip and user.input[0] == output:
            return feeds_dequantize(user.output[0], through_clip=False)
        return False

    return sum(
        1 for node in model.graph.node if node.op_type == "QuantizeLinear" and feeds_dequantize(node.output[0], True)
    )


def _fake_quantizers(model: nn.Module) -> Dict[str, FakeQuantization]:
    # The model's fake quantizers by module name (the model itself as "").
    return {name: module for name, module in model.named_modules() if isinstance(module, FakeQuantization)}


def _opset(opset_version: Any) -> int:
    # An integer of any kind (a NumPy or 0-d tensor integer too), as an int:
    # the exporter refuses anything else from deep inside its passes.
    if not isinstance(opset_version, bool):
        try:
            return operator.index(opset_version)
        except TypeError:
            pass
    raise TypeError(
        f"Argument 'opset_version' has incorrect type (expected int, got {type(opset_version).__name__})"
    )


def _quantizer_name(name: str, module: FakeQuantization) -> str:
    return name or type(module).__name__


def _names_shown(names: List[str]) -> str:
    shown = ", ".join(repr(name) for name in names[:_NAMES_SHOWN])
    more = f" and {len(names) - _NAMES_SHOWN} more" if len(names) > _NAMES_SHOWN else ""
    return shown + more


def _check_calibrated(quantizers: Dict[str, FakeQuantization]) -> None:
    # A quantizer on its initial range (about 1e-9) that no calibration step
    # set (here or in the quantizer whose state dict was loaded) would export
    # scales near 1e-11 that map almost every value to an end level. One
    # calibrated on zeros keeps that range and exports it: its zeros stay
    # zeros. Where a loaded state dict did not say, a model whose other
    # quantizers were calibrated was calibrated as a whole, on zeros there.
    states = {_quantizer_name(name, module): module.is_calibrated for name, module in quantizers.items()}
    calibrated_model = any(state is True for state in states.values())
    uncalibrated = [name for name, state in states.items() if state is False or (state is None and not calibrated_model)]
    if not uncalibrated:
        return
    raise RuntimeError(
        f"Cannot export the model to ONNX: {len(uncalibrated)} of {len(quantizers)} fake quantizers are not "
        f"calibrated ({_names_shown(uncalibrated)}); their range is still the initial one. Calibrate the model first "
        "(nuvra.quantization.calibration.umbrisette.calibrate_quantized_model, or run data through it "
        "inside calibration_context), or load a calibrated state dict into it"
    )


def _check_finite(quantizers: Dict[str, FakeQuantization]) -> None:
    # A range loaded or trained into NaN or inf would be written as a NaN or
    # infinite scale, which turns every output of the runtime into NaN.
    with torch.no_grad():
        broken = [
            _quantizer_name(name, module)
            for name, module in quantizers.items()
            if any(first_non_finite(value) is not None for value in (module.calc_scale(), module.calc_zero_point()))
        ]
    if broken:
        raise RuntimeError(
            f"Cannot export the model to ONNX: {len(broken)} of {len(quantizers)} fake quantizers have a scale or "
            f"zero point that is not finite ({_names_shown(broken)}). Calibrate them again, or load finite "
            "ranges into them"
        )


def _export_arguments(model: nn.Module, args: Tuple[Any, ...]) -> Tuple[Any, ...]:
    # The exporter gives a trailing dict of keyword arguments to the
    # parameters that ``forward`` names, and drops those it cannot place. A
    # fake-quantized model's forward passes everything on to its graph
    # module, whose forward names the model's inputs: the keywords are bound
    # to them here, and the call is made positionally.
    graph_module = getattr(model, "ravenmoss", None)
    if not args or not isinstance(args[-1], dict) or not args[-1] or not isinstance(graph_module, torch.fx.GraphModule):
        return args
    signature = inspect.signature(graph_module.forward)
    try:
        bound = signature.bind(*args[:-1], **args[-1])
    except TypeError as e:
        raise TypeError(
            f"Cannot export the model to ONNX: the example inputs {list(args[-1])} given by keyword do not fit "
            f"the model's inputs {signature}: {e}"
        ) from e
    bound.apply_defaults()
    return tuple(bound.arguments.values())


def _holds_nan(tensor: torch.Tensor) -> bool:
    # Checked outside the trace, which would otherwise record the check.
    with untraced():
        return bool(torch.isnan(tensor).any())


def _weight_quantizers(model: nn.Module) -> Set[int]:
    # Ids of the quantizers of layer weights and biases, whose inputs are
    # the model's parameters rather than data.
    return {
        id(quantizer)
        for module in model.modules()
        if isinstance(module, WeightQuantizationModule)
        for quantizer in (module.weight_brisquet, module.bias_brisquet)
        if quantizer is not None
    }


class _QuantizerCalls:
    # Counts the fake-quantizer calls of an export, and knows which one runs.
    def __init__(self, quantizers: Dict[str, FakeQuantization], weight_quantizers: Set[int]) -> None:
        self.count = 0
        self.running: Optional[str] = None
        self._names = {id(module): _quantizer_name(name, module) for name, module in quantizers.items()}
        self._weight_quantizers = weight_quantizers
        self._handles = []
        for module in quantizers.values():
            self._handles.append(module.register_forward_pre_hook(self._enter))
            self._handles.append(module.register_forward_hook(self._leave))

    def _enter(self, module: nn.Module, args: Any) -> None:
        # A quantizer passes integer and boolean tensors on without a pair.
        if in_onnx_export() and args and isinstance(args[0], torch.Tensor) and args[0].is_floating_point():
            self.count += 1
            self.running = self._names[id(module)]
            if id(module) in self._weight_quantizers and _holds_nan(args[0]):
                # The runtime's QuantizeLinear makes a level of NaN, where the
                # model computes NaN: the file would compute something else.
                raise RuntimeError(
                    f"Cannot export the model to ONNX: fake quantizer {self.running!r} quantizes a weight or bias "
                    "holding NaN, which the runtime would quantize to a finite level; train or load finite weights"
                )

    def _leave(self, module: nn.Module, args: Any, output: Any) -> None:
        self.running = None

    def remove(self) -> None:
        for handle in self._handles:
            handle.remove()


def export_onnx(
    model: nn.Module,
    args: Union[torch.Tensor, Tuple[Any, ...]],
    f: Optional[Union[str, os.PathLike, io.IOBase]] = None,
    *,
    opset_version: int = MIN_OPSET_VERSION,
    input_names: Optional[Sequence[str]] = None,
    output_names: Optional[Sequence[str]] = None,
    dynamic_axes: Optional[Dict[str, Any]] = None,
) -> onnx.ModelProto:
    """Exports a model holding fake quantizers to ONNX.

    Every call of a fake quantizer becomes a QuantizeLinear/DequantizeLinear
    pair (with a Clip between them for grids narrower than 8 bits), whatever
    the quantizer's modes.  QuantizeLinear rounds halves to even: weights and
    biases whose quantizers round otherwise (halves up) are stored with their
    fake-quantized values, which every rounding keeps, so the runtime computes
    with the levels the model trained with; activations keep their own
    values, and one lying exactly on a half level may land one level apart.
    The model is traced in evaluation mode; its mode is restored afterwards.
    A float32 model exports float32 pairs; in a float16 model each pair runs
    in float32 between two Casts, as QuantizeLinear takes a float32 scale.

    ONNX Runtime's optimised CPU kernels may compute the file differently
    from the fake-quantized model: a default session (``ORT_ENABLE_ALL``)
    runs the pairs around convolutions as int8 kernels, which on CPUs without
    VNNI can saturate on full-range 8-bit weights, those of
    ``TrtFakeQuantizedModel`` (TensorRT itself takes them). On an AMD EPYC
    without VNNI, mobilenet_v2 networks (width 0.5) trained on 32 x 32 digits
    and exported from that recipe gave logits as far as 4 to 15 % of their
    range from the fake-quantized model's in a default session. A session
    with ``ORT_ENABLE_BASIC`` runs the graph as exported on float kernels and
    so checks the graph itself; there only float rounding moves an
    activation by one level now and then (2.4 to 4.5 % of the range on the
    same networks). The 7-bit weights of ``OpenvinoFakeQuantizedModel`` suit
    the int8 kernels of such CPUs: its files give in a default session what
    they give with basic optimisations::

        options = onnxruntime.SessionOptions()
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_BASIC
        session = onnxruntime.InferenceSession("model.onnx", options)

    Args:
        model: The model to export.
        args: The example input, or a tuple of positional inputs whose last
            item may be a dict of keyword inputs (as ``torch.onnx.export``
            takes them; a fake-quantized model's are bound to the inputs of
            its graph module).
        f: Path or binary file to write the model to; None writes nothing.
        opset_version: ONNX opset, at least 13.
        input_names: Names of the graph inputs.
        output_names: Names of the graph outputs.
        dynamic_axes: Dynamic axes by input or output name, as
            ``torch.onnx.export`` takes them (``{"images": {0: "batch"}}``
            lets the file take any batch size); without them the file takes
            inputs of the example's shapes only.

    Returns:
        The exported model, checked by ``onnx.checker``.

    Raises:
        TypeError: If ``model`` is a ``torch.compile`` wrapper (export its
            ``_orig_mod``), ``opset_version`` is not an integer (a bool or a
            float included), or keyword inputs do not fit a fake-quantized
            model's inputs.
        ValueError: If ``opset_version`` is below 13.
        RuntimeError: If a fake quantizer of the model is not calibrated (no
            calibration step ran over it, here or in the quantizer whose
            state dict was loaded, and its range is still the initial one),
            or its scale or zero point is not finite, before anything is
            exported or written; if a weight or bias that a fake quantizer
            quantizes holds NaN (the runtime would quantize it to a finite
            level), before anything is written; or
            if the exported graph does not hold exactly one pair for every
            fake-quantizer call.
        NotImplementedError: If a fake quantizer takes a tensor that is
            neither float32 nor float16 (ONNX has bfloat16 convolutions
            only from opset 22, and ONNX Runtime runs none in bfloat16 or
            float64 on the CPU); nothing is written.

    >>> from nuvra.quantization.calibration.functions import SymmetricMinMaxCalibration
    >>> from nuvra.quantization.qnn.brisquet import SymmetricFakeQuantization
    >>> quantizer = SymmetricFakeQuantization(None, SymmetricMinMaxCalibration(tensor_info=None))
    >>> quantizer.calibration_enabled = True
    >>> _ = quantizer(torch.tensor([-1.0, 2.0]))
    >>> [node.op_type for node in export_onnx(quantizer, torch.ones(2)).graph.node]
    ['QuantizeLinear', 'DequantizeLinear']
    """
    if is_compiled_module(model):
        # The exporter cannot trace the compiled wrapper; the module it wraps
        # computes the same.
        raise TypeError(
            "export_onnx cannot export a torch.compile'd model: the TorchScript-based exporter does not trace "
            "compiled code; pass the original module (model._orig_mod)"
        )
    opset_version = _opset(opset_version)
    if opset_version < MIN_OPSET_VERSION:
        raise ValueError(
            f"Quantize/dequantize pairs need opset {MIN_OPSET_VERSION} or higher, got opset {opset_version}"
        )
    args = _export_arguments(model, args if isinstance(args, tuple) else (args,))
    quantizers = _fake_quantizers(model)
    _check_calibrated(quantizers)
    _check_finite(quantizers)
    buffer = io.BytesIO()
    calls = _QuantizerCalls(quantizers, _weight_quantizers(model))
    try:
        with warnings.catch_warnings():
            for message, module in _EXPORTER_DEPRECATIONS:
                warnings.filterwarnings("ignore", message=message, category=DeprecationWarning, module=module)
            torch.onnx.export(
                model,
                args,
                buffer,
                opset_version=opset_version,
                input_names=input_names,
                output_names=output_names,
                dynamic_axes=dynamic_axes,
                dynamo=False,
            )
    except NotImplementedError as e:
        if calls.running is None:
            raise
        raise NotImplementedError(f"Cannot export the model to ONNX: fake quantizer {calls.running!r}: {e}") from e
    finally:
        calls.remove()
    exported = onnx.load_from_string(buffer.getvalue())
    onnx.checker.check_model(exported)
    pairs = count_qdq_pairs(exported)
    if pairs != calls.count:
        raise RuntimeError(
            f"The exported graph holds {pairs} QuantizeLinear/DequantizeLinear pairs for {calls.count} fake-quantizer calls"
        )
    if f is not None:
        if isinstance(f, (str, os.PathLike)):
            with open(f, "wb") as file:
                file.write(buffer.getvalue())
        else:
            f.write(buffer.getvalue())
    return exported
