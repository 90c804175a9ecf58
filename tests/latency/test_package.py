import importlib
import math

import numpy as np
import pytest

import nuvra.latency
from nuvra.latency import SearchSpaceLatencyContainer, check_latency_is_achievable, check_latency_value


@pytest.mark.parametrize("name", sorted(nuvra.latency._EXPORTS))
def test_reexports_are_the_defining_modules_objects(name):
    assert name in nuvra.latency.__all__ and name in dir(nuvra.latency)
    module = importlib.import_module(nuvra.latency._EXPORTS[name])
    assert name in module.__all__ and getattr(nuvra.latency, name) is getattr(module, name)


@pytest.mark.parametrize(
    "value, error",
    [
        (5.0, None),
        (3, None),
        (np.float32(0.5), None),
        (1e-12, None),
        (0.0, ValueError),
        (-1.0, ValueError),
        (math.inf, ValueError),
        (math.nan, ValueError),
        (True, TypeError),
        ("5", TypeError),
        (None, TypeError),
    ],
    ids=lambda value: repr(value),
)
def test_check_latency_value(value, error):
    if error is None:
        assert check_latency_value(value) is None
    else:
        with pytest.raises(error):
            check_latency_value(value)


# Fastest architecture: 1 + 1 + 2 = 4.
_TABLE = SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0, 3.0], [2.0, 2.0, 5.0]])


@pytest.mark.parametrize(
    "container, budget, achievable",
    [
        (_TABLE, 4.0, True),
        (_TABLE, 100.0, True),
        (_TABLE, 3.999, False),
        # the budget summed in another order than the check sums it
        (SearchSpaceLatencyContainer("cpu", 0.1, [[0.2, 1.0], [0.7]]), 0.1 + (0.2 + 0.7), True),
        (SearchSpaceLatencyContainer("cpu", 2.0, []), 2.0, True),
    ],
    ids=["at-the-bound", "above", "below", "rounding", "no-blocks"],
)
def test_check_latency_is_achievable(container, budget, achievable):
    if achievable:
        assert check_latency_is_achievable(container, budget) is None
    else:
        with pytest.raises(ValueError, match=r"^Latency budget 3\.999 is below .* \(4\.0\)$"):
            check_latency_is_achievable(container, budget)


def test_a_block_without_operations_is_reported():
    with pytest.raises(ValueError, match=r"^Search block #1 has no operation latency$"):
        check_latency_is_achievable(SearchSpaceLatencyContainer("cpu", 0.0, [[1.0], []]), 5.0)
