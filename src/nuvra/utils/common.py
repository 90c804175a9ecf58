"""Small generic helpers: operation identifiers, torch namespaces, model
attribute access by dotted path, the tensors a model holds and model state
files."""

import math
import operator
import os
import secrets
import stat
import types
from collections import OrderedDict
from functools import reduce
from pathlib import Path
from typing import Any, BinaryIO, Callable, Dict, Iterator, List, Tuple, Type, TypeVar, Union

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
    "as_pair",
    "printed_type_name",
    "save",
    "load",
    "compare_model_with_checkpoint",
    # latency tables
    "write_file_atomically",
    # search optimisers
    "wrap_into_list",
    # module-tree edits
    "add_submodule",
    "has_submodule",
    # search-variant patterns
    "scale_channels_number",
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


def get_submodule(root: torch.nn.Module, complex_name: str) -> torch.nn.Module:
    """Return the submodule at a dotted path; the empty path gives ``root``.

    Args:
        root: The module to start from.
        complex_name: Dotted path of the submodule, as ``named_modules`` gives it.

    Raises:
        AttributeError: No submodule is found at the path.

    >>> model = torch.nn.Sequential(torch.nn.Sequential(torch.nn.ReLU()))
    >>> get_submodule(root=model, complex_name="0.0") is get_submodule(model, "0.0") is model[0][0]
    True
    """
    # Walk the child dictionaries (the common case, and much cheaper than
    # attribute lookups); anything else takes torch's own path and errors.
    module = root
    if complex_name:
        try:
            for name in complex_name.split("."):
                module = module._modules[name]
        except (KeyError, AttributeError, TypeError):
            return root.get_submodule(complex_name)
        if module is None:
            return root.get_submodule(complex_name)
    return module


def has_submodule(root: torch.nn.Module, complex_name: str) -> bool:
    """Whether a submodule exists at a dotted path (the empty path is ``root``).

    >>> model = torch.nn.Sequential(torch.nn.Sequential(torch.nn.ReLU()))
    >>> has_submodule(model, "0.0"), has_submodule(model, "0.1"), has_submodule(model, "1.0")
    (True, False, False)
    """
    try:
        root.get_submodule(complex_name)
    except AttributeError:
        return False
    return True


def add_submodule(root: torch.nn.Module, complex_name: str, module: torch.nn.Module) -> None:
    """Register ``module`` at a dotted path below ``root``.

    The parent path must exist already; an existing module at the path is
    replaced, as ``add_module`` does.

    Args:
        root: The module to register in.
        complex_name: Dotted path of the new submodule, e.g.
            ``"transformed_modules.add_2"``.
        module: The module to register.

    Raises:
        AttributeError: The parent path names no submodule.
        KeyError: The last name is empty or contains a dot (``add_module``).

    >>> model = torch.nn.Sequential(torch.nn.Sequential())
    >>> add_submodule(root=model, complex_name="0.relu", module=torch.nn.ReLU())
    >>> model[0].relu
    ReLU()
    """
    parent_name, _, name = complex_name.rpartition(".")
    root.get_submodule(parent_name).add_module(name, module)


def is_floating_tensor(tensor: torch.Tensor) -> bool:
    """Whether a tensor holds real floating-point values (half and bfloat16 included).

    >>> is_floating_tensor(torch.zeros(1, dtype=torch.bfloat16)), is_floating_tensor(torch.zeros(1, dtype=torch.int64))
    (True, False)
    """
    return tensor.is_floating_point()


_ModuleType = TypeVar("_ModuleType", bound=torch.nn.Module)


def iterate_by_submodules(root_module: torch.nn.Module, submodule_class: Type[_ModuleType]) -> Iterator[_ModuleType]:
    """Yield the modules of ``root_module`` that are instances of ``submodule_class``.

    The order is that of ``root_module.modules()``: pre-order, children in
    registration order, ``root_module`` itself first, every module once. A
    deep copy of a model therefore yields its copies in the same order.

    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Sequential(torch.nn.Linear(2, 2)))
    >>> [type(m).__name__ for m in iterate_by_submodules(model, torch.nn.Sequential)]
    ['Sequential', 'Sequential']
    """
    return (submodule for submodule in root_module.modules() if isinstance(submodule, submodule_class))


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


