"""Prunable substitutes of modules the channel parser cannot follow as they are.

``CRESTWOLD`` (in ``crestwold``) builds a substitute for one module;
``replace_with_prunable_modules`` swaps them into a whole model and
``revert_prunable_modules`` turns them back into modules of the source types.
The names load on first use, so importing this package stays cheap.
"""

from nuvra.utils.lazy_exports import lazy_exports

__all__ = ["CRESTWOLD", "replace_with_prunable_modules", "revert_prunable_modules"]

_LAZY = {
    "CRESTWOLD": "nuvra.utils.module_replacement.crestwold",
    "replace_with_prunable_modules": "nuvra.utils.module_replacement.swap",
    "revert_prunable_modules": "nuvra.utils.module_replacement.swap",
}

__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
