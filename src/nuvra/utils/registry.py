"""String-keyed registries filled by decorators at import."""

from typing import Any, Callable, Dict, Iterator, Optional, Tuple

__all__ = ["RegistryWithStrKeys"]


class RegistryWithStrKeys:
    """Insertion-ordered mapping from string keys to classes or builders.

    A key can be registered once: a second registration raises
    ``ValueError``. Looking up an unknown key raises ``KeyError`` naming
    the registered keys.

    >>> REGISTRY = RegistryWithStrKeys()
    >>> @REGISTRY.add_item("double")
    ... def double(x):
    ...     return 2 * x
    >>> REGISTRY["double"](3)
    6
    """

    def __init__(self) -> None:
        self._items: Dict[str, Any] = {}

    def add_item(self, key: str) -> Callable[[Any], Any]:
        """Return a decorator that records its argument under ``key`` and
        returns it unchanged."""
        self._check_key(key)

        def decorator(item: Any) -> Any:
            self[key] = item
            return item

        return decorator

    def _check_key(self, key: Any) -> None:
        if not isinstance(key, str):
            raise TypeError(f"Registry keys must be strings, got {type(key).__name__}")

    def __setitem__(self, key: str, item: Any) -> None:
        self._check_key(key)
        if key in self._items:
            raise ValueError(f'Key "{key}" is already registered')
        self._items[key] = item

    def __getitem__(self, key: str) -> Any:
        try:
            return self._items[key]
        except KeyError:
            known = ", ".join(f'"{k}"' for k in self._items) or "none"
            raise KeyError(f'Key "{key}" is not registered; registered keys: {known}') from None

    def get(self, key: str, default: Optional[Any] = None) -> Any:
        return self._items.get(key, default)

    def __contains__(self, key: object) -> bool:
        return key in self._items

    def __iter__(self) -> Iterator[str]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def keys(self):
        return self._items.keys()

    def values(self):
        return self._items.values()

    def items(self):
        return self._items.items()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({list(self._items)})"
