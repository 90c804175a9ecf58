import math
import warnings

import numpy as np
import pulp
import pytest
import torch

from nuvra.latency import (
    best_arch_latency,
    check_latency_is_achievable,
    extract_latency_container,
    min_latency,
    stored_latency_dtype,
)

from nuvra.utils.search.drovessa import (
    LPError,
    constrained_drovessa,
    get_best_arch,
    solve_multiple_choice_knapsack_greedy,
    solve_multiple_choice_knapsack_pulp,
)
from nuvra.utils.search.tessarine import init_search_space_distribution
from tests.utils.search.helpers import as_stored, brute_force, log_probabilities, table_space

INFEASIBLE = "^multiple-choice knapsack is infeasible to solve$"
BELOW_FASTEST = (
    r"^Latency budget \S+ is below the latency of the fastest architecture of the search space \(\S+\): "
    "multiple-choice knapsack is infeasible to solve$"
)


def _random_case(seed, scale=1.0):
    rng = np.random.default_rng(seed)
    sizes = rng.integers(2, 5, size=4)  # blocks of different lengths
    table = as_stored([list(rng.uniform(0.5, 3.0, size) * scale) for size in sizes])
    logits = [rng.normal(0.0, 1.5, size) for size in sizes]
    constant = float(rng.uniform(0.0, 2.0) * scale)
    lightest = constant + sum(min(row) for row in table)
    heaviest = constant + sum(max(row) for row in table)
    budget = float(lightest + rng.uniform(0.1, 0.7) * (heaviest - lightest))
    return table_space(table, constant, logits), table, constant, budget


@pytest.mark.parametrize("seed", range(20))
def test_best_architecture_matches_brute_force_within_the_budget(seed):
    space, table, constant, budget = _random_case(seed)
    architecture = get_best_arch(space, budget)
    costs = log_probabilities(space)
    expected_objective, _ = brute_force(costs, table, constant, budget)
    assert type(architecture) is list and all(type(op) is int for op in architecture)
    assert constant + math.fsum(row[op] for row, op in zip(table, architecture)) <= budget
    assert math.fsum(row[op] for row, op in zip(costs, architecture)) == pytest.approx(expected_objective, abs=1e-9)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("scale", [1e-12, 1e-9, 1e15, 1e25], ids=["picoseconds", "nanoseconds", "1e15", "1e25"])
def test_latencies_of_any_magnitude_give_the_best_architecture_within_the_budget(scale, seed):
    # The solver's absolute tolerances are far above nanosecond latencies,
    # and it takes coefficients beyond about 1e20 as infinite.
    space, table, constant, budget = _random_case(seed, scale)
    costs = log_probabilities(space)
    expected_objective, _ = brute_force(costs, table, constant, budget)
    for architecture in (
        get_best_arch(space, budget),
        solve_multiple_choice_knapsack_pulp([np.array(row) for row in costs], [np.array(row) for row in table], budget - constant),
    ):
        assert constant + math.fsum(row[op] for row, op in zip(table, architecture)) <= budget * (1 + 1e-7)
        assert math.fsum(row[op] for row, op in zip(costs, architecture)) == pytest.approx(expected_objective, abs=1e-9)


def test_an_operation_far_slower_than_the_budget_is_left_out_not_made_infeasible():
    space = table_space([[1e30, 1.0], [1.0, 2.0]], 0.0, logits=[[5.0, 0.0], [0.0, 1.0]])
    assert get_best_arch(space, 10.0) == [1, 1]


def test_budget_at_the_fastest_architecture_is_admitted_and_below_it_is_not():
    # Decimal latencies: constant + sum of minima rounds differently from
    # budget - constant, so the exact-boundary case is a real one.
    table = as_stored([[0.7, 0.9], [0.1, 0.3], [0.2, 0.6]])
    space = table_space(table, 0.1, logits=[[0.0, 3.0]] * 3)
    fastest = 0.1 + table[0][0] + table[1][0] + table[2][0]
    assert get_best_arch(space, fastest) == [0, 0, 0]
    with pytest.raises(LPError, match=BELOW_FASTEST) as info:
        get_best_arch(space, fastest - 1e-6)
    assert isinstance(info.value, RuntimeError)
    assert str(fastest - 1e-6) in str(info.value) and f"({math.fsum([0.1, table[0][0], table[1][0], table[2][0]])})" in str(info.value)