def as_pair(value: Any) -> Union[Tuple[Any, Any], str]:
    """Return a size argument as a pair, as convolution constructors take it.

    An integer ``n`` becomes ``(n, n)``; a sequence of two values becomes the
    tuple of them; a string (a padding mode such as ``"same"``) is returned
    unchanged.

    Raises:
        ValueError: A sequence does not hold exactly two values.

    >>> as_pair(3), as_pair([1, 2]), as_pair("same")
    ((3, 3), (1, 2), 'same')
    """
    if isinstance(value, str):
        return value
    if isinstance(value, (tuple, list, torch.Size)):
        if len(value) != 2:
            raise ValueError(f"Expected a pair of values, got {value!r}")
        return (value[0], value[1])
    return (value, value)


_HEAP_TYPE_FLAG = 1 << 9


def printed_type_name(value: Any) -> str:
    """The type name that the interpreter's own argument-type messages show:
    the bare name for built-in and Python-defined classes, the dotted name
    for types defined in extension modules.

    >>> import collections
    >>> printed_type_name(1), printed_type_name(collections.OrderedDict())
    ('int', 'collections.OrderedDict')
    """
    kind = type(value)
    if kind.__module__ == "builtins" or kind.__flags__ & _HEAP_TYPE_FLAG:
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


# --- model state files --------------------------------------------------------


def _unwrap_parallel(model: torch.nn.Module) -> torch.nn.Module:
    # Data-parallel wrappers prefix every state name with "module."; files
    # hold the names of the wrapped model, so they load with or without one.
    if isinstance(model, (torch.nn.parallel.DistributedDataParallel, torch.nn.DataParallel)):
        return model.module
    return model


def save(model: torch.nn.Module, path: Union[str, Path]) -> None:
    """Writes a model's state dict to a file, atomically.

    The state goes to a temporary file in the destination folder, which then
    replaces ``path`` in one rename: a reader never sees a partly written
    file, and a failed write leaves an existing file as it was. A
    data-parallel wrapper is looked through, so the names are those of the
    wrapped model.

    Args:
        model: The model whose parameters and buffers are written.
        path: The destination file; its folder must exist.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "model.pth")
    >>> save(torch.nn.Linear(2, 2), path)
    >>> sorted(torch.load(path, weights_only=True))
    ['bias', 'weight']
    """
    write_file_atomically(path, lambda file: torch.save(_unwrap_parallel(model).state_dict(), file))


def write_file_atomically(path: Union[str, Path], write: Callable[[BinaryIO], None]) -> None:
    """Writes a file through a temporary file and one rename.

    ``write`` fills a new temporary file in the destination folder, which
    then replaces ``path``: a reader never sees a partly written file, and a
    failed write leaves an existing file as it was. A symbolic link is
    followed, so the file it points to is replaced and the link stays. The
    new file keeps the permission bits of the file it replaces; a new name
    gets those of a plain ``open(path, "wb")``.

    Args:
        path: The destination file; its folder must exist.
        write: Called once with the temporary file, open for binary writing.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "data.bin")
    >>> write_file_atomically(path, lambda file: file.write(b"abc"))
    >>> open(path, "rb").read()
    b'abc'
    """
    path = os.path.realpath(os.fspath(path))
    folder, name = os.path.split(path)
    handle, temporary = _create_temporary_file(folder, name)
    try:
        with os.fdopen(handle, "wb") as file:
            if os.path.isfile(path):
                os.fchmod(file.fileno(), stat.S_IMODE(os.stat(path).st_mode))
            write(file)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except FileNotFoundError:
            pass
        raise


def _create_temporary_file(folder: str, name: str) -> Tuple[int, str]:
    # Mode 0o666 under the process umask, as open() gives a new file.
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), temporary
        except FileExistsError:
            continue


def _read_state(path: Union[str, Path], cpu: bool) -> Dict[str, Any]:
    # Only tensors and plain containers are unpickled.
    return torch.load(path, map_location="cpu" if cpu else None, weights_only=True)


def load(model: torch.nn.Module, path: Union[str, Path], cpu: bool = True, strict: bool = True):
    """Loads a state dict written by :func:`save` into a model, in place.

    Args:
        model: The model to load into; a data-parallel wrapper is looked
            through.
        path: The state file.
        cpu: Place the loaded tensors on the CPU while loading (they are then
            copied to the devices of the model's own tensors).
        strict: Require the file's names to match the model's exactly.

    Returns:
        The missing and unexpected names, as ``torch.nn.Module.load_state_dict``
        reports them.

    Raises:
        RuntimeError: With ``strict``, if names or shapes do not match.
        pickle.UnpicklingError: If the file holds objects other than tensors
            and plain containers.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "model.pth")
    >>> save(torch.nn.Linear(2, 2), path)
    >>> load(torch.nn.Linear(2, 2), path)
    <All keys matched successfully>
    """
    return _unwrap_parallel(model).load_state_dict(_read_state(path, cpu), strict=strict)


