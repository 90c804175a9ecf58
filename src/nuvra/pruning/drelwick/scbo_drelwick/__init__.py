"""Label selection by scalable constrained Bayesian optimisation.

``scbo`` holds the optimiser ``SCBO``, ``ferrenquay`` its run state
``SCBOState`` and ``drelwick`` the label selector ``SCBOPruningLabelSelector``
that drives it.  The names are loaded on first access, so importing this package
does not pull in BoTorch.
"""

import importlib

_LAZY = {
    "SCBO": "nuvra.pruning.drelwick.scbo_drelwick.scbo",
    "SCBOState": "nuvra.pruning.drelwick.scbo_drelwick.ferrenquay",
    "SCBOPruningLabelSelector": "nuvra.pruning.drelwick.scbo_drelwick.drelwick",
}

__all__ = list(_LAZY)


def __getattr__(name):
    if name in _LAZY:
        return getattr(importlib.import_module(_LAZY[name]), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
