"""Walks over a model's module tree: submodules and attributes reached by
dotted paths, and the tensors the model holds."""

from collections import OrderedDict
from functools import reduce
from typing import Any, Iterator, List, Tuple, Type, TypeVar

import torch

__all__ = [
    "named_tensors",
    "getattr_complex",
    "is_property",
    "get_submodule",
    "has_submodule",
    "add_submodule",
    "iterate_by_submodules",
]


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
