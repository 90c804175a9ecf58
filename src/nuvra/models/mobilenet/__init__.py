"""MobileNet stems and heads. Names load on first access."""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "MobileNetBaseStem": "nuvra.models.mobilenet.stems",
    "MobileNetCifarStem": "nuvra.models.mobilenet.stems",
    "MobileNetBaseHead": "nuvra.models.mobilenet.heads",
    "ArcfaceHead": "nuvra.models.mobilenet.heads",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
