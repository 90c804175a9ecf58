"""Helpers over torch.fx graphs: operation names and modules of nodes, and
small graph edits (removing a node, calling a module in place of a function,
inserting a module between a node and its users)."""

import operator
import weakref
from typing import Any, Iterable, Optional, Sequence, Union

import torch
import torch.fx
import torch.nn as nn

from nuvra.utils.common import get_submodule
from nuvra.utils.containers import rebuild_container
from nuvra.utils.tirravo import get_argument
from nuvra.utils.weights_manipulation.quillhaven import bn_like

__all__ = [
    "graph_node_operation_name",
    "graph_node_module",
    "graph_node_as_activation",
    "remove_node",
    "replace_function_with_module",
    "insert_module_between_nodes",
    "create_skip_module",
    "set_training_of_new_modules",
    "inherit_flags",
    # graph edits of the rewriting passes
    "contains_node",
    "OUT_OF_PLACE_OPERATORS",
    "is_in_place_name",
    "writes_in_place",
]


def graph_node_operation_name(root_module: torch.nn.Module, graph_node: torch.fx.Node) -> Optional[str]:
    """Return the operation name of a graph node.

    - ``call_function``: the ``__name__`` of the called function (``"conv2d"``
      for ``torch.nn.functional.conv2d``, ``"add"`` for ``operator.add``);
    - ``call_method``: the method name (``"mean"``);
    - ``call_module``: the class name of the called submodule in lower case
      (``"relu6"`` for ``torch.nn.ReLU6``);
    - any other node: None.

    Args:
        root_module: The module whose graph holds the node.
        graph_node: The node.

    Returns:
        The name, or None.

    >>> traced = torch.fx.symbolic_trace(torch.nn.Sequential(torch.nn.ReLU6()))
    >>> [graph_node_operation_name(traced, node) for node in traced.graph.nodes]
    [None, 'relu6', None]
    """
    op = graph_node.op
    if op == "call_function":
        name = getattr(graph_node.target, "__name__", None)
        return name if isinstance(name, str) else None
    if op == "call_method":
        return graph_node.target
    if op == "call_module":
        return type(get_submodule(root_module, graph_node.target)).__name__.lower()
    return None


def graph_node_module(root_module: torch.nn.Module, node: torch.fx.Node) -> nn.Module:
    """Return the submodule that a ``call_module`` node calls.

    Raises:
        ValueError: The node calls no module.
    """
    if node.op != "call_module":
        raise ValueError(f"Node {node.name} ({node.op}) does not call a module")
    return get_submodule(root_module, node.target)


class _FunctionalActivation(nn.Module):
    """Calls a function or tensor method on its input with fixed further arguments."""

    def __init__(self, op: str, target: Any, args: tuple, kwargs: dict):
        super().__init__()
        self._op = op
        self._target = target
        self._args = args
        self._kwargs = kwargs

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if self._op == "call_method":
            return getattr(x, self._target)(*self._args, **self._kwargs)
        return self._target(x, *self._args, **self._kwargs)

    def extra_repr(self) -> str:
        name = self._target if isinstance(self._target, str) else getattr(self._target, "__name__", self._target)
        return f"{name}, args={self._args}, kwargs={self._kwargs}"


# Activation modules for function and method calls, by operation name, with
# the call's arguments they take (position after the input, keyword, default).
_ACTIVATION_MODULES = {
    "relu": (nn.ReLU, ()),
    "relu6": (nn.ReLU6, ()),
    "sigmoid": (nn.Sigmoid, ()),
    "hardsigmoid": (nn.Hardsigmoid, ()),
    "tanh": (nn.Tanh, ()),
    "silu": (nn.SiLU, ()),
    "hardswish": (nn.Hardswish, ()),
    "selu": (nn.SELU, ()),
    "log_sigmoid": (nn.LogSigmoid, ()),
    "logsigmoid": (nn.LogSigmoid, ()),
    "gelu": (nn.GELU, (("approximate", "none"),)),
    "leaky_relu": (nn.LeakyReLU, (("negative_slope", 0.01),)),
    "hardtanh": (nn.Hardtanh, (("min_val", -1.0), ("max_val", 1.0))),
}


