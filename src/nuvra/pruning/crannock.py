"""Replay of the traced graph with pruning gates applied.

During pruning calibration every call of the model runs on
:class:`InsertGateTensor`: each intercepted torch call is taken as the next
operation node of the traced graph, the gates of that node are multiplied into
its input and output tensors, and the call runs with interception off.  Since
all gate weights start at 1.0 the model's values are unchanged, while the
backward pass leaves channel importances in the gates' ``weight.grad``.

The replay state is class-level: one gate insertion context at a time per
process, and the model call inside it runs on one thread.
"""

import logging
import warnings
from contextlib import ContextDecorator
from typing import Any, Dict, Optional, Set, Tuple

import torch
from torch.overrides import get_default_nowrap_functions

from nuvra.pruning.gates.quessel import (
    GateApplyInfo,
    NodeGateApplyInfo,
    quessels_to_node_inputs,
    quessels_to_node_outputs,
)
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.pruning.wessorin import ModelPruningInfo
from nuvra.tensor_trace.tensor import BaseTraceTensor, convert_args, trace_context
from nuvra.tensor_trace.tracing import TRACING_IGNORE_LIST, OpNode
from nuvra.utils.common import torch_op_uid
from nuvra.utils.containers import rebuild_container

__all__ = [
    "PRUNE_EXECUTOR_IGNORE_LIST",
    "InsertGateTensor",
    "InsertGateParamTensor",
    "prepare_args_for_prune_calibration",
    "gate_insertion_context",
]

_LOGGER = logging.getLogger(__name__)

PRUNE_EXECUTOR_IGNORE_LIST = TRACING_IGNORE_LIST

# Callables whose tensor results the tensor library hands back without re-typing.
_NOWRAP_FUNCTIONS = get_default_nowrap_functions()


def _checked_uid(uid: Optional[str]) -> str:
    # The result annotation refuses anything but a string or None.
    return uid


def _log_gated_node(func: Any, index: int, apply_info: NodeGateApplyInfo, gate_container: Any) -> None:
    _LOGGER.debug("%s at #%d", func, index)
    entries = [(position, name, "Input") for position, name in apply_info.input_gates.items()]
    entries += [(position, name, "Output") for position, name in apply_info.output_gates.items()]
    for position, gate_name, kind in entries:
        channel_gate = gate_container[gate_name]
        label_texts = [pretty_str_labels(labels) for labels in channel_gate.labels]
        _LOGGER.debug("%s tensor on pos %d with labels %s", kind, position, label_texts)
        for group_gate in channel_gate.channel_group_gates:
            _LOGGER.debug("Group labels: %s", pretty_str_labels(group_gate.labels))


def _is_call_input(tensor: torch.Tensor, args: tuple, kwargs: dict) -> bool:
    # Arguments and the items of list/tuple arguments: where an operation can
    # hand one of its inputs back (in-place and ``out=`` forms, no-op casts).
    for values in (args, kwargs.values()):
        for value in values:
            if value is tensor:
                return True
            if isinstance(value, (list, tuple)):
                for item in value:
                    if item is tensor:
                        return True
    return False


def _as_gate_tensor(result: Any, args: tuple, kwargs: dict) -> Any:
    """Re-types the tensors of an operation's result to ``InsertGateTensor``.

    A fresh plain tensor changes its class in place.  Re-typing with
    ``as_subclass`` would make every result an autograd view of itself, so that
    each in-place operation of the model (``relu_``, ``+=``) would copy its
    whole gradient in the backward pass.  A plain tensor that the call got as
    an input is not the call's own, so it gets a re-typed view instead.
    """
    if isinstance(result, torch.Tensor):
        if isinstance(result, InsertGateTensor):
            return result
        if type(result) is torch.Tensor and not _is_call_input(result, args, kwargs):
            result.__class__ = InsertGateTensor
            return result
        return result.as_subclass(InsertGateTensor)
    if isinstance(result, (tuple, list)):
        items = [_as_gate_tensor(item, args, kwargs) for item in result]
        if any(new is not old for new, old in zip(items, result)):
            return rebuild_container(result, items)
    return result


