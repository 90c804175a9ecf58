"""Figures of search spaces: the latency and the architecture-probability
heat-maps. Names load on first use, so importing the package needs neither
matplotlib nor seaborn."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "plot_latency_heatmap": "nuvra.visualization.latency",
    "plot_probability_heatmap": "nuvra.visualization.probabilities",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
