"""Label selection by an Optuna study over per-gate channel counts.

``vosmerel`` holds the configurable selector, ``dorringale`` its multivariate
TPE preset and ``ferrowynd`` the objective the study maximises.  The names load
on first use, so importing this package does not import Optuna.
"""

import importlib
from typing import Any, List

_EXPORTS = {
    "TPEOptunaPruningLabelSelector": "nuvra.pruning.drelwick.optuna_drelwick.dorringale",
}

__all__ = list(_EXPORTS)


def __getattr__(name: str) -> Any:
    module_name = _EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