def graph_node_as_activation(root_module: torch.nn.Module, node: torch.fx.Node) -> nn.Module:
    """Return a module that computes what an activation node computes.

    A module call gives the called module itself; a function or method call
    of a known activation gives a new activation module with the call's
    settings (in-place flags are dropped); any other call gives a module that
    makes the same call on its input.

    Args:
        root_module: The graph module that holds the node.
        node: A ``call_module``, ``call_function`` or ``call_method`` node
            whose first argument is its only tensor input.

    Returns:
        The activation module.

    Raises:
        ValueError: The node is of another kind, or reads further nodes.

    >>> traced = torch.fx.symbolic_trace(lambda x: torch.nn.functional.leaky_relu(x, 0.2))
    >>> graph_node_as_activation(traced, list(traced.graph.nodes)[1])
    LeakyReLU(negative_slope=0.2)
    """
    if node.op == "call_module":
        return get_submodule(root_module, node.target)
    if node.op not in ("call_function", "call_method"):
        raise ValueError(f"Node {node.name} ({node.op}) is not an activation call")
    further = (node.args[1:], dict(node.kwargs))
    if contains_node(further):
        raise ValueError(f"Activation node {node.name} reads further graph nodes")
    name = node.target if node.op == "call_method" else getattr(node.target, "__name__", None)
    known = _ACTIVATION_MODULES.get(name)
    if known is not None:
        module_class, parameters = known
        settings = {
            key: get_argument(arg_pos=position, arg_key=key, args=node.args, kwargs=node.kwargs, default_value=default)
            for position, (key, default) in enumerate(parameters, start=1)
        }
        return module_class(**settings)
    return _FunctionalActivation(node.op, node.target, tuple(node.args[1:]), dict(node.kwargs))


def contains_node(value: Any) -> bool:
    """Whether a node argument (nested containers included) holds a graph node."""
    found = []
    torch.fx.node.map_arg(value, found.append)
    return bool(found)


# In-place operators (``x += y``) and the out-of-place operators that compute
# the same value.
OUT_OF_PLACE_OPERATORS = {
    operator.iadd: operator.add,
    operator.isub: operator.sub,
    operator.imul: operator.mul,
    operator.imatmul: operator.matmul,
    operator.itruediv: operator.truediv,
    operator.ifloordiv: operator.floordiv,
    operator.imod: operator.mod,
    operator.ipow: operator.pow,
    operator.iand: operator.and_,
    operator.ior: operator.or_,
    operator.ixor: operator.xor,
    operator.ilshift: operator.lshift,
    operator.irshift: operator.rshift,
}


# Method names of the in-place operators (``y.__iadd__(v)``).
_IN_PLACE_OPERATOR_METHODS = frozenset(f"__{operator_function.__name__}__" for operator_function in OUT_OF_PLACE_OPERATORS)


def is_in_place_name(name: str) -> bool:
    """Whether a function or method name has the in-place form ("add_") or
    is an in-place operator method ("__iadd__")."""
    if name in _IN_PLACE_OPERATOR_METHODS:
        return True
    return name.endswith("_") and not name.startswith("__")


def writes_in_place(root_module: torch.nn.Module, node: torch.fx.Node) -> bool:
    """Whether a node writes into a value it takes: an in-place method or
    function (``y.relu_()``, ``operator.iadd``), an item assignment
    (``y[0] = v``, traced as ``operator.setitem`` or as the method
    ``__setitem__``), a call writing its result into an ``out=`` tensor, a
    call given ``inplace=True``, or a module whose ``inplace`` flag is set."""
    if node.kwargs.get("inplace") is True or node.kwargs.get("out") is not None:
        return True
    if node.op == "call_method":
        return isinstance(node.target, str) and (node.target == "__setitem__" or is_in_place_name(node.target))
    if node.op == "call_function":
        if node.target is operator.setitem or node.target in OUT_OF_PLACE_OPERATORS:
            return True
        return is_in_place_name(getattr(node.target, "__name__", ""))
    if node.op == "call_module":
        return getattr(get_submodule(root_module, node.target), "inplace", False) is True
    return False


