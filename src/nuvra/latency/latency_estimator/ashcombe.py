"""Time events: start and end markers of one timed call, on the CPU clock or
on CUDA events, evaluated later as milliseconds and exported as Chrome trace
events."""

import time
from abc import ABCMeta, abstractmethod
from typing import Any, Dict, Optional

import torch

ms_to_us = lambda ms: ms * 1000.0  # noqa: E731
s_to_ms = lambda s: s * 1000.0  # noqa: E731
s_to_us = lambda s: s * 1000000.0  # noqa: E731


class TimeEvent(metaclass=ABCMeta):
    """Synchronization markers that can be used to monitor the device's
    progress and to measure timing accurately.

    An event records one start and one end time point (each once) and turns
    them into a duration in milliseconds. Subclasses supply the time source,
    the difference of two time points and the Chrome trace event.

    >>> event = CPUTimeEvent()
    >>> event.name = "Linear"
    >>> event.record_start(); event.record_end()
    >>> event.evaluate() >= 0.0
    True
    >>> sorted(event.to_chrome_trace_event(None))
    ['args', 'cat', 'dur', 'name', 'ph', 'pid', 'tid', 'ts']
    """

    # One event per timed module call: no per-instance dict.
    __slots__ = ("_start", "_end", "_name")

    def __init__(self):
        self._start = None
        self._end = None
        self._name = None

    @property
    def name(self) -> str:
        """The event's name; the empty string until one is set."""
        if self._name is None:
            return ""
        return self._name

    @name.setter
    def name(self, name: str) -> None:
        self._name = name

    # Abstract static methods, wrapped by hand: the compiler applies a
    # ``staticmethod`` decorator before any other, which ``abstractmethod``
    # cannot mark.
    def measure_time() -> Any:
        """Takes a time point of the event's kind."""

    measure_time = staticmethod(abstractmethod(measure_time))

    def measure_time_delta(start: Any, end: Any) -> float:
        """Milliseconds from the time point ``start`` to the time point ``end``."""

    measure_time_delta = staticmethod(abstractmethod(measure_time_delta))

    def record_start(self) -> None:
        """Stores the current time point as the start.

        Raises:
            RuntimeError: If the start was already recorded.
        """
        if self._start is not None:
            raise RuntimeError("Event already started")
        self._start = self.measure_time()

    def record_end(self) -> None:
        """Stores the current time point as the end.

        Raises:
            RuntimeError: If the end was already recorded.
        """
        if self._end is not None:
            raise RuntimeError("Event already recorded")
        self._end = self.measure_time()

    def evaluate(self) -> float:
        """The event's duration in milliseconds, recomputed at every call.

        Raises:
            RuntimeError: If the start or the end was never recorded.
        """
        if self._start is None or self._end is None:
            raise RuntimeError(f"Cannot evaluate event: start: {self._start}, end: {self._end}")
        return self.measure_time_delta(self._start, self._end)

    @abstractmethod
    def to_chrome_trace_event(self, ref_time: Any) -> Dict:
        """Exports the event in the Chrome trace event format.

        Args:
            ref_time: The reference time point for the event.

        Returns:
            The event's Chrome-trace representation as a dict.
        """


def _trace_event(name: str, ts: float, dur: float) -> Dict:
    # A complete event ("X"): start and duration, in microseconds.
    return {"ph": "X", "cat": "uncategorized", "name": name, "pid": 0, "tid": 0, "ts": ts, "dur": dur, "args": {}}


class CPUTimeEvent(TimeEvent):
    __slots__ = ()

    @staticmethod
    def measure_time() -> float:
        return time.perf_counter()

    @staticmethod
    def measure_time_delta(start: float, end: float) -> float:
        return s_to_ms(end - start)

    def to_chrome_trace_event(self, ref_time) -> Dict:
        # CPU events lie on the performance counter's own time axis. The
        # duration first: an event never started or ended is refused by name.
        dur = ms_to_us(self.evaluate())
        return _trace_event(self.name, s_to_us(self._start), dur)


class CUDATimeEvent(TimeEvent):
    __slots__ = ()

    @staticmethod
    def measure_time() -> torch.cuda.Event:
        event = torch.cuda.Event(enable_timing=True)
        event.record()
        return event

    @staticmethod
    def measure_time_delta(start: torch.cuda.Event, end: torch.cuda.Event) -> float:
        start.synchronize()
        end.synchronize()
        return start.elapsed_time(end)

    def to_chrome_trace_event(self, ref_time: torch.cuda.Event) -> Dict:
        if not isinstance(ref_time, torch.cuda.Event):
            raise TypeError(f"Expected type of ref_time is torch.cuda.Event, got {type(ref_time)} instead.")
        dur = ms_to_us(self.evaluate())  # waits for both markers
        return _trace_event(self.name, ms_to_us(ref_time.elapsed_time(self._start)), dur)
