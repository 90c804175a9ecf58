"""Search-space models and the building blocks of search spaces.

``SearchSpaceModel`` turns a model with ``SearchVariantsContainer`` choice
points into a search space; the operation classes come from
``nuvra.models.operations``. Names load on first access.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "SearchSpaceModel": "nuvra.models.larkspire",
    "SearchVariantsContainer": "nuvra.models.operations",
    "ConvBN": "nuvra.models.operations",
    "SearchableMobileInvertedBottleneck": "nuvra.models.operations",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
