"""Quantization settings and the definitions every fake quantizer shares.

- :class:`QuantizationType`: the settings of one kind of tensor (weights or
  activations): strategy, granularity, calibration method and options,
  rounding, bit width, bias and scale-factor switches.
- The enumerations of those settings.
- :class:`TensorInfo`: the shape and channel axis of a tensor quantized per
  channel.
- The differentiable rounding functions.
- :class:`CustomOnnxExport`: the base of autograd functions that stand, in an
  ONNX export, for nodes emitted by their own ``symbolic``,
  :func:`untraced`, which keeps a computation out of the export's trace, and
  :func:`in_onnx_export`, which tells whether an export is running.
"""

import enum
import threading
from dataclasses import dataclass, field, fields
from types import MappingProxyType
from typing import Any, Callable, Dict, List, Mapping, Tuple

import torch

from nuvra.utils.tensors import untraced

__all__ = [
    "QuantizationStrategy",
    "QuantizationGranularity",
    "CalibrationMethod",
    "RoundingFunction",
    "QuantizationType",
    "TensorInfo",
    "round_half_up",
    "differentiable_round_half_up",
    "differentiable_round_half_to_even",
    "CustomOnnxExport",
    "untraced",
    "in_onnx_export",
]


class _QuantizationEnum(enum.Enum):
    # Members print as ``Class.MEMBER`` alone and inside containers, so the
    # factories' error messages list them readably.
    def __repr__(self) -> str:
        return f"{type(self).__name__}.{self.name}"

    __str__ = __repr__


class QuantizationStrategy(_QuantizationEnum):
    """How real values map onto the integer grid.

    - ``SYMMETRIC``: a signed grid centred on zero (zero point 0).
    - ``ASYMMETRIC``: an unsigned grid with a zero point.
    """

    SYMMETRIC = "symmetric"
    ASYMMETRIC = "asymmetric"


class QuantizationGranularity(_QuantizationEnum):
    """One range for the whole tensor (``LAYERWISE``) or one per channel
    (``CHANNELWISE``)."""

    LAYERWISE = "layerwise"
    CHANNELWISE = "channelwise"


class CalibrationMethod(_QuantizationEnum):
    """How calibration derives a range from data.

    - ``MIN_MAX``: the running extremes of the calibration data.
    """

    MIN_MAX = "min_max"


def round_half_up(value: torch.Tensor) -> torch.Tensor:
    """Rounds to the nearest integer, halves up (no gradient rule of its own).

    Exact for every float: the ties of round-half-to-even get one up, where
    ``floor(x + 0.5)`` also lifts the largest floats below a half.

    >>> round_half_up(torch.tensor([-1.5, -0.5, 0.49999997, 0.5, 2.5]))
    tensor([-1.,  0.,  0.,  1.,  3.])
    """
    rounded = torch.round(value)
    return rounded.add_((value - rounded).eq_(0.5))


class _RoundHalfUp(torch.autograd.Function):
    # Rounds to the nearest integer, halves up; the gradient passes straight
    # through.
    @staticmethod
    def forward(ctx: Any, value: torch.Tensor) -> torch.Tensor:
        return round_half_up(value)

    @staticmethod
    def backward(ctx: Any, grad_output: torch.Tensor) -> torch.Tensor:
        return grad_output


class _RoundHalfToEven(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, value: torch.Tensor) -> torch.Tensor:
        return torch.round(value)

    @staticmethod
    def backward(ctx: Any, grad_output: torch.Tensor) -> torch.Tensor:
        return grad_output


def differentiable_round_half_up(value: torch.Tensor) -> torch.Tensor:
    """Rounds to the nearest integer, halves up, with a straight-through gradient.

    Args:
        value: A floating tensor of any shape.

    Returns:
        A tensor of the same shape and dtype holding integral values; its
        gradient with respect to ``value`` is the incoming gradient unchanged.

    >>> differentiable_round_half_up(torch.tensor([-1.5, -0.5, 0.5, 1.49, 2.5]))
    tensor([-1.,  0.,  1.,  1.,  3.])
    """
    return _RoundHalfUp.apply(value)


