import copy
import math

import numpy as np
import pytest
import torch

from nuvra.experimental.resolution_search.ambretide import GoldenSectionResolutionSearchIterator


def _run(iterator, metric):
    proposals = []
    for resolution in iterator:
        proposals.append(resolution)
        iterator.set_resolution_target_metric(metric(resolution))
    return proposals


@pytest.mark.parametrize(
    "arguments, metric, proposals, best",
    [
        ((64, 256), lambda r: r, [183, 137, 211, 228, 239, 245], 245),
        ((64, 256), lambda r: -r, [183, 137, 109, 92, 81, 75], 75),
        ((64, 256), lambda r: -((r - 150) ** 2), [183, 137, 109, 155, 165, 148], 148),
        ((64, 256, 100), lambda r: r, [183, 137, 211], 211),
        ((1, 3), lambda r: r, [2, 3], 3),  # both inner points round to 2: a tie moves the lower bound up
        ((64, 256), lambda r: 1.0, [183, 137, 211, 228, 239, 245], 183),  # the first of equal metrics wins
    ],
    ids=["increasing", "decreasing", "peak-at-150", "tol-100", "shared-inner-point", "all-equal"],
)
def test_proposals(arguments, metric, proposals, best):
    iterator = GoldenSectionResolutionSearchIterator(*arguments)
    assert _run(iterator, metric) == proposals and iterator.best_resolution == best
    with pytest.raises(StopIteration):
        next(iterator)


@pytest.mark.parametrize(
    "arguments, tol", [((64, 256), 19), ((224, 448), 22), ((100, 105), 1), ((64, 256, 0), 1), ((64, 256, -5), 1)]
)
def test_tolerance(arguments, tol):
    assert GoldenSectionResolutionSearchIterator(*arguments).tol == tol


def test_out_of_turn_use():
    iterator = GoldenSectionResolutionSearchIterator(64, 256)
    iterator.set_resolution_target_metric(1000)  # before any proposal: stored under max_resolution
    assert next(iterator) == next(iterator) == 183  # no report in between
    iterator.set_resolution_target_metric(None)
    assert next(iterator) == 137
    iterator.set_resolution_target_metric(1.0)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^Could not find metric value for resolution 183\.0$"):
            next(iterator)
    assert iterator.best_resolution == 256
    short = GoldenSectionResolutionSearchIterator(100, 101)
    with pytest.raises(StopIteration):
        next(short)
    with pytest.raises(ValueError):
        short.best_resolution


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((10, 10), ValueError, "^min_resolution must be < max_resolution$"),
        ((0, 0), ValueError, "^min_resolution must be < max_resolution$"),
        ((0, 10), ValueError, "^min_resolution must be > 0$"),
        ((True, 10), TypeError, r"^Argument 'min_resolution' has incorrect type \(expected int, got bool\)$"),
        ((1, 10, 16.0), TypeError, r"^Argument 'tol' has incorrect type \(expected int, got float\)$"),
    ],
    ids=["equal", "zero-equal", "zero-min", "bool-min", "float-tol"],
)
def test_construction_errors(arguments, error, message):
    with pytest.raises(error, match=message):
        GoldenSectionResolutionSearchIterator(*arguments)


@pytest.mark.parametrize(
    "metric, error, message",
    [
        (math.nan, ValueError, r"^Argument 'metric' must not be NaN, got nan$"),
        (np.float32("nan"), ValueError, r"must not be NaN"),
        (torch.tensor(math.nan), ValueError, r"must not be NaN, got tensor\(nan\)$"),
        ("0.5", TypeError, r"^Argument 'metric' must be a number, got '0\.5'$"),
        ([0.5], TypeError, r"must be a number, got \[0\.5\]$"),
        (torch.tensor([0.5, 0.6]), TypeError, r"must be a number"),
        (1j, TypeError, r"must be a number"),
    ],
    ids=["nan", "numpy-nan", "tensor-nan", "string", "list", "tensor-of-two", "complex"],
)
def test_refused_metric_changes_nothing(metric, error, message):
    iterator = GoldenSectionResolutionSearchIterator(64, 256)
    for _ in range(3):  # 183, 137, 211: the interval has moved once
        iterator.set_resolution_target_metric(float(next(iterator)))
    before = copy.deepcopy(vars(iterator))
    with pytest.raises(error, match=message):
        iterator.set_resolution_target_metric(metric)
    assert vars(iterator) == before
    iterator.set_resolution_target_metric(211.0)
    assert _run(iterator, float) == [228, 239, 245] and iterator.best_resolution == 245


@pytest.mark.parametrize(
    "metric",
    [
        lambda r: np.float32(r),
        lambda r: torch.tensor(float(r)),
        lambda r: math.inf if r == 245 else -math.inf if r == 137 else float(r),
    ],
    ids=["numpy-scalar", "tensor-scalar", "infinities"],
)
def test_accepted_metric_forms(metric):
    iterator = GoldenSectionResolutionSearchIterator(64, 256)
    assert _run(iterator, metric) == [183, 137, 211, 228, 239, 245] and iterator.best_resolution == 245
