"""The most probable architecture of a search space under a latency budget.

Choosing one operation per search block so that the summed latency stays
within a budget and the product of the chosen probabilities is largest is a
multiple-choice knapsack: blocks are groups, operations are items,
log-probabilities are values and latencies are weights. It is solved exactly
as a binary integer program with PuLP and CBC, or greedily on the upper convex
hulls of the groups.
"""

import math
from typing import List, Optional, Sequence, Tuple

import numpy as np
import pulp
from pulp import LpBinary, LpMaximize, LpProblem
from scipy.spatial import ConvexHull, QhullError

from nuvra.latency import (
    budget_below_fastest_message,
    extract_latency_container,
    fits_latency_budget,
    latency_budget_allowance,
    stored_latency_dtype,
)
from nuvra.core.search_space import check_probabilities_are_numbers
from nuvra.core.utils import check_search_space
from nuvra.models import SearchSpaceModel
from nuvra.utils.cbc import solve_with_cbc
from nuvra.utils.common import cast_to_numpy, printed_type_name

__all__ = [
    "solve_multiple_choice_knapsack_greedy",
    "solve_multiple_choice_knapsack_pulp",
    "constrained_drovessa",
    "get_best_arch",
]

# Probabilities are raised to this before their logarithm: a probability that
# underflowed to 0 becomes a very large negative value instead of -inf.
_MIN_PROBABILITY = float(np.finfo(np.float64).tiny)

# How often a solution that the solver's feasibility tolerance let slip over
# the budget is solved again under a tighter bound.
_MAX_TIGHTENINGS = 8

_INFEASIBLE = "multiple-choice knapsack is infeasible to solve"


class LPError(RuntimeError):
    pass


def _float_groups(groups: list, name: str) -> List[np.ndarray]:
    # Every group as a 1-D float64 array: lists, tuples, arrays and tensors
    # of any floating dtype. A complex value would lose its imaginary part.
    arrays = []
    for group_index, group in enumerate(groups):
        array = cast_to_numpy(group)
        if np.iscomplexobj(array):
            raise TypeError(f"{name}[{group_index}] must hold real numbers, got {array.dtype} values")
        if array.ndim != 1:
            raise ValueError(
                f"{name}[{group_index}] must be a 1-D sequence of item {name}, got shape {tuple(array.shape)}"
            )
        arrays.append(array.astype(np.float64))
    return arrays


def _knapsack_arrays(costs: list, weights: list) -> Tuple[List[np.ndarray], List[np.ndarray]]:
    # Both solvers read an instance alike: group i has len(costs[i]) items,
    # whose weights are the first entries of weights[i].
    value_arrays = _float_groups(costs, "costs")
    weight_arrays = _float_groups(weights, "weights")
    if len(weight_arrays) < len(value_arrays):
        raise IndexError(f"weights holds {len(weight_arrays)} groups for {len(value_arrays)} groups of values")
    weight_arrays = [weight_arrays[group][: len(value_arrays[group])] for group in range(len(value_arrays))]
    for group, (group_values, group_weights) in enumerate(zip(value_arrays, weight_arrays)):
        if len(group_weights) < len(group_values):
            raise IndexError(f"weights[{group}] holds {len(group_weights)} weights for {len(group_values)} values")
    return _finite_values(value_arrays, weight_arrays), weight_arrays


def _finite_values(values: List[np.ndarray], weights: List[np.ndarray]) -> List[np.ndarray]:
    """Checks an instance and gives its values without -inf.

    NaN and infinite weights, and NaN or +inf values, have no meaning in a
    knapsack and are refused. A value of -inf (the logarithm of a zero
    probability) becomes a finite value so low that a choice holding fewer
    such items is always worth more: those items are taken only where
    nothing else fits.
    """
    checks = (
        ("costs", values, lambda group: np.isnan(group) | (group == math.inf)),
        ("weights", weights, lambda group: ~np.isfinite(group)),
    )
    for name, groups, refused in checks:
        for group_index, group in enumerate(groups):
            bad = np.flatnonzero(refused(group))
            if len(bad):
                item = int(bad[0])
                raise ValueError(f"{name}[{group_index}][{item}] must be a finite number, got {float(group[item])!r}")
    if all(np.isfinite(group).all() for group in values):
        return values
    largest = math.fsum(float(np.abs(group[np.isfinite(group)]).max(initial=0.0)) for group in values)
    floor = -(2.0 * largest + 1.0)
    return [np.where(np.isfinite(group), group, floor) for group in values]