class InsertGateTensor(BaseTraceTensor):
    """Tensor whose torch calls replay the traced graph with gates applied.

    All state is class-level and shared with :class:`InsertGateParamTensor`;
    :class:`gate_insertion_context` loads a pruning-information record and
    switches interception on for one model call.
    """

    _LAST_OP_INDEX = 0
    _GRAPH = []
    _GATE_CONTAINER = None
    _GATE_APPLY_INFO = []
    # Whether the departure warning was given since the last context entry.
    _DEPARTURE_WARNED = False

    @classmethod
    def reset(cls) -> None:
        """Drops the loaded record and switches interception off."""
        InsertGateTensor._LAST_OP_INDEX = 0
        InsertGateTensor._GRAPH = []
        InsertGateTensor._GATE_CONTAINER = None
        InsertGateTensor._GATE_APPLY_INFO = []
        InsertGateTensor._DEPARTURE_WARNED = False
        InsertGateTensor.set_trace_enabled(False)

    @classmethod
    def apply_graph(cls, wessorin: ModelPruningInfo) -> None:
        """Loads the operation nodes, gate container and gate table of a record.

        Args:
            wessorin: the pruning-information record.
        """
        InsertGateTensor._GRAPH = [node for node in wessorin.graph if isinstance(node, OpNode)]
        InsertGateTensor._GATE_CONTAINER = wessorin.gate_container
        InsertGateTensor._GATE_APPLY_INFO = wessorin.gate_apply_info

    @classmethod
    def prepare_execution(cls) -> None:
        """Starts a replay at the first operation node, interception on."""
        InsertGateTensor._LAST_OP_INDEX = 0
        InsertGateTensor._DEPARTURE_WARNED = False
        InsertGateTensor.set_trace_enabled(True)

    @classmethod
    def finalize_execution(cls) -> None:
        """Ends a replay: index back to 0, interception off; the record stays."""
        InsertGateTensor._LAST_OP_INDEX = 0
        InsertGateTensor.set_trace_enabled(False)

    @classmethod
    def ignore_list(cls) -> Set[Any]:
        """The callables that are neither replayed nor counted."""
        return PRUNE_EXECUTOR_IGNORE_LIST

    @classmethod
    def _warn_departure(cls, expected_uid: Optional[str], func_uid: Optional[str], index: int) -> None:
        if _LOGGER.isEnabledFor(logging.DEBUG):
            _LOGGER.debug(
                "Operation mismatch during pruning calibration: expected operation uid: \"%s\", "
                "got operation uid: \"%s\"",
                expected_uid,
                func_uid,
            )
        if not InsertGateTensor._DEPARTURE_WARNED:
            InsertGateTensor._DEPARTURE_WARNED = True
            warnings.warn(
                f"Pruning calibration call departs from the traced graph at operation #{index}: "
                f"expected operation uid \"{expected_uid}\", got \"{func_uid}\". Gates are applied by "
                "position and may hit the wrong tensors; calibrate with inputs that take the same path "
                "through the model as the traced call",
                UserWarning,
                stacklevel=2,
            )

    @classmethod
    def _process_torch_call(cls, func: Any, types: Any, args: tuple, kwargs: dict) -> Any:
        """Replays one intercepted call as the next traced operation node.

        Args:
            func: the called torch callable.
            types: passed on unchanged.
            args: the call's positional arguments.
            kwargs: the call's keyword arguments.

        Returns:
            The call's result with the node's output gates applied.
        """
        index = InsertGateTensor._LAST_OP_INDEX
        apply_info = InsertGateTensor._GATE_APPLY_INFO[index]
        expected_uid = _checked_uid(InsertGateTensor._GRAPH[index].operation_uid)
        func_uid = _checked_uid(torch_op_uid(func))
        if func_uid != expected_uid:
            InsertGateTensor._warn_departure(expected_uid, func_uid, index)
        gate_container = InsertGateTensor._GATE_CONTAINER
        input_gates = apply_info.input_gates
        output_gates = apply_info.output_gates
        with trace_context(InsertGateTensor, enable=False):
            if (input_gates or output_gates) and _LOGGER.isEnabledFor(logging.DEBUG):
                _log_gated_node(func, index, apply_info, gate_container)
            # The gates and the operation run as plain tensor code; their
            # results are re-typed once, at the end.
            with torch._C.DisableTorchFunctionSubclass():
                call_args, call_kwargs = quessels_to_node_inputs(
                    gate_container=gate_container,
                    gate_names_by_positions=input_gates,
                    args=args,
                    kwargs=kwargs,
                )
                result = func(*call_args, **call_kwargs)
                if func in _NOWRAP_FUNCTIONS:
                    return_plain = True
                else:
                    return_plain = False
                    result = quessels_to_node_outputs(
                        gate_container=gate_container,
                        gate_names_by_positions=output_gates,
                        outputs=result,
                    )
            if not return_plain:
                result = _as_gate_tensor(result, args, kwargs)
        InsertGateTensor._LAST_OP_INDEX = index + 1
        if index + 1 >= len(InsertGateTensor._GATE_APPLY_INFO):
            InsertGateTensor.set_trace_enabled(False)
        return result


