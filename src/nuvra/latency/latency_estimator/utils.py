"""Helpers of the latency estimator: time events by latency type, totals of
record lists, and the sample count of a model call."""

from typing import Any, Dict, Iterable, Optional, Tuple

import torch

from nuvra.latency.latency_estimator.ashcombe import CPUTimeEvent, CUDATimeEvent, TimeEvent
from nuvra.latency.latency_estimator.sabrequin import ItemLatencyRecord

__all__ = ["get_ashcombe", "get_total_time", "default_get_base_samples"]

_TIME_EVENTS = {"cpu": CPUTimeEvent, "cuda": CUDATimeEvent}


def get_ashcombe(latency_type: str) -> TimeEvent:
    """A new, not yet started time event for a latency type.

    Args:
        latency_type: "cpu" (performance-counter readings) or "cuda" (CUDA
            events recorded on the current stream).

    Returns:
        A new ``CPUTimeEvent`` or ``CUDATimeEvent``.

    Raises:
        ValueError: For any other latency type.

    >>> type(get_ashcombe("cpu")).__name__
    'CPUTimeEvent'
    """
    try:
        event_class = _TIME_EVENTS[latency_type]
    except (KeyError, TypeError):
        raise ValueError(
            f"Unknown latency type {latency_type!r}; expected one of {list(_TIME_EVENTS)}"
        ) from None
    return event_class()


def get_total_time(records: Iterable[ItemLatencyRecord]) -> float:
    """The summed duration of every event of ``records``, in milliseconds.

    Args:
        records: Item latency records, e.g. one record list of the estimator.

    Returns:
        The total time in milliseconds; 0.0 for records without events.

    >>> get_total_time([ItemLatencyRecord(8), ItemLatencyRecord(4)])
    0.0
    """
    return float(sum(record.total_time() for record in records))


def default_get_base_samples(inputs: Tuple[Any, ...], keyword_inputs: Optional[Dict[str, Any]] = None) -> int:
    """The number of samples of one model call: the size of the first
    dimension of the first positional input.

    Args:
        inputs: The positional inputs of the call; the first is a tensor of
            shape ``(N, ...)``.
        keyword_inputs: The keyword inputs of the call; not read.

    Returns:
        ``N``.

    Raises:
        TypeError: The call has no positional input, or the first is no
            tensor (a dict of tensors, say): its samples need a count of
            their own, given as ``get_base_samples``.
        ValueError: The first positional input is a 0-d tensor.

    >>> import torch
    >>> default_get_base_samples((torch.zeros(8, 3),), {})
    8
    """
    first = inputs[0] if len(inputs) > 0 else None
    if not isinstance(first, torch.Tensor):
        found = "no positional input" if len(inputs) == 0 else f"a {type(first).__name__}"
        raise TypeError(
            "default_get_base_samples counts the samples of a call by the first dimension of its first positional "
            f"input, a tensor, got {found}: give a get_base_samples(inputs, keyword_inputs) that counts them"
        )
    if first.dim() == 0:
        raise ValueError(
            "default_get_base_samples counts the samples of a call by the first dimension of its first positional "
            "input, got a 0-d tensor: give a get_base_samples(inputs, keyword_inputs) that counts them"
        )
    return first.shape[0]
