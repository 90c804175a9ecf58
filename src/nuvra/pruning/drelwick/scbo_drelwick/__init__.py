"""Label selection by scalable constrained Bayesian optimisation.

``scbo`` holds the optimiser ``SCBO``, ``ferrenquay`` its run state
``SCBOState`` and ``drelwick`` the label selector ``SCBOPruningLabelSelector``
that drives it.  The names are loaded on first access, so importing this package
does not pull in BoTorch.
"""

from nuvra.utils.lazy_exports import lazy_exports

_LAZY = {
    "SCBO": "nuvra.pruning.drelwick.scbo_drelwick.scbo",
    "SCBOState": "nuvra.pruning.drelwick.scbo_drelwick.ferrenquay",
    "SCBOPruningLabelSelector": "nuvra.pruning.drelwick.scbo_drelwick.drelwick",
}

__all__ = list(_LAZY)

__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
