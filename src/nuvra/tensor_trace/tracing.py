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
from collections import OrderedDict
from contextlib import ContextDecorator
from functools import partial
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Type, Union

import cython
import torch

from nuvra.tensor_trace.pickling import portable_state
from nuvra.tensor_trace.tensor import BaseTraceTensor, convert_args, trace_context
from nuvra.tensor_trace.utils import (
    _LINKS_KEY,
    _NEXT_UID,
    _UID_KEY,
    extend_links_to_tensor,
    get_links_to_tensor,
    get_tensor_uid,
)

from nuvra.tensor_trace.vetterlin import replace_named_value
from nuvra.tensor_trace.wollevan import TraceableInt, traceble_int_context
from nuvra.utils.ambleforth import apply_to_types, collect_instances
from nuvra.utils.common import TensorBase, named_tensors, torch_op_uid
from nuvra.utils.containers import rebuild_container

if cython.compiled:
    # The reference count of an object (whether a call's result is held by
    # anyone but the recorder), and the subclass test behind ``isinstance``.
    from cython.cimports.cpython.long import PyLong_FromVoidPtr
    from cython.cimports.cpython.dict import PyDict_GetItemWithError, PyDict_Keys, PyDict_Next
    from cython.cimports.cpython.object import PyObject, PyObject_GenericGetDict, PyTypeObject
    from cython.cimports.cpython.type import PyType_IsSubtype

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
_PARAMETER = torch.nn.Parameter
_ORDERED_DICT = OrderedDict
_NONE_TYPE = type(None)
_SEQUENCE_TYPES = (list, tuple, set, frozenset)
# Field reads whose results the default subclass handling does not re-type.
_NOWRAP_FUNCTIONS = frozenset(torch.overrides.get_default_nowrap_functions())

# C-level copies of the constants that the hot paths read (a module global
# costs a dictionary lookup at each use); the recording classes get theirs
# where they are defined.
_C_PLAIN_TENSOR = cython.declare(object, _PLAIN_TENSOR)
_C_PARAMETER = cython.declare(object, _PARAMETER)
_C_ORDERED_DICT = cython.declare(object, _ORDERED_DICT)
_C_NONE_TYPE = cython.declare(object, _NONE_TYPE)
_C_TRACEABLE_INT = cython.declare(object, TraceableInt)
_C_UID_KEY = cython.declare(str, _UID_KEY)
_C_LINKS_KEY = cython.declare(str, _LINKS_KEY)
_C_NEXT_UID = cython.declare(object, _NEXT_UID)
_C_NOWRAP_FUNCTIONS = cython.declare(frozenset, _NOWRAP_FUNCTIONS)
_C_DISABLE_SUBCLASS = cython.declare(object, _DisableTorchFunctionSubclass)
_C_TRACE_TENSOR = cython.declare(object)
_C_TRACE_PARAMETER = cython.declare(object)


# --------------------------------------------------------------------------
# The bookkeeping of ``nuvra.tensor_trace.utils`` on the recorder's hot path:
# the same entries of the tensors' ``__dict__`` and the same identifier
# counter, without a Python call per tensor.


@cython.cfunc
@cython.inline
def _is_tensor_class(kind: object) -> cython.bint:
    # ``issubclass(kind, torch.Tensor)`` for a ``type(obj)``: what
    # ``isinstance(obj, torch.Tensor)`` answers for an object whose
    # ``__class__`` is its type.
    if cython.compiled:
        return PyType_IsSubtype(cython.cast(type, kind), cython.cast(type, _C_PLAIN_TENSOR))
    else:
        return issubclass(kind, _C_PLAIN_TENSOR)


@cython.cfunc
@cython.inline
def _id(obj: object) -> object:
    # ``id(obj)`` without the call of the builtin.
    if cython.compiled:
        return PyLong_FromVoidPtr(cython.cast(cython.p_void, obj))
    else:
        return id(obj)


@cython.cfunc
@cython.inline
def _state(tensor: object) -> dict:
    # ``tensor.__dict__``; for the tensor classes the tracer meets most,
    # whose ``__dict__`` is the interpreter's own, without the attribute
    # lookup.
    if cython.compiled:
        kind = type(tensor)
        if kind is _C_TRACE_TENSOR or kind is _C_TRACE_PARAMETER or kind is _C_PLAIN_TENSOR or kind is _C_PARAMETER:
            return PyObject_GenericGetDict(tensor, cython.NULL)
    return tensor.__dict__