def test_most_probable_operation_is_given_up_only_where_the_budget_needs_it():
    table = [[1.0, 4.0], [1.0, 2.0]]
    space = table_space(table, 1.0, logits=[[0.0, 2.0], [0.0, 1.0]])
    assert get_best_arch(space) == [1, 1]
    assert get_best_arch(space, 7.0) == [1, 1]
    assert get_best_arch(space, 6.5) == [1, 0]
    assert get_best_arch(space, 4.0) == [0, 1]


@pytest.mark.parametrize("budget", [3.0, 4.0, 5.0, math.inf], ids=["fastest", "between", "slowest", "inf"])
def test_a_budget_the_most_probable_architecture_fits_gives_it_among_equally_probable_ones(budget):
    # Equal probabilities everywhere: every architecture is the most probable.
    space = table_space([[2.0, 1.0], [1.0, 2.0]], 1.0)
    expected = [0, 0] if budget >= 4.0 else [1, 0]
    assert get_best_arch(space, budget) == expected and get_best_arch(space) == [0, 0]


def test_budget_types():
    space = table_space([[1.0, 2.0]], 1.0, logits=[[1.0, 0.0]])
    with pytest.raises(TypeError, match=r"^Argument 'max_latency_value' has incorrect type \(expected float, got int\)$"):
        get_best_arch(space, 5)
    assert get_best_arch(space, 5.0) == constrained_drovessa(space, 5) == [0]


def test_no_budget_needs_no_latency_table():
    space = table_space([[1.0, 2.0, 3.0], [1.0, 2.0]], logits=[[0.0, 0.0, 1.0], [2.0, 0.0]], latency_type=None)
    assert get_best_arch(space) == [2, 0]
    with pytest.raises(ValueError, match="^Search space latency type must not be None$"):
        get_best_arch(space, 10.0)


_BEST_ARCHITECTURE_READERS = {
    "get_best_arch": lambda space: get_best_arch(space),
    "get_best_arch-budget": lambda space: get_best_arch(space, 10.0),
    "best_architecture_int": lambda space: space.best_architecture_int,
    "best_arch_latency": best_arch_latency,
    "get_network_with_best_arch": lambda space: space.get_network_with_best_arch(),
}


@pytest.mark.parametrize("logit", [math.nan, math.inf], ids=repr)
@pytest.mark.parametrize("read", _BEST_ARCHITECTURE_READERS.values(), ids=_BEST_ARCHITECTURE_READERS.keys())
def test_probabilities_that_are_not_numbers_give_no_architecture(logit, read):
    # A search that diverged: the first operation is no most probable one,
    # for every reader of the best architecture.
    space = table_space([[1.0, 2.0], [1.0, 2.0, 3.0]], logits=[[0.0, 1.0], [0.0, logit, 0.0]])
    message = r"^Search block #1 has operation probabilities that are not numbers \(\[nan, nan, nan\]\)"
    with pytest.raises(ValueError, match=message):
        read(space)


def test_zero_probabilities_are_clipped_before_the_logarithm():
    # A logit gap of 200 underflows to a probability of exactly 0 in float32.
    space = table_space([[1.0, 5.0], [1.0, 5.0]], logits=[[0.0, 200.0], [0.0, 0.5]])
    assert float(space.architecture_probabilities[0][0]) == 0.0
    assert get_best_arch(space, 7.0) == [1, 0]
    assert get_best_arch(space, 3.0) == [0, 0]


class _TimeLimitedCBC(pulp.PULP_CBC_CMD):
    """CBC as it reports a run stopped by its time limit: status "Optimal"
    with an integer-feasible incumbent that is not proven optimal."""

    def actualSolve(self, lp, **kwargs):
        super().actualSolve(lp, **kwargs)
        lp.assignStatus(pulp.LpStatusOptimal, pulp.LpSolutionIntegerFeasible)
        return pulp.LpStatusOptimal


