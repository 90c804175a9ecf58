"""Timing helper shared by the benchmark scripts."""

import statistics
import time


def median_seconds(fn, repeats):
    """Median wall time of ``repeats`` calls of ``fn``, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def best_alternating_seconds(first, second, repeats):
    """Best wall times of ``first`` and ``second``, in seconds, timed in turn
    repetition after repetition (after one warm-up call of each) so that both
    see the same machine load."""
    first(), second()
    best_first = best_second = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        best_first = min(best_first, middle - start)
        best_second = min(best_second, time.perf_counter() - middle)
    return best_first, best_second


def paired_median_seconds(first, second, repeats):
    """Median wall times of ``first`` and ``second``, in seconds, timed in
    turn (after one warm-up call of each); the ratio of the two is the median
    ratio of the pairs, which a change of machine load between pairs does
    not move."""
    first(), second()
    pairs = []
    for _ in range(repeats):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        pairs.append((middle - start, time.perf_counter() - middle))
    ratio = statistics.median(a / b for a, b in pairs)
    second_seconds = statistics.median(b for _, b in pairs)
    return ratio * second_seconds, second_seconds
