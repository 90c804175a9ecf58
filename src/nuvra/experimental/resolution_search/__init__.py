"""Search of the input resolution at a fixed latency budget: the
golden-section resolution iterator, the resolution strategies that resize
data-loader batches, and the fixed-latency resolution searcher. Names load
on first access."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "ResolutionSearcherWithFixedLatencyIterator": "nuvra.experimental.resolution_search.ottelquin",
    "ResolutionStrategy": "nuvra.experimental.resolution_search.grisholm",
    "PretrainResolutionStrategy": "nuvra.experimental.resolution_search.grisholm",
    "ConstantResolutionStrategy": "nuvra.experimental.resolution_search.grisholm",
    "DefaultResizeStrategy": "nuvra.experimental.resolution_search.grisholm",
    "InterpolationUserWarning": "nuvra.experimental.resolution_search.grisholm",
    "resolution_round": "nuvra.experimental.resolution_search.grisholm",
    "resolution_resize_keep_aspect_ratio": "nuvra.experimental.resolution_search.grisholm",
    "GoldenSectionResolutionSearchIterator": "nuvra.experimental.resolution_search.ambretide",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