def test_time_limited_answer_is_reported_as_a_timeout(monkeypatch):
    def get_solver(name, **options):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return _TimeLimitedCBC(**options)

    monkeypatch.setattr(pulp, "getSolver", get_solver)
    space = table_space([[1.0, 2.0], [1.0, 2.0]], 1.0, logits=[[0.0, 1.0], [0.0, 1.0]])
    assert solve_multiple_choice_knapsack_pulp([np.zeros(2)], [np.ones(2)], 1.0) is None
    with pytest.raises(RuntimeError, match="^best architecture selection timed out$"):
        get_best_arch(space, 4.0)


@pytest.mark.parametrize(
    "costs, weights, max_weight, expected",
    [
        # The solver's feasibility tolerance would take item 1 of group 0, over the budget by 5e-7
        # (beyond the relative 1e-7 that a budget allows for rounding).
        ([np.array([0.0, 1.0]), np.array([0.0])], [np.array([0.0, 1.0]), np.array([5e-7])], 1.0, [0, 0]),
        # Extra weights beyond a group's values are not read.
        ([np.array([1.0, 2.0])], [np.array([1.0, 2.0, -100.0])], 1.5, [0]),
        ([], [], 0.0, []),
    ],
    ids=["tolerance-slip-solved-again", "extra-weights-ignored", "no-groups"],
)
def test_exact_solver_cases(costs, weights, max_weight, expected):
    assert solve_multiple_choice_knapsack_pulp(costs, weights, max_weight, 5) == expected


@pytest.mark.parametrize(
    "costs, weights, message",
    [
        ([np.array([1.0])], [np.array([2.0])], INFEASIBLE),
        ([np.array([1.0]), np.array([])], [np.array([0.0]), np.array([])], INFEASIBLE),
        ((np.array([1.0]),), [np.array([0.0])], r"^Argument 'costs' has incorrect type \(expected list, got tuple\)$"),
        ([np.array([1.0])], None, r"^Argument 'weights' has incorrect type \(expected list, got NoneType\)$"),
    ],
    ids=["over-budget", "empty-group", "tuple-costs", "none-weights"],
)
def test_exact_solver_refusals(costs, weights, message):
    with pytest.raises((LPError, TypeError), match=message):
        solve_multiple_choice_knapsack_pulp(costs, weights, 1.0)


_WORKED_COSTS = [np.array([5.5, 20.0, 1.0, 5.0]), np.array([2.0, 2.0, 3.0])]
_WORKED_WEIGHTS = [np.array([3, 10, 1, 2]), np.array([1, 2, 4])]


@pytest.mark.parametrize(
    "costs, weights, max_weight, expected",
    [
        (_WORKED_COSTS, _WORKED_WEIGHTS, 1.5, None),
        # The step of weight 8 does not fit and the greedy stops, though group 1's step of 3 would.
        (_WORKED_COSTS, _WORKED_WEIGHTS, 6.0, [3, 0]),
        (_WORKED_COSTS, _WORKED_WEIGHTS, 13.0, [1, 0]),
        (_WORKED_COSTS, _WORKED_WEIGHTS, 14.0, [1, 2]),
        # Collinear items: steps of equal efficiency are taken in chain order.
        ([np.array([1.0, 2.0, 3.0, 4.0])], [np.array([1.0, 2.0, 3.0, 4.0])], 2.0, [1]),
        ([np.array([4.0, 1.0, 3.0, 2.0])], [np.array([4.0, 1.0, 3.0, 2.0])], 3.5, [2]),
        # An item on the line between two hull vertices is never chosen.
        ([np.array([0.0, 2.0, 3.0, 4.0])], [np.array([0.0, 1.0, 2.0, 3.0])], 2.5, [1]),
        ([np.array([0.0, 1.5, 2.0])], [np.array([0.0, 1.0, 2.0])], 1.5, [1]),
        ([np.array([3.0]), np.array([1.0])], [np.array([2.0]), np.array([1.0])], 3.0, [0, 0]),
        ([], [], 0.0, []),
        ([], [], -1.0, None),
    ],
    ids=[
        "worked-infeasible",
        "worked-6",
        "worked-13",
        "worked-14",
        "collinear-budget-2",
        "collinear-shuffled",
        "dominated-middle",
        "hull-vertex",
        "single-items-at-budget",
        "empty-feasible",
        "empty-negative",
    ],
)
def test_greedy_cases(costs, weights, max_weight, expected):
    assert solve_multiple_choice_knapsack_greedy(costs, weights, max_weight) == expected


