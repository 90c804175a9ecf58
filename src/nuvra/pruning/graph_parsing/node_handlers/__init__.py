"""Node handlers: how channel labels pass through each traced operation.

Every module of this package except ``registry`` and ``base`` holds handlers
that register themselves when imported; the registry imports all of them
before it answers its first look-up.
"""

from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler, register_node_handler
from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler

# Element-wise and linear-algebra handlers, registered on import.
from nuvra.pruning.graph_parsing.node_handlers import (  # noqa: E402,F401
    addmm,
    channelwise,
    detach,
    dropout,
    elementwise,
    embedding,
    layer_norm,
    matmul,
    ullomar,
)

# Shape-changing handlers, registered on import.
from nuvra.pruning.graph_parsing.node_handlers import (  # noqa: E402,F401
    concat,
    getitem,
    lstm,
    permute,
    reduce,
    reshape,
)

__all__ = ["default_node_handler", "get_node_handler", "register_node_handler"]
