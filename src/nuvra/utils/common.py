"""Small generic helpers: operation identifiers, torch namespaces, model
attribute access by dotted path and the tensors a model holds."""

import operator
import types
from collections import OrderedDict
from functools import reduce
from typing import Any, Dict, Iterator, List, Tuple, Type, TypeVar, Union

import numpy as np
import torch

__all__ = [
    "Number",
    "TensorBase",
    "TorchLinalg",
    "TorchSpecial",
    "torch_op_uid",
    "torch_ops_uids",
    "named_tensors",
    "getattr_complex",
    "is_property",
    "get_submodule",
    "is_floating_tensor",
    "iterate_by_submodules",
    "integer_index",
    "init_convnet_params",
    "cast_to_numpy",
]

# Annotation of numeric parameters that accept an int or a float.
Number = Union[int, float]

# The native base class of ``torch.Tensor``: tensor methods that the Python
# class does not redefine are the very objects bound on it.
TensorBase = torch._C.TensorBase
# Native namespaces behind ``torch.linalg`` and ``torch.special``.
TorchLinalg = torch._C._linalg
TorchSpecial = torch._C._special

_UID_CACHE: Dict[Any, str] = {}
_UID_CACHE_LIMIT = 65536


def _qualified(obj: Any) -> str:
    return f"{getattr(obj, '__module__', None) or ''}.{getattr(obj, '__qualname__', None) or obj.__name__}"


def _unwrap(op: Any) -> Any:
    # Python wrappers around native tensor methods (``Tensor.__pow__`` wraps
    # ``TensorBase.pow`` with ``functools.wraps``) reach the tracing hook
    # themselves; they are identified as the callable they wrap.
    for _ in range(16):
        try:
            wrapped = getattr(op, "__wrapped__", None)
        except Exception:  # objects whose attribute lookup is custom
            break
        if wrapped is None or wrapped is op or not callable(wrapped):
            break
        op = wrapped
    return op


def _compute_uid(op: Any) -> str:
    if callable(op):
        op = _unwrap(op)
    name = getattr(op, "__name__", None)
    if not isinstance(name, str):
        # Not a function: element-type objects and other attributes found in
        # the torch namespaces.
        try:
            text = repr(op)
        except Exception:
            text = "?"
        return f"{_qualified(type(op))}:{text}"
    if name.startswith("__") and name.endswith("__"):
        # Special methods (``__getitem__``, ``__rsub__``) and the getters of
        # tensor attributes (``x.shape`` reaches the hook as ``__get__``,
        # made anew on each access) are identified by their name alone.
        return name
    objclass = getattr(op, "__objclass__", None)
    if isinstance(objclass, type):
        # Methods and descriptors of native classes (``TensorBase.view``).
        return f"{_qualified(objclass)}.{name}"
    if isinstance(op, types.MethodType):
        owner = op.__self__ if isinstance(op.__self__, type) else type(op.__self__)
        return f"{_qualified(owner)}.{name}"
    module = getattr(op, "__module__", None) or type(op).__module__
    qualname = getattr(op, "__qualname__", None)
    if isinstance(op, (types.FunctionType, type)) and isinstance(qualname, str) and "<locals>" not in qualname:
        return f"{module}.{qualname}"
    return f"{module}.{name}"


def torch_op_uid(op: Any) -> str:
    """Return the operation identifier of a torch callable.

    One callable always gets the same identifier, also when the object is
    made anew on each access (the ``__get__`` of a tensor attribute). A
    function and the tensor method of the same name get different
    identifiers.

    Args:
        op: A torch function, tensor method, operator function, or any other
            object found in the torch namespaces.

    Returns:
        The identifier string.

    >>> torch_op_uid(torch.relu) == torch_op_uid(torch.Tensor.relu)
    False
    """
    try:
        return _UID_CACHE[op]
    except KeyError:
        pass
    except TypeError:  # unhashable
        return _compute_uid(op)
    uid = _compute_uid(op)
    if len(_UID_CACHE) >= _UID_CACHE_LIMIT:
        _UID_CACHE.clear()
    _UID_CACHE[op] = uid
    return uid


def torch_ops_uids(*ops: Any) -> List[str]:
    """Return the operation identifiers of the given objects, in order.

    >>> len(torch_ops_uids(torch.relu, torch.Tensor.relu))
    2
    """
    return [torch_op_uid(op) for op in ops]


def named_tensors(model: torch.nn.Module) -> List[Tuple[str, torch.Tensor]]:
    """List every tensor a model holds with the dotted name that reaches it.

    Parameters, buffers and plain tensor attributes of every submodule are
    listed; a tensor reachable under several names (a submodule registered
    twice, tied weights) comes once for each name. The list is built before
    it is returned, so the model may be changed while it is walked.

    Args:
        model: The model.

    Returns:
        ``(name, tensor)`` pairs.
    """
    result = []
    _collect_named_tensors(model, "", result)
    return result


# Types of most module attributes (flags, sizes, hook tables): never tensors,
# and cheaper to rule out than by an instance test against ``torch.Tensor``.
_NON_TENSOR_TYPES = frozenset(
    [bool, int, float, str, type(None), dict, OrderedDict, set, list, tuple]
)


