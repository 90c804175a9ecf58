"""Package names that load on first access.

A package initialiser names its exports and the module that defines each; a
module is imported only when one of its names is first read, so importing the
package stays cheap:

    __all__ = ["Thing"]
    __getattr__, __dir__ = lazy_exports(globals(), {"Thing": "package.thing"})
"""

import importlib
import types
from typing import Any, Callable, Dict, List, Mapping, Tuple

__all__ = ["lazy_exports"]


def lazy_exports(
    namespace: Dict[str, Any], exports: Mapping[str, str]
) -> Tuple[Callable[[str], Any], Callable[[], List[str]]]:
    """Builds the module-level ``__getattr__`` and ``__dir__`` of a package.

    Args:
        namespace: the package's ``globals()``.
        exports: exported name -> name of the module that defines it.

    Returns:
        ``(__getattr__, __dir__)``. The first imports the defining module of
        an exported name, keeps the value in the package's namespace (later
        reads find it there) and returns it; any other name raises
        AttributeError; it keeps the table, read-only, as its attribute
        ``exports``. The second lists the names of the namespace and the
        exported names, each once, sorted.

    >>> __getattr__, __dir__ = lazy_exports(globals(), {"sqrt": "math"})  # doctest: +SKIP
    """
    package_name = namespace["__name__"]

    def __getattr__(name: str) -> Any:
        module_name = exports.get(name)
        if module_name is None:
            raise AttributeError(f"module {package_name!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(module_name), name)
        namespace[name] = value
        return value

    def __dir__() -> List[str]:
        return sorted(set(namespace) | set(exports))

    __getattr__.exports = types.MappingProxyType(dict(exports))
    return __getattr__, __dir__
