"""Optimisers that wrap a user's optimiser around a search space: fair
pretraining of all candidate operations. Names load on first access."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "PretrainOptimizer": "nuvra.optimize.pretrain",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
