"""Golden-section search over integer input resolutions."""

import math
from typing import Any, Dict, Optional

__all__ = ["GoldenSectionResolutionSearchIterator"]

_GOLDEN_RATIO = (math.sqrt(5) + 1) / 2


def _check_metric(metric: Any) -> None:
    # A NaN is neither greater nor smaller than anything: stored, it would
    # stay the best whatever came after it, and steer the interval by chance.
    if metric is None:
        return
    if isinstance(metric, (str, bytes, bytearray)):
        raise TypeError(f"Argument 'metric' must be a number, got {metric!r}")
    try:
        value = float(metric)
    except (TypeError, ValueError, RuntimeError) as e:
        raise TypeError(f"Argument 'metric' must be a number, got {metric!r}") from e
    if math.isnan(value):
        raise ValueError(f"Argument 'metric' must not be NaN, got {metric!r}")


class GoldenSectionResolutionSearchIterator:
    """Proposes integer resolutions that maximise a metric the caller reports.

    Take a resolution with ``next``, measure the metric at it (larger is
    better) and report it with :meth:`set_resolution_target_metric` before
    the following ``next``. The interval shrinks by golden-section search;
    metrics already reported are reused instead of proposing a resolution
    again, and the search ends once the interval is at most ``tol`` pixels
    long. :attr:`best_resolution` then names the resolution of the largest
    metric.

    Args:
        min_resolution: The minimal resolution to test during the search.
        max_resolution: The maximum resolution to test during the search.
        tol: Resolution tolerance: how far, in pixels, the final resolution
            may lie from an optimal one; smaller values may give better
            results at the cost of a longer search. None takes a tenth of the
            range; it is at least 1.

    Raises:
        TypeError: An argument is not an int (``tol`` may be None).
        ValueError: ``min_resolution`` is not below ``max_resolution``, or
            not above 0.

    >>> iterator = GoldenSectionResolutionSearchIterator(64, 256)
    >>> for resolution in iterator:
    ...     iterator.set_resolution_target_metric(resolution)
    >>> iterator.best_resolution
    245
    """

    def __init__(self, min_resolution: int, max_resolution: int, tol: Optional[int] = None):
        if min_resolution >= max_resolution:
            raise ValueError("min_resolution must be < max_resolution")
        if min_resolution <= 0:
            raise ValueError("min_resolution must be > 0")
        if tol is None:
            tol = (max_resolution - min_resolution) // 10
        self._max_resolution = max_resolution
        self._min_resolution = min_resolution
        self._tol = max(tol, 1)
        self._left = self._min_resolution
        self._right = self._max_resolution
        self._mean_left = 0.0
        self._mean_right = 0.0
        self._update_mean_points()
        self._resolution2metric: Dict[int, Any] = {}
        self._current_resolution = max_resolution

    @property
    def min_resolution(self) -> int:
        """The lower end of the range."""
        return self._min_resolution

    @property
    def max_resolution(self) -> int:
        """The upper end of the range."""
        return self._max_resolution

    @property
    def tol(self) -> int:
        """The tolerance in effect, in pixels."""
        return self._tol

    @property
    def best_resolution(self) -> int:
        """The resolution of the largest reported metric (the first reported among equal ones).

        Raises:
            ValueError: No metric (other than None) was reported.
        """
        best_resolution, best_metric = None, None
        for resolution, metric in self._resolution2metric.items():
            # A metric of None counts as missing.
            if metric is not None and (best_resolution is None or metric > best_metric):
                best_resolution, best_metric = resolution, metric
        if best_resolution is None:
            raise ValueError("No metric was reported, so there is no best resolution")
        return best_resolution

    def set_resolution_target_metric(self, metric: Any) -> None:
        """Stores the metric of the resolution proposed last (larger is better).

        A metric of None is stored as missing: the search cannot move past
        that resolution until a number replaces it.

        Args:
            metric: The metric measured at that resolution: a real number
                (a 0-d tensor or NumPy scalar too; infinities compare as
                usual), or None.

        Raises:
            TypeError: ``metric`` is no number (a string neither).
            ValueError: ``metric`` is NaN.
        """
        _check_metric(metric)
        self._resolution2metric[self._current_resolution] = metric

    def _update_mean_points(self) -> None:
        length = self._right - self._left
        self._mean_right = self._right - length / _GOLDEN_RATIO
        self._mean_left = self._left + length / _GOLDEN_RATIO

    def _update_current_resolution(self, resolution: float) -> int:
        self._current_resolution = round(resolution)
        return self._current_resolution

    def _has_metric(self, resolution: float) -> bool:
        return round(resolution) in self._resolution2metric

    def _get_metric(self, resolution: float) -> Any:
        metric = self._resolution2metric.get(round(resolution))
        if metric is None:
            raise RuntimeError(f"Could not find metric value for resolution {float(round(resolution))}")
        return metric

    def __iter__(self) -> "GoldenSectionResolutionSearchIterator":
        return self

    def __next__(self) -> int:
        while abs(self._right - self._left) > self._tol:
            if not self._has_metric(self._mean_left):
                return self._update_current_resolution(self._mean_left)
            if not self._has_metric(self._mean_right):
                return self._update_current_resolution(self._mean_right)
            upper_metric = self._get_metric(self._mean_left)
            lower_metric = self._get_metric(self._mean_right)
            if lower_metric > upper_metric:
                self._right = self._mean_left
            else:
                self._left = self._mean_right
            self._update_mean_points()
        raise StopIteration
