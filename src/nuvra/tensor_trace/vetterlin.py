"""Reading and writing attribute values of a model's module tree by dotted
path."""

import warnings
from typing import Any, Callable, Iterator, Tuple

import torch

from nuvra.utils.common import getattr_complex, is_property


def named_values(model: torch.nn.Module, accept_fn: Callable[[Any], bool]) -> Iterator[Tuple[str, Any]]:
    """Recursively searches for specific values in a model.

    Iterates over all submodules of the model and finds all attributes that
    satisfy the condition ``accept_fn``. Attributes with the property
    decorator are ignored. Values are read lazily, one at a time, so the
    caller may replace each yielded attribute before asking for the next.

    Args:
        model: Model whose values are collected.
        accept_fn: Called with an attribute value; True keeps it.

    Yields:
        ``(name, value)``: the full attribute name including parent modules,
        separated by ".", and the collected value.

    >>> dict(named_values(torch.nn.Linear(2, 3), lambda v: type(v) is int))["out_features"]
    3
    """
    for name, module in model.named_modules():
        for attr_name in dir(module):
            if is_property(module, attr_name):
                continue
            attr_value = getattr(module, attr_name)
            if not accept_fn(attr_value):
                continue
            full_name = attr_name if name == "" else f"{name}.{attr_name}"
            yield full_name, attr_value


def replace_named_value(model: torch.nn.Module, attr_name: str, attr: Any) -> None:
    """Replaces value in model by it's full name.

    Nothing is stored when the attribute is a property; a warning says so.

    Args:
        model: Model where the value is replaced.
        attr_name: Full name of the attribute to replace.
        attr: Replacement value.
    """
    if "." in attr_name:
        module_name, attribute_name = attr_name.rsplit(".", 1)
        parent_module = getattr_complex(model, module_name)
    else:
        parent_module, attribute_name = model, attr_name
    if is_property(parent_module, attribute_name):
        warnings.warn(f'Attribute "{attribute_name}" has property decorator, it will be ignored')
        return None
    setattr(parent_module, attribute_name, attr)
    return None