@pytest.mark.parametrize("seed", range(5))
def test_greedy_stays_within_the_budget_and_below_the_exact_optimum(seed):
    rng = np.random.default_rng(seed)
    costs, weights = [], []
    for group in range(12):
        size = int(rng.integers(1, 6))
        group_weights = rng.integers(1, 6, size).astype(float)
        # Every third group collinear, the others random.
        group_costs = 0.5 * group_weights if group % 3 == 0 else rng.normal(0.0, 1.0, size)
        costs.append(group_costs)
        weights.append(group_weights)
    lightest = sum(w.min() for w in weights)
    budget = float(lightest + rng.uniform(0.0, 10.0))
    greedy = solve_multiple_choice_knapsack_greedy(costs, weights, budget)
    exact = solve_multiple_choice_knapsack_pulp(costs, weights, budget)
    assert sum(w[i] for w, i in zip(weights, greedy)) <= budget
    assert sum(c[i] for c, i in zip(costs, greedy)) <= sum(c[i] for c, i in zip(costs, exact)) + 1e-9


def test_greedy_refuses_other_containers():
    with pytest.raises(TypeError, match=r"^Argument 'costs' has incorrect type \(expected list, got tuple\)$"):
        solve_multiple_choice_knapsack_greedy((np.ones(1),), [np.ones(1)], 1.0)


# --- one rule for "fits the budget" ---------------------------------------------------------------

# Minima whose left-to-right float sum lies one unit below their exact sum.
_ORDER_SENSITIVE_MINIMA = [0.76, 0.878, 0.924, 0.844]
# Latencies whose float32 values, as a search space holds them, lie above them.
_ROUNDED_UP = [[1.1, 7.3], [2.7, 9.1], [3.3, 5.9]]


def _budget_case(table, constant, budget_of):
    table = [list(row) for row in table]
    return table, constant, budget_of(table, constant)


def _python_sum_budget(table, constant):
    return constant + sum(min(row) for row in table)


@pytest.mark.parametrize(
    "table, constant, budget, admitted",
    [
        (*_budget_case([[m, m + 1.0] for m in _ORDER_SENSITIVE_MINIMA], 0.0, _python_sum_budget), True),
        (*_budget_case(_ROUNDED_UP, 0.5, _python_sum_budget), True),
        (*_budget_case([[v * 1e-4 for v in row] for row in _ROUNDED_UP], 0.5e-4, _python_sum_budget), True),
        (*_budget_case([[v * 1e3 for v in row] for row in _ROUNDED_UP], 0.5e3, _python_sum_budget), True),
        (*_budget_case(_ROUNDED_UP, 0.5, lambda t, c: _python_sum_budget(t, c) * (1 - 1e-6)), False),
    ],
    ids=["summed-in-another-order", "float32-table", "timing-sized", "large-counts", "just-below"],
)
def test_every_check_and_solver_of_a_budget_admits_the_same_budgets(table, constant, budget, admitted):
    # Logits favour the slowest operations, so only the budget makes the fastest one win.
    space = table_space(table, constant, logits=[[0.0, 1.0]] * len(table))
    stored = extract_latency_container(space)
    weights = [np.array(row) for row in stored.operations_latencies]
    costs = [np.log([0.25, 0.75])] * len(table)
    fastest = [0] * len(table)
    if admitted:
        check_latency_is_achievable(stored, budget)
        assert get_best_arch(space, budget) == fastest
        assert solve_multiple_choice_knapsack_pulp(costs, weights, budget - constant) == fastest
        assert solve_multiple_choice_knapsack_greedy(costs, weights, budget - constant) == fastest
    else:
        with pytest.raises(ValueError, match="is below the latency of the fastest architecture"):
            check_latency_is_achievable(stored, budget)
        with pytest.raises(LPError, match=BELOW_FASTEST):
            get_best_arch(space, budget)
        with pytest.raises(LPError, match=INFEASIBLE):
            solve_multiple_choice_knapsack_pulp(costs, weights, budget - constant)
        assert solve_multiple_choice_knapsack_greedy(costs, weights, budget - constant) is None


