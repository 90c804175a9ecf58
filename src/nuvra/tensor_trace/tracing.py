"""Recording one run of a model as a flat graph of nodes.

The model runs on :class:`TraceTensor` instances: every torch call that
involves one is executed for real and appended to the graph as an
:class:`OpNode` whose tensor arguments are replaced by the nodes that
produced them. The model's own tensors become :class:`ParameterNode` leaves,
other source tensors :class:`PlaceholderNode` leaves.
"""

import gc
import sys
from abc import ABCMeta, abstractmethod
from contextlib import ContextDecorator
from functools import partial
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Type, Union

import cython
import torch

from nuvra.tensor_trace.tensor import BaseTraceTensor, convert_args, trace_context
from nuvra.tensor_trace.utils import (
    extend_links_to_tensor,
    forget_tensor,
    get_links_to_tensor,
    get_tensor_uid,
)

from nuvra.tensor_trace.vetterlin import replace_named_value
from nuvra.tensor_trace.wollevan import TraceableInt, traceble_int_context
from nuvra.utils.ambleforth import apply_to_types, collect_instances
from nuvra.utils.common import TensorBase, named_tensors, torch_op_uid

if cython.compiled:
    # The reference count of an object (whether a call's result is held by
    # anyone but the recorder).
    from cython.cimports.cpython.object import PyObject

__all__ = [
    "TRACING_IGNORE_LIST",
    "Node",
    "OpNode",
    "LeafNode",
    "ParameterNode",
    "PlaceholderNode",
    "is_node",
    "is_operation_node",
    "is_leaf_node",
    "is_parameter_node",
    "is_placeholder_node",
    "tensor_trace_model",
    "TraceTensor",
    "cast_named_parameters",
    "cast_named_tensors",
]

TRACING_IGNORE_LIST = {torch.Tensor.dim, TensorBase.to, TensorBase.cpu, TensorBase.cuda}

# Ignored calls that may return a new tensor holding the input's data.
_DATA_MOVING_CALLS = frozenset([TensorBase.to, TensorBase.cpu, TensorBase.cuda])

_DisableTorchFunctionSubclass = torch._C.DisableTorchFunctionSubclass
_PLAIN_TENSOR = torch.Tensor
_SEQUENCE_TYPES = (list, tuple, set, frozenset)
# Field reads whose results the default subclass handling does not re-type.
_NOWRAP_FUNCTIONS = frozenset(torch.overrides.get_default_nowrap_functions())


# --------------------------------------------------------------------------
# Private walkers of the recorder's hot path. They visit nested containers in
# the order of ``nuvra.utils.ambleforth`` (container first, dict keys before
# values) and also handle named tuples, which a model may return.


def _depth_exceeded():
    return RecursionError("maximum recursion depth exceeded while walking a nested container")


@cython.cfunc
def _collect_into(obj: object, types: object, found: list, budget: cython.Py_ssize_t):
    if budget <= 0:
        raise _depth_exceeded()
    if isinstance(obj, types):
        found.append(obj)
    if isinstance(obj, _SEQUENCE_TYPES):
        for item in obj:
            _collect_into(item, types, found, budget - 1)
    elif isinstance(obj, dict):
        for key, value in obj.items():
            _collect_into(key, types, found, budget - 1)
            _collect_into(value, types, found, budget - 1)


def _collect(obj: Any, types: Any) -> list:
    found = []
    _collect_into(obj, types, found, sys.getrecursionlimit())
    return found


@cython.cfunc
def _collect_nodes_into(obj: object, node_type: object, found: list, budget: cython.Py_ssize_t):
    # ``_collect_into`` for node classes: the node classes' metaclass makes
    # ``isinstance`` slow, so class membership is read from the MRO.
    kind = type(obj)
    if kind in _ATOMIC_TYPES:
        return
    if budget <= 0:
        raise _depth_exceeded()
    if node_type in kind.__mro__:
        found.append(obj)
    elif isinstance(obj, _SEQUENCE_TYPES):
        for item in obj:
            _collect_nodes_into(item, node_type, found, budget - 1)
    elif isinstance(obj, dict):
        for key, value in obj.items():
            _collect_nodes_into(key, node_type, found, budget - 1)
            _collect_nodes_into(value, node_type, found, budget - 1)