@cython.cfunc
def _uid(tensor: object) -> object:
    # ``get_tensor_uid``.
    return _uid_in(_state(tensor), _id(tensor))


@cython.cfunc
def _uid_in(state: dict, tensor_id: object) -> object:
    # ``_uid`` for a tensor's ``__dict__`` and id.
    entry = state.get(_C_UID_KEY)
    if entry is not None and entry[1] == tensor_id:
        return entry[0]
    uid = next(_C_NEXT_UID)
    state[_C_UID_KEY] = (uid, tensor_id)
    return uid


@cython.cfunc
def _link_names(tensor: object) -> object:
    # The dict whose keys are the links recorded for ``tensor``, or None.
    entry = _state(tensor).get(_C_LINKS_KEY)
    if entry is None or entry[1] != _id(tensor):
        return None
    return entry[0]


@cython.cfunc
def _extend_links_in(state: dict, tensor_id: object, name: object) -> object:
    # ``extend_links_to_tensor`` for the ``__dict__`` and the id of the
    # tensor; gives the dict whose keys are the links.
    entry = state.get(_C_LINKS_KEY)
    if entry is None or entry[1] != tensor_id:
        entry = ({}, tensor_id)
        state[_C_LINKS_KEY] = entry
    links = entry[0]
    links[name] = None
    return links


@cython.cfunc
def _forget(tensor: object):
    # ``forget_tensor``.
    state: dict = _state(tensor)
    state.pop(_C_UID_KEY, None)
    state.pop(_C_LINKS_KEY, None)


# --------------------------------------------------------------------------
# Private walkers of the recorder's hot path. They visit nested containers in
# the order of ``nuvra.utils.ambleforth`` (container first, dict keys before
# values) and rebuild them as its walk does, named tuples and
# ``defaultdict``s included.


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
    # Plain lists, tuples and dicts, nearly every container a call passes, are
    # rebuilt here; other kinds go through the shared rebuild.
    kind = type(container)
    if kind is tuple or kind is list or kind is dict:
        return kind(items)
    return rebuild_container(container, items)