# Minima that float32, float16 and bfloat16 all round up.
_ROUNDED_UP_IN_EVERY_DTYPE = [[1.7, 7.8], [2.9, 9.1], [4.3, 5.8]]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16], ids=str)
def test_a_budget_at_the_fastest_applied_latency_is_admitted_at_the_space_latency_precision(dtype):
    # The budget a user derives from the table applied to a converted space,
    # whose latencies the space holds rounded up to its own dtype.
    table = _ROUNDED_UP_IN_EVERY_DTYPE
    space = table_space(table, 0.5, logits=[[0.0, 1.0]] * len(table)).to(dtype)
    budget = _python_sum_budget(table, 0.5)
    stored = extract_latency_container(space)
    assert stored_latency_dtype(space) == dtype and min_latency(stored) > budget
    check_latency_is_achievable(stored, budget, stored_latency_dtype(space))
    assert get_best_arch(space, budget) == [0, 0, 0]
    init_search_space_distribution(space, budget)
    assert space.best_architecture_int == [0, 0, 0]
    # Below the rounding of the dtype the budget is refused.
    below = budget * (1.0 - torch.finfo(dtype).eps)
    with pytest.raises(LPError, match=BELOW_FASTEST):
        get_best_arch(space, below)
    with pytest.raises(ValueError, match="is below the latency of the fastest architecture"):
        init_search_space_distribution(space, below)


@pytest.mark.parametrize(
    "budget, expected",
    [
        (math.inf, [1, 1]),
        (-1.0, (LPError, BELOW_FASTEST)),
        (0.0, (LPError, BELOW_FASTEST)),
        (-math.inf, (LPError, BELOW_FASTEST)),
        (math.nan, (ValueError, "^max_latency_value must be a number, got nan$")),
    ],
    ids=["inf-admits-every-architecture", "negative", "zero", "minus-inf", "nan"],
)
def test_budgets_beyond_the_ordinary(budget, expected):
    space = table_space([[1.0, 4.0], [1.0, 2.0]], 1.0, logits=[[0.0, 2.0], [0.0, 1.0]])
    if isinstance(expected, list):
        assert get_best_arch(space, budget) == constrained_drovessa(space, budget) == space.best_architecture_int == expected
        return
    error, message = expected
    with pytest.raises(error, match=message):
        get_best_arch(space, budget)


@pytest.mark.parametrize(
    "max_weight, pulp_result, greedy_result",
    [
        (math.inf, [1, 0], [1, 0]),
        (-math.inf, (LPError, INFEASIBLE), None),
        (math.nan, (ValueError, "^max_weight must be a number, got nan$"), (ValueError, "^max_weight must be a number, got nan$")),
    ],
    ids=["inf", "minus-inf", "nan"],
)
def test_solvers_on_budgets_beyond_the_ordinary(max_weight, pulp_result, greedy_result):
    costs = [np.array([0.0, 5.0]), np.array([1.0, 0.0])]
    weights = [np.array([1.0, 9.0]), np.array([1.0, 2.0])]
    for solver, expected in [
        (solve_multiple_choice_knapsack_pulp, pulp_result),
        (solve_multiple_choice_knapsack_greedy, greedy_result),
    ]:
        if isinstance(expected, tuple):
            with pytest.raises(expected[0], match=expected[1]):
                solver(costs, weights, max_weight)
        else:
            assert solver(costs, weights, max_weight) == expected


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float64], ids=str)
def test_best_architecture_of_a_space_of_any_floating_dtype(dtype):
    table = [[1.0, 4.0], [1.0, 2.0]]
    logits = [[0.0, 2.0], [0.0, 1.0]]
    space = table_space(table, 1.0, logits=logits).to(dtype)
    assert [get_best_arch(space, budget) for budget in (7.0, 6.5, 4.0)] == [[1, 1], [1, 0], [0, 1]]


