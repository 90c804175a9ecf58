import logging
import warnings

import pytest
import torch
import torch.nn.functional as F
from torch import nn

import nuvra.pruning.crannock as crannock
from nuvra.pruning.crannock import (
    PRUNE_EXECUTOR_IGNORE_LIST,
    InsertGateParamTensor,
    InsertGateTensor,
    gate_insertion_context,
    prepare_args_for_prune_calibration,
)
from nuvra.tensor_trace.tracing import TRACING_IGNORE_LIST
from tests.pruning.gates.helpers import build_gate_record, freeze, run_with_gates


class SmallNet(nn.Module):
    """conv -> bn -> relu -> conv; ``extra`` adds a sigmoid "early" (after the first conv) or "late"."""

    def __init__(self, extra=None, fail=False):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.conv2 = nn.Conv2d(4, 2, 1)
        self.extra = extra
        self.fail = fail

    def forward(self, x):
        x = self.conv1(x)
        if self.extra == "early":
            x = torch.sigmoid(x)
        x = F.relu(self.bn(x))
        if self.fail:
            raise RuntimeError("model failure")
        # Neither replayed nor counted.
        assert x.dim() == 4
        x = x.to(torch.float32)
        x = self.conv2(x)
        return torch.sigmoid(x) if self.extra == "late" else x


def _state():
    return (
        InsertGateTensor._LAST_OP_INDEX,
        InsertGateTensor.is_trace_enabled(),
    )


@pytest.fixture
def net():
    model = freeze(SmallNet().eval())
    x = torch.randn(2, 3, 5, 5)
    return model, x, build_gate_record(model, (x,))


def test_replay_with_unit_gates_matches_plain_call_and_resets(net):
    model, x, record = net
    assert len(record.gate_container) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = run_with_gates(model, record, x)
    assert type(out) is InsertGateTensor
    torch.testing.assert_close(out.as_subclass(torch.Tensor), model(x), rtol=0, atol=0)
    assert _state() == (0, False)
    assert InsertGateTensor._GATE_CONTAINER is record.gate_container
    assert InsertGateTensor._GATE_APPLY_INFO is record.gate_apply_info
    assert len(InsertGateTensor._GRAPH) == len(record.gate_apply_info)


def test_model_parameters_are_intercepted_as_one_call(net):
    model, x, record = net
    assert InsertGateParamTensor.__torch_function__.__self__ is InsertGateTensor
    assert issubclass(InsertGateParamTensor, torch.nn.Parameter)
    out = run_with_gates(model, record, x)
    out.sum().backward()
    (group_gate,) = record.group_gates
    assert group_gate.weight.grad is not None and group_gate.weight.grad.abs().sum() > 0
    assert all(p.grad is None for p in model.parameters())


def _run_departed(traced, run):
    model = freeze(SmallNet(extra=traced).eval())
    x = torch.randn(1, 3, 5, 5)
    record = build_gate_record(model, (x,))
    model.extra = run
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            run_with_gates(model, record, x)
            error = None
        except RuntimeError as e:
            error = e
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)], error


@pytest.mark.parametrize(
    "traced, run, departures, incomplete, refused",
    [
        pytest.param(None, "early", 1, False, False, id="extra-operation-warns-once"),
        pytest.param("early", None, 1, False, True, id="missing-operation-misplaced-gate-refused"),
        pytest.param("late", None, 0, True, False, id="missing-last-operation-reported"),
    ],
)
def test_departure_from_trace_is_not_silent(traced, run, departures, incomplete, refused):
    messages, error = _run_departed(traced, run)
    assert sum("departs from the traced graph" in m for m in messages) == departures
    assert any("replayed 4 of 5 traced operations" in m for m in messages) == incomplete
    assert (error is not None and "does not match its traced counterpart" in str(error)) == refused
    assert _state() == (0, False)


def test_exception_in_model_propagates_and_resets(net):
    model, x, record = net
    model.fail = True
    with pytest.raises(RuntimeError, match="model failure"):
        run_with_gates(model, record, x)
    assert _state() == (0, False)
    assert InsertGateTensor._GATE_CONTAINER is record.gate_container