def remove_node(root_module: torch.fx.GraphModule, node: torch.fx.Node) -> None:
    """Erase a node from the graph of ``root_module``; its users, if any, read
    the node's first input instead. Does not recompile.

    Raises:
        RuntimeError: The node has users but no input to hand them.
    """
    if node.users:
        inputs = node.all_input_nodes
        if not inputs:
            raise RuntimeError(f"Node {node.name} has users but no input to replace it with")
        node.replace_all_uses_with(inputs[0])
    node.graph.erase_node(node)


def replace_function_with_module(
    root_module: torch.fx.GraphModule, function: torch.fx.Node, replacement_module_target: str
) -> torch.fx.Node:
    """Call a registered module in place of a function or method call.

    The new ``call_module`` node takes the call's first argument as its only
    input and replaces the call for all its users; the call node is erased.
    Does not recompile.

    Args:
        root_module: The graph module.
        function: The call node.
        replacement_module_target: Dotted path of the already registered
            module below ``root_module``.

    Returns:
        The new ``call_module`` node.
    """
    graph = function.graph
    with graph.inserting_before(function):
        module_node = graph.call_module(replacement_module_target, args=(function.args[0],))
    module_node.meta = dict(function.meta)
    function.replace_all_uses_with(module_node)
    graph.erase_node(function)
    return module_node


def _replace_in_arguments(value: Any, old: Any, new: torch.fx.Node) -> Any:
    if value is old or (not isinstance(old, torch.fx.Node) and not isinstance(value, torch.fx.Node) and _same(value, old)):
        return new
    if isinstance(value, (tuple, list)):
        return rebuild_container(value, [_replace_in_arguments(item, old, new) for item in value])
    if isinstance(value, dict):
        return rebuild_container(value, [(key, _replace_in_arguments(item, old, new)) for key, item in value.items()])
    return value


def _same(value: Any, old: Any) -> bool:
    if type(value) is not type(old) or not isinstance(value, (tuple, list, dict)):
        return False
    try:
        return bool(value == old)
    except Exception:
        return False


def _first_in_graph(nodes: Iterable[torch.fx.Node]) -> torch.fx.Node:
    wanted = set(nodes)
    graph = next(iter(wanted)).graph
    return next(node for node in graph.nodes if node in wanted)


def insert_module_between_nodes(
    node: Union[torch.fx.Node, Sequence[Any]],
    module_name: str,
    node_users: Union[torch.fx.Node, Iterable[torch.fx.Node]],
) -> torch.fx.Node:
    """Insert a call of a registered module between a node and some of its users.

    The given users read the new ``call_module`` node, which calls the module
    at ``module_name`` on the value of ``node``; other users keep reading
    ``node``. Several calls may name one module. Does not recompile.

    Args:
        node: The producing node, or a container of nodes (the value a model
            returns), passed to the module as it is.
        module_name: Dotted path of the already registered module.
        node_users: One user node or a collection of them.

    Returns:
        The new node.
    """
    users = [node_users] if isinstance(node_users, torch.fx.Node) else list(node_users)
    if isinstance(node, torch.fx.Node):
        graph = node.graph
        insertion = graph.inserting_after(node)
    else:
        graph = users[0].graph
        insertion = graph.inserting_before(_first_in_graph(users))
    with insertion:
        new_node = graph.call_module(module_name, args=(node,))
    for user in users:
        user.args = _replace_in_arguments(user.args, node, new_node)
        user.kwargs = _replace_in_arguments(user.kwargs, node, new_node)
    return new_node


_CONV_BY_DIMENSIONS = {1: nn.Conv1d, 2: nn.Conv2d, 3: nn.Conv3d}


