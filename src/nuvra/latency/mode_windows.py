"""A torch function mode kept active only where a model's own code runs.

A counter that watches the calls a forward makes with a torch function mode
(``nuvra.latency.functional_macs``) pays a Python call for every torch call
made while the mode is active: those of the layers its library counts
whole, and of the library's own counting hooks, are most of them, and none
of them is one the counter needs to see. ``ModeWindow`` keeps the mode
active for the calls of one model only, from before its forward pre-hooks
to after its forward hooks, and closes it inside the calls of the modules
named: from their start, or from the end of their forward, to after their
last forward hook.
"""

from typing import Iterable, List, Tuple

import torch
from torch import nn
from torch.overrides import TorchFunctionMode, _get_current_function_mode

__all__ = ["ModeWindow"]


class ModeWindow:
    """A context that makes ``mode`` active in the calls of ``model`` and
    inactive inside the calls of the closed modules.

    Args:
        mode: The torch function mode; it is entered and left by the window
            alone.
        model: The model whose calls open the window: the mode is entered
            before the model's forward pre-hooks and left after all of its
            forward hooks, those registered while the context is open
            included.
        closed: Modules inside whose calls the mode is inactive, from before
            the forward pre-hooks registered after the context opened (those
            registered before run with the mode active) to after all of
            their forward hooks.
        closed_after_forward: Modules whose forward runs with the mode
            active and whose forward hooks registered after the context
            opened (a counting library's) run with it inactive.

    Where another mode was entered above it, the mode stays active: what a
    window closes is only ever the mode it opened, at the top of the stack.
    Hooks are removed, and the mode left, when the context closes.

    >>> from torch.overrides import TorchFunctionMode
    >>> class Names(TorchFunctionMode):
    ...     names = []
    ...     def __torch_function__(self, func, types, args=(), kwargs=None):
    ...         self.names.append(func.__name__)
    ...         return func(*args, **(kwargs or {}))
    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.ReLU())
    >>> with ModeWindow(Names(), model, closed=[model[0]]):
    ...     _ = model(torch.ones(1, 2))
    >>> Names.names
    ['relu']
    """

    def __init__(
        self,
        mode: TorchFunctionMode,
        model: nn.Module,
        closed: Iterable[nn.Module] = (),
        closed_after_forward: Iterable[nn.Module] = (),
    ):
        self._mode = mode
        self._model = model
        self._closed = list(closed)
        self._closed_after_forward = list(closed_after_forward)
        self._handles: List[torch.utils.hooks.RemovableHandle] = []
        self._ends_hooked = False
        # The mode's entries by the window not yet left.
        self._entered = 0
        # (module, whether its call left the mode), innermost call last.
        self._closings: List[Tuple[nn.Module, bool]] = []

    def __enter__(self) -> "ModeWindow":
        try:
            self._handles.append(self._model.register_forward_pre_hook(self._open, prepend=True))
            self._handles.extend(module.register_forward_pre_hook(self._close) for module in self._closed)
            self._handles.extend(
                module.register_forward_hook(self._close_after_forward) for module in self._closed_after_forward
            )
        except BaseException:
            self._remove()
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        try:
            while self._entered and self._on_top():
                self._leave()
        finally:
            self._remove()

    def _remove(self) -> None:
        for handle in self._handles:
            handle.remove()
        self._handles.clear()

    def _on_top(self) -> bool:
        return _get_current_function_mode() is self._mode

    def _leave(self) -> None:
        self._mode.__exit__(None, None, None)
        self._entered -= 1

    def _open(self, module: nn.Module, args: tuple) -> None:
        if not self._ends_hooked:
            # The ends are hooked at the first call, after every hook that
            # was registered before it (a counting library's).
            self._ends_hooked = True
            for closed in (*self._closed, *self._closed_after_forward):
                self._handles.append(closed.register_forward_hook(self._reopen, always_call=True))
            self._handles.append(module.register_forward_hook(self._shut, always_call=True))
        self._mode.__enter__()
        self._entered += 1

    def _shut(self, module: nn.Module, args: tuple, output) -> None:
        if self._entered and self._on_top():
            self._leave()

    def _close(self, module: nn.Module, args: tuple) -> None:
        left = self._entered > 0 and self._on_top()
        if left:
            self._leave()
        self._closings.append((module, left))

    def _close_after_forward(self, module: nn.Module, args: tuple, output) -> None:
        self._close(module, args)

    def _reopen(self, module: nn.Module, args: tuple, output) -> None:
        # A call whose closing never ran (its forward failed first) has none
        # to undo.
        if self._closings and self._closings[-1][0] is module:
            _, left = self._closings.pop()
            if left:
                self._mode.__enter__()
                self._entered += 1
