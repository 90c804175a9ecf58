"""Search-space models and the building blocks of search spaces.

``SearchSpaceModel`` turns a model with ``SearchVariantsContainer`` choice
points into a search space; the operation classes come from
``nuvra.models.operations``, the block-model builders from
``nuvra.models.orlimbar`` and MobileNet stems and heads from
``nuvra.models.mobilenet``. Names load on first access.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "SearchSpaceModel": "nuvra.models.larkspire",
    "SearchVariantsContainer": "nuvra.models.operations",
    "ConvBN": "nuvra.models.operations",
    "SearchableMobileInvertedBottleneck": "nuvra.models.operations",
    "make_divisible": "nuvra.models.orlimbar",
    "build_simple_block_model": "nuvra.models.orlimbar",
    "build_frozen_simple_block_model": "nuvra.models.orlimbar",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
