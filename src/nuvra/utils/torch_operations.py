"""Identifiers of torch operations, the native torch namespaces the tracing
hooks look into, and the names of the tensor methods that only read metadata."""

import types
from typing import Any, Dict, List

import torch

__all__ = ["TensorBase", "TorchLinalg", "TorchSpecial", "TENSOR_METADATA_METHODS", "torch_op_uid", "torch_ops_uids"]


# The native base class of ``torch.Tensor``: tensor methods that the Python
# class does not redefine are the very objects bound on it.
TensorBase = torch._C.TensorBase
# Native namespaces behind ``torch.linalg`` and ``torch.special``.
TorchLinalg = torch._C._linalg
TorchSpecial = torch._C._special

# Names of the tensor methods (and protocol calls) that read a tensor's
# metadata only (its sizes, strides, type, device or storage address), never
# its values; none of them returns a tensor.
TENSOR_METADATA_METHODS = frozenset(
    [
        "size", "__len__", "dim", "ndimension", "numel", "nelement", "element_size", "stride", "storage_offset",
        "is_contiguous", "is_floating_point", "is_complex", "is_signed", "get_device", "data_ptr", "__hash__",
    ]
)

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
