"""Label selectors: which channel labels to prune under a ratio or latency budget.

The names below load on first use, so importing the package stays light: a
selector's solver or optimisation library is imported only with its selector.
"""

import importlib
from typing import Any, List

_EXPORTS = {
    "PruningLabelSelector": "nuvra.pruning.drelwick.base",
    "maybe_select_by_latency_bounds": "nuvra.pruning.drelwick.base",
    "ChannelsSelectorConstraint": "nuvra.pruning.drelwick.pirrasco",
    "DefaultChannelsSelectorConstraint": "nuvra.pruning.drelwick.pirrasco",
    "DummyChannelsSelectorConstraint": "nuvra.pruning.drelwick.pirrasco",
    "ScorePruningLabelSelector": "nuvra.pruning.drelwick.wathmoor",
    "UniformPruningLabelSelector": "nuvra.pruning.drelwick.wathmoor",
    "GlobalPruningLabelSelectorByChannels": "nuvra.pruning.drelwick.wathmoor",
    "GlobalLatencyPruningLabelSelector": "nuvra.pruning.drelwick.ilverance",
    "KnapsackPruningLabelSelector": "nuvra.pruning.drelwick.moltravie",
    "OptimalPruningLabelSelector": "nuvra.pruning.drelwick.rosquintel",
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
