"""Registries of activations and searchable operations, and the parser of
operation-description strings.

Activation classes are registered under their class names in lower case;
searchable operations under a short operation name, together with a table
that maps the short parameter names of a description string
("OPERATIONTYPE_PARAM1=P1_PARAM2=P2") onto constructor keywords and parsers.
"""

from functools import partial
from typing import Any, Callable, Dict, Optional, Tuple

import torch.nn as nn

from nuvra.utils.registry import RegistryWithStrKeys

__all__ = [
    "GLOBAL_ACTIVATION_FUNCTION_REGISTRY",
    "reg_activation_class",
    "reg_activation_class_decorator",
    "SEARCHABLE_OPS_REGISTRY",
    "register_searchable_op",
    "get_searchable_op_class_with_params",
]

GLOBAL_ACTIVATION_FUNCTION_REGISTRY = RegistryWithStrKeys()


def reg_activation_class(activation_class):
    GLOBAL_ACTIVATION_FUNCTION_REGISTRY[activation_class.__name__.lower()] = activation_class
    return activation_class


reg_activation_class_decorator = reg_activation_class

reg_activation_class(nn.ReLU)
reg_activation_class(nn.ReLU6)
reg_activation_class(nn.LeakyReLU)
reg_activation_class(nn.Sigmoid)
reg_activation_class(nn.Hardsigmoid)
reg_activation_class(nn.Tanh)
reg_activation_class(nn.SiLU)
reg_activation_class(nn.Hardswish)
reg_activation_class(nn.SELU)
reg_activation_class(nn.GELU)
reg_activation_class(nn.LogSigmoid)

SEARCHABLE_OPS_REGISTRY = RegistryWithStrKeys()
_SEARCHABLE_OPS_PARAMS_REGISTRY = RegistryWithStrKeys()


def register_searchable_op(
    op_name: str, param_descriptions: Optional[Dict[str, Tuple[str, Callable[[str], Any]]]] = None
):
    """Decorator that registers an operation for architecture search, so that
    the operation can be used in configurations (description strings).

    Args:
        op_name: Operation name used in configurations.
        param_descriptions: Short parameter name -> (name of the constructor's
            parameter, parser of the value text). None registers the operation
            without parameters.

    Returns:
        A class decorator that registers the class and returns it unchanged.

    Raises:
        ValueError: When the decorator is applied and an operation named
            ``op_name`` is already registered.

    >>> @register_searchable_op("docexamplelinear", {"o": ("out_features", int)})
    ... class DocExampleLinear(nn.Linear):
    ...     pass
    >>> get_searchable_op_class_with_params("docexamplelinear_o=3")(in_features=2).out_features
    3
    """
    if param_descriptions is None:
        param_descriptions = {}

    def deco(op_class):
        if op_name in SEARCHABLE_OPS_REGISTRY:
            raise ValueError(f'Operation with name "{op_name}" already exists')
        SEARCHABLE_OPS_REGISTRY[op_name] = op_class
        _SEARCHABLE_OPS_PARAMS_REGISTRY[op_name] = param_descriptions
        return op_class

    return deco


def get_searchable_op_class_with_params(op_name_with_params: str):
    """Converts an operation-description string to a constructor of the
    registered operation.

    The string format is "OPERATIONTYPE_PARAM1=P1_PARAM2=P2" and so on: the
    operation name, then for each parameter an underscore and a
    short-name=value pair. Every value text goes through the parser that the
    operation registered for its short name.

    Args:
        op_name_with_params: The description string.

    Returns:
        ``functools.partial`` of the operation class with the parsed keyword
        arguments bound; keywords given at construction replace them.

    Raises:
        KeyError: Unknown operation name or short parameter name.
        ValueError: A parameter piece that is not one name=value pair.
    """
    op_name, *op_params = op_name_with_params.split("_")
    param_descriptions = _SEARCHABLE_OPS_PARAMS_REGISTRY[op_name]
    constructor_kwargs = {}
    split_params = [param.split("=") for param in op_params]
    for split_param in split_params:
        name, value = split_param
        new_name, parser = param_descriptions[name]
        constructor_kwargs[new_name] = parser(value)
    op_class = SEARCHABLE_OPS_REGISTRY[op_name]
    return partial(op_class, **constructor_kwargs)