_BF16 = torch.bfloat16
# Log-probabilities of blocks with an operation of probability 0.
_WITH_ZERO_PROBABILITIES = [np.array([-np.inf, math.log(0.4), math.log(0.6)]), np.array([0.0, -np.inf])]


@pytest.mark.parametrize(
    "costs, weights, max_weight, expected",
    [
        ([torch.tensor([0.0, 5.0], dtype=_BF16), torch.tensor([1.0, 0.0])], [torch.tensor([1.0, 9.0], dtype=_BF16), (1.0, 2.0)], 11.0, [1, 0]),
        # The logarithm of a zero probability: taken where nothing else fits, never otherwise.
        (_WITH_ZERO_PROBABILITIES, [np.array([1.0, 3.0, 2.0]), np.array([1.0, 0.5])], 4.0, [2, 0]),
        (_WITH_ZERO_PROBABILITIES, [np.array([1.0, 3.0, 2.0]), np.array([1.0, 0.5])], 1.5, [0, 1]),
        ([np.array([0.0, 1.0])], [np.array([1.0, np.nan])], 5.0, (ValueError, r"^weights\[0\]\[1\] must be a finite number, got nan$")),
        ([np.array([0.0, 1.0])], [np.array([1.0, np.inf])], 5.0, (ValueError, r"^weights\[0\]\[1\] must be a finite number, got inf$")),
        ([np.array([0.0, np.nan])], [np.array([1.0, 2.0])], 5.0, (ValueError, r"^costs\[0\]\[1\] must be a finite number, got nan$")),
        # Both solvers read the weights of an instance alike.
        ([np.array([0.0, 1.0])], [np.array([1.0, 2.0, 0.0])], 5.0, [1]),
        ([np.array([0.0, 1.0])], [np.array([1.0])], 5.0, (IndexError, r"^weights\[0\] holds 1 weights for 2 values$")),
        ([np.zeros(2), np.zeros(2)], [np.ones(2)], 5.0, (IndexError, "^weights holds 1 groups for 2 groups of values$")),
        ([np.zeros((1, 2))], [np.ones((1, 2))], 5.0, (ValueError, r"^costs\[0\] must be a 1-D sequence of item costs, got shape \(1, 2\)$")),
        ([np.zeros(2)], [1.0], 5.0, (ValueError, r"^weights\[0\] must be a 1-D sequence of item weights, got shape \(\)$")),
        ([np.array([1j, 0.0])], [np.ones(2)], 5.0, (TypeError, r"^costs\[0\] must hold real numbers, got complex128 values$")),
    ],
    ids=[
        "bfloat16-tensors-and-tuples",
        "minus-inf-value-avoided",
        "minus-inf-value-forced",
        "nan-weight",
        "inf-weight",
        "nan-value",
        "surplus-weights-ignored",
        "fewer-weights-than-values",
        "fewer-weight-groups",
        "2-d-group",
        "scalar-group",
        "complex-values",
    ],
)
def test_solvers_on_groups_of_every_kind_and_values_beyond_the_ordinary(costs, weights, max_weight, expected):
    for solver in (solve_multiple_choice_knapsack_pulp, solve_multiple_choice_knapsack_greedy):
        if isinstance(expected, tuple):
            with pytest.raises(expected[0], match=expected[1]):
                solver(costs, weights, max_weight)
        else:
            assert solver(costs, weights, max_weight) == expected


def test_a_nan_time_limit_is_refused_not_reported_as_infeasible():
    space = table_space([[1.0, 4.0], [1.0, 2.0]], 1.0)
    message = "^execution_time_limit must be a number, got nan$"
    with pytest.raises(ValueError, match=message):
        get_best_arch(space, 6.5, math.nan)
    with pytest.raises(ValueError, match=message):
        solve_multiple_choice_knapsack_pulp([np.zeros(2)], [np.ones(2)], 1.0, math.nan)