def differentiable_round_half_to_even(value: torch.Tensor) -> torch.Tensor:
    """Rounds to the nearest integer, halves to the even neighbour (as ONNX
    QuantizeLinear does), with a straight-through gradient.

    Args:
        value: A floating tensor of any shape.

    Returns:
        A tensor of the same shape and dtype holding integral values.

    >>> differentiable_round_half_to_even(torch.tensor([-1.5, 0.5, 1.5, 2.5]))
    tensor([-2.,  0.,  2.,  2.])
    """
    return _RoundHalfToEven.apply(value)


class RoundingFunction(_QuantizationEnum):
    """Rounding used by the fake quantizers.

    Each member's ``value`` is the pair (name, rounding function); the
    function takes one tensor and returns it rounded, with a straight-through
    gradient.

    >>> RoundingFunction.HALF_UP.value[1](torch.tensor(2.5))
    tensor(3.)
    """

    HALF_UP = ("half_up", differentiable_round_half_up)
    HALF_TO_EVEN = ("half_to_even", differentiable_round_half_to_even)


@dataclass(frozen=True)
class TensorInfo:
    """Description of a tensor quantized per channel.

    Attributes:
        shape: The tensor's sizes, e.g. ``(C_out, C_in, kH, kW)`` of a weight.
        channel_axis: The axis holding the channels (negative counts from the end).

    >>> TensorInfo(shape=(8, 3, 3, 3), channel_axis=0)
    TensorInfo(shape=(8, 3, 3, 3), channel_axis=0)
    """

    shape: Tuple[int, ...]
    channel_axis: int

    def __post_init__(self) -> None:
        object.__setattr__(self, "shape", tuple(self.shape))


@dataclass(frozen=True)
class QuantizationType:
    """Quantization settings of one kind of tensor.

    Attributes:
        granularity: One range per tensor or per channel.
        strategy: Symmetric (signed) or asymmetric (unsigned) grid.
        calibration_method: How calibration derives ranges.
        rounding_function: Rounding of the fake quantizers.
        use_weight_scale_factors: Whether weights get trainable element-wise
            scale factors.
        use_bias_scale_factors: Whether biases get trainable scale factors.
        quantize_bias: Whether biases get a fake quantizer of their own.
        bitness: Bit width of the integer grid (1 to 8).
        calibration_options: Keyword arguments of the calibration-function
            builder; stored as a read-only copy.

    >>> weights = QuantizationType(
    ...     granularity=QuantizationGranularity.CHANNELWISE,
    ...     strategy=QuantizationStrategy.SYMMETRIC,
    ... )
    >>> weights.bitness, dict(weights.calibration_options)
    (8, {})
    """

    granularity: QuantizationGranularity = QuantizationGranularity.LAYERWISE
    strategy: QuantizationStrategy = QuantizationStrategy.SYMMETRIC
    calibration_method: CalibrationMethod = CalibrationMethod.MIN_MAX
    rounding_function: RoundingFunction = RoundingFunction.HALF_UP
    use_weight_scale_factors: bool = False
    use_bias_scale_factors: bool = False
    quantize_bias: bool = False
    bitness: int = 8
    calibration_options: Mapping[str, Any] = field(default_factory=dict, hash=False)

    def __post_init__(self) -> None:
        options = self.calibration_options
        if not isinstance(options, Mapping):
            raise TypeError(f"calibration_options must be a mapping, got {type(options).__name__}")
        object.__setattr__(self, "calibration_options", MappingProxyType(dict(options)))

    def __reduce__(self) -> Tuple[Any, ...]:
        # The read-only view of the options cannot be pickled: copies and
        # saved models rebuild the record from its fields.
        values = {item.name: getattr(self, item.name) for item in fields(self)}
        values["calibration_options"] = dict(self.calibration_options)
        return _rebuild_quantization_type, (values,)


