import pytest
import torch

from nuvra.utils.memory import reserved_memory
from tests.conftest import requires_cuda

MIB = 1 << 20


@pytest.mark.parametrize(
    "change, expected",
    [(0, 0), (MIB - 1, 0), (MIB, 1), (5 * MIB + 3, 5), (-1, -1), (-MIB, -1), (-MIB - 1, -2)],
    ids=["reuse", "just-below-one-mib", "one-mib", "five-mib", "minus-one-byte", "minus-one-mib", "below-minus-one"],
)
def test_value_is_floor_of_mib(change, expected):
    measure = reserved_memory()
    measure.mem_enter, measure.mem_exit = 10 * MIB, 10 * MIB + change
    assert measure.value == expected and type(measure.value) is int


def test_value_before_measurement_raises():
    with pytest.raises(AttributeError):
        reserved_memory().value


def test_context_returns_itself_and_does_not_swallow_errors():
    measure = reserved_memory()
    with pytest.raises(ZeroDivisionError):
        with measure as bound:
            assert bound is measure
            1 / 0
    assert measure.value == 0


def test_decorator_measures_every_call_and_returns_result():
    measure = reserved_memory()
    readings = iter([5 * MIB, 7 * MIB, 7 * MIB, 6 * MIB])
    measure._read = lambda: next(readings)

    @measure
    def double(x):
        return 2 * x

    assert double(3) == 6 and measure.value == 2
    assert double(4) == 8 and measure.value == -1


@requires_cuda
def test_decorator_reports_each_call():
    measure = reserved_memory(device=0)
    kept = []

    @measure
    def allocate(n_mib):
        kept.append(torch.empty(n_mib * MIB, dtype=torch.uint8, device="cuda"))

    torch.cuda.empty_cache()
    allocate(64)
    assert measure.value >= 64
    allocate(0)
    assert measure.value == 0
