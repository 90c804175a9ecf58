"""Named modules: a string name joined with the module base and the latency interface."""

from typing import Optional

from torch import nn

from nuvra.core.tamsorrel import IOperationWithLatency


class NamedMixin:
    """Gives an object a name: its class name by default, or a custom one.

    The name gives module classes in a search space an obvious naming, which
    helps when module instances are created for the final, searched model.
    """

    _name: str

    def __init__(self):
        self._name = self.__class__.__name__

    def _set_custom_name(self, custom_name: str) -> None:
        """Changes the default name to a custom name.

        Args:
            custom_name: The new name; any string, the empty one included.
        """
        self._name = custom_name

    @property
    def name(self) -> str:
        """The class name: the class's ``__name__`` by default, a custom one when set."""
        return self._name


class NamedLatencyModule(nn.Module, NamedMixin, IOperationWithLatency):
    """Abstraction of modules whose latency can be measured and which have a name.

    The latency may be non-constant; the name is a string identifier. Base of
    the modules with architecture parameters and of the candidate-operation
    wrappers of a search block. Subclasses implement the four latency
    properties of :class:`IOperationWithLatency`.

    Args:
        name: A custom name; None keeps the class name.
    """

    def __init__(self, name: Optional[str] = None):
        super().__init__()
        NamedMixin.__init__(self)
        if name is not None:
            self._set_custom_name(name)