@cython.cfunc
def _rebuild(container: object, items: list) -> object:
    kind = type(container)
    if kind is tuple or kind is list:
        return kind(items)
    if isinstance(container, tuple) and hasattr(kind, "_make"):
        return kind._make(items)  # named tuple
    return kind(items)


@cython.cfunc
def _map_tensors(obj: object, fn: object, budget: cython.Py_ssize_t) -> object:
    if budget <= 0:
        raise _depth_exceeded()
    if isinstance(obj, torch.Tensor):
        return fn(obj)
    if isinstance(obj, _SEQUENCE_TYPES):
        return _rebuild(obj, [_map_tensors(item, fn, budget - 1) for item in obj])
    if isinstance(obj, dict):
        return type(obj)(
            [(_map_tensors(key, fn, budget - 1), _map_tensors(value, fn, budget - 1)) for key, value in obj.items()]
        )
    return obj


@cython.cfunc
def _mark_traceable_ints(obj: object, budget: cython.Py_ssize_t):
    # Marks every traceable int in a call's arguments as used, including the
    # bounds of slices (``x[:, :self.k]``).
    if budget <= 0:
        raise _depth_exceeded()
    if isinstance(obj, TraceableInt):
        obj.used_during_tracing = True
    elif isinstance(obj, _SEQUENCE_TYPES):
        for item in obj:
            _mark_traceable_ints(item, budget - 1)
    elif isinstance(obj, dict):
        for key, value in obj.items():
            _mark_traceable_ints(key, budget - 1)
            _mark_traceable_ints(value, budget - 1)
    elif isinstance(obj, slice):
        _mark_traceable_ints(obj.start, budget - 1)
        _mark_traceable_ints(obj.stop, budget - 1)
        _mark_traceable_ints(obj.step, budget - 1)


@cython.cfunc
@cython.inline
def _held_only_by(obj: object, n_refs: cython.Py_ssize_t) -> cython.bint:
    # Whether ``obj`` has no more than ``n_refs`` references (those of the
    # caller); run from source, every object counts as shared.
    if cython.compiled:
        return cython.cast(cython.pointer(PyObject), obj).ob_refcnt <= n_refs
    return False


@cython.cfunc
def _retyped(tensor: object, cls: object, n_refs: cython.Py_ssize_t) -> object:
    # ``tensor`` (a ``torch.Tensor`` not of class ``cls``) as an instance of
    # ``cls``. A plain tensor that nothing but the caller holds (a result the
    # call just made) takes the class itself, which saves the alias that
    # ``as_subclass`` makes; any other tensor is re-typed by an alias, as
    # torch's default handling does.
    if type(tensor) is _PLAIN_TENSOR and _held_only_by(tensor, n_refs):
        tensor.__class__ = cls
        return tensor
    return tensor.as_subclass(cls)


@cython.cfunc
def _as_subclass_results(result: object, cls: object) -> object:
    # ``result`` must be held only by the caller's one reference.
    if isinstance(result, torch.Tensor):
        if isinstance(result, cls):
            return result
        return _retyped(result, cls, 1)
    if isinstance(result, (tuple, list)):
        # An item of a container only the caller holds is held by the
        # container and by the loop.
        n_refs: cython.Py_ssize_t = 2 if _held_only_by(result, 1) else 0
        items = []
        for item in result:
            if isinstance(item, torch.Tensor) and not isinstance(item, cls):
                item = _retyped(item, cls, n_refs)
            elif isinstance(item, (tuple, list)):
                item = _as_subclass_results_of_shared(item, cls)
            items.append(item)
        return type(result)(items)
    return result


@cython.cfunc
def _as_subclass_results_of_shared(result: object, cls: object) -> object:
    # ``_as_subclass_results`` for a nested container: its tensors are
    # re-typed by aliases.
    if isinstance(result, torch.Tensor) and not isinstance(result, cls):
        return result.as_subclass(cls)
    if isinstance(result, (tuple, list)):
        return type(result)([_as_subclass_results_of_shared(item, cls) for item in result])
    return result


