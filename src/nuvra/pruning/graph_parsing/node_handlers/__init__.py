"""Node handlers: how channel labels pass through each traced operation.

Every module of this package except ``registry`` and ``base`` holds handlers
that register themselves when imported; the registry imports all of them
once, before it answers its first look-up.
"""

from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler, register_node_handler
from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler

__all__ = ["default_node_handler", "get_node_handler", "register_node_handler"]