def _checked_number(value: float, name: str) -> float:
    # A NaN budget admits nothing and refuses nothing, and a NaN time limit
    # is no limit: neither is a number the solver can use.
    if math.isnan(value):
        raise ValueError(f"{name} must be a number, got {value!r}")
    return value


# --- greedy solver --------------------------------------------------------------


def _find_extreme_items(p: list) -> List[np.ndarray]:
    """Positions of the non-dominated items of every group.

    Args:
        p: Per group, the item values in ascending weight order.

    Returns:
        Per group, the ascending positions of the items whose value is above
        the value of every lighter item; the lightest item always survives.
    """

    def _get_maximum_change_indices(m_array: np.ndarray) -> np.ndarray:
        rises = np.nonzero(m_array[1:] > m_array[:-1])[0] + 1
        return np.concatenate([np.zeros(1, dtype=np.int64), rises.astype(np.int64)])

    ordered_maximums = [np.maximum.accumulate(np.asarray(values)) for values in p]
    return [_get_maximum_change_indices(maximums) for maximums in ordered_maximums]


def _first_true(flags: np.ndarray) -> int:
    # Position of the first set flag, 0 when none is set.
    return int(np.argmax(flags)) if len(flags) else 0


def _find_lp_extreme_items(p: list, w: list) -> List[np.ndarray]:
    """Positions of the items on the upper convex hull of every group.

    Args:
        p: Per group, the values of non-dominated items in ascending weight order.
        w: Per group, their weights.

    Returns:
        Per group, the positions of the LP-extreme items in increasing weight,
        starting with the lightest one. Groups of at most two items, and groups
        whose points all lie on one line, keep every item.
    """
    lp_extreme_items = []
    for values, group_weights in zip(p, w):
        n_items = len(values)
        if n_items <= 2:
            lp_extreme_items.append(np.arange(n_items, dtype=np.int64))
            continue
        w_p_points = np.stack([np.asarray(group_weights, dtype=np.float64), np.asarray(values, dtype=np.float64)]).T
        try:
            convex_hull_indices = ConvexHull(w_p_points).vertices
        except QhullError:
            lp_extreme_items.append(np.arange(n_items, dtype=np.int64))
            continue
        # Clockwise, repeated so that the run of rising edges is found whole
        # wherever the hull's vertex list starts.
        cycle = np.tile(convex_hull_indices[::-1], 3).astype(np.int64)
        dp = w_p_points[cycle[1:]] - w_p_points[cycle[:-1]]
        hull_upper_boundary = (dp[:, 0] > 0) & (dp[:, 1] > 0)
        first_false_pos = _first_true(~hull_upper_boundary)
        first_true_pos = first_false_pos + _first_true(hull_upper_boundary[first_false_pos:])
        second_false_pos = first_true_pos + _first_true(~hull_upper_boundary[first_true_pos:])
        lp_extreme_items.append(cycle[first_true_pos : second_false_pos + 1])
    return lp_extreme_items


