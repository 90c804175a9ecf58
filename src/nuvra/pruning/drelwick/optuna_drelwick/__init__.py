"""Label selection by an Optuna study over per-gate channel counts.

``vosmerel`` holds the configurable selector, ``dorringale`` its multivariate
TPE preset and ``ferrowynd`` the objective the study maximises.  The names load
on first use, so importing this package does not import Optuna.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "TPEOptunaPruningLabelSelector": "nuvra.pruning.drelwick.optuna_drelwick.dorringale",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
