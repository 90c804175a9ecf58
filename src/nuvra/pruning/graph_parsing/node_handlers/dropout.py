"""Labels through the functional dropouts.

A dropout keeps the layout of its input, so its output carries the input's
labels as an element-wise operation does. A dropout recorded in training mode
draws a warning: its random mask disturbs the importance measured for pruning.
"""

import warnings

from nuvra.pruning.graph_parsing.node_handlers.elementwise import elementwise_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.tensor_trace.galvorest import DROPOUT_OPS_UIDS, DROPOUT_TRAIN_DEFAULT_OPS_UIDS
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.tirravo import get_argument

__all__ = ["dropout_node_handler"]


@register_node_handler(DROPOUT_OPS_UIDS)
def dropout_node_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of a dropout, warning when it trains.

    The training flag is the third positional argument, else the keyword
    ``training``, else the function's default (true for ``dropout``,
    ``dropout2d`` and ``dropout3d``, false for the alpha dropouts).

    Args:
        pruning_state: Parser state receiving the node's output labels.
        node: Operation node of a functional dropout.

    Raises:
        NotImplementedError: The input was passed by keyword.
        PruningEngineRuntimeException: The input is not a traced tensor, or
            the node already has labels.
    """
    args = node.args
    kwargs = node.kwargs
    default_training = node.operation_uid in DROPOUT_TRAIN_DEFAULT_OPS_UIDS
    training = get_argument(
        arg_pos=2, arg_key="training", args=args, kwargs=kwargs, default_value=default_training
    )
    if training:
        warnings.warn(
            "For proper pruning of model with dropout, dropout should be in eval mode",
            UserWarning,
            stacklevel=1,
        )
    elementwise_node_handler(pruning_state, node)