def solve_multiple_choice_knapsack_greedy(costs: list, weights: list, max_weight: float) -> Optional[List[int]]:
    """Solves a multiple-choice knapsack greedily, without a solver library.

    Dominated items are dropped, each group is reduced to the items on its
    upper convex hull in the (weight, value) plane, and the steps between
    consecutive hull items are taken by decreasing value per weight, starting
    from the lightest item of every group, until the next step does not fit.
    Steps of equal efficiency keep their order, and a group moves only to its
    next hull item, so the answer never exceeds ``max_weight``.

    Args:
        costs: Per group, a 1-D array of item values (to maximise).
        weights: Per group, a 1-D array of item weights; only the first
            ``len(costs[i])`` entries of group ``i`` are read.
        max_weight: The budget for the summed weight of the chosen items; a
            total equal to it fits, summed in any order (see
            :func:`nuvra.latency.fits_latency_budget`).

    Returns:
        The chosen item index per group (positions in the given arrays), or
        None when even the lightest items together exceed ``max_weight``.

    Raises:
        TypeError: ``costs`` or ``weights`` is not a list, or a group holds
            complex numbers.
        ValueError: ``max_weight`` is NaN, a group is not one-dimensional,
            or a weight is not finite or a value NaN or +inf (a value of
            -inf, the logarithm of a zero probability, is taken only where
            nothing else fits).
        IndexError: A group has no items, a group has fewer weights than
            values, or there are fewer weight groups than value groups.

    >>> costs = [np.array([5.5, 20.0, 1.0, 5.0]), np.array([2.0, 2.0, 3.0])]
    >>> weights = [np.array([3, 10, 1, 2]), np.array([1, 2, 4])]
    >>> solve_multiple_choice_knapsack_greedy(costs, weights, 13.0)
    [1, 0]
    """
    _checked_number(max_weight, "max_weight")
    allowance = latency_budget_allowance(max_weight)
    n_classes = len(costs)
    cost_arrays, weight_arrays = _knapsack_arrays(costs, weights)
    orders = [np.argsort(group, kind="stable") for group in weight_arrays]
    w_sorted = [group[order] for group, order in zip(weight_arrays, orders)]
    p_sorted = [group[order] for group, order in zip(cost_arrays, orders)]

    extreme_items = _find_extreme_items(p_sorted)
    w_extreme = [group[items] for group, items in zip(w_sorted, extreme_items)]
    p_extreme = [group[items] for group, items in zip(p_sorted, extreme_items)]

    lp_extreme_items = _find_lp_extreme_items(p_extreme, w_extreme)
    w_lp_extreme = [group[items] for group, items in zip(w_extreme, lp_extreme_items)]
    p_lp_extreme = [group[items] for group, items in zip(p_extreme, lp_extreme_items)]

    p_knapsack, w_knapsack, revert_indices = [], [], []
    for group_index, (group_values, group_weights) in enumerate(zip(p_lp_extreme, w_lp_extreme)):
        p_knapsack.extend(np.diff(group_values))
        w_knapsack.extend(np.diff(group_weights))
        revert_indices.extend((group_index, item_index) for item_index in range(1, len(group_values)))
    p_knapsack = np.asarray(p_knapsack, dtype=np.float64)
    w_knapsack = np.asarray(w_knapsack, dtype=np.float64)

    max_weight_modified = allowance - math.fsum(float(group[0]) for group in w_lp_extreme)
    if max_weight_modified < 0:
        return None

    with np.errstate(divide="ignore"):
        efficiencies = p_knapsack / w_knapsack
    # Stable: steps of equal efficiency (a collinear group) stay in chain order.
    efficiency_order = np.argsort(-efficiencies, kind="stable")

    remaining_weight = max_weight_modified
    current_architecture = np.zeros(n_classes, dtype=np.int64)
    taken: List[Tuple[int, int]] = []
    for virtual_item in efficiency_order:
        group_index, item_index = revert_indices[virtual_item]
        if item_index != current_architecture[group_index] + 1:
            continue
        new_item_weight = w_knapsack[virtual_item]
        if remaining_weight - new_item_weight < 0:
            break
        current_architecture[group_index] = item_index
        remaining_weight -= new_item_weight
        taken.append((group_index, item_index))

    # The running remainder rounds; the chosen weights themselves decide.
    def total_weight() -> float:
        return math.fsum(float(group[position]) for group, position in zip(w_lp_extreme, current_architecture))

    while taken and total_weight() > allowance:
        group_index, item_index = taken.pop()
        current_architecture[group_index] = item_index - 1

    return [
        int(order[extreme[lp_extreme[position]]])
        for order, extreme, lp_extreme, position in zip(orders, extreme_items, lp_extreme_items, current_architecture)
    ]


# --- exact solver -----------------------------------------------------------------