def create_skip_module(convs: Sequence[nn.Module], last_bn: nn.Module) -> nn.Module:
    """Return the module that stands for a block of convolutions when the
    block is skipped.

    A block that keeps its input's shape is skipped by passing the input on
    (``torch.nn.Identity``). A block that changes the channel count or the
    resolution is skipped by the cheapest module of the same output shape: a
    1x1 convolution without bias, strided by the block's total stride, and a
    new batch norm made like ``last_bn`` (its default parameters and
    statistics). The block's convolutions are taken to change the spatial
    size by their strides only (padded to keep it otherwise).

    The 1x1 convolution starts as the block's linear part: when the
    convolutions chain (each one reads what the one before gives), its
    weight is their product on spatially constant inputs (each kernel summed
    over its taps; batch norms and activations left out), every output
    channel scaled to unit norm so that unit-variance inputs meet the new
    batch norm's initial variance of 1. A randomly initialised stand-in
    would feed the layers after a skipped block features they have never
    seen, and a search space pretrained with it would rank every
    architecture that skips such a block near chance. Output channels that
    the product leaves at zero, and convolutions that do not chain (blocks
    with branches), keep the default initialisation.

    Args:
        convs: The block's convolutions along its main path, in data-flow
            order (any sequence, at least one).
        last_bn: The batch norm that gives the block's output channels.

    Returns:
        A new module on the device and floating type of the first
        convolution's weight, in the training mode of the first convolution
        (its batch norm in that of ``last_bn``); its weights are frozen
        where those they stand for are.

    Raises:
        ValueError: ``convs`` is empty.

    >>> create_skip_module(convs=[torch.nn.Conv2d(8, 4, 1), torch.nn.Conv2d(4, 8, 3)], last_bn=torch.nn.BatchNorm2d(8))
    Identity()
    >>> create_skip_module(convs=(torch.nn.Conv2d(8, 16, 3, stride=2),), last_bn=torch.nn.BatchNorm2d(16))
    Sequential(
      (0): Conv2d(8, 16, kernel_size=(1, 1), stride=(2, 2), bias=False)
      (1): BatchNorm2d(16, eps=1e-05, momentum=0.1, affine=True, bias=True, track_running_stats=True)
    )
    """
    convs = list(convs)
    if not convs:
        raise ValueError("A skipped block needs at least one convolution")
    in_channels, out_channels = convs[0].in_channels, last_bn.num_features
    stride = [1] * len(convs[0].stride)
    for conv in convs:
        stride = [total * step for total, step in zip(stride, conv.stride)]
    if in_channels == out_channels and all(step == 1 for step in stride):
        return nn.Identity()
    weight = convs[0].weight
    projection = _CONV_BY_DIMENSIONS[len(stride)](in_channels, out_channels, 1, stride=tuple(stride), bias=False)
    projection.to(device=weight.device, dtype=weight.dtype)
    _init_as_linear_part(projection, convs)
    # The projection stands for all the convolutions: it trains unless all are frozen.
    inherit_flags(projection, convs[0]).weight.requires_grad_(any(conv.weight.requires_grad for conv in convs))
    return nn.Sequential(projection, inherit_flags(bn_like(src_bn=last_bn, dst_num_features=out_channels), last_bn))


def _constant_input_taps(conv: nn.Module) -> torch.Tensor:
    """``conv``'s kernel taps summed: an ``(out_channels, in_channels /
    groups)`` matrix."""
    return conv.weight.detach().flatten(2).sum(dim=2)


