"""Label selectors: which channel labels to prune under a ratio or latency budget.

The names below load on first use, so importing the package stays light: a
selector's solver or optimisation library is imported only with its selector.
"""

from nuvra.utils.lazy_exports import lazy_exports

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

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
