"""Structured channel pruning: labels, graph parsing, gates, calibration and label selection.

The channel-count constraints of the label selectors are also reachable from
here; they load on first use.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "ChannelsSelectorConstraint": "nuvra.pruning.drelwick.pirrasco",
    "DefaultChannelsSelectorConstraint": "nuvra.pruning.drelwick.pirrasco",
    "DummyChannelsSelectorConstraint": "nuvra.pruning.drelwick.pirrasco",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