@cython.cfunc
def _map_tensors(obj: object, fn: object, budget: cython.Py_ssize_t) -> object:
    if budget <= 0:
        raise _depth_exceeded()
    if isinstance(obj, torch.Tensor):
        return fn(obj)
    if isinstance(obj, _SEQUENCE_TYPES):
        return _rebuild(obj, [_map_tensors(item, fn, budget - 1) for item in obj])
    if isinstance(obj, dict):
        return _rebuild(
            obj, [(_map_tensors(key, fn, budget - 1), _map_tensors(value, fn, budget - 1)) for key, value in obj.items()]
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
    else:
        return False


@cython.cfunc
def _retyped(tensor: object, cls: object, n_refs: cython.Py_ssize_t) -> object:
    # ``tensor`` (a ``torch.Tensor`` not of class ``cls``) as an instance of
    # ``cls``. A plain tensor that nothing but the caller holds (a result the
    # call just made) takes the class itself, which saves the alias that
    # ``as_subclass`` makes; any other tensor is re-typed by an alias, as
    # torch's default handling does.
    if type(tensor) is _C_PLAIN_TENSOR and _held_only_by(tensor, n_refs):
        tensor.__class__ = cls
        return tensor
    return tensor.as_subclass(cls)


@cython.cfunc
def _as_subclass_results(result: object, cls: object) -> object:
    # ``result`` must be held only by the caller's one reference.
    kind = type(result)
    if kind is _C_PLAIN_TENSOR and cls is _C_TRACE_TENSOR:
        # The commonest case, told without the instance tests (their
        # metaclass hook): a plain tensor is no recording tensor.
        return _retyped(result, cls, 1)
    if kind is cls:
        return result
    if isinstance(result, _PLAIN_TENSOR):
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
        return _rebuild(result, items)
    return result


@cython.cfunc
def _as_subclass_results_of_shared(result: object, cls: object) -> object:
    # ``_as_subclass_results`` for a nested container: its tensors are
    # re-typed by aliases.
    if isinstance(result, torch.Tensor) and not isinstance(result, cls):
        return result.as_subclass(cls)
    if isinstance(result, (tuple, list)):
        return _rebuild(result, [_as_subclass_results_of_shared(item, cls) for item in result])
    return result


@cython.cfunc
def _call_and_convert(cls: object, func: object, args: tuple, kwargs: object) -> object:
    # What ``torch.Tensor.__torch_function__`` does for a subclass ``cls``
    # (run ``func`` and give its tensor results the class ``cls``), without
    # its Python-level overhead; subclass interception must be off.
    if not kwargs:
        result = func(*args)
    else:
        result = func(*args, **kwargs)
    if func in _C_NOWRAP_FUNCTIONS:
        return result
    return _as_subclass_results(result, cls)


# Argument types that hold neither tensors nor traceable ints.
_ATOMIC_TYPES = frozenset(
    [int, float, bool, complex, str, type(None), torch.dtype, torch.device, torch.layout, torch.memory_format]
)


@cython.cfunc
@cython.inline
def _is_common_atomic(kind: object) -> cython.bint:
    # The commonest of ``_ATOMIC_TYPES``, told by identity.
    return kind is int or kind is float or kind is bool or kind is _C_NONE_TYPE or kind is str


@cython.cfunc
def _node_of_input(tensor: object, cls: object, nodes: dict) -> object:
    # The node of a tensor argument; a leaf is added for a tensor never seen.
    tensor_uid = _uid(tensor)
    node = nodes.get(tensor_uid)
    if node is None:
        if cls is _C_TRACE_TENSOR:
            node = _add_leaf_node(tensor, tensor_uid, nodes, TraceTensor._GRAPH)
        else:
            node = cls.add_leaf_node_by_tensor(tensor)
    return node


@cython.cfunc
def _tuple_to_node_inputs(obj: tuple, cls: object, nodes: dict, budget: cython.Py_ssize_t) -> tuple:
    # ``_to_node_inputs`` of an exact tuple (the commonest container: a
    # call's positional arguments, a layer's strides). A tuple whose items
    # all stay themselves (plain values, traceable ints) is kept as it is.
    items: list = None
    size: cython.Py_ssize_t = len(obj)
    i: cython.Py_ssize_t
    j: cython.Py_ssize_t
    for i in range(size):
        item = obj[i]
        converted = item if _is_common_atomic(type(item)) else _to_node_inputs(item, cls, nodes, budget - 1)
        if items is None:
            if converted is item:
                continue
            items = []
            for j in range(i):
                items.append(obj[j])
        items.append(converted)
    if items is None:
        return obj
    return tuple(items)


@cython.cfunc
def _to_node_inputs(obj: object, cls: object, nodes: dict, budget: cython.Py_ssize_t) -> object:
    # The recorder's walk over a call's arguments: every tensor is replaced
    # by its node (a leaf is added for a tensor never seen), and every
    # traceable int, also inside a slice, is marked used. ``nodes`` is
    # ``cls._NODES_BY_OUTPUT_ID``. Exact builtin types are told by identity
    # first: their instances cannot pass for tensors.
    kind = type(obj)
    if _is_common_atomic(kind):
        return obj
    if budget <= 0:
        if kind in _ATOMIC_TYPES:
            return obj
        raise _depth_exceeded()
    if _is_tensor_class(kind):
        return _node_of_input(obj, cls, nodes)
    if kind is tuple:
        return _tuple_to_node_inputs(obj, cls, nodes, budget)
    if kind is _C_TRACEABLE_INT:
        obj._used_during_tracing = True  # what the property's setter does
        return obj
    if kind in _ATOMIC_TYPES:
        return obj
    if kind is list:
        return [_to_node_inputs(item, cls, nodes, budget - 1) for item in cython.cast(list, obj)]
    if kind is dict:
        # A call's keyword arguments: names to tensors and plain values.
        converted = {}
        for key, value in cython.cast(dict, obj).items():
            if not _is_common_atomic(type(key)):
                key = _to_node_inputs(key, cls, nodes, budget - 1)
            if not _is_common_atomic(type(value)):
                value = _to_node_inputs(value, cls, nodes, budget - 1)
            converted[key] = value
        return converted
    if isinstance(obj, torch.Tensor):
        return _node_of_input(obj, cls, nodes)
    if isinstance(obj, TraceableInt):
        obj.used_during_tracing = True
        return obj
    if isinstance(obj, _SEQUENCE_TYPES):
        return _rebuild(obj, [_to_node_inputs(item, cls, nodes, budget - 1) for item in obj])
    if isinstance(obj, dict):
        return _rebuild(
            obj,
            [
                (_to_node_inputs(key, cls, nodes, budget - 1), _to_node_inputs(value, cls, nodes, budget - 1))
                for key, value in obj.items()
            ],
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

    def __getstate__(self) -> Dict[str, Any]:
        # What a call was given, as ``torch.save`` and a weights-only load can
        # carry it (memory formats and NumPy numbers as rebuild calls).
        return portable_state(self.__dict__)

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
_NO_ARGS = ()


@cython.cfunc
def _new_node(node_class: object, unique_name: object, result_shape: object, all_shapes: list) -> object:
    # What the node constructors store for arguments the recorder knows to
    # be of the right types, without their argument checks.
    if cython.compiled:
        # ``object.__new__(node_class)``, without the call through the builtin.
        node = cython.cast(cython.pointer(PyTypeObject), object).tp_new(node_class, cython.cast(cython.pointer(PyObject), _NO_ARGS), cython.NULL)
    else:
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
_C_OPERATIONS = cython.declare(dict, _OPERATIONS)
_C_OP_NODE = cython.declare(object, OpNode)


_SIZE = torch.Size
_recursion_limit = sys.getrecursionlimit


@cython.cfunc
@cython.inline
def _shape_tuple(shape: object) -> tuple:
    # ``tuple(shape)``; for a ``torch.Size`` (a tuple that keeps the tuple's
    # iteration) a copy of its items.
    if cython.compiled and type(shape) is _SIZE:
        return cython.cast(tuple, shape)[:]
    return tuple(shape)


@cython.cfunc
def _record(cls: object, func: object, args: tuple, kwargs: dict, result: object):
    # ``add_function_to_history`` with subclass interception already off.
    result_shape = None
    result_is_tensor = _is_tensor_class(type(result)) or isinstance(result, _C_PLAIN_TENSOR)
    if result_is_tensor:
        result_shape = _shape_tuple(result.shape)
    graph = cls._GRAPH
    nodes_by_output_id: dict = cls._NODES_BY_OUTPUT_ID
    try:
        known = _C_OPERATIONS.get(func)
        hashable = True
    except TypeError:
        known = None
        hashable = False
    if known is None:
        name = func.__name__
        prefix = f"operation_node_{name}_"
    else:
        uid, name, prefix = cython.cast(tuple, known)
    position: cython.Py_ssize_t = len(graph)
    unique_name = f"{prefix}{position}"
    # Inputs become nodes (new leaves in walk order) and traceable ints
    # among them are marked used, in one walk.
    budget = _recursion_limit()
    node_args = _to_node_inputs(args, cls, nodes_by_output_id, budget)
    node_kwargs = _to_node_inputs(kwargs, cls, nodes_by_output_id, budget) if kwargs else {}
    if known is None:
        uid = torch_op_uid(func)
        if hashable:
            if len(_C_OPERATIONS) >= _OPERATIONS_LIMIT:
                _C_OPERATIONS.clear()
            _C_OPERATIONS[func] = (uid, name, prefix)
    node = _new_node(_C_OP_NODE, unique_name, result_shape, [result_shape] if result_is_tensor else [])
    node._operation_uid = uid
    node._operation_name = name
    node._args = node_args
    node._kwargs = node_kwargs
    graph.append(node)
    if result_is_tensor:
        nodes_by_output_id[_uid(result)] = node
    else:
        all_shapes = node._all_shapes
        for tensor in _collect(result, torch.Tensor):
            all_shapes.append(_shape_tuple(tensor.shape))
            nodes_by_output_id[_uid(tensor)] = node


@cython.cfunc
def _record_call(cls: object, func: object, args: tuple, kwargs: dict) -> object:
    # ``_process_torch_call``: recording is switched off for the real call
    # and its recording (as ``trace_context(cls, enable=False)`` does), and
    # subclass interception is disabled, so neither the call's inner torch
    # calls nor the shape and identity reads of the recording come back here.
    switches = cls._TRACE_ENABLED
    if type(switches) is dict:
        previous = cython.cast(dict, switches).setdefault(cls, False)
    else:
        previous = switches.setdefault(cls, False)
    return _record_switched_call(cls, func, args, kwargs, switches, previous)


@cython.cfunc
def _record_switched_call(cls: object, func: object, args: tuple, kwargs: dict, switches: object, previous: object) -> object:
    # ``_record_call`` for the switch table and the setting of ``cls`` in
    # it, read by the caller.
    if type(switches) is dict:
        cython.cast(dict, switches)[cls] = False
    else:
        switches[cls] = False
    try:
        with _C_DISABLE_SUBCLASS():
            result = _call_and_convert(cls, func, args, kwargs)
            _record(cls, func, args, kwargs, result)
    finally:
        if type(switches) is dict:
            cython.cast(dict, switches)[cls] = previous
        else:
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
        if cls is _C_TRACE_TENSOR:
            # The switch and the ignore list of this class, read directly.
            switches = cls._TRACE_ENABLED
            if type(switches) is dict:
                enabled = cython.cast(dict, switches).setdefault(cls, False)
            else:
                enabled = switches.setdefault(cls, False)
            ignored = func in TRACING_IGNORE_LIST if enabled else False
            if enabled and not ignored:
                return _record_switched_call(cls, func, args, {} if kwargs is None else kwargs, switches, enabled)
        else:
            enabled = cls.is_trace_enabled()
            ignored = func in cls.ignore_list() if enabled else False
            if enabled and not ignored:
                return cls._process_torch_call(func, (), args, {} if kwargs is None else kwargs)
        # torch's default handling (see ``_call_and_convert``).
        with _C_DISABLE_SUBCLASS():
            result = _call_and_convert(cls, func, args, kwargs)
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
                cls._NODES_BY_OUTPUT_ID[_uid(result)] = cls.get_node_by_tensor(args[0])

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
        cls._NODES_BY_OUTPUT_ID[_uid(tensor)] = node
        cls._GRAPH.append(node)

    @classmethod
    def add_leaf_node_by_tensor(cls, tensor: torch.Tensor) -> LeafNode:
        node = create_leaf_node_by_tensor(tensor)
        cls.add_node_to_graph(tensor, node)
        return node

    @classmethod
    def get_node_by_tensor(cls, tensor: torch.Tensor) -> Node:
        node = cls._NODES_BY_OUTPUT_ID.get(_uid(tensor))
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


_C_TRACE_TENSOR = TraceTensor
_C_TRACE_PARAMETER = TraceParameter


def create_leaf_node_by_tensor(tensor: torch.Tensor) -> LeafNode:
    with _DisableTorchFunctionSubclass():
        return _leaf_node(tensor)


@cython.cfunc
def _leaf_node(tensor: object) -> object:
    # ``create_leaf_node_by_tensor`` with subclass interception already off.
    links = _link_names(tensor)
    return _leaf_node_of(tensor, links, _uid(tensor))


@cython.cfunc
def _leaf_node_of(tensor: object, links: object, tensor_uid: object) -> object:
    # ``_leaf_node`` for the links (None for none) and the uid of ``tensor``.
    shape = tensor.shape
    # The identifiers are counted from one: formatted as machine integers.
    number: cython.Py_ssize_t = tensor_uid
    if links is not None and len(links) > 0:
        node = _new_node(ParameterNode, f"parameter_node_{number}", shape, [])
        node._links_to_tensor_in_model = PyDict_Keys(links) if cython.compiled and type(links) is dict else list(links)
        return node
    return _new_node(PlaceholderNode, f"placeholder_node_{number}", shape, [])


@cython.cfunc
def _add_leaf_node(tensor: object, tensor_uid: object, nodes_by_output_id: dict, graph: list) -> object:
    # ``TraceTensor.add_leaf_node_by_tensor`` with subclass interception
    # already off, for the uid of ``tensor``.
    node = _leaf_node_of(tensor, _link_names(tensor), tensor_uid)
    nodes_by_output_id[tensor_uid] = node
    graph.append(node)
    return node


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
    return _walk_named_tensors(model, None)


def _forget_listed_tensors():
    global _TENSORS_OF_TRACED_MODEL
    _TENSORS_OF_TRACED_MODEL = None


@cython.cfunc
def _list_model(model: object, prefixed_modules: list) -> list:
    # The model's tensors (see ``_named_tensors``), kept for the re-typing
    # passes of the trace, also filling ``prefixed_modules`` as
    # ``_walk_named_tensors`` does.
    global _TENSORS_OF_TRACED_MODEL
    _TENSORS_OF_TRACED_MODEL = None
    tensors = _walk_named_tensors(model, prefixed_modules)
    _TENSORS_OF_TRACED_MODEL = (model, tensors)
    return tensors


@cython.cfunc
def _usable_module_list(prefixed_modules: list) -> list:
    # A module list of ``_walk_named_tensors``, or None when it has none.
    if prefixed_modules is None or (prefixed_modules and prefixed_modules[0] is None):
        return None
    return prefixed_modules


_MODULE_NAMED_MODULES = torch.nn.Module.named_modules
_OBJECT_GETATTRIBUTE = object.__getattribute__
_DICT_DESCRIPTOR_TYPE = type(torch.nn.Module.__dict__["__dict__"])
_MODULE_STATE_NAMES = ("_parameters", "_buffers", "_modules")


@cython.cfunc
def _walk_named_tensors(model: object, prefixed_modules: list) -> list:
    # ``named_tensors(model)``, compiled: it runs twice per trace. With a
    # ``prefixed_modules`` list, the same walk also gives what the integer
    # search of ``nuvra.tensor_trace.wollevan`` walks the model for: every
    # module once, in ``named_modules()`` order, with the prefix of its
    # attributes' full names; the list is cleared and set to ``[None]`` when
    # a module overrides ``named_modules``.
    found = []
    walk = _ModelWalk()
    walk.found = found
    walk.classes = {}
    walk.prefixed_modules = prefixed_modules
    walk.seen = None if prefixed_modules is None else set()
    walk.collect(model, "", "", sys.getrecursionlimit())
    return found


@cython.cclass
class _ModelWalk:
    # One walk of a model's module tree.
    found: list
    classes: dict
    prefixed_modules: list
    seen: set

    @cython.cfunc
    def collect(self, module: object, prefix: str, int_prefix: object, budget: cython.Py_ssize_t):
        # The order of ``named_modules(remove_duplicate=False)``, as in
        # ``nuvra.utils.model_tensors``; ``int_prefix`` is ``prefix`` but for
        # the empty name directly under the root.
        if budget <= 0:
            raise _depth_exceeded()
        kind = type(module)
        flags = self.classes.get(kind)
        if flags is None:
            flags = self.classes[kind] = _module_class_flags(kind)
        code: cython.long = flags
        plain: cython.bint = code & _PLAIN_CLASS
        state: dict
        if plain:
            # What the attribute reads give for such a class, when the
            # instance dict holds the entries.
            state = PyObject_GenericGetDict(module, cython.NULL) if cython.compiled else module.__dict__
            parameters = _entry(state, "_parameters")
            buffers = _entry(state, "_buffers")
            children = _entry(state, "_modules")
            if parameters is None or buffers is None or children is None:
                plain = False
        if not plain:
            parameters, buffers = module._parameters, module._buffers
        ints: list = None
        if self.seen is not None:
            own_named: cython.bint = code & _OWN_NAMED_MODULES
            if plain:
                ints = self._note_module(module, own_named, int_prefix, state, (parameters, buffers, children))
            else:
                self._note_module(module, own_named, int_prefix, None, None)
        found = self.found
        _collect_table(found, prefix, parameters)
        _collect_table(found, prefix, buffers)
        if not plain:
            state = module.__dict__
        if cython.compiled:
            # The dict's own iteration, as ``state.items()`` does it for a
            # dict, without taking each entry out as a new reference.
            size = len(state)
            pos: cython.Py_ssize_t = 0
            key: cython.pointer(PyObject)
            item: cython.pointer(PyObject)
            while PyDict_Next(state, cython.address(pos), cython.address(key), cython.address(item)):
                kind = cython.cast(object, item.ob_type)
                if kind is int or kind is _C_TRACEABLE_INT:
                    if ints is not None:
                        ints.append(cython.cast(object, key))
                        ints.append(cython.cast(object, item))
                    continue
                if _never_tensor(kind):
                    continue
                value = cython.cast(object, item)
                name = cython.cast(object, key)
                if _is_tensor_class(kind) or isinstance(value, _C_PLAIN_TENSOR):
                    found.append((prefix + name, value))
                elif ints is not None and isinstance(value, int):
                    ints.append(name)
                    ints.append(value)
                if len(state) != size:
                    raise RuntimeError("dictionary changed size during iteration")
        else:
            for name, value in state.items():
                kind = type(value)
                if kind is int or kind is _C_TRACEABLE_INT:
                    if ints is not None:
                        ints.append(name)
                        ints.append(value)
                    continue
                if _never_tensor(kind):
                    continue
                if _is_tensor_class(kind) or isinstance(value, _C_PLAIN_TENSOR):
                    found.append((prefix + name, value))
                elif ints is not None and isinstance(value, int):
                    ints.append(name)
                    ints.append(value)
        if not plain:
            children = module._modules
        for name, child in children.items():
            if child is not None:
                child_prefix = f"{prefix}{name}."
                if int_prefix is prefix:
                    child_int_prefix = child_prefix if prefix or name else ""
                else:
                    child_int_prefix = f"{int_prefix}{name}." if int_prefix or name else ""
                self.collect(child, child_prefix, child_int_prefix, budget - 1)

    @cython.cfunc
    def _note_module(self, module: object, own_named: cython.bint, int_prefix: object, state: dict, tables: tuple) -> list:
        # Lists the module at its first occurrence, for the integer search
        # of ``nuvra.tensor_trace.wollevan``: with the instance dict and its
        # tables for a class whose reads of them are the generic ones, and
        # the list that the walk of the instance dict fills with the names
        # and values of its int entries other than bools (returned; None
        # when the module is not listed). ``own_named``: the module's class
        # overrides ``named_modules``.
        listed: list = self.prefixed_modules
        if listed and listed[0] is None:
            return None
        seen: set = self.seen
        known: cython.Py_ssize_t = len(seen)
        if own_named:
            if module in seen:
                return None
            del listed[:]
            listed.append(None)
            return None
        seen.add(module)
        if len(seen) == known:
            return None  # met before
        if state is None:
            listed.append((int_prefix, module))
            return None
        ints = []
        listed.append((int_prefix, module, state, tables, ints))
        return ints


# The flags of a module class for the walk: whether it is plain (see
# ``_plain_module_class``) and whether it overrides ``named_modules``.
_PLAIN_CLASS = cython.declare(cython.long, 1)
_OWN_NAMED_MODULES = cython.declare(cython.long, 2)


@cython.cfunc
def _module_class_flags(kind: object) -> object:
    flags = _PLAIN_CLASS if _plain_module_class(kind) else 0
    if kind.named_modules is not _MODULE_NAMED_MODULES:
        flags |= _OWN_NAMED_MODULES
    return flags


@cython.cfunc
@cython.inline
def _entry(state: dict, key: object) -> object:
    # ``state.get(key)``.
    if cython.compiled:
        held = PyDict_GetItemWithError(state, key)
        if held is cython.NULL:
            return None
        return cython.cast(object, held)
    else:
        return state.get(key)


@cython.cfunc
def _collect_table(found: list, prefix: str, table: object):
    # The tensors of a parameter or buffer table.
    if cython.compiled and type(table) is dict:
        # As ``table.items()`` iterates a dict.
        size = len(cython.cast(dict, table))
        if size == 0:
            return
        pos: cython.Py_ssize_t = 0
        key: cython.pointer(PyObject)
        item: cython.pointer(PyObject)
        while PyDict_Next(table, cython.address(pos), cython.address(key), cython.address(item)):
            if item is not cython.cast(cython.pointer(PyObject), None):
                found.append((prefix + cython.cast(object, key), cython.cast(object, item)))
                if len(cython.cast(dict, table)) != size:
                    raise RuntimeError("dictionary changed size during iteration")
        return
    for name, tensor in table.items():
        if tensor is not None:
            found.append((prefix + name, tensor))


@cython.cfunc
def _plain_module_class(kind: object) -> object:
    # Whether reading ``_parameters``, ``_buffers``, ``_modules`` and
    # ``__dict__`` of an instance of ``kind`` is the generic lookup finding
    # the instance dict (or, for ``__dict__``, the interpreter's own): no
    # attribute-read hook, no class attribute of those names.
    if kind.__getattribute__ is not _OBJECT_GETATTRIBUTE:
        return False
    dict_descriptor = None
    for klass in kind.__mro__:
        attributes = klass.__dict__
        for name in _MODULE_STATE_NAMES:
            if name in attributes:
                return False
        if dict_descriptor is None and "__dict__" in attributes:
            dict_descriptor = attributes["__dict__"]
    return type(dict_descriptor) is _DICT_DESCRIPTOR_TYPE and dict_descriptor.__objclass__ in kind.__mro__


@cython.cfunc
@cython.inline
def _never_tensor(kind: object) -> cython.bint:
    # The types of nearly all module attributes but the ints (which the walk
    # tells first), told by identity: those ``nuvra.utils.model_tensors``
    # rules out before its instance test. For these the instance test
    # answers no, so ruling out more or fewer types than there changes
    # nothing.
    return (
        kind is _C_ORDERED_DICT
        or kind is dict
        or kind is bool
        or kind is _C_NONE_TYPE
        or kind is tuple
        or kind is float
        or kind is str
        or kind is set
        or kind is list
    )


def _cast_model_tensors(
    model: torch.nn.Module, casted_tensor_type: Type[torch.Tensor], to_tensor_type: Type[torch.Tensor]
) -> None:
    # The tensor objects keep their identity: only their class changes. So
    # the model, an optimizer built on it and tied weights keep referring to
    # the same objects, and a parameter stays a leaf that requires grad.
    for name, tensor in _named_tensors(model):
        kind = type(tensor)
        if kind is casted_tensor_type or kind == casted_tensor_type:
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
    _add_parameter_nodes(_named_tensors(model))


@cython.cfunc
def _add_parameter_nodes(named: list):
    # By identity, in order of first appearance: each tensor takes its uid
    # and its node at its first name; a later name of the same tensor joins
    # the dict whose keys are its links (as ``_link_names`` reads them back)
    # and the node's list of them, which lists those keys. What
    # ``TraceTensor.add_leaf_node_by_tensor`` does for each, in one go.
    unique_tensors: dict = {}
    graph: list = TraceTensor._GRAPH
    nodes_by_output_id: dict = TraceTensor._NODES_BY_OUTPUT_ID
    with _C_DISABLE_SUBCLASS():
        for name, tensor in named:
            key = _id(tensor)
            known = unique_tensors.get(key)
            if known is None:
                state: dict = _state(tensor)
                links = _extend_links_in(state, key, name)
                uid = _uid_in(state, key)
                node = _leaf_node_of(tensor, links, uid)
                nodes_by_output_id[uid] = node
                graph.append(node)
                unique_tensors[key] = (links, node._links_to_tensor_in_model)
            else:
                links, listed = cython.cast(tuple, known)
                if name not in links:
                    links[name] = None  # what ``_extend_links_in`` does again
                    cython.cast(list, listed).append(name)


@cython.cfunc
def _forget_all(named: list):
    for _, tensor in named:
        _forget(tensor)


# --------------------------------------------------------------------------
# Entry point


@cython.cfunc
def _consumed_node_ids(graph: list, start: cython.Py_ssize_t) -> set:
    # The ids of the nodes that some node of ``graph[start:]`` takes as an
    # input (what the operation nodes' collectors give, gathered in one walk).
    inputs = []
    budget = sys.getrecursionlimit()
    i: cython.Py_ssize_t
    for i in range(start, len(graph)):
        node = graph[i]
        if OpNode in type(node).__mro__:  # leaves consume nothing
            _collect_nodes_into(node.args, Node, inputs, budget)
            _collect_nodes_into(node.kwargs, Node, inputs, budget)
    return {_id(node) for node in inputs}


@cython.cfunc
def _output_nodes(returned_tensors: list, graph: list) -> list:
    # The nodes of the returned tensors (a leaf is added for a tensor never
    # seen) that no node of the graph consumes, in order, repeats kept.
    nodes = [TraceTensor.get_node_by_tensor(tensor) for tensor in returned_tensors]
    if not nodes:
        return nodes
    # A node's consumers come after it in the graph (its inputs had their
    # nodes when it was recorded), so only the nodes from the earliest of
    # the returned ones on are looked at; the graph usually ends with them.
    pending = {id(node) for node in nodes}
    start: cython.Py_ssize_t = len(graph)
    while pending and start > 0:
        start -= 1
        pending.discard(id(graph[start]))
    if pending:  # a node outside the graph: every node is looked at
        start = 0
    consumed = _consumed_node_ids(graph, start)
    return [node for node in nodes if id(node) not in consumed]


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
        # The walks that list the model's tensors also list its modules for
        # the integer swap.
        modules_before: list = []
        _list_model(model, modules_before)
        try:
            modules_after = None
            replace_int_with_trace_int._enter_listed(_usable_module_list(modules_before))
            try:
                with cast_params_to_trace_params, cast_tensors_to_trace_tensors:
                    try:
                        add_parameter_nodes_by_model(model)
                        with trace_context(TraceTensor, enable=True):
                            returned = entry_point(*args, **kwargs)
                    finally:
                        # The run may have changed the model: the restoring
                        # passes look at its tensors afresh.
                        listed: list = []
                        _list_model(model, listed)
                        modules_after = listed
            finally:
                replace_int_with_trace_int._exit_listed(_usable_module_list(modules_after))
        finally:
            # The model's tensors keep no trace bookkeeping.
            _forget_all(_named_tensors(model))
            _forget_listed_tensors()
        graph = TraceTensor.current_graph()
        output_nodes = _output_nodes(_collect(returned, TraceTensor), graph)
    finally:
        TraceTensor.reset_tracing()
        if gc_was_enabled:
            gc.enable()
    return graph, output_nodes, replace_int_with_trace_int.filtered_name_to_int_mapping
