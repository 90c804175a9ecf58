"""Interception base for tensor subclasses that watch torch calls, and the
per-class switch that turns the interception on and off."""

from abc import abstractmethod
from contextlib import ContextDecorator
from typing import Any, Dict, Optional, Set, Tuple, Type

import torch

from nuvra.utils.ambleforth import apply_to_types

__all__ = ["BaseTraceTensor", "trace_context", "tensor_to_custom_tensor", "convert_args"]


class BaseTraceTensor(torch.Tensor):
    """Tensor whose torch calls go to its class's ``_process_torch_call``
    while the class's switch is on.

    Instances are made with ``tensor.as_subclass(cls)``. The switch table is
    shared by every subclass and keyed by the exact class: switching a class
    on switches neither its subclasses nor its bases.
    """

    _TRACE_ENABLED: Dict[Type, bool] = {}

    @classmethod
    def ignore_list(cls) -> Set[Any]:
        """Callables that are never handed to ``_process_torch_call``."""
        return set()

    @classmethod
    def is_trace_enabled(cls) -> bool:
        """The switch of this class; a class never switched reads as off."""
        return cls._TRACE_ENABLED.setdefault(cls, False)

    @classmethod
    def set_trace_enabled(cls, enable: bool = True) -> None:
        """Set the switch of this class."""
        cls._TRACE_ENABLED[cls] = enable

    @classmethod
    @abstractmethod
    def _process_torch_call(cls, func: Any, types: Any, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        """Handle one intercepted call; the result is the call's result."""
        return None

    @classmethod
    def __torch_function__(
        cls, func: Any, types: Any, args: Tuple[Any, ...] = (), kwargs: Optional[Dict[str, Any]] = None
    ) -> Any:
        if cls.is_trace_enabled() and func not in cls.ignore_list():
            if kwargs is None:
                kwargs = {}
            return cls._process_torch_call(func, (), args, kwargs)
        return super(BaseTraceTensor, cls).__torch_function__(func, (), args, kwargs)


class trace_context(ContextDecorator):
    """Hold the switch of one tensor class at ``enable`` for a block.

    The previous setting comes back on exit, also when the block raises.

    Args:
        tensor_class: The class whose switch is set.
        enable: The setting inside the block.

    >>> with trace_context(BaseTraceTensor, enable=True):
    ...     BaseTraceTensor.is_trace_enabled()
    True
    """

    def __init__(self, tensor_class: Type[BaseTraceTensor], enable: bool = True):
        self._tensor_class = tensor_class
        self._enable = enable
        self._prev_enabled = False

    def __enter__(self) -> "trace_context":
        self._prev_enabled = self._tensor_class.is_trace_enabled()
        self._tensor_class.set_trace_enabled(self._enable)
        return self

    def __exit__(self, exc_type, exc_value, exc_tb):
        self._tensor_class.set_trace_enabled(self._prev_enabled)


def tensor_to_custom_tensor(tensor_type: Type[BaseTraceTensor], obj: Any) -> Any:
    """Re-type every tensor in a nested structure to ``tensor_type``.

    Each tensor becomes a view of the same data whose class is
    ``tensor_type``; containers are rebuilt, other objects kept.
    """

    def _tensor_to_custom_tensor(tensor: torch.Tensor) -> torch.Tensor:
        return tensor.as_subclass(tensor_type)

    return apply_to_types(obj=obj, fn=_tensor_to_custom_tensor, types=torch.Tensor, apply_to_self=True)


def convert_args(
    tensor_type: Type[BaseTraceTensor], args: Tuple[Any, ...], kwargs: Optional[Dict[str, Any]] = None
) -> Tuple[Tuple[Any, ...], Dict[str, Any]]:
    """Re-type the tensors of a call's arguments to ``tensor_type``.

    Args:
        tensor_type: The intercepting tensor class.
        args: Positional arguments, exactly a tuple.
        kwargs: Keyword arguments, exactly a dict, or ``None`` for none.

    Returns:
        The converted ``(args, kwargs)``, both new containers.

    >>> args, kwargs = convert_args(BaseTraceTensor, (torch.zeros(1), 2))
    >>> type(args[0]).__name__, args[1], kwargs
    ('BaseTraceTensor', 2, {})
    """
    if kwargs is None:
        kwargs = {}
    return tensor_to_custom_tensor(tensor_type, args), tensor_to_custom_tensor(tensor_type, kwargs)