def _relative_difference(current: torch.Tensor, reference: torch.Tensor, eps: float) -> float:
    # Complex tensors keep their imaginary parts; everything else compares in float64.
    wide = torch.complex128 if current.is_complex() or reference.is_complex() else torch.float64
    current = current.detach().to(device="cpu", dtype=wide)
    reference = reference.to(device="cpu", dtype=wide)
    if current.numel() == 0:
        return 0.0
    difference = (current - reference).abs().max().item()
    peak = max(current.abs().max().item(), reference.abs().max().item())
    return difference / (peak + eps)


def compare_model_with_checkpoint(
    model: torch.nn.Module, checkpoint_path: Union[str, Path], eps: float = 1e-6
) -> float:
    """Measures how far a model's state is from a state dict stored in a file.

    For every tensor of the state the difference is the largest absolute
    element difference divided by the largest absolute value of the two
    tensors plus ``eps``; the result is the largest of these over all tensors.

    Args:
        model: The model; a data-parallel wrapper is looked through.
        checkpoint_path: A file holding a state dict (as :func:`save` or
            ``torch.save(model.state_dict(), ...)`` write it).
        eps: Added to the magnitude, so that all-zero tensors compare.

    Returns:
        A non-negative fraction, 0.0 for an identical state; NaN when a
        tensor of either state holds NaN.

    Raises:
        ValueError: If the model and the file hold tensors of different names
            or shapes.

    >>> import os, tempfile
    >>> model = torch.nn.Linear(2, 2)
    >>> path = os.path.join(tempfile.mkdtemp(), "model.pth")
    >>> save(model, path)
    >>> compare_model_with_checkpoint(model, checkpoint_path=path)
    0.0
    """
    current = _unwrap_parallel(model).state_dict()
    reference = _read_state(checkpoint_path, cpu=True)
    missing = [name for name in current if name not in reference]
    unexpected = [name for name in reference if name not in current]
    if missing or unexpected:
        raise ValueError(
            f"Model and checkpoint hold different tensors: missing in checkpoint {missing}, "
            f"not in model {unexpected}"
        )
    result = 0.0
    for name, tensor in current.items():
        stored = reference[name]
        if not isinstance(tensor, torch.Tensor) or not isinstance(stored, torch.Tensor):
            continue
        if tensor.shape != stored.shape:
            raise ValueError(
                f"Model and checkpoint shapes differ for {name}: {tuple(tensor.shape)} and {tuple(stored.shape)}"
            )
        difference = _relative_difference(tensor, stored, eps)
        if math.isnan(difference):
            return difference
        result = max(result, difference)
    return result


# --- search optimisers --------------------------------------------------------


def wrap_into_list(value: Any) -> list:
    """Return ``value`` as a list: a list itself, a tuple as a list of its
    items, None as an empty list, anything else as a one-element list.

    >>> wrap_into_list([1, 0, 2]), wrap_into_list((1, 2)), wrap_into_list(3), wrap_into_list(None)
    ([1, 0, 2], [1, 2], [3], [])
    """
    if isinstance(value, list):
        return value
    if isinstance(value, tuple):
        return list(value)
    if value is None:
        return []
    return [value]


# --- search variants -------------------------------------------------------------


def scale_channels_number(n: int, width_mult: float) -> int:
    """Channel count of a block part scaled by a width multiplier.

    ``n * width_mult`` rounded to the nearest integer (halves up); a positive
    multiplier keeps at least one channel, so only a multiplier of 0 gives 0.

    Args:
        n: The source channel count.
        width_mult: The multiplier, 0 or more (a float or a NumPy float).

    Returns:
        The scaled count, a Python ``int``.

    Raises:
        ValueError: ``width_mult`` is negative or not finite, or ``n`` negative.

    >>> [scale_channels_number(24, w) for w in (1.0, 0.75, 0.3, 0.01, 0.0)]
    [24, 18, 7, 1, 0]
    """
    width_mult = float(width_mult)
    if not math.isfinite(width_mult) or width_mult < 0:
        raise ValueError(f"Width multiplier must be a finite number of 0 or more (got {width_mult})")
    n = operator.index(n)
    if n < 0:
        raise ValueError(f"Channel count must be 0 or more (got {n})")
    if width_mult == 0 or n == 0:
        return 0
    return max(1, math.floor(n * width_mult + 0.5))
