"""Walks over a model's module tree: submodules and attributes reached by
dotted paths, and the tensors the model holds."""

from functools import reduce
from typing import Any, Iterator, Type, TypeVar

import torch

from nuvra.utils.model_tensors import named_tensors

__all__ = [
    "named_tensors",
    "getattr_complex",
    "is_property",
    "get_submodule",
    "has_submodule",
    "add_submodule",
    "iterate_by_submodules",
]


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
