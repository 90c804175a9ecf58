"""Channel labels through reductions over dimensions (sum, mean, norm, std, ...).

A dimension that is not reduced keeps the input's labels; a reduced dimension
disappears, or stays without labels when the call keeps dimensions.
"""

from typing import List, Optional, Tuple

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.utils import fit_labels_to_shape
from nuvra.tensor_trace.galvorest import UNARY_REDUCE_OPS_UIDS, get_all_torch_methods, get_torch_and_tensor_methods
from nuvra.tensor_trace.tracing import OpNode
from nuvra.utils.common import torch_ops_uids
from nuvra.utils.tirravo import get_argument

__all__ = ["unary_reduce_handler"]

# Every callable named norm (torch.norm, Tensor.norm, torch.linalg.norm, ...)
# takes the order before the dimension: (input, ord, dim, keepdim).
_NORM_OPS_UIDS = torch_ops_uids(*get_all_torch_methods("norm"))
_STD_OPS_UIDS = torch_ops_uids(*get_torch_and_tensor_methods("std"))
_VAR_OPS_UIDS = torch_ops_uids(*get_torch_and_tensor_methods("var"))


def _unary_reduce_first_arg_is_dim(arg, operation_uid: str) -> bool:
    """Whether the first argument after the input of a norm, std or var call is the dimension."""
    if operation_uid in _NORM_OPS_UIDS:
        # The order may be an int, a float, a string or None; only a sequence
        # of dimensions in that place is read as the dimension.
        return isinstance(arg, (list, tuple))
    if operation_uid in _STD_OPS_UIDS or operation_uid in _VAR_OPS_UIDS:
        return not isinstance(arg, bool)
    return True


def _get_args_for_unary_reduce(node: OpNode) -> Tuple[Optional[List[int]], bool]:
    """Reads ``(dims, keepdim)`` of a reduction node; ``dims`` is ``None`` for every dimension."""
    args = node.args
    kwargs = node.kwargs
    operation_uid = node.operation_uid
    if operation_uid in _NORM_OPS_UIDS or operation_uid in _STD_OPS_UIDS or operation_uid in _VAR_OPS_UIDS:
        no_arg = object()
        dims = kwargs.get("dim", no_arg)
        keepdim = kwargs.get("keepdim", no_arg)
        if dims is no_arg:
            if len(args) < 2:
                dims = None
            elif _unary_reduce_first_arg_is_dim(args[1], operation_uid):
                dims = args[1]
            else:
                dims = args[2] if len(args) > 2 else None
        if keepdim is no_arg:
            keepdim = args[3] if len(args) > 3 else False
    else:
        dims = get_argument(arg_pos=1, arg_key="dim", args=args, kwargs=kwargs, default_value=None)
        keepdim = get_argument(arg_pos=2, arg_key="keepdim", args=args, kwargs=kwargs, default_value=False)
    if dims is not None:
        if isinstance(dims, (int, str)):
            dims = [dims]
        dims = list(dims)
        if any(isinstance(dim, str) for dim in dims):
            raise PruningEngineRuntimeException("Pruning does not support named tensors")
        if not dims:
            # An empty dimension list reduces every dimension, as torch does.
            dims = None
    return dims, keepdim


def _preprocess_dim(dim: Optional[List[int]], n_dims: int) -> List[int]:
    """Sorted non-negative dimension indices; ``None`` stands for every dimension."""
    if dim is None:
        return list(range(n_dims))
    return sorted(int(d) % n_dims for d in dim)


@register_node_handler(UNARY_REDUCE_OPS_UIDS)
def unary_reduce_handler(pruning_state: PruneGraphParserState, node: OpNode) -> None:
    """Records the output labels of one reduction node.

    Args:
        pruning_state: the parser state.
        node: the traced reduction; its input is argument 0 (``"input"``).

    Raises:
        PruningEngineRuntimeException: for a dimension given by name.
    """
    input_node = get_argument(arg_pos=0, arg_key="input", args=node.args, kwargs=node.kwargs)
    dims, keepdim = _get_args_for_unary_reduce(node)
    n_dims = len(input_node.result_shape)
    input_labels = pruning_state.get_labels(input_node)
    if n_dims == 0:
        pruning_state.add_node_output_info(node, [])
        return
    reduced = set(_preprocess_dim(dims, n_dims))
    output_labels = []
    for dim, dim_labels in enumerate(input_labels):
        if dim not in reduced:
            output_labels.append(dim_labels)
        elif keepdim:
            output_labels.append(None)
    # Labels of another output of the input node (an LSTM's final states)
    # do not fit the result and are not followed.
    pruning_state.add_node_output_info(node, fit_labels_to_shape(pruning_state, output_labels, node.result_shape))