def _solve_once(
    values: Sequence[Sequence[float]], weights: Sequence[Sequence[float]], bound: float, execution_time_limit: float
) -> Optional[List[int]]:
    problem = LpProblem("multiple_choice_knapsack", LpMaximize)
    variables = [
        [
            problem.add_variable(f"group_{group_index}_item_{item_index}", cat=LpBinary)
            for item_index in range(len(group_values))
        ]
        for group_index, group_values in enumerate(values)
    ]
    objective = 0.0
    for group_values, group_variables in zip(values, variables):
        objective += sum(value * variable for value, variable in zip(group_values, group_variables))
    problem.objective = objective
    problem.objective.name = "knapsack_objective"
    problem.addConstraint(
        sum(
            sum(weight * variable for weight, variable in zip(group_weights, group_variables))
            for group_weights, group_variables in zip(weights, variables)
        )
        <= bound,
        name="knapsack_weight_constraint",
    )
    for group_index, group_variables in enumerate(variables):
        problem.addConstraint(sum(group_variables) == 1, name=f"knapsack_group_{group_index}_item_constraint")

    status = solve_with_cbc(problem, execution_time_limit)
    if status == pulp.LpStatusInfeasible:
        raise LPError(_INFEASIBLE)
    if status == pulp.LpStatusUnbounded:
        raise LPError("multiple-choice knapsack is unbounded")
    # At its time limit CBC reports the status "Optimal" with an incumbent it
    # has not proven optimal; only the solution status tells the two apart.
    if status != pulp.LpStatusOptimal or problem.sol_status != pulp.LpSolutionOptimal:
        return None
    # Exactly one item per group: the one the solver set highest (binary
    # values come back within the solver's integrality tolerance of 0 or 1).
    return [
        int(np.argmax([-math.inf if variable.varValue is None else variable.varValue for variable in group_variables]))
        for group_variables in variables
    ]


def _lightest_total(weights: Sequence[Sequence[float]]) -> float:
    if any(len(group) == 0 for group in weights):
        return math.inf
    return math.fsum(min(group) for group in weights)


def _lightest_architecture(values: Sequence[Sequence[float]], weights: Sequence[Sequence[float]]) -> List[int]:
    # Per group the lightest item, the most valuable among equally light ones.
    return [
        min(range(len(group_weights)), key=lambda item: (group_weights[item], -group_values[item]))
        for group_values, group_weights in zip(values, weights)
    ]


def _most_valuable_architecture(values: Sequence[Sequence[float]], weights: Sequence[Sequence[float]]) -> List[int]:
    # Per group the most valuable item, the lightest among equally valuable ones.
    return [
        min(range(len(group_values)), key=lambda item: (-group_values[item], group_weights[item]))
        for group_values, group_weights in zip(values, weights)
    ]


def _knapsack_instance(costs: list, weights: list) -> Tuple[List[List[float]], List[List[float]]]:
    # Plain floats per group; only the first len(costs[i]) weights of group i count.
    value_arrays, weight_arrays = _knapsack_arrays(costs, weights)
    return [group.tolist() for group in value_arrays], [group.tolist() for group in weight_arrays]


def _solve_well_scaled(
    values: List[List[float]], weights: List[List[float]], bound: float, execution_time_limit: float
) -> Optional[List[int]]:
    """The solver's best choice within ``bound``, which the lightest choice meets.

    CBC judges constraints with absolute tolerances (1e-7 and the like) and
    takes coefficients beyond about 1e20 as infinite, so latencies of a few
    nanoseconds, or huge ones, would make it answer wrongly or report the
    problem infeasible. It is given each item's weight above the lightest
    of its group instead, without the items that cannot fit, scaled by a
    power of two (exactly) so that what the budget leaves over the lightest
    choice is about 1.
    """
    lightest = [min(group) for group in weights]
    slack = bound - math.fsum(lightest)
    extras = [[weight - low for weight in group] for group, low in zip(weights, lightest)]
    kept = [[item for item, extra in enumerate(group) if extra <= slack] for group in extras]
    exponent = math.frexp(slack)[1]
    architecture = _solve_once(
        [[values[group][item] for item in items] for group, items in enumerate(kept)],
        [[math.ldexp(extras[group][item], -exponent) for item in items] for group, items in enumerate(kept)],
        math.ldexp(slack, -exponent),
        execution_time_limit,
    )
    if architecture is None:
        return None
    # Among operations of equal value the solver's pick is arbitrary: the
    # lightest of them (the first among equally light ones) is taken, as
    # for an infinite budget, which keeps the total within the bound.
    chosen = [kept[group][position] for group, position in enumerate(architecture)]
    return [
        min(
            (item for item in range(len(group_values)) if group_values[item] == group_values[pick]),
            key=lambda item, group_weights=group_weights: (group_weights[item], item),
        )
        for group_values, group_weights, pick in zip(values, weights, chosen)
    ]


