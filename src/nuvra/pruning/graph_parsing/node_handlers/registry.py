"""Registry of node handlers, keyed by operation identifier.

Handler modules register their handlers when they are imported:

>>> @register_node_handler(["my.op.uid"])  # doctest: +SKIP
... def my_node_handler(pruning_state, node):
...     pruning_state.node_keep_labels(node, node.args[0])

The parser then finds, for each operation node, the handler registered under
the node's ``operation_uid``.
"""

from typing import Any, Callable, Dict, Iterable, Optional

__all__ = ["NodeHandler", "register_node_handler", "get_node_handler"]

NodeHandler = Callable[[Any, Any], None]

_NODE_HANDLERS: Dict[str, NodeHandler] = {}


def register_node_handler(op_uids: Iterable[str]) -> Callable[[NodeHandler], NodeHandler]:
    """Makes a decorator that registers a handler for every given identifier.

    Args:
        op_uids: Operation identifiers (strings); repeats are allowed.

    Returns:
        A decorator that records the handler and returns it unchanged.

    Raises:
        ValueError: (from the decorator) another handler is already registered
            for one of the identifiers; nothing is registered then.
    """
    uids = list(dict.fromkeys(op_uids))

    def decorator(handler: NodeHandler) -> NodeHandler:
        for uid in uids:
            known = _NODE_HANDLERS.get(uid)
            if known is not None and known is not handler:
                raise ValueError(
                    f"A node handler is already registered for operation {uid!r}: {known.__name__}"
                )
        for uid in uids:
            _NODE_HANDLERS[uid] = handler
        return handler

    return decorator


def get_node_handler(node: Any, default_handler: Optional[NodeHandler] = None) -> Optional[NodeHandler]:
    """Returns the handler registered for the node's operation.

    The first call imports every handler module of this package, so all
    handlers are registered before the first parse.

    Args:
        node: An operation node (anything with ``operation_uid``).
        default_handler: Returned when no handler is registered.

    Returns:
        The registered handler, else ``default_handler``.
    """
    if not _LOADED:
        _load_handler_modules()
    return _NODE_HANDLERS.get(node.operation_uid, default_handler)


_LOADED = False


def _load_handler_modules() -> None:
    global _LOADED
    if _LOADED:
        return
    import importlib
    import pkgutil

    from nuvra.pruning.graph_parsing import node_handlers

    for info in pkgutil.iter_modules(node_handlers.__path__):
        if info.name.startswith("_") or info.name in ("registry", "base"):
            continue
        importlib.import_module(f"{node_handlers.__name__}.{info.name}")
    _LOADED = True
