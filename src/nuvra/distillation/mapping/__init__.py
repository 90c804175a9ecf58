"""Teacher/student mappings: pair places in two models and rewire both to return them.

``Mapping`` loads on first use.
"""

from nuvra.utils.lazy_exports import lazy_exports

__all__ = ["Mapping"]

__getattr__, __dir__ = lazy_exports(globals(), {"Mapping": "nuvra.distillation.mapping.mapping"})
