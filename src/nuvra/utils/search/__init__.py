"""Search utilities: the best architecture of a search space under a latency
budget (exact or greedy multiple-choice knapsack) and the initial architecture
distribution for a budget. Names load on first access."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "solve_multiple_choice_knapsack_greedy": "nuvra.utils.search.drovessa",
    "solve_multiple_choice_knapsack_pulp": "nuvra.utils.search.drovessa",
    "constrained_drovessa": "nuvra.utils.search.drovessa",
    "get_best_arch": "nuvra.utils.search.drovessa",
    "LPError": "nuvra.utils.search.drovessa",
    "create_search_space_initial_probability_distribution_with_maximal_min_probability": "nuvra.utils.search.tessarine",
    "invert_softmax": "nuvra.utils.search.tessarine",
    "apply_probability_distribution": "nuvra.utils.search.tessarine",
    "init_search_space_distribution": "nuvra.utils.search.tessarine",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