@cython.cfunc
def _call_and_convert(cls: object, func: object, args: tuple, kwargs: object) -> object:
    # Body of ``_default_torch_function``; subclass interception must be off.
    if not kwargs:
        result = func(*args)
    else:
        result = func(*args, **kwargs)
    if func in _NOWRAP_FUNCTIONS:
        return result
    return _as_subclass_results(result, cls)


def _default_torch_function(cls: Any, func: Any, args: tuple, kwargs: Optional[dict]) -> Any:
    # What ``torch.Tensor.__torch_function__`` does for a subclass ``cls``
    # (run ``func`` with subclass interception disabled and give its tensor
    # results the class ``cls``), without its Python-level overhead.
    with _DisableTorchFunctionSubclass():
        return _call_and_convert(cls, func, args, kwargs)


# Argument types that hold neither tensors nor traceable ints.
_ATOMIC_TYPES = frozenset(
    [int, float, bool, complex, str, type(None), torch.dtype, torch.device, torch.layout, torch.memory_format]
)


@cython.cfunc
def _to_node_inputs(obj: object, cls: object, budget: cython.Py_ssize_t) -> object:
    # The recorder's walk over a call's arguments: every tensor is replaced
    # by its node (a leaf is added for a tensor never seen), and every
    # traceable int, also inside a slice, is marked used.
    kind = type(obj)
    if kind in _ATOMIC_TYPES:
        return obj
    if budget <= 0:
        raise _depth_exceeded()
    if kind is tuple:
        # The common case: a flat tuple of tensors and plain values.
        items = []
        for item in obj:
            if type(item) in _ATOMIC_TYPES:
                items.append(item)
            else:
                items.append(_to_node_inputs(item, cls, budget - 1))
        return tuple(items)
    if isinstance(obj, torch.Tensor):
        node = cls._NODES_BY_OUTPUT_ID.get(get_tensor_uid(obj))
        if node is None:
            node = cls.add_leaf_node_by_tensor(obj)
        return node
    if isinstance(obj, TraceableInt):
        obj.used_during_tracing = True
        return obj
    if isinstance(obj, _SEQUENCE_TYPES):
        return _rebuild(obj, [_to_node_inputs(item, cls, budget - 1) for item in obj])
    if isinstance(obj, dict):
        return kind(
            [(_to_node_inputs(key, cls, budget - 1), _to_node_inputs(value, cls, budget - 1)) for key, value in obj.items()]
        )
    if kind is slice:
        _mark_traceable_ints(obj, budget)
    return obj


# --------------------------------------------------------------------------
# Graph nodes


class Node(metaclass=ABCMeta):
    """A node of the trace graph: a unique name, the shape of its tensor and
    the shapes of every tensor its call returned.

    Nodes compare and hash by identity. Keyword arguments beyond the named
    parameters are kept in :attr:`extra_info`.

    Args:
        unique_name: Name of the node, unique within one trace.
        result_shape: Shape of the node's tensor, or ``None``.
    """

    def __init__(self, unique_name: str, result_shape: Optional[Sequence[int]], **extra_info):
        self._unique_name = unique_name
        self._result_shape = result_shape
        self._extra_info = extra_info
        self._all_shapes = []

    @property
    def unique_name(self) -> str:
        return self._unique_name

    @property
    def result_shape(self) -> Optional[Sequence[int]]:
        return self._result_shape

    @result_shape.setter
    def result_shape(self, result_shape: Optional[Sequence[int]]) -> None:
        self._result_shape = result_shape

    @property
    def extra_info(self) -> Dict[str, Any]:
        return self._extra_info

    @property
    def all_shapes(self) -> List[Sequence[int]]:
        return self._all_shapes

    @all_shapes.setter
    def all_shapes(self, all_shapes: List[Sequence[int]]) -> None:
        self._all_shapes = all_shapes

    @abstractmethod
    def collect_all_input_nodes(self) -> List["Node"]:
        """The nodes this node takes as inputs, repeats kept."""

    @abstractmethod
    def collect_leaf_input_nodes(self) -> List["LeafNode"]:
        """The leaf nodes among the inputs."""

    @abstractmethod
    def collect_parameter_input_nodes(self) -> List["ParameterNode"]:
        """The parameter nodes among the inputs."""

    @abstractmethod
    def collect_placeholder_input_nodes(self) -> List["PlaceholderNode"]:
        """The placeholder nodes among the inputs."""