def _solve_within(
    values: List[List[float]], weights: List[List[float]], bound: float, execution_time_limit: float
) -> Optional[List[int]]:
    # The best choice whose summed weight is at most ``bound``, which the
    # lightest choice meets (the callers check); None when the solver timed out.
    if not values:
        return []
    if math.isinf(bound):
        return _most_valuable_architecture(values, weights)
    minimum = _lightest_total(weights)

    def total_weight(architecture: List[int]) -> float:
        return math.fsum(group[item] for group, item in zip(weights, architecture))

    tightened, margin = bound, 0.0
    for _ in range(_MAX_TIGHTENINGS):
        architecture = _solve_well_scaled(values, weights, tightened, execution_time_limit)
        if architecture is None:
            return None
        excess = total_weight(architecture) - bound
        if excess <= 0:
            return architecture
        margin = max(2.0 * margin, 2.0 * excess)
        tightened = bound - margin
        if tightened <= minimum:
            break
    return _lightest_architecture(values, weights)


def solve_multiple_choice_knapsack_pulp(
    costs: list, weights: list, max_weight: float, execution_time_limit: float = 10.0
) -> Optional[List[int]]:
    """Solves a multiple-choice knapsack exactly with PuLP and CBC.

    One binary variable per item, one budget constraint over all items and
    one constraint per group that picks exactly one item. Whether any choice
    fits is decided before the solver runs, from the lightest item of every
    group (a total equal to the budget fits, summed in any order: see
    :func:`nuvra.latency.fits_latency_budget`); the solver's answer is
    checked against the budget, and solved again under a tighter bound when
    the solver's feasibility tolerance let it slip over. The solver sees each
    item's weight above the lightest of its group, scaled by a power of two,
    and no item that cannot fit, so weights of any magnitude (nanoseconds,
    or 1e30) are solved alike. An infinite budget takes the most valuable
    item of every group.

    Args:
        costs: Per group, a 1-D array of item values (to maximise).
        weights: Per group, a 1-D array of item weights; only the first
            ``len(costs[i])`` entries of group ``i`` are read.
        max_weight: The budget for the summed weight of the chosen items.
        execution_time_limit: Time limit of each solver run, in seconds.

    Returns:
        The chosen item index per group, or None when the solver stopped
        without a proven optimum (its time limit ran out).

    Raises:
        TypeError: ``costs`` or ``weights`` is not a list, or a group holds
            complex numbers.
        ValueError: ``max_weight`` or ``execution_time_limit`` is NaN, a
            group is not one-dimensional, or a weight is not finite or a
            value NaN or +inf (a value of -inf, the logarithm of a zero
            probability, is taken only where nothing else fits).
        LPError: No choice fits the budget ("multiple-choice knapsack is
            infeasible to solve"), or the solver reports the problem unbounded.
        IndexError: A group has fewer weights than values, or there are fewer
            weight groups than value groups.

    >>> costs = [np.log([0.7, 0.3]), np.log([0.6, 0.4])]
    >>> weights = [np.array([3.0, 1.0]), np.array([2.0, 1.0])]
    >>> solve_multiple_choice_knapsack_pulp(costs, weights, 4.0)
    [0, 1]
    """
    _checked_number(max_weight, "max_weight")
    _checked_number(execution_time_limit, "execution_time_limit")
    values, group_weights = _knapsack_instance(costs, weights)
    allowance = latency_budget_allowance(max_weight)
    if _lightest_total(group_weights) > allowance:
        raise LPError(_INFEASIBLE)
    return _solve_within(values, group_weights, allowance, execution_time_limit)


# --- search spaces ----------------------------------------------------------------