def _collect_named_tensors(module: torch.nn.Module, prefix: str, result: list) -> None:
    # The order of ``named_modules(remove_duplicate=False)``, without its
    # nested generators (this runs several times per trace).
    for table in (module._parameters, module._buffers):
        for name, tensor in table.items():
            if tensor is not None:
                result.append((prefix + name, tensor))
    for name, value in module.__dict__.items():
        if type(value) not in _NON_TENSOR_TYPES and isinstance(value, torch.Tensor):
            result.append((prefix + name, value))
    for name, child in module._modules.items():
        if child is not None:
            _collect_named_tensors(child, f"{prefix}{name}.", result)


def getattr_complex(obj: Any, path: str) -> Any:
    """Return the object reached from ``obj`` by a dotted attribute path.

    An empty path gives ``obj`` itself.

    Raises:
        AttributeError: A name on the path does not exist.

    >>> getattr_complex(torch.nn.Sequential(torch.nn.Linear(2, 3)), "0.out_features")
    3
    """
    if not path:
        return obj
    return reduce(getattr, path.split("."), obj)


def is_property(obj: Any, name: str) -> bool:
    """Whether the attribute ``name`` of ``obj`` is defined by a ``property``."""
    return isinstance(getattr(type(obj), name, None), property)


def get_submodule(model: torch.nn.Module, name: str) -> torch.nn.Module:
    """Return the submodule at a dotted path; the empty path gives ``model``.

    Raises:
        AttributeError: No submodule is found at the path.
    """
    return model.get_submodule(name)


def is_floating_tensor(tensor: torch.Tensor) -> bool:
    """Whether a tensor holds real floating-point values (half and bfloat16 included).

    >>> is_floating_tensor(torch.zeros(1, dtype=torch.bfloat16)), is_floating_tensor(torch.zeros(1, dtype=torch.int64))
    (True, False)
    """
    return tensor.is_floating_point()


_ModuleType = TypeVar("_ModuleType", bound=torch.nn.Module)


def iterate_by_submodules(module: torch.nn.Module, cls: Type[_ModuleType]) -> Iterator[_ModuleType]:
    """Yield the modules of ``module`` that are instances of ``cls``.

    The order is that of ``module.modules()``: pre-order, children in
    registration order, ``module`` itself first, every module once. A deep
    copy of a model therefore yields its copies in the same order.

    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Sequential(torch.nn.Linear(2, 2)))
    >>> [type(m).__name__ for m in iterate_by_submodules(model, torch.nn.Sequential)]
    ['Sequential', 'Sequential']
    """
    return (submodule for submodule in module.modules() if isinstance(submodule, cls))


def integer_index(value: Any, argument_name: str) -> int:
    """Return ``value`` as a Python int for use as an index.

    Python and NumPy integers and integer 0-d tensors are taken (an ``argmax``
    result can be passed on as it is); bools are refused.

    Raises:
        TypeError: ``value`` is not an integer, with the argument-type message
            naming ``argument_name``.

    >>> integer_index(np.int64(2), "index")
    2
    """
    message = f"Argument '{argument_name}' has incorrect type (expected int, got {type(value).__name__})"
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(message)
    try:
        return operator.index(value)
    except TypeError as e:
        raise TypeError(message) from e


def cast_to_numpy(tensor: Any) -> np.ndarray:
    """Return the values of a tensor as a NumPy array in host memory.

    The tensor may live on any device and carry autograd history; values,
    dtype, shape and order are kept. A CPU tensor shares its memory with the
    array. Anything else is converted by ``np.asarray``.

    >>> cast_to_numpy(torch.tensor([2, 0, 1]))
    array([2, 0, 1])
    """
    if isinstance(tensor, torch.Tensor):
        return tensor.detach().cpu().numpy()
    return np.asarray(tensor)


def init_convnet_params(model: torch.nn.Module) -> None:
    """Initialise a convolutional network in place (Kaiming He initialisation).

    Convolutions get ``kaiming_normal_`` weights (fan-out, ReLU gain) and zero
    biases; batch norms and group norms unit weights and zero biases; linear
    layers normal weights with standard deviation 0.01 and zero biases. Other
    modules are left as they are.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4))
    >>> init_convnet_params(model)
    >>> bool(model[1].weight.eq(1).all()), bool(model[0].bias.eq(0).all())
    (True, True)
    """
    for module in model.modules():
        if isinstance(module, torch.nn.modules.conv._ConvNd):
            torch.nn.init.kaiming_normal_(module.weight, mode="fan_out", nonlinearity="relu")
            if module.bias is not None:
                torch.nn.init.zeros_(module.bias)
        elif isinstance(module, (torch.nn.modules.batchnorm._BatchNorm, torch.nn.GroupNorm)):
            if module.weight is not None:
                torch.nn.init.ones_(module.weight)
            if module.bias is not None:
                torch.nn.init.zeros_(module.bias)
        elif isinstance(module, torch.nn.Linear):
            torch.nn.init.normal_(module.weight, 0.0, 0.01)
            if module.bias is not None:
                torch.nn.init.zeros_(module.bias)