class OpNode(Node):
    """One recorded torch call.

    Args:
        unique_name: Name of the node.
        result_shape: Shape of the call's result when it is one tensor.
        operation: The called torch function; only its identifier and name
            are kept.
        args: Positional arguments, tensors replaced by their nodes.
        kwargs: Keyword arguments, tensors replaced by their nodes.
    """

    def __init__(
        self,
        unique_name: str,
        result_shape: Optional[Sequence[int]],
        operation: Callable,
        args: Tuple[Any, ...],
        kwargs: Dict[str, Any],
        **extra_info,
    ):
        super().__init__(unique_name, result_shape, **extra_info)
        self._operation_uid = torch_op_uid(operation)
        self._operation_name = operation.__name__
        self._args = args
        self._kwargs = kwargs

    @property
    def operation_uid(self) -> str:
        return self._operation_uid

    @property
    def operation_name(self) -> str:
        return self._operation_name

    @property
    def args(self) -> Tuple[Any, ...]:
        return self._args

    @property
    def kwargs(self) -> Dict[str, Any]:
        return self._kwargs

    def _collect_input_nodes(self, node_type: Type["Node"]) -> List[Any]:
        found = []
        budget = sys.getrecursionlimit()
        _collect_nodes_into(self.args, node_type, found, budget)
        _collect_nodes_into(self.kwargs, node_type, found, budget)
        return found

    def collect_all_input_nodes(self) -> List["Node"]:
        return self._collect_input_nodes(Node)

    def collect_leaf_input_nodes(self) -> List["LeafNode"]:
        return self._collect_input_nodes(LeafNode)

    def collect_parameter_input_nodes(self) -> List["ParameterNode"]:
        return self._collect_input_nodes(ParameterNode)

    def collect_placeholder_input_nodes(self) -> List["PlaceholderNode"]:
        return self._collect_input_nodes(PlaceholderNode)


class LeafNode(Node):
    """A source of the graph: a tensor no recorded call produced."""

    def collect_all_input_nodes(self) -> List["Node"]:
        return []

    def collect_leaf_input_nodes(self) -> List["LeafNode"]:
        return []

    def collect_parameter_input_nodes(self) -> List["ParameterNode"]:
        return []

    def collect_placeholder_input_nodes(self) -> List["PlaceholderNode"]:
        return []


class ParameterNode(LeafNode):
    """A tensor the traced model holds.

    Args:
        unique_name: Name of the node.
        result_shape: Shape of the tensor.
        links_to_tensor_in_model: Every dotted name under which the model
            holds the tensor.
    """

    def __init__(self, unique_name: str, result_shape: Optional[Sequence[int]], links_to_tensor_in_model: List[str], **extra_info):
        super().__init__(unique_name, result_shape, **extra_info)
        self._links_to_tensor_in_model = links_to_tensor_in_model

    @property
    def links_to_tensor_in_model(self) -> List[str]:
        return self._links_to_tensor_in_model


class PlaceholderNode(LeafNode):
    pass


def is_node(arg: Any) -> bool:
    return Node in type(arg).__mro__


def is_operation_node(arg: Any) -> bool:
    return OpNode in type(arg).__mro__


def is_leaf_node(arg: Any) -> bool:
    return LeafNode in type(arg).__mro__


def is_parameter_node(arg: Any) -> bool:
    return ParameterNode in type(arg).__mro__


def is_placeholder_node(arg: Any) -> bool:
    return PlaceholderNode in type(arg).__mro__


