"""Modules that replace functional calls of a traced graph.

``OSTREVEL_REGISTRY`` maps the name of a functional (``"conv2d"``,
``"batch_norm"``, ``"adaptive_avg_pool2d"``, ``"sigmoid"``, ``"flatten"``) to a
builder that takes the graph module and the call node and returns an equal
module carrying the traced tensors themselves (no copies). The argument
readers turn a call node's arguments into the records of
:mod:`nuvra.graph.garrowind.functional.belquine`.
"""

from typing import Any, Dict, List, Mapping, Optional, Tuple

import torch
import torch.fx
import torch.nn
import torch.nn.functional as F
from torch.nn.modules.batchnorm import _BatchNorm

from nuvra.graph.common import contains_node, inherit_flags
from nuvra.graph.garrowind.functional.belquine import (
    AdaptiveAvgPool2dFunctionArgs,
    BatchNormFunctionArgs,
    Conv2dFunctionArgs,
    convert,
)
from nuvra.graph.mode_following import mode_dependence
from nuvra.utils.common import eager_under_compile, getattr_complex
from nuvra.utils.registry import RegistryWithStrKeys
from nuvra.utils.tirravo import get_argument

OSTREVEL_REGISTRY = RegistryWithStrKeys()

# The call forms each builder converts, by key: functions by identity (a
# function of the same name may take its arguments in another order, as
# ``torch.batch_norm`` does), tensor methods by name (tracing records
# ``F.sigmoid`` as the method call ``x.sigmoid()``), and the argument
# positions and keywords that must be tensors of the model.
_FUNCTIONS = {
    "conv2d": (F.conv2d,),
    "batch_norm": (F.batch_norm,),
    "adaptive_avg_pool2d": (F.adaptive_avg_pool2d,),
    "sigmoid": (F.sigmoid, torch.sigmoid),
    "flatten": (torch.flatten,),
}
_METHODS = frozenset(["sigmoid"])
_TENSOR_ARGUMENTS = {
    "conv2d": ((1, "weight", True), (2, "bias", False)),
    "batch_norm": (
        (1, "running_mean", False),
        (2, "running_var", False),
        (3, "weight", False),
        (4, "bias", False),
    ),
}

# Tensor arguments that a module holds both or neither of: a call that gives
# one of a pair is left as it is.
_PAIRED_ARGUMENTS = {"batch_norm": (("weight", "bias"), ("running_mean", "running_var"))}


# The arguments after the input that the argument readers take, in call
# order: (keyword, default).
_CONV2D_ARGUMENTS = (("weight", None), ("bias", None), ("stride", 1), ("padding", 0), ("dilation", 1), ("groups", 1))
_BATCH_NORM_ARGUMENTS = (
    ("running_mean", None), ("running_var", None), ("weight", None), ("bias", None),
    ("training", False), ("momentum", 0.1), ("eps", 1e-5),
)


def _call_arguments(
    args: Tuple[Any, ...], kwargs: Optional[Mapping[str, Any]], slots: Tuple[Tuple[str, Any], ...]
) -> list:
    """The values of a call's arguments at positions 1, 2, ... (``slots``
    gives each one's keyword and default)."""
    return [
        get_argument(arg_pos=position, arg_key=key, args=args, kwargs=kwargs, default_value=default)
        for position, (key, default) in enumerate(slots, start=1)
    ]


def _target_name(node: torch.fx.Node) -> str:
    if node.op == "call_method":
        return node.target
    return node.target.__name__


def _qualified_name(function: Any) -> str:
    module = getattr(function, "__module__", None) or "torch"
    if module.startswith("torch._C"):
        module = "torch"
    return f"{module}.{function.__name__}"


def _check_target(node: torch.fx.Node, expected: Any) -> None:
    name = _target_name(node)
    expected_name = expected.__name__
    if name != expected_name:
        raise RuntimeError(f"Unexpected function target name '{name}', expected '{expected_name}'.")
    if node.op == "call_method":
        if name not in _METHODS:
            raise RuntimeError(f"Unexpected method call '{name}', expected a call of '{_qualified_name(expected)}'.")
    elif node.op != "call_function" or not any(node.target is form for form in _FUNCTIONS[name]):
        raise RuntimeError(
            f"Unexpected function target '{_qualified_name(node.target)}', expected '{_qualified_name(expected)}'."
        )


