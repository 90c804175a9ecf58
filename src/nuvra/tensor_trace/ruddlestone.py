"""Resolving a tensor's link (its dotted name) in a model."""

import torch

from nuvra.utils.common import get_submodule

__all__ = [
    "get_tensor_by_link_in_model",
    "get_parent_module_name_by_link_to_tensor",
    "get_parent_module_by_link_to_tensor",
]


def get_tensor_by_link_in_model(model: torch.nn.Module, link_to_tensor: str) -> torch.Tensor:
    """Find and return tensor from model by name.

    Args:
        model: Model where tensor is located.
        link_to_tensor: Name of tensor in model.

    Returns:
        Found tensor in the model.

    Raises:
        AttributeError: A name on the link does not exist.
        RuntimeError: The link ends at something other than a tensor.

    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 3))
    >>> get_tensor_by_link_in_model(model, "0.weight") is model[0].weight
    True
    """
    obj = model
    for name in link_to_tensor.split("."):
        obj = getattr(obj, name)
    if not isinstance(obj, torch.Tensor):
        raise RuntimeError("Expected tensor type, but got " + str(type(obj)))
    return obj


def get_parent_module_name_by_link_to_tensor(link_to_tensor: str) -> str:
    """Return module name from model by linked tensor name.

    Args:
        link_to_tensor: Name of tensor in model.

    Returns:
        Found parent module name in the model ("" for the model itself).

    >>> get_parent_module_name_by_link_to_tensor("features.0.weight")
    'features.0'
    """
    parts = link_to_tensor.rsplit(".", 1)
    if len(parts) == 1:
        return ""
    return parts[0]


def get_parent_module_by_link_to_tensor(model: torch.nn.Module, link_to_tensor: str) -> torch.nn.Module:
    """Find and return module from model by linked tensor name.

    Args:
        model: Model where tensor is located.
        link_to_tensor: Name of tensor in model.

    Returns:
        Found parent module in the model.
    """
    return get_submodule(model, get_parent_module_name_by_link_to_tensor(link_to_tensor))