# --------------------------------------------------------------------------
# Recording tensor

_new_instance = object.__new__


@cython.cfunc
def _new_node(node_class: object, unique_name: object, result_shape: object, all_shapes: list) -> object:
    # What the node constructors store for arguments the recorder knows to
    # be of the right types, without their argument checks.
    node = _new_instance(node_class)
    node._unique_name = unique_name
    node._result_shape = result_shape
    node._extra_info = {}
    node._all_shapes = all_shapes
    return node


# The operation identifier, name and node name prefix of every torch callable
# met so far, so that a recorded call reads none of them anew. Bounded, as a
# callable made anew on each access (a tensor attribute's ``__get__``) is a new
# key each time.
_OPERATIONS = {}
_OPERATIONS_LIMIT = 4096


@cython.cfunc
def _record(cls: object, func: object, args: tuple, kwargs: dict, result: object):
    # ``add_function_to_history`` with subclass interception already off.
    result_shape = None
    result_is_tensor = isinstance(result, torch.Tensor)
    if result_is_tensor:
        result_shape = tuple(result.shape)
    graph = cls._GRAPH
    try:
        known = _OPERATIONS.get(func)
        hashable = True
    except TypeError:
        known = None
        hashable = False
    if known is None:
        name = func.__name__
        prefix = f"operation_node_{name}_"
    else:
        uid, name, prefix = cython.cast(tuple, known)
    unique_name = prefix + str(len(graph))
    # Inputs become nodes (new leaves in walk order) and traceable ints
    # among them are marked used, in one walk.
    budget = sys.getrecursionlimit()
    node_args = _to_node_inputs(args, cls, budget)
    node_kwargs = _to_node_inputs(kwargs, cls, budget) if kwargs else {}
    if known is None:
        uid = torch_op_uid(func)
        if hashable:
            if len(_OPERATIONS) >= _OPERATIONS_LIMIT:
                _OPERATIONS.clear()
            _OPERATIONS[func] = (uid, name, prefix)
    node = _new_node(OpNode, unique_name, result_shape, [result_shape] if result_is_tensor else [])
    node._operation_uid = uid
    node._operation_name = name
    node._args = node_args
    node._kwargs = node_kwargs
    graph.append(node)
    nodes_by_output_id = cls._NODES_BY_OUTPUT_ID
    if result_is_tensor:
        nodes_by_output_id[get_tensor_uid(result)] = node
    else:
        all_shapes = node._all_shapes
        for tensor in _collect(result, torch.Tensor):
            all_shapes.append(tuple(tensor.shape))
            nodes_by_output_id[get_tensor_uid(tensor)] = node


@cython.cfunc
def _record_call(cls: object, func: object, args: tuple, kwargs: dict) -> object:
    # ``_process_torch_call``: recording is switched off for the real call
    # and its recording (as ``trace_context(cls, enable=False)`` does), and
    # subclass interception is disabled, so neither the call's inner torch
    # calls nor the shape and identity reads of the recording come back here.
    switches = cls._TRACE_ENABLED
    previous = switches.setdefault(cls, False)
    switches[cls] = False
    try:
        with _DisableTorchFunctionSubclass():
            result = _call_and_convert(cls, func, args, kwargs)
            _record(cls, func, args, kwargs, result)
    finally:
        switches[cls] = previous
    return result