def _is_model_tensor(root_module: torch.nn.Module, value: Any) -> bool:
    if not isinstance(value, torch.fx.Node) or value.op != "get_attr":
        return False
    try:
        return isinstance(getattr_complex(root_module, value.target), torch.Tensor)
    except AttributeError:
        return False


def is_convertible_node(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
    """Whether a registered builder turns the node into an equal module.

    The node must call a registered functional in a form its builder
    converts (the functional itself, not another function of the same name),
    every weight, bias and statistic must be read from the model by an
    attribute node, a batch norm must give both or neither of its weight
    and bias and of its running statistics (as its module holds them), and
    no other argument may be computed in the graph.

    Args:
        root_module: The graph module that holds the node.
        graph_node: The node.

    Returns:
        True when the node can be converted.
    """
    if graph_node.op == "call_method":
        name = graph_node.target
        if name not in _METHODS:
            return False
    elif graph_node.op == "call_function":
        name = getattr(graph_node.target, "__name__", None)
        if name in _FUNCTIONS and not any(graph_node.target is form for form in _FUNCTIONS[name]):
            return False
    else:
        return False
    if name not in OSTREVEL_REGISTRY:
        return False
    if mode_dependence(graph_node) is not None and (
        graph_node.target is not F.batch_norm or mode_following_batch_norm(graph_node) is None
    ):
        # Left to a call that follows the mode as the source's does.
        return False
    args, kwargs = graph_node.args, graph_node.kwargs
    tensor_slots = _TENSOR_ARGUMENTS.get(name, ())
    checked_positions, checked_keys = {0}, set()
    for position, key, required in tensor_slots:
        value = get_argument(arg_pos=position, arg_key=key, args=args, kwargs=kwargs)
        checked_positions.add(position)
        checked_keys.add(key)
        if value is None and not required:
            continue
        if not _is_model_tensor(root_module, value):
            return False
    given = {
        key
        for position, key, _ in tensor_slots
        if get_argument(arg_pos=position, arg_key=key, args=args, kwargs=kwargs) is not None
    }
    if any(len(given & set(pair)) == 1 for pair in _PAIRED_ARGUMENTS.get(name, ())):
        return False
    others = [value for position, value in enumerate(args) if position not in checked_positions]
    others += [value for key, value in kwargs.items() if key not in checked_keys]
    return not contains_node(others)


def _get_node_data(root_module: torch.nn.Module, node: Optional[torch.fx.Node]) -> Optional[torch.Tensor]:
    """The tensor behind the attribute that an attribute node reads, or None
    for no node; it shares storage with the model's parameter or buffer."""
    if not node:
        return None
    return getattr_complex(root_module, node.target).data


def _module_parameter(root_module: torch.nn.Module, node: Any, data: torch.Tensor) -> torch.nn.Parameter:
    """The parameter of a converted module over a tensor that an attribute
    node reads: a parameter of the model is taken itself, so that calls
    sharing it keep sharing one parameter with its ``requires_grad``; any
    other tensor (a buffer) becomes a new parameter over its storage that
    does not train, as the tensor did not."""
    value = getattr_complex(root_module, node.target) if isinstance(node, torch.fx.Node) else None
    if isinstance(value, torch.nn.Parameter):
        return value
    return torch.nn.Parameter(data, requires_grad=False)


@OSTREVEL_REGISTRY.add_item(F.conv2d.__name__)
def replacement_module_conv2d(root_module: torch.fx.GraphModule, conv2d_function: torch.fx.Node) -> torch.nn.Conv2d:
    """A ``torch.nn.Conv2d`` equal to a ``torch.nn.functional.conv2d`` call.

    Its weight and bias are the model's parameters that the call reads (a
    weight shared by several calls stays one parameter); a buffer becomes a
    frozen parameter over its storage.

    Args:
        root_module: The graph module whose tensors the call reads.
        conv2d_function: The call node.

    Returns:
        The convolution.

    Raises:
        RuntimeError: The node calls another function, or its weight is no
            tensor.
    """
    _check_target(conv2d_function, F.conv2d)
    function_args = conv2d_function_args(root_module, conv2d_function.args, conv2d_function.kwargs)
    module = torch.nn.Conv2d(**convert(function_args)._asdict())
    weight_node, bias_node = _call_arguments(conv2d_function.args, conv2d_function.kwargs, _CONV2D_ARGUMENTS)[:2]
    module.weight = _module_parameter(root_module, weight_node, function_args.weight)
    if function_args.bias is None:
        module.bias = None
    else:
        module.bias = _module_parameter(root_module, bias_node, function_args.bias)
    return module


def conv2d_function_args(root_module: torch.nn.Module, args: Tuple[Any, ...], kwargs: Optional[Mapping[str, Any]]):
    """Read a ``torch.nn.functional.conv2d`` call's arguments after its input.

    Args:
        root_module: The graph module whose tensors the call reads.
        args: The call's positional arguments.
        kwargs: The call's keyword arguments, or None.

    Returns:
        A ``Conv2dFunctionArgs`` with the traced weight and bias.

    Raises:
        TypeError: ``args`` is not a tuple.
        RuntimeError: The weight is no tensor.
    """
    weight_node, bias_node, stride, padding, dilation, groups = _call_arguments(args, kwargs, _CONV2D_ARGUMENTS)
    weight = _get_node_data(root_module, weight_node)
    bias = _get_node_data(root_module, bias_node) if bias_node is not None else None
    if not isinstance(weight, torch.Tensor):
        raise RuntimeError(f"Unexpected type of weight {type(weight)}, expected type is {torch.Tensor}")
    return Conv2dFunctionArgs(
        weight=weight, bias=bias, stride=stride, padding=padding, dilation=dilation, groups=groups
    )


class BatchNormNd(_BatchNorm):
    """Wrapper for private torch.nn.modules.batchnorm._BatchNorm class."""

    def __init__(
        self,
        num_features,
        eps=1e-05,
        momentum=0.1,
        affine=True,
        track_running_stats=True,
        device=None,
        dtype=None,
    ):
        super().__init__(
            num_features=num_features,
            eps=eps,
            momentum=momentum,
            affine=affine,
            track_running_stats=track_running_stats,
            device=device,
            dtype=dtype,
        )

    def _check_input_dim(self, input):
        # Inputs of any rank are normalised over dimension 1.
        pass


class _CallModeBatchNormNd(BatchNormNd):
    """A ``BatchNormNd`` that normalises as a functional batch norm with a
    fixed ``training`` argument does, whatever the module's mode: with the
    running statistics, leaving them as they are, or with the batch's own,
    updating the running ones. Subclasses set ``_BATCH_STATISTICS``."""

    _BATCH_STATISTICS: bool

    @eager_under_compile
    def forward(self, input: torch.Tensor) -> torch.Tensor:
        """Normalise ``input`` of shape ``(N, C, *)``.

        Args:
            input: The input.

        Returns:
            The normalised input, of the same shape.
        """
        batch = self._BATCH_STATISTICS
        momentum = self.momentum if batch else 0.0
        return F.batch_norm(input, self.running_mean, self.running_var, self.weight, self.bias, batch, momentum, self.eps)


class FrozenBatchNormNd(_CallModeBatchNormNd):
    """A ``BatchNormNd`` that always normalises with its running statistics
    and never updates them, in training mode as well: the module form of a
    functional batch norm called with ``training=False``."""

    _BATCH_STATISTICS = False


class BatchStatisticsBatchNormNd(_CallModeBatchNormNd):
    """A ``BatchNormNd`` that always normalises with the statistics of its
    input and updates its running statistics, in evaluation mode as well:
    the module form of a functional batch norm called with ``training=True``."""

    _BATCH_STATISTICS = True


# Where a functional batch norm takes its mode and its momentum.
_BATCH_NORM_TRAINING = frozenset([("args", 5), ("kwargs", "training")])
_BATCH_NORM_MOMENTUM = frozenset([("args", 6), ("kwargs", "momentum")])


def mode_following_batch_norm(node: torch.fx.Node) -> Optional[Tuple[torch.nn.Module, Any]]:
    """``(module, momentum)`` for a functional batch-norm call whose
    ``training`` argument the tracer found to be the mode of the module
    making it (``self.training``, as in timm's ``BatchNormAct2d``), with the
    momentum it passes in training mode; None for any other call, and for a
    call whose mode decides other arguments too.

    Args:
        node: A call node of ``torch.nn.functional.batch_norm``.
    """
    found = mode_dependence(node)
    if found is None or set(found.values) - _BATCH_NORM_TRAINING - _BATCH_NORM_MOMENTUM:
        return None
    if [found.values[path] for path in _BATCH_NORM_TRAINING if path in found.values] != [(True, False)]:
        return None
    issuer = found.issuer()
    if issuer is None:
        return None
    momentum = _call_arguments(node.args, node.kwargs, _BATCH_NORM_ARGUMENTS)[5]
    for path in _BATCH_NORM_MOMENTUM & set(found.values):
        momentum = found.values[path][0]
    return issuer, momentum


@OSTREVEL_REGISTRY.add_item(F.batch_norm.__name__)
def replacement_module_batch_norm(root_module: torch.fx.GraphModule, batch_norm_function: torch.fx.Node) -> BatchNormNd:
    """A ``BatchNormNd`` equal to a ``torch.nn.functional.batch_norm`` call.

    The running statistics become the module's buffers, and the weight and
    bias, the model's parameters themselves (a buffer, a frozen parameter
    over its storage), without copies. A call with running statistics
    normalises as the call says, whatever the model's mode: with
    ``training=False`` it gives a ``FrozenBatchNormNd``, which keeps
    normalising with those statistics and leaves them as they are, in
    training mode too; with ``training=True`` a
    ``BatchStatisticsBatchNormNd``, which normalises with the batch's
    statistics and updates the running ones, in evaluation mode too. A
    call whose ``training`` argument is the mode of the module making it
    (``mode_following_batch_norm``) gives a ``BatchNormNd`` in the mode of
    that module, with the momentum it passes in training mode, which
    follows the mode as the call does.

    Args:
        root_module: The graph module whose tensors the call reads.
        batch_norm_function: The call node.

    Returns:
        The batch norm.

    Raises:
        RuntimeError: The node calls another function.
        ValueError: The call's tensors do not fit together.
    """
    _check_target(batch_norm_function, F.batch_norm)
    function_args = batch_norm_function_args(root_module, batch_norm_function.args, batch_norm_function.kwargs)
    module_args = convert(function_args)
    follows = mode_following_batch_norm(batch_norm_function)
    module_class = BatchNormNd
    if module_args.track_running_stats and follows is None:
        module_class = BatchStatisticsBatchNormNd if function_args.training else FrozenBatchNormNd
    module = module_class(**module_args._asdict())
    if follows is not None:
        issuer, momentum = follows
        inherit_flags(module, issuer).momentum = momentum
    if function_args.running_mean is not None:
        module.running_mean = function_args.running_mean
    if function_args.running_var is not None:
        module.running_var = function_args.running_var
    weight_node, bias_node = _call_arguments(batch_norm_function.args, batch_norm_function.kwargs, _BATCH_NORM_ARGUMENTS)[2:4]
    if function_args.weight is not None:
        module.weight = _module_parameter(root_module, weight_node, function_args.weight)
    if function_args.bias is not None:
        module.bias = _module_parameter(root_module, bias_node, function_args.bias)
    return module


def batch_norm_function_args(root_module: torch.nn.Module, args: Tuple[Any, ...], kwargs: Optional[Mapping[str, Any]]):
    """Read a ``torch.nn.functional.batch_norm`` call's arguments after its input.

    Args:
        root_module: The graph module whose tensors the call reads.
        args: The call's positional arguments.
        kwargs: The call's keyword arguments, or None.

    Returns:
        A ``BatchNormFunctionArgs`` with the traced tensors (None where the
        call passes none).

    Raises:
        TypeError: ``args`` is not a tuple, or ``momentum`` or ``eps`` is not
            a real number.
    """
    momentum: float
    eps: float
    running_mean, running_var, weight, bias, training, momentum, eps = _call_arguments(
        args, kwargs, _BATCH_NORM_ARGUMENTS
    )
    return BatchNormFunctionArgs(
        running_mean=_get_node_data(root_module, running_mean),
        running_var=_get_node_data(root_module, running_var),
        weight=_get_node_data(root_module, weight),
        bias=_get_node_data(root_module, bias),
        training=training,
        momentum=momentum,
        eps=eps,
    )


@OSTREVEL_REGISTRY.add_item(F.adaptive_avg_pool2d.__name__)
def replacement_module_adaptive_avg_pool2s(
    root_module: torch.fx.GraphModule, adaptive_avg_pool2d_function: torch.fx.Node
) -> torch.nn.AdaptiveAvgPool2d:
    """A ``torch.nn.AdaptiveAvgPool2d`` with the output size of a
    ``torch.nn.functional.adaptive_avg_pool2d`` call.

    Args:
        root_module: The graph module that holds the call.
        adaptive_avg_pool2d_function: The call node.

    Returns:
        The pooling module.

    Raises:
        RuntimeError: The node calls another function.
    """
    _check_target(adaptive_avg_pool2d_function, F.adaptive_avg_pool2d)
    function_args = adaptive_avg_pool2d_function_args(
        root_module=root_module,
        args=adaptive_avg_pool2d_function.args,
        kwargs=adaptive_avg_pool2d_function.kwargs,
    )
    return torch.nn.AdaptiveAvgPool2d(**convert(function_args)._asdict())


def adaptive_avg_pool2d_function_args(
    root_module: torch.nn.Module, args: Tuple[Any, ...], kwargs: Optional[Mapping[str, Any]]
):
    """Read a ``torch.nn.functional.adaptive_avg_pool2d`` call's output size.

    Args:
        root_module: The graph module that holds the call.
        args: The call's positional arguments.
        kwargs: The call's keyword arguments, or None.

    Returns:
        An ``AdaptiveAvgPool2dFunctionArgs``.

    Raises:
        TypeError: ``args`` is not a tuple.
    """
    output_size = get_argument(arg_pos=1, arg_key="output_size", args=args, kwargs=kwargs, default_value=None)
    return AdaptiveAvgPool2dFunctionArgs(output_size=output_size)


@OSTREVEL_REGISTRY.add_item(F.sigmoid.__name__)
def replacement_module_sigmoid(root_module: torch.fx.GraphModule, sigmoid_function: torch.fx.Node) -> torch.nn.Sigmoid:
    """A ``torch.nn.Sigmoid`` for a sigmoid call (``torch.nn.functional.sigmoid``,
    ``torch.sigmoid`` or the tensor method).

    Args:
        root_module: The graph module that holds the call.
        sigmoid_function: The call node.

    Returns:
        The sigmoid module.

    Raises:
        RuntimeError: The node calls another function.
    """
    _check_target(sigmoid_function, F.sigmoid)
    return torch.nn.Sigmoid()


@OSTREVEL_REGISTRY.add_item(torch.flatten.__name__)
def replacement_module_flatten(root_module: torch.fx.GraphModule, flatten_function: torch.fx.Node) -> torch.nn.Flatten:
    """A ``torch.nn.Flatten`` flattening as a ``torch.flatten`` call does
    (``start_dim`` 0 and ``end_dim`` -1 unless the call gives others).

    Args:
        root_module: The graph module that holds the call.
        flatten_function: The call node.

    Returns:
        The flatten module.

    Raises:
        RuntimeError: The node calls another function.
    """
    _check_target(flatten_function, torch.flatten)
    args, kwargs = flatten_function.args, flatten_function.kwargs
    start_dim, end_dim = _call_arguments(args, kwargs, (("start_dim", 0), ("end_dim", -1)))
    return torch.nn.Flatten(start_dim=start_dim, end_dim=end_dim)
