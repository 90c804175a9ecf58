"""Base of the modules that own architecture parameters."""

from abc import abstractmethod
from typing import Any, Iterator, List, Optional

from torch import nn

from nuvra.core.kabbelow import NamedLatencyModule

__all__ = ["NasModule"]


class NasModule(NamedLatencyModule):
    """A module with architecture parameters and an architecture mode.

    Besides PyTorch's train and eval states, a NAS module has a third one,
    arch: while it is on, the gradients of the architecture parameters are
    computed. Keep it off while the model parameters are trained on training
    data and on while the architecture parameters are trained on validation
    data (never on test data). It is independent of ``train()`` / ``eval()``.

    The module's parameters split into architecture parameters (those that
    define the architecture, e.g. one weight per candidate operation of a
    search block) and model parameters (all the others), so that each kind can
    be given to its own optimiser.

    Subclasses implement ``_module_architecture_parameters`` and the four
    latency properties.

    Args:
        dallowend_name: A custom name; None keeps the class name.
    """

    _calculate_architecture_gradients: bool

    def __init__(self, dallowend_name: Optional[str] = None):
        super().__init__(dallowend_name)
        self._calculate_architecture_gradients = False

    @property
    def calculate_architecture_gradients(self) -> bool:
        """Whether this module is in architecture mode.

        Assigning stores the value on this module only; use
        :meth:`enable_arch_mode` to switch a whole module tree.
        """
        return self._calculate_architecture_gradients

    @calculate_architecture_gradients.setter
    def calculate_architecture_gradients(self, calculate: bool) -> None:
        self._calculate_architecture_gradients = calculate

    def _set_calculate_architecture_gradient_flag(self, flag: bool = True) -> None:
        """Sets the architecture-mode flag on this module and every NAS module below it."""

        def flag_setter(obj: Any) -> None:
            if isinstance(obj, NasModule):
                obj._calculate_architecture_gradients = flag

        self.apply(flag_setter)

    def enable_arch_mode(self, mode: bool = True) -> None:
        """Switches the module tree into architecture mode (``mode`` True) or out of it."""
        self._set_calculate_architecture_gradient_flag(flag=mode)

    def disable_arch_mode(self) -> None:
        """Switches the module tree out of architecture mode."""
        self._set_calculate_architecture_gradient_flag(flag=False)

    @abstractmethod
    def _module_architecture_parameters(self) -> List[nn.Parameter]:
        """The architecture parameters this module itself owns (not its sub-modules')."""
        raise NotImplementedError()

    def _all_architecture_parameters(self) -> Iterator[nn.Parameter]:
        # Pre-order walk over registered sub-modules: a module's own
        # architecture parameters before those of its children.
        def collector_fn(root_module):
            if isinstance(root_module, NasModule):
                yield from root_module._module_architecture_parameters()
            for child in root_module.children():
                yield from collector_fn(child)

        return collector_fn(self)

    def architecture_parameters(self, recurse: bool = True) -> Iterator[nn.Parameter]:
        """Yields the architecture parameters.

        Args:
            recurse: Also those of every NAS module below this one (pre-order,
                registration order); otherwise only this module's own.

        Yields:
            Architecture parameters; a search block contributes one.
        """
        if recurse:
            yield from self._all_architecture_parameters()
        else:
            yield from self._module_architecture_parameters()

    def model_parameters(self, recurse: bool = True) -> Iterator[nn.Parameter]:
        """Yields the parameters of ``parameters(recurse)`` that are not architecture parameters.

        Args:
            recurse: As for ``parameters``.

        Yields:
            Model parameters, in ``parameters()`` order.
        """
        architecture = set(self.architecture_parameters(recurse=recurse))
        for parameter in self.parameters(recurse=recurse):
            if parameter not in architecture:
                yield parameter