def constrained_drovessa(
    search_space: SearchSpaceModel, max_latency_value: float, execution_time_limit: float = 10.0
) -> List[int]:
    """The most probable architecture whose latency is within a budget.

    Args:
        search_space: A search space with a latency table applied.
        max_latency_value: The latency budget, constant latency included;
            ``inf`` admits every architecture.
        execution_time_limit: Time limit of the solver, in seconds.

    Returns:
        One operation index per search block: the architecture of largest
        probability (product of the chosen operations' probabilities) whose
        latency, constant latency plus the chosen operations' latencies, does
        not exceed ``max_latency_value`` (as
        :func:`nuvra.latency.fits_latency_budget` compares).

    Raises:
        ValueError: The search space has no latency table, the budget or
            the time limit is NaN, or a block's operation probabilities are
            not numbers.
        LPError: No architecture is within the budget; the message names the
            budget and the fastest architecture's latency.
        RuntimeError: The solver stopped at its time limit without a proven
            optimum ("best architecture selection timed out").

    >>> constrained_drovessa(search_space, 12.0)  # doctest: +SKIP
    [0, 2, 1]
    """
    latency_container = extract_latency_container(search_space)
    weights = [np.array(latencies, dtype=np.float64) for latencies in latency_container.operations_latencies]
    check_probabilities_are_numbers(search_space.architecture_probabilities)
    costs = [
        np.log(np.maximum(cast_to_numpy(probabilities).astype(np.float64), _MIN_PROBABILITY))
        for probabilities in search_space.architecture_probabilities
    ]
    _checked_number(max_latency_value, "max_latency_value")
    _checked_number(execution_time_limit, "execution_time_limit")
    values, group_weights = _knapsack_instance(costs, weights)
    constant_latency = latency_container.constant_latency
    lightest = _lightest_total(group_weights)
    fastest = math.fsum([constant_latency, *(min(group, default=math.inf) for group in group_weights)])
    # The table is read back from the space's latency tensors: a float16 or
    # bfloat16 space rounds every latency to its own precision.
    latency_dtype = stored_latency_dtype(search_space)
    if not fits_latency_budget(fastest, max_latency_value, latency_dtype):
        raise LPError(f"{budget_below_fastest_message(max_latency_value, fastest)}: {_INFEASIBLE}")
    # The most probable architecture, when it fits, is the answer, and the
    # one given without a budget: among architectures of equal probability
    # the solver's pick would be another.
    best = _checked_architecture(search_space.best_architecture_int)
    best_latency = math.fsum([constant_latency, *(group[item] for group, item in zip(group_weights, best))])
    if math.isinf(max_latency_value) or fits_latency_budget(best_latency, max_latency_value, latency_dtype):
        return best
    # What the budget admits once the constant latency is taken off; at
    # least the fastest architecture's operations, which the check above
    # admitted at the total's rounding.
    bound = max(latency_budget_allowance(max_latency_value, latency_dtype) - constant_latency, lightest)
    result = _solve_within(values, group_weights, bound, execution_time_limit)
    if result is None:
        raise RuntimeError("best architecture selection timed out")
    return result


def _checked_architecture(architecture: object) -> Optional[List[int]]:
    if architecture is not None and type(architecture) is not list:
        raise TypeError(f"Expected list, got {printed_type_name(architecture)}")
    return architecture


def get_best_arch(
    search_space: SearchSpaceModel, max_latency_value: Optional[float] = None, execution_time_limit: float = 10.0
) -> List[int]:
    """The architecture to validate: the most probable one, within a budget if given.

    Args:
        search_space: The search space.
        max_latency_value: The latency budget (exactly a float), constant
            latency included; None for no budget.
        execution_time_limit: Time limit of the solver, in seconds.

    Returns:
        One operation index per search block. Without a budget the search
        space's ``best_architecture_int`` (no latency table needed); with one
        the result of :func:`constrained_drovessa`.

    Raises:
        TypeError: ``max_latency_value`` is neither None nor a float, or
            ``search_space`` is no search space (a latency table, say).
        ValueError: A budget is given and the search space has no latency
            table, or the budget or the time limit is NaN; a block's
            operation probabilities are not numbers (its architecture
            parameters hold NaN or an infinity).
        LPError: No architecture is within the budget; the message names the
            budget and the fastest architecture's latency.
        RuntimeError: The solver timed out ("best architecture selection timed out").

    >>> get_best_arch(search_space, 12.0, execution_time_limit=5.0)  # doctest: +SKIP
    [0, 2, 1]
    """
    check_search_space(search_space, "search_space")
    if max_latency_value is None:
        return _checked_architecture(search_space.best_architecture_int)
    return constrained_drovessa(search_space, max_latency_value, execution_time_limit=execution_time_limit)