def _rebuild_quantization_type(values: Dict[str, Any]) -> QuantizationType:
    return QuantizationType(**values)


try:
    # The two flags torch.onnx.is_in_onnx_export reads, one per exporter.
    from torch.onnx._internal.exporter import _flags as _DYNAMO_EXPORT_FLAGS
    from torch.onnx._internal.torchscript_exporter._globals import GLOBALS as _TORCHSCRIPT_EXPORT_FLAGS
except ImportError:  # a torch that keeps them elsewhere: ask torch itself
    _DYNAMO_EXPORT_FLAGS = _TORCHSCRIPT_EXPORT_FLAGS = None


def in_onnx_export() -> bool:
    """``torch.onnx.is_in_onnx_export()``: whether an ONNX export (of either
    exporter) is running. Fake quantizers ask on every call; torch's function
    imports the flags' modules each time, which costs more than a small
    quantizer's whole native forward.

    >>> in_onnx_export()
    False
    """
    if _TORCHSCRIPT_EXPORT_FLAGS is None:
        return torch.onnx.is_in_onnx_export()
    return bool(_TORCHSCRIPT_EXPORT_FLAGS.in_onnx_export or _DYNAMO_EXPORT_FLAGS._is_onnx_exporting)


class _ForwardFunctions(threading.local):
    def __init__(self) -> None:
        self.stack: List[Callable[[], Any]] = []


_FORWARD_FUNCTIONS = _ForwardFunctions()


def _trace_as_one_node(output: torch.Tensor, args: Tuple[Any, ...]) -> None:
    # Gives an output computed out of a running trace the value of one traced
    # node (a detach of the first tensor input): the exporter needs a traced
    # value for every output of an autograd function, and then binds the
    # output to the call's own node.
    if torch._C._get_tracing_state() is None:
        return
    first_tensor = next(arg for arg in args if isinstance(arg, torch.Tensor))
    torch._C._set_value_trace(output, torch._C._get_value_trace(first_tensor.detach()))


class CustomOnnxExport(torch.autograd.Function):
    """Base of autograd functions that replace a computation in an ONNX export.

    A subclass defines a static ``symbolic(graph, *inputs)`` emitting the ONNX
    nodes.  :meth:`set_forward_and_apply` computes the module's real output by
    calling a function of no arguments, while the exporter records the call as
    the nodes that ``symbolic`` emits for the given inputs (tensors arrive as
    graph values, other arguments as they are).  Meant for export only: the
    result has no gradient.
    """

    @classmethod
    def set_forward_and_apply(cls, forward_function: Callable[[], torch.Tensor], *args: Any) -> torch.Tensor:
        """Returns ``forward_function()``, recorded in the export as ``symbolic(graph, *args)``.

        Args:
            forward_function: Computes the output; called once, without arguments.
            *args: The export inputs handed to ``symbolic``.

        Returns:
            The value of ``forward_function()``.
        """
        stack = _FORWARD_FUNCTIONS.stack
        stack.append(forward_function)
        try:
            return cls.apply(*args)
        finally:
            stack.pop()

    @staticmethod
    def forward(ctx: Any, *args: Any) -> torch.Tensor:
        # The exporter keeps what ``forward`` traces as the call's subgraph, to
        # inline it where no symbolic exists; every later pass then walks it,
        # at a cost that grows with the whole graph for each call.  With a
        # symbolic that subgraph is never used: the output is computed out of
        # the trace and the subgraph holds one node that stands for it.
        with untraced():
            output = _FORWARD_FUNCTIONS.stack[-1]()
        _trace_as_one_node(output, args)
        return output

    @staticmethod
    def backward(ctx: Any, *grad_outputs: Any) -> Any:
        raise RuntimeError("Custom ONNX export functions have no gradient")