def test_exhausted_graph_stops_interception():
    model = freeze(SmallNet().eval())
    x = torch.randn(1, 3, 5, 5)
    record = build_gate_record(model, (x,))
    # Four channels, so the gate on the relu output fits whatever call it meets.
    (t,), _ = prepare_args_for_prune_calibration((torch.randn(1, 4, 5, 5),))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with gate_insertion_context(record):
            for _ in record.gate_apply_info:
                torch.relu(t)
            assert _state() == (len(record.gate_apply_info), False)
            assert type(torch.relu(t)) is InsertGateTensor
    assert _state() == (0, False)


def test_empty_record_with_interception_on_fails_on_first_call():
    empty = build_gate_record(freeze(SmallNet()), (torch.randn(1, 3, 5, 5),))
    empty.graph, empty.gate_apply_info = [], []
    with pytest.raises(IndexError):
        with gate_insertion_context(empty):
            torch.ones(1).as_subclass(InsertGateTensor) + 1


def test_reset_and_ignore_list(net):
    model, x, record = net
    run_with_gates(model, record, x)
    InsertGateTensor.reset()
    assert _state() == (0, False)
    assert InsertGateTensor._GRAPH == [] and InsertGateTensor._GATE_APPLY_INFO == []
    assert InsertGateTensor._GATE_CONTAINER is None
    assert PRUNE_EXECUTOR_IGNORE_LIST is TRACING_IGNORE_LIST
    assert InsertGateTensor.ignore_list() is PRUNE_EXECUTOR_IGNORE_LIST


def test_gate_listing_is_built_only_for_debug(net, caplog, monkeypatch):
    model, x, record = net
    calls = []
    real = crannock.pretty_str_labels
    monkeypatch.setattr(crannock, "pretty_str_labels", lambda labels: calls.append(1) or real(labels))

    caplog.set_level(logging.WARNING, logger="nuvra.pruning.crannock")
    run_with_gates(model, record, x)
    assert calls == []

    caplog.set_level(logging.DEBUG, logger="nuvra.pruning.crannock")
    run_with_gates(model, record, x)
    lines = [r.getMessage() for r in caplog.records if r.name == "nuvra.pruning.crannock"]
    assert any(" at #" in line for line in lines)
    assert any(line.startswith("Output tensor on pos 0 with labels [") for line in lines)
    assert any(line.startswith("Group labels: ") for line in lines)
    assert calls


def test_prepare_args_retypes_nested_tensors():
    t, u = torch.ones(1), torch.zeros(2)
    args, kwargs = prepare_args_for_prune_calibration((t, [u, {"k": u}], 3))
    assert type(args[0]) is InsertGateTensor and type(args[1][0]) is InsertGateTensor
    assert type(args[1][1]["k"]) is InsertGateTensor and args[2] == 3 and kwargs == {}
    with pytest.raises(TypeError, match="has incorrect type"):
        prepare_args_for_prune_calibration([t])


class _OutArgument(nn.Module):
    """Writes into a plain tensor made inside the call, through ``out=``."""

    def forward(self, x):
        y = torch.relu(x)
        y.add_(1.0)
        buffer = torch.zeros(2, 3)
        result = torch.mul(y, 2.0, out=buffer)
        self.buffer_type = type(buffer)
        return result, y


def test_results_are_retyped_without_views_and_plain_inputs_keep_their_class():
    model = _OutArgument()
    x = torch.randn(2, 3)
    record = build_gate_record(model, (x,))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result, y = run_with_gates(model, record, x)
    assert type(y) is InsertGateTensor and not y._is_view()
    assert model.buffer_type is torch.Tensor and type(result) is InsertGateTensor
    torch.testing.assert_close(result.as_subclass(torch.Tensor), (torch.relu(x) + 1) * 2)


def test_replay_under_autocast_keeps_autocast_dtype(net):
    model, x, record = net
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = run_with_gates(model, record, x)
        expected = model(x)
    assert out.dtype == expected.dtype == torch.bfloat16
    torch.testing.assert_close(out.as_subclass(torch.Tensor), expected)
    out.float().sum().backward()
    assert record.group_gates[0].weight.grad is not None