def _constant_input_map(conv: nn.Module, taps: torch.Tensor) -> torch.Tensor:
    """The ``(out_channels, in_channels)`` matrix by which ``conv`` maps a
    spatially constant input (away from the borders): its summed ``taps``, a
    grouped convolution giving a block-diagonal matrix."""
    if taps.shape[1] == 1:
        # One input channel per group: a single entry per row, set directly
        # (``block_diag`` of thousands of one-column blocks is slow).
        matrix = taps.new_zeros(conv.out_channels, conv.in_channels)
        rows = torch.arange(conv.out_channels, device=taps.device)
        matrix[rows, _group_of_rows(conv, rows)] = taps[:, 0]
        return matrix
    return torch.block_diag(*taps.split(conv.out_channels // conv.groups))


def _group_of_rows(conv: nn.Module, rows: torch.Tensor) -> torch.Tensor:
    return torch.div(rows, conv.out_channels // conv.groups, rounding_mode="floor")


def _row_scaled_product(conv: nn.Module, taps: torch.Tensor, matrix: torch.Tensor) -> Optional[torch.Tensor]:
    """``_constant_input_map(conv, taps) @ matrix`` for a convolution of one
    input channel per group, whose map holds one entry per row: each product
    row is one row of ``matrix`` times that entry, which is what the matrix
    product gives bit for bit, every other term of its sums being a zero.

    None (the matrix product is needed) for other convolutions, for types
    other than float32 and float64 (whose products may sum in another
    precision), where a value is not finite (a zero term is then no zero)
    and where the product holds a zero (whose sign the summation decides)."""
    if taps.shape[1] != 1 or matrix.dtype not in (torch.float32, torch.float64):
        return None
    if not (torch.isfinite(taps).all() and torch.isfinite(matrix).all()):
        return None
    rows = torch.arange(conv.out_channels, device=taps.device)
    product = taps[:, :1] * matrix[_group_of_rows(conv, rows)]
    if (product == 0).any():
        return None
    return product


def _init_as_linear_part(projection: nn.Module, convs: Sequence[nn.Module]) -> None:
    """Sets the 1x1 ``projection`` to the product of the chained ``convs``
    on constant inputs, each output channel of unit norm; leaves it as it is
    when the convolutions do not chain."""
    if any(next_conv.in_channels != conv.out_channels for conv, next_conv in zip(convs, convs[1:])):
        return
    with torch.no_grad():
        matrix = _constant_input_map(convs[0], _constant_input_taps(convs[0]))
        for conv in convs[1:]:
            taps = _constant_input_taps(conv)
            product = _row_scaled_product(conv, taps, matrix)
            matrix = _constant_input_map(conv, taps) @ matrix if product is None else product
        norms = matrix.norm(dim=1, keepdim=True)
        weight = projection.weight.view(projection.out_channels, projection.in_channels)
        nonzero = norms.squeeze(1) > 0
        weight[nonzero] = (matrix[nonzero] / norms[nonzero]).to(weight)


# The new modules that ``inherit_flags`` gave the flags of the module they
# were built from; ``set_training_of_new_modules`` leaves them as they are.
_INHERITED: "weakref.WeakSet[nn.Module]" = weakref.WeakSet()


def inherit_flags(module: nn.Module, source: nn.Module) -> nn.Module:
    """Give a module built from ``source`` (a narrowed copy, say) the
    training flag of ``source`` and to each of its own parameters the
    ``requires_grad`` of ``source``'s parameter of the same name, so a
    frozen or evaluation-mode layer stays so in what is built from it.

    Args:
        module: The new module, edited in place.
        source: The module it was built from.

    Returns:
        ``module``.

    >>> source = torch.nn.BatchNorm2d(4).eval().requires_grad_(False)
    >>> built = inherit_flags(torch.nn.BatchNorm2d(2), source)
    >>> built.training, built.weight.requires_grad
    (False, False)
    """
    module.training = source.training
    for name, parameter in module.named_parameters(recurse=False):
        source_parameter = source._parameters.get(name)
        if source_parameter is not None:
            parameter.requires_grad_(source_parameter.requires_grad)
    _INHERITED.add(module)
    return module


def set_training_of_new_modules(root: nn.Module, source: nn.Module, mode: bool) -> None:
    """Give a training flag to every module under ``root`` that is not a
    module of ``source``, so the caller's own modules keep their flags: the
    flag of ``source``'s module of the same qualified name (a container the
    graph module made anew along a dotted path), or else ``mode``. Modules
    built from a module of ``source`` (``inherit_flags``) keep its flag.

    Args:
        root: A module built around ``source``'s modules (a graph module).
        source: The caller's model.
        mode: The flag for the other modules.
    """
    own = {id(module) for module in source.modules()}
    source_modules = dict(source.named_modules())
    for name, module in root.named_modules():
        if id(module) in own or module in _INHERITED:
            continue
        counterpart = source_modules.get(name)
        module.training = mode if counterpart is None else counterpart.training
