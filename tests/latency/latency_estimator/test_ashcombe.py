import itertools
import time

import pytest
import torch

from nuvra.latency.latency_estimator import ashcombe
from nuvra.latency.latency_estimator.ashcombe import CPUTimeEvent, CUDATimeEvent, TimeEvent
from tests.conftest import requires_cuda


def _cpu_event(start, end, name=None):
    event = CPUTimeEvent()
    event._start, event._end = start, end
    if name is not None:
        event.name = name
    return event


def test_time_event_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        TimeEvent()
    assert TimeEvent.__abstractmethods__ == {"measure_time", "measure_time_delta", "to_chrome_trace_event"}


def test_cpu_event_records_once_each_and_evaluates_in_milliseconds(monkeypatch):
    readings = itertools.count(1.0)  # a clock that moves a second at every reading
    monkeypatch.setattr(CPUTimeEvent, "measure_time", staticmethod(lambda: next(readings)))
    event = CPUTimeEvent()
    assert event.name == ""
    with pytest.raises(RuntimeError, match=r"^Cannot evaluate event: start: None, end: None$"):
        event.evaluate()
    event.record_end()
    end = event._end
    with pytest.raises(RuntimeError, match=rf"^Cannot evaluate event: start: None, end: {end}$"):
        event.evaluate()
    event.record_start()  # a start after the end is accepted: the duration comes out negative
    assert event.evaluate() == -1000.0
    with pytest.raises(RuntimeError, match="^Event already started$"):
        event.record_start()
    with pytest.raises(RuntimeError, match="^Event already recorded$"):
        event.record_end()
    assert event._end == end


def test_cpu_event_times_a_span():
    event = CPUTimeEvent()
    before = time.perf_counter()
    event.record_start()
    torch.randn(256, 256) @ torch.randn(256, 256)
    event.record_end()
    after = time.perf_counter()
    # The event reads the same clock, inside the span.
    assert before <= event._start <= event._end <= after
    assert event.evaluate() == event.evaluate() == pytest.approx((event._end - event._start) * 1000.0)


def test_name_accepts_exact_strings_only():
    event = CPUTimeEvent()
    event.name = "Conv2d"
    event.name = "Linear"
    for wrong in (5, None, type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got "):
            event.name = wrong
    assert event.name == "Linear"
    event._name = 3  # placed without the setter
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        event.name


@pytest.mark.parametrize(
    "function, value, expected",
    [(ashcombe.s_to_ms, 1.5, 1500.0), (ashcombe.ms_to_us, 2, 2000.0), (ashcombe.s_to_us, 0.25, 250000.0)],
    ids=["s_to_ms", "ms_to_us", "s_to_us"],
)
def test_unit_conversions(function, value, expected):
    result = function(value)
    assert type(result) is float and result == expected


def test_cpu_delta_converts_numbers_and_refuses_text():
    assert CPUTimeEvent.measure_time_delta(1, 3) == 2000.0
    with pytest.raises(TypeError):
        CPUTimeEvent.measure_time_delta("1", 3)


@pytest.mark.parametrize("ref_time", [None, 1.0, "anything"], ids=["none", "number", "text"])
def test_cpu_chrome_trace_event_ignores_the_reference(ref_time):
    event = _cpu_event(0.001, 0.003, name="Linear")
    trace_event = event.to_chrome_trace_event(ref_time)
    assert list(trace_event) == ["ph", "cat", "name", "pid", "tid", "ts", "dur", "args"]
    assert trace_event == {
        "ph": "X",
        "cat": "uncategorized",
        "name": "Linear",
        "pid": 0,
        "tid": 0,
        "ts": 1000.0,
        "dur": pytest.approx(2000.0),
        "args": {},
    }
    assert trace_event["args"] is not event.to_chrome_trace_event(ref_time)["args"]


def test_unnamed_or_unfinished_events_in_traces():
    assert _cpu_event(1.0, 1.0).to_chrome_trace_event(None)["name"] == ""
    with pytest.raises(RuntimeError, match="^Cannot evaluate event: start: 1.0, end: None$"):
        _cpu_event(1.0, None).to_chrome_trace_event(None)
    with pytest.raises(RuntimeError, match="^Cannot evaluate event: start: None, end: 1.0$"):
        _cpu_event(None, 1.0).to_chrome_trace_event(None)


def test_cuda_trace_event_refuses_a_reference_that_is_no_cuda_event():
    # Checked before the device is touched, so this runs without CUDA.
    with pytest.raises(TypeError, match=r"^Expected type of ref_time is torch.cuda.Event, got <class 'NoneType'> instead\.$"):
        CUDATimeEvent().to_chrome_trace_event(None)


@requires_cuda
def test_cuda_event_times_from_the_reference():
    reference = torch.cuda.Event(enable_timing=True)
    reference.record()
    x = torch.randn(512, 512, device="cuda")
    event = CUDATimeEvent()
    event.name = "MatMul"
    event.record_start()
    x @ x
    event.record_end()
    trace_event = event.to_chrome_trace_event(reference)
    assert trace_event["ts"] >= 0.0 and trace_event["dur"] == pytest.approx(event.evaluate() * 1000.0)
    assert isinstance(event._start, torch.cuda.Event)
