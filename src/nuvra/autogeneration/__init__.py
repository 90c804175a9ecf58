"""Automatic model rewriting: the driver that applies transform patterns, and
the generator of models with pruned search variants."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "generate_pruned_search_variants_model": "nuvra.autogeneration.wedgemoor",
    "TransformationParameters": "nuvra.graph.quollixane",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
