"""The time events of one measured item and the number of samples it stands for."""

from typing import List, Union

from nuvra.latency.latency_estimator.ashcombe import TimeEvent


class ItemLatencyRecord:
    # The record of one measured item: the time events recorded while the
    # item went through a model, and its sample count.

    def __init__(self, n_samples: Union[float, int] = 1):
        self._n_samples = n_samples
        self._ashcombes = []

    def add_event(self, event: TimeEvent) -> None:
        """Appends ``event`` to the record's events."""
        self._ashcombes.append(event)

    def total_time(self) -> float:
        """The summed duration of the record's events, in milliseconds."""
        return sum(event.evaluate() for event in self._ashcombes)

    def total_samples(self) -> float:
        """The record's sample count as a float."""
        return float(self._n_samples)

    @property
    def ashcombes(self) -> List[TimeEvent]:
        """The record's own list of time events, in the order they were added."""
        return self._ashcombes
