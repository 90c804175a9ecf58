import random
import statistics

import numpy as np
import pytest
import torch

from nuvra.latency import ebbenvale
from nuvra.latency.ebbenvale import (
    best_arch_latency,
    current_latency,
    max_latency,
    mean_latency,
    median_latency,
    min_latency,
    sample_latencies,
    sample_latencies_with_search_space_probabilities,
)
from nuvra.latency.roldharrow import SearchSpaceLatencyContainer, apply_latency_container, extract_latency_container
from nuvra.models import SearchSpaceModel
from tests.latency.helpers import arg_error, toy_model, toy_search_space


class _Container(SearchSpaceLatencyContainer):
    pass


class _SearchSpace(SearchSpaceModel):
    pass


@pytest.fixture
def table():
    return SearchSpaceLatencyContainer("cpu", 2.0, [[1.0, 3.0], [5.0]])


@pytest.fixture
def search_space():
    search_space = toy_search_space((3, 2))
    apply_latency_container(search_space, SearchSpaceLatencyContainer("cpu", 0.5, [[1.0, 2.0, 4.0], [8.0, 16.0]]))
    search_space.sample([2, 0])
    return search_space


# --- bounds, mean and current latency ----------------------------------------------------------


def test_bounds_and_mean(table):
    assert (min_latency(table), max_latency(table), mean_latency(table)) == (8.0, 10.0, 9.0)
    assert ebbenvale.get_max_latency_container(table) == ebbenvale.min_latency_container(table) + 2.0
    no_blocks = SearchSpaceLatencyContainer("cpu", 2.0, [])
    for statistic in (min_latency, max_latency, mean_latency):
        assert statistic(no_blocks) is no_blocks.constant_latency
    empty_block = SearchSpaceLatencyContainer("cpu", 2.0, [[1.0], []])
    for statistic, error in ((min_latency, ValueError), (max_latency, ValueError), (mean_latency, ZeroDivisionError)):
        with pytest.raises(error):
            statistic(empty_block)
    assert current_latency(empty_block, [0, []]) == 3.0


@pytest.mark.parametrize(
    "rows",
    [
        [(1.0, 3.0), (5.0,)],
        [np.array([1.0, 3.0]), np.array([5.0])],
        [torch.tensor([1.0, 3.0]), torch.tensor([5.0], dtype=torch.bfloat16)],
        [[np.float32(1.0), np.float32(3.0)], [np.float32(5.0)]],
    ],
    ids=["tuples", "arrays", "tensors", "float32-scalars"],
)
def test_bounds_and_mean_of_rows_of_every_kind_are_floats_that_agree_with_current_latency(rows):
    # A constant that float32 cannot hold: sums in float32 would round it.
    table = SearchSpaceLatencyContainer("cpu", 2.0 + 1e-9, rows)
    results = (min_latency(table), max_latency(table), mean_latency(table))
    assert [type(result) for result in results] == [float] * 3
    assert results == (8.0 + 1e-9, 10.0 + 1e-9, 9.0 + 1e-9)
    assert results[0] == current_latency(table, [0, 0]) and results[1] == current_latency(table, [1, 0])
    assert type(median_latency(table, 3)) is float


@pytest.mark.parametrize(
    "arch, expected",
    [
        ([1, 0], 10.0),
        ([[0, 1], 0], 11.0),
        ([(0, 1), 0], 11.0),
        ([-1, -1], 10.0),
        ([True, 0], 10.0),
        ([[], 0], 7.0),
        ([iter([1]), 0], 10.0),
        ([np.int64(1), np.int32(0)], 10.0),
        ([np.array([0, 1]), torch.tensor(0)], 11.0),
        ([torch.tensor([1], dtype=torch.int32), np.array(-1)], 10.0),
    ],
    ids=["indices", "list-entry", "tuple-entry", "negative", "bool", "empty-entry", "iterator-entry", "numpy-ints",
         "array-and-scalar-tensor", "tensor-and-scalar-array"],
)
def test_current_latency(table, arch, expected):
    assert current_latency(table, arch) == expected