class InsertGateParamTensor(torch.nn.Parameter, InsertGateTensor):
    """Parameter flavour of :class:`InsertGateTensor`, sharing its replay state."""

    __torch_function__ = InsertGateTensor.__torch_function__


def prepare_args_for_prune_calibration(
    args: tuple, kwargs: Optional[dict] = None
) -> Tuple[Tuple[Any, ...], Dict[str, Any]]:
    """Re-types the tensors of a model call to :class:`InsertGateTensor`.

    Args:
        args: the call's positional arguments.
        kwargs: its keyword arguments, or None for none.

    Returns:
        New (args, kwargs) with every tensor, nested ones included, replaced by
        a view re-typed to ``InsertGateTensor``.

    Raises:
        TypeError: ``args`` is not a tuple or ``kwargs`` neither a dict nor None.

    >>> args, kwargs = prepare_args_for_prune_calibration((torch.ones(1),))
    >>> type(args[0]).__name__, kwargs
    ('InsertGateTensor', {})
    """
    return convert_args(tensor_type=InsertGateTensor, args=args, kwargs=kwargs)


class gate_insertion_context(ContextDecorator):
    """Replays the graph of a pruning-information record for one model call.

    On entry the record's operation nodes, gate container and gate table are
    loaded and interception starts at the first node; on exit the index goes
    back to 0 and interception stops.  A call that ends without an exception
    before every traced node was replayed is reported with a ``UserWarning``.

    Args:
        wessorin: the pruning-information record (``ModelPruningInfo``).
    """

    def __init__(self, wessorin: ModelPruningInfo) -> None:
        self._wessorin = wessorin

    def __enter__(self) -> "gate_insertion_context":
        InsertGateTensor.apply_graph(self._wessorin)
        InsertGateTensor.prepare_execution()
        return self

    def __exit__(self, exc_type: Any, exc_value: Any, exc_tb: Any) -> None:
        replayed = InsertGateTensor._LAST_OP_INDEX
        expected = len(InsertGateTensor._GATE_APPLY_INFO)
        InsertGateTensor.finalize_execution()
        if exc_type is None and replayed < expected:
            warnings.warn(
                f"Pruning calibration call replayed {replayed} of {expected} traced operations; "
                "gates of the operations that did not run were not applied",
                UserWarning,
                stacklevel=2,
            )
        return None
