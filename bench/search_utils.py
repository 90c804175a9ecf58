"""Best-architecture selection under a latency budget.

For search spaces of 20 blocks x 8 operations and 100 blocks x 10 operations
(random logits, random latencies, a budget 40 % of the way from the fastest
to the slowest architecture) the script times, interleaved round by round:

- ``get_best_arch``: the exact selection with PuLP and CBC, latency table and
  probabilities read from the search space;
- ``greedy``: the greedy solver on the same problem.

It prints the median times and the median of the per-round ratios
``get_best_arch / greedy``, and the
quality of the greedy answer against the exact one, averaged over 20 random
problems per size:

- ``greedy / exact value``: total value of the greedy choice over the exact
  optimum, on knapsacks with positive item values (target at least 0.98);
- ``exact / greedy log-likelihood``: on the search spaces' log-probabilities
  (negative), the exact optimum over the greedy total (target at least 0.98).

Both answers are checked against the budget. Torch runs on one thread.

    PYTHONPATH=src python bench/search_utils.py
"""

import statistics
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, median_ratio, median_times, parse_options  # noqa: E402
from nuvra.latency import SearchSpaceLatencyContainer, apply_latency_container, extract_latency_container  # noqa: E402
from nuvra.models import SearchSpaceModel, SearchVariantsContainer  # noqa: E402
from nuvra.utils.search.drovessa import (  # noqa: E402
    get_best_arch,
    solve_multiple_choice_knapsack_greedy,
    solve_multiple_choice_knapsack_pulp,
)

SIZES = [(20, 8), (100, 10)]
ROUNDS = 7
PROBLEMS = 20
TARGET = 0.98


def _space(blocks, operations, rng):
    model = nn.Sequential(*[SearchVariantsContainer([nn.Identity() for _ in range(operations)]) for _ in range(blocks)])
    space = SearchSpaceModel(model)
    table = [list(rng.uniform(1.0, 10.0, operations)) for _ in range(blocks)]
    apply_latency_container(space, SearchSpaceLatencyContainer("mmac", 5.0, table))
    for block in space.search_blocks:
        block.set_block_parameters(torch.as_tensor(rng.normal(0.0, 1.0, operations), dtype=torch.float32))
    return space


def _problem(space):
    container = extract_latency_container(space)
    weights = [np.array(row) for row in container.operations_latencies]
    costs = [np.log(p.numpy().astype(np.float64)) for p in space.architecture_probabilities]
    lightest = container.constant_latency + sum(w.min() for w in weights)
    heaviest = container.constant_latency + sum(w.max() for w in weights)
    budget = float(lightest + 0.4 * (heaviest - lightest))
    return costs, weights, budget, budget - container.constant_latency


def _total(values, choice):
    return float(sum(group[item] for group, item in zip(values, choice)))


def _timings(blocks, operations):
    space = _space(blocks, operations, np.random.default_rng(0))
    costs, weights, budget, max_weight = _problem(space)
    rounds = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        get_best_arch(space, budget)
        middle = time.perf_counter()
        solve_multiple_choice_knapsack_greedy(costs, weights, max_weight)
        rounds.append((middle - start, time.perf_counter() - middle))
    return (*median_times(rounds), median_ratio(rounds, 0, 1))


def _quality(blocks, operations):
    rng = np.random.default_rng(1)
    value_ratios, likelihood_ratios = [], []
    for _ in range(PROBLEMS):
        # Positive item values.
        values = [rng.uniform(0.0, 1.0, operations) for _ in range(blocks)]
        weights = [rng.uniform(1.0, 10.0, operations) for _ in range(blocks)]
        max_weight = float(sum(w.min() for w in weights) + 0.4 * sum(w.max() - w.min() for w in weights))
        exact = solve_multiple_choice_knapsack_pulp(values, weights, max_weight)
        greedy = solve_multiple_choice_knapsack_greedy(values, weights, max_weight)
        assert _total(weights, exact) <= max_weight and _total(weights, greedy) <= max_weight
        value_ratios.append(_total(values, greedy) / _total(values, exact))
        # Log-probabilities of a search space.
        costs, weights, budget, max_weight = _problem(_space(blocks, operations, rng))
        exact = solve_multiple_choice_knapsack_pulp(costs, weights, max_weight)
        greedy = solve_multiple_choice_knapsack_greedy(costs, weights, max_weight)
        assert _total(weights, exact) <= max_weight and _total(weights, greedy) <= max_weight
        likelihood_ratios.append(_total(costs, exact) / _total(costs, greedy))
    return statistics.mean(value_ratios), statistics.mean(likelihood_ratios)


def main():
    parse_options(__doc__)
    torch.set_num_threads(1)
    targets = Targets()
    print(f"{'size':>10} {'get_best_arch s':>16} {'greedy s':>10} {'ratio':>8} {'greedy/exact value':>19} {'exact/greedy loglik':>20}")
    for blocks, operations in SIZES:
        exact_seconds, greedy_seconds, ratio = _timings(blocks, operations)
        value_ratio, likelihood_ratio = _quality(blocks, operations)
        flag = targets.at_least(f"{blocks} x {operations}", min(value_ratio, likelihood_ratio), TARGET)
        print(
            f"{blocks:>4} x {operations:<3} {exact_seconds:>16.4f} {greedy_seconds:>10.5f} "
            f"{ratio:>8.1f} {value_ratio:>19.4f} {likelihood_ratio:>20.4f}{flag}"
        )
    print(f"target: both quality ratios >= {TARGET}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