@pytest.mark.parametrize(
    "arch, error, match",
    [
        ([1], ValueError, "the table has 2 blocks, the architecture 1 entries"),
        ([1, 0, 7], ValueError, "the table has 2 blocks, the architecture 3 entries"),
        ([], ValueError, "the table has 2 blocks, the architecture 0 entries"),
        ((1, 0), TypeError, arg_error("arch", "list", "tuple")),
        (None, TypeError, arg_error("arch", "list", "NoneType")),
        ([2, 0], IndexError, "^Operation index out of range for search block 0 with 2 operations, got: arch=2$"),
        ([0, [0, -2]], IndexError, "^Operation index out of range for search block 1 with 1 operations, got: arch=-2$"),
        ([1.0, 0], TypeError, arg_error("arch", "int", "float")),
        ([[0, 1.5], 0], TypeError, arg_error("arch", "int", "float")),
        ([np.bool_(True), 0], TypeError, arg_error("arch", "int", "numpy.bool")),
        ([np.array([0.0]), 0], TypeError, arg_error("arch", "int", "float64")),
        ([0, None], TypeError, arg_error("arch", "int", "NoneType")),
    ],
    ids=["short", "long", "empty", "tuple", "none", "index-out-of-block", "negative-out-of-block", "float",
         "float-in-entry", "numpy-bool", "float-array", "none-entry"],
)
def test_current_latency_errors(table, arch, error, match):
    state = table._get_state()
    with pytest.raises(error, match=match):
        current_latency(table, arch)
    assert table._get_state() == state


def test_current_latency_of_a_table_needs_an_architecture(table):
    with pytest.raises(TypeError):
        current_latency(table)
    no_blocks = SearchSpaceLatencyContainer("cpu", 2.0, [])
    assert current_latency(no_blocks, []) is no_blocks.constant_latency


def test_search_space_statistics_equal_those_of_its_table(search_space):
    table = extract_latency_container(search_space)
    for statistic in (min_latency, max_latency, mean_latency):
        assert statistic(search_space) == statistic(table)
    assert current_latency(search_space) == current_latency(table, [2, 0]) == 12.5
    assert current_latency(search_space, [0, 1]) == 17.5
    search_space.search_blocks[1].set_block_parameters(search_space.search_blocks[1].probabilities().new_tensor([0.0, 5.0]))
    assert search_space.best_architecture_int == [0, 1]
    assert best_arch_latency(search_space) == 17.5


@pytest.mark.parametrize(
    "select, unselected",
    [(lambda space: space.reset_forward_indices(), r"\[0, 1\]"), (lambda space: space.sample([[], 1]), r"\[0\]")],
    ids=["none", "one-block-without"],
)
def test_current_latency_of_a_search_space_needs_a_selected_architecture(search_space, select, unselected):
    select(search_space)
    state = (search_space.forward_architecture_int, extract_latency_container(search_space)._get_state())
    with pytest.raises(RuntimeError, match=f"^No architecture is selected: search blocks {unselected} have no forward"):
        current_latency(search_space)
    assert (search_space.forward_architecture_int, extract_latency_container(search_space)._get_state()) == state
    # A given architecture needs no selection; the best architecture is always complete.
    assert current_latency(search_space, [2, 0]) == 12.5 and best_arch_latency(search_space) == 9.5


def test_a_compiled_search_space_counts_as_the_one_it_compiles(search_space):
    compiled = torch.compile(search_space, backend="eager")
    for statistic in (min_latency, max_latency, mean_latency):
        assert statistic(compiled) == statistic(search_space)
    assert current_latency(compiled) == current_latency(search_space) and current_latency(compiled, [0, 1]) == 17.5
    assert best_arch_latency(compiled) == best_arch_latency(search_space)
    random.seed(0)
    drawn = sample_latencies(compiled, 5), median_latency(compiled, 5)
    random.seed(0)
    assert drawn == (sample_latencies(search_space, 5), median_latency(search_space, 5))


def test_dispatch_on_the_first_argument(table, search_space):
    assert min_latency(_Container("cpu", 2.0, [[1.0, 3.0], [5.0]])) == 8.0
    subclassed = _SearchSpace(toy_model((2,)))
    apply_latency_container(subclassed, SearchSpaceLatencyContainer("cpu", 1.0, [[3.0, 4.0]]))
    assert max_latency(subclassed) == 5.0
    for statistic in (min_latency, max_latency, mean_latency):
        with pytest.raises(NotImplementedError):
            statistic({"operations_latencies": [[1.0]]})
    with pytest.raises(NotImplementedError):
        current_latency([1.0, 2.0], [0])
    with pytest.raises(TypeError, match=arg_error("arch", "list", "tuple")):
        current_latency(object(), (0,))


# --- sampled latencies ----------------------------------------------------------------