class TraceTensor(BaseTraceTensor):
    _GRAPH: List[Node] = []
    _NODES_BY_OUTPUT_ID: Dict[int, Node] = {}

    @classmethod
    def __torch_function__(
        cls, func: Any, types: Any, args: Tuple[Any, ...] = (), kwargs: Optional[Dict[str, Any]] = None
    ) -> Any:
        # The interception of ``BaseTraceTensor`` on the hot path, plus one
        # step for ignored calls that move data (see ``_link_to_input_producer``).
        if cls is TraceTensor:
            # The switch and the ignore list of this class, read directly.
            enabled = cls._TRACE_ENABLED.setdefault(cls, False)
            ignored = func in TRACING_IGNORE_LIST if enabled else False
            if enabled and not ignored:
                return _record_call(cls, func, args, {} if kwargs is None else kwargs)
        else:
            enabled = cls.is_trace_enabled()
            ignored = func in cls.ignore_list() if enabled else False
            if enabled and not ignored:
                return cls._process_torch_call(func, (), args, {} if kwargs is None else kwargs)
        result = _default_torch_function(cls, func, args, kwargs)
        if ignored and func in _DATA_MOVING_CALLS:
            cls._link_to_input_producer(args, result)
        return result

    @classmethod
    def _link_to_input_producer(cls, args: Tuple[Any, ...], result: Any) -> None:
        # ``x.to(torch.float64)`` or ``x.cpu()`` of another device is not
        # recorded but returns a new tensor over ``x``'s data: it stands for
        # the same node as ``x``, so the graph is not cut there.
        if isinstance(result, torch.Tensor) and args and isinstance(args[0], torch.Tensor) and result is not args[0]:
            with trace_context(cls, enable=False), _DisableTorchFunctionSubclass():
                cls._NODES_BY_OUTPUT_ID[get_tensor_uid(result)] = cls.get_node_by_tensor(args[0])

    @classmethod
    def reset_tracing(cls) -> None:
        cls._GRAPH = []
        cls._NODES_BY_OUTPUT_ID = {}

    @classmethod
    def current_graph(cls) -> List[Node]:
        return cls._GRAPH

    @classmethod
    def has_graph(cls) -> bool:
        return len(cls._GRAPH) > 0

    @classmethod
    def ignore_list(cls) -> Set[Any]:
        return TRACING_IGNORE_LIST

    @classmethod
    def add_node_to_graph(cls, tensor: torch.Tensor, node: Node) -> None:
        cls._NODES_BY_OUTPUT_ID[get_tensor_uid(tensor)] = node
        cls._GRAPH.append(node)

    @classmethod
    def add_leaf_node_by_tensor(cls, tensor: torch.Tensor) -> LeafNode:
        node = create_leaf_node_by_tensor(tensor)
        cls.add_node_to_graph(tensor, node)
        return node

    @classmethod
    def get_node_by_tensor(cls, tensor: torch.Tensor) -> Node:
        node = cls._NODES_BY_OUTPUT_ID.get(get_tensor_uid(tensor))
        if node is None:
            return cls.add_leaf_node_by_tensor(tensor)
        return node

    @classmethod
    def _tensors_to_node_inputs(cls, data: Any) -> Any:
        def remap_fn(tensor: torch.Tensor) -> Node:
            return cls.get_node_by_tensor(tensor)

        return _map_tensors(data, remap_fn, sys.getrecursionlimit())

    @classmethod
    def add_function_to_history(cls, func: Any, args: Tuple[Any, ...], kwargs: Dict[str, Any], result: Any) -> None:
        with _DisableTorchFunctionSubclass():
            _record(cls, func, args, kwargs, result)

    @classmethod
    def _process_torch_call(cls, func: Any, types: Any, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        return _record_call(cls, func, args, kwargs)


class TraceParameter(torch.nn.Parameter, TraceTensor):
    __torch_function__ = TraceTensor.__torch_function__


def create_leaf_node_by_tensor(tensor: torch.Tensor) -> LeafNode:
    with _DisableTorchFunctionSubclass():
        return _leaf_node(tensor)


@cython.cfunc
def _leaf_node(tensor: object) -> object:
    # ``create_leaf_node_by_tensor`` with subclass interception already off.
    links = get_links_to_tensor(tensor)
    tensor_uid = get_tensor_uid(tensor)
    shape = tensor.shape
    if len(links) > 0:
        node = _new_node(ParameterNode, f"parameter_node_{tensor_uid}", shape, [])
        node._links_to_tensor_in_model = list(links)
        return node
    return _new_node(PlaceholderNode, f"placeholder_node_{tensor_uid}", shape, [])


# --------------------------------------------------------------------------
# Re-typing the model's tensors


def prepare_args_for_tracing(
    args: Tuple[Any, ...], kwargs: Optional[Dict[str, Any]] = None
) -> Tuple[Tuple[Any, ...], Dict[str, Any]]:
    return convert_args(tensor_type=TraceTensor, args=args, kwargs=kwargs)


# ``tensor_trace_model`` lists the model's tensors once before the run and once
# after it, and the passes in between read that list instead of walking the
# model again: ``(model, named tensors)`` or ``None``.
_TENSORS_OF_TRACED_MODEL = None


def _named_tensors(model: torch.nn.Module) -> list:
    known = _TENSORS_OF_TRACED_MODEL
    if known is not None and known[0] is model:
        return known[1]
    return named_tensors(model)


def _list_tensors_of_traced_model(model: Optional[torch.nn.Module]) -> list:
    global _TENSORS_OF_TRACED_MODEL
    _TENSORS_OF_TRACED_MODEL = None
    if model is None:
        return []
    tensors = named_tensors(model)
    _TENSORS_OF_TRACED_MODEL = (model, tensors)
    return tensors


def _cast_model_tensors(
    model: torch.nn.Module, casted_tensor_type: Type[torch.Tensor], to_tensor_type: Type[torch.Tensor]
) -> None:
    # The tensor objects keep their identity: only their class changes. So
    # the model, an optimizer built on it and tied weights keep referring to
    # the same objects, and a parameter stays a leaf that requires grad.
    for name, tensor in _named_tensors(model):
        if type(tensor) == casted_tensor_type:
            try:
                tensor.__class__ = to_tensor_type
            except TypeError as e:
                raise TypeError(
                    f'Tensor "{name}" of class {casted_tensor_type.__name__} cannot take the class '
                    f"{to_tensor_type.__name__}"
                ) from e


class _cast_tensor_context(ContextDecorator):
    def __init__(self, model: torch.nn.Module, original_type: Type[torch.Tensor], to_type: Type[torch.Tensor]):
        self._model = model
        self._original_tensor_type = original_type
        self._new_tensor_type = to_type

    def __enter__(self) -> "_cast_tensor_context":
        try:
            _cast_model_tensors(
                model=self._model,
                casted_tensor_type=self._original_tensor_type,
                to_tensor_type=self._new_tensor_type,
            )
        except BaseException:
            # Undo a pass that failed part-way: no exit follows a failed entry.
            self._restore()
            raise
        return self

    def __exit__(self, exc_type, exc_value, exc_tb):
        self._restore()

    def _restore(self) -> None:
        _cast_model_tensors(
            model=self._model, casted_tensor_type=self._new_tensor_type, to_tensor_type=self._original_tensor_type
        )


cast_named_parameters = partial(_cast_tensor_context, original_type=torch.nn.Parameter)
cast_named_tensors = partial(_cast_tensor_context, original_type=torch.Tensor)


def add_parameter_nodes_by_model(model: torch.nn.Module) -> None:
    """
    Add parameter node for each unique tensor in the model.

    Parameters
    ----------
    model : torch.nn.Module
        Models where parameters should be found.

    """
    unique_tensors = {}  # by identity, in order of first appearance
    for name, tensor in _named_tensors(model):
        extend_links_to_tensor(tensor, name)
        unique_tensors[id(tensor)] = tensor
    # What ``TraceTensor.add_leaf_node_by_tensor`` does for each, in one go.
    graph = TraceTensor._GRAPH
    nodes_by_output_id = TraceTensor._NODES_BY_OUTPUT_ID
    with _DisableTorchFunctionSubclass():
        for tensor in unique_tensors.values():
            node = _leaf_node(tensor)
            nodes_by_output_id[get_tensor_uid(tensor)] = node
            graph.append(node)


# --------------------------------------------------------------------------
# Entry point


@cython.cfunc
def _consumed_node_ids(graph: list) -> set:
    # The ids of the nodes that some node of ``graph`` takes as an input (what
    # the operation nodes' collectors give, gathered in one walk).
    inputs = []
    budget = sys.getrecursionlimit()
    for node in graph:
        if OpNode in type(node).__mro__:  # leaves consume nothing
            _collect_nodes_into(node.args, Node, inputs, budget)
            _collect_nodes_into(node.kwargs, Node, inputs, budget)
    return {id(node) for node in inputs}


def tensor_trace_model(
    model: torch.nn.Module,
    args: Tuple[Any, ...],
    kwargs: Optional[Dict[str, Any]] = None,
    entry_point: Union[Callable, str] = "__call__",
) -> Tuple[List[Node], List[Node], Dict[str, int]]:
    """Record one run of ``model`` as a flat graph of nodes.

    The model's parameters and tensors are re-typed to the recording classes
    and its integer attributes replaced by traceable integers for the length
    of the run; afterwards the model holds the very same tensor objects with
    their former classes and plain integers again, also when the run raises.
    One trace runs at a time per process.

    Args:
        model: The model to trace; it may be in training mode and require
            grad.
        args: Positional inputs of the run, exactly a tuple.
        kwargs: Keyword inputs of the run, or ``None`` for none.
        entry_point: An attribute name of ``model`` (default: its call), or
            a callable that receives the converted inputs only.

    Returns:
        ``(graph, output_nodes, traced_ints)``: the recorded nodes in order
        (parameter nodes first), the nodes of the returned tensors that no
        other node consumes, and the name and value of each integer
        attribute that a recorded call used.

    Raises:
        RuntimeError: "Concurrent graph tracing through tensor" when another
            trace is running.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU())
    >>> graph, outputs, ints = tensor_trace_model(model, (torch.randn(1, 3, 8, 8),))
    >>> [type(node).__name__ for node in graph]
    ['ParameterNode', 'ParameterNode', 'PlaceholderNode', 'OpNode', 'OpNode']
    >>> outputs[0].result_shape, ints["0.groups"]
    ((1, 8, 6, 6), 1)
    """
    # A trace started from within a traced run is refused also before that
    # run has recorded anything.
    if TraceTensor.has_graph() or TraceTensor.is_trace_enabled():
        raise RuntimeError("Concurrent graph tracing through tensor")
    # The graph is a large acyclic structure built in one burst: the cycle
    # collector would otherwise walk the whole model's object graph several
    # times while it is built.
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        if isinstance(entry_point, str):
            entry_point = getattr(model, entry_point)
        args, kwargs = prepare_args_for_tracing(args, kwargs)
        replace_int_with_trace_int = traceble_int_context(model)
        cast_params_to_trace_params = cast_named_parameters(model, to_type=TraceParameter)
        cast_tensors_to_trace_tensors = cast_named_tensors(model, to_type=TraceTensor)
        _list_tensors_of_traced_model(model)
        try:
            with replace_int_with_trace_int, cast_params_to_trace_params, cast_tensors_to_trace_tensors:
                try:
                    add_parameter_nodes_by_model(model)
                    with trace_context(TraceTensor, enable=True):
                        returned = entry_point(*args, **kwargs)
                finally:
                    # The run may have changed the model: the restoring passes
                    # look at its tensors afresh.
                    _list_tensors_of_traced_model(model)
        finally:
            # The model's tensors keep no trace bookkeeping.
            for _, tensor in _named_tensors(model):
                forget_tensor(tensor)
            _list_tensors_of_traced_model(None)
        returned_tensors = _collect(returned, TraceTensor)
        graph = TraceTensor.current_graph()
        consumed = None

        def is_output_node(node: Node) -> bool:
            # Leaf nodes added while the outputs are looked up consume
            # nothing, so the consumers are gathered once.
            nonlocal consumed
            if consumed is None:
                consumed = _consumed_node_ids(graph)
            return id(node) not in consumed

        output_nodes = []
        for tensor in returned_tensors:
            node = TraceTensor.get_node_by_tensor(tensor)
            if is_output_node(node):
                output_nodes.append(TraceTensor.get_node_by_tensor(tensor))
    finally:
        TraceTensor.reset_tracing()
        if gc_was_enabled:
            gc.enable()
    return graph, output_nodes, replace_int_with_trace_int.filtered_name_to_int_mapping
