"""Optimisers that wrap a user's optimiser around a search space: fair
pretraining of all candidate operations, and the architecture search with a
latency loss or a hard latency bound. Names load on first access."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "PretrainOptimizer": "nuvra.optimize.pretrain",
    "SearchOptimizer": "nuvra.optimize.search",
    "WeightedLatencyLossSearchOptimizer": "nuvra.optimize.search",
    "FixedLatencySearchOptimizer": "nuvra.optimize.search",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