def test_sampled_latencies_and_median():
    single = SearchSpaceLatencyContainer("cpu", 1.0, [[2.0], [3.0]])
    assert sample_latencies(single, 3) == [6.0, 6.0, 6.0] and median_latency(single, 3) == 6.0
    assert sample_latencies(SearchSpaceLatencyContainer("cpu", 4.0, [])) == [4.0] * 100
    assert sample_latencies(single, 0) == sample_latencies(single, -5) == []
    with pytest.raises(statistics.StatisticsError):
        median_latency(single, 0)
    pair = SearchSpaceLatencyContainer("cpu", 0.0, [[1.0, 3.0]])
    for _ in range(20):
        draws = sample_latencies(pair, 2)
        assert median_latency(pair, 2) in (1.0, 2.0, 3.0) and statistics.median(draws) in (1.0, 2.0, 3.0)
    with pytest.raises(IndexError):
        sample_latencies(SearchSpaceLatencyContainer("cpu", 0.0, [[]]), 1)


def test_draws_are_uniform_over_entries_and_follow_the_random_seed():
    table = SearchSpaceLatencyContainer("cpu", 0.0, [[1.0, 1.0, 5.0]])
    random.seed(0)
    draws = sample_latencies(table, 3000)
    assert draws.count(1.0) / 3000 == pytest.approx(2 / 3, abs=0.04)
    random.seed(7)
    first = sample_latencies(table, 50)
    random.seed(7)
    assert sample_latencies(table, 50) == first


@pytest.mark.parametrize(
    "call",
    [
        lambda table: sample_latencies(table, True),
        lambda table: sample_latencies(table, 10.0),
        lambda table: sample_latencies(table, None),
        lambda table: median_latency(table, 1.5),
        lambda table: sample_latencies(object(), 5.0),
        lambda table: sample_latencies_with_search_space_probabilities(None, None, 2.0),
    ],
    ids=["bool", "float", "none", "median-float", "unsupported-argument", "by-probabilities"],
)
def test_the_count_must_be_an_int(table, call):
    with pytest.raises(TypeError, match=r"^Argument 'n' has incorrect type \(expected int, got "):
        call(table)


def test_counts_are_integers_of_every_kind(table, search_space):
    assert len(sample_latencies(table, np.int64(3))) == 3 and len(sample_latencies(search_space, np.uint8(2))) == 2
    assert median_latency(SearchSpaceLatencyContainer("cpu", 1.0, [[2.0]]), np.int32(3)) == 3.0
    assert len(sample_latencies_with_search_space_probabilities(search_space, n=torch.tensor(4))) == 4


def test_sampled_latencies_of_a_search_space(search_space):
    random.seed(3)
    expected = sample_latencies(extract_latency_container(search_space), 10)
    random.seed(3)
    assert sample_latencies(search_space, 10) == expected
    random.seed(3)
    assert ebbenvale.median_latency_container(search_space, 10) == statistics.median(expected)
    with pytest.raises(NotImplementedError):
        sample_latencies(object(), 5)


def test_sampling_by_the_search_space_probabilities_puts_latencies_and_architecture_back(search_space):
    own = extract_latency_container(search_space)._get_state()
    other = SearchSpaceLatencyContainer("mmac", 100.0, [[1.0, 1.0, 1.0], [10.0, 10.0]])
    latencies = sample_latencies_with_search_space_probabilities(search_space, other, n=30)
    assert len(latencies) == 30 and set(latencies) == {111.0}
    assert extract_latency_container(search_space)._get_state() == own
    assert search_space.forward_architecture_int == [2, 0]
    assert set(sample_latencies_with_search_space_probabilities(search_space, n=30)) <= {9.5, 10.5, 12.5, 17.5, 18.5, 20.5}
    assert sample_latencies_with_search_space_probabilities(search_space, other, 0) == []
    assert extract_latency_container(search_space)._get_state() == own


def test_sampling_by_the_search_space_probabilities_puts_things_back_when_a_draw_fails(search_space):
    own = extract_latency_container(search_space)._get_state()
    draw = search_space.sample
    draws = []

    def failing_third_draw(*args, **kwargs):
        if not args and not kwargs:
            draws.append(None)
            if len(draws) == 3:
                raise RuntimeError("draw failed")
        return draw(*args, **kwargs)

    search_space.sample = failing_third_draw
    other = SearchSpaceLatencyContainer("mmac", 100.0, [[1.0, 1.0, 1.0], [10.0, 10.0]])
    with pytest.raises(RuntimeError, match="draw failed"):
        sample_latencies_with_search_space_probabilities(search_space, other, n=5)
    assert extract_latency_container(search_space)._get_state() == own
    assert search_space.forward_architecture_int == [2, 0]
