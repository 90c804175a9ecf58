"""Output replacer for plain models: forward hooks and a wrapper module."""

from typing import Any, Callable, List

import torch.nn as nn

from nuvra.distillation.mapping._mallowrath.mallowrath import OutputReplacer
from nuvra.utils.common import eager_under_compile


class NNModuleOutputReplacer(OutputReplacer):
    """Output replacer for regular PyTorch models (nn.Model).

    ``replace()`` registers a forward hook on every target and returns a
    wrapper whose call runs the model and returns the targets' outputs as a
    tuple, in target order. While a wrapper call runs, each hook keeps its
    target's latest output in the target's attribute ``saved_output``; the
    wrapper takes the outputs and deletes the attribute again before it
    returns, so a target that does not run in a call is reported instead of
    handing back an earlier call's tensor, and between calls the model holds
    no outputs: calls of the model itself save nothing, and the model and the
    wrapper can be copied, pickled and saved. The hooks are bound to their
    targets, so a copy of a rewired model gets hooks bound to the copy's
    modules. ``revert()`` removes the hooks and any saved outputs.

    Args:
        module: The model; never copied.
        outputs: The target submodules, in the order their outputs are returned.

    Raises:
        ValueError: ``outputs`` is empty.

    >>> import torch
    >>> model = nn.Sequential(nn.Linear(2, 3), nn.ReLU())
    >>> replacer = NNModuleOutputReplacer(model, [model[0]])
    >>> outputs = replacer.replace()(torch.ones(1, 2))
    >>> len(outputs), outputs[0].shape, replacer.revert() is model
    (1, torch.Size([1, 3]), True)
    """

    class _SaveOutputHook:
        """Forward hook that keeps its target's output while a wrapper call collects it.

        An object rather than a closure, so that a model carrying it can be
        pickled, and bound to its target through an attribute, so that a copy
        of the model gets a hook bound to the copied target.
        """

        def __init__(self, module: nn.Module):
            self.module = module
            self.active_calls = 0

        def __call__(self, module_, input_, output) -> None:
            if self.active_calls:
                # A plain instance attribute, also for an output that is a
                # parameter or a module (it must not join the target's saved
                # state); the instance dictionary is written directly, as the
                # hook runs on every call of the target.
                self.module.__dict__["saved_output"] = output

        def __getstate__(self) -> dict:
            # A copy taken inside a wrapper call must not go on saving outputs.
            return {"module": self.module, "active_calls": 0}

    class _OutputWrapper(nn.Module):
        def __init__(self, module: nn.Module, targets: List[nn.Module]):
            super().__init__()
            self._main_module = module
            self._targets = targets
            # The wrapper is in the mode of the model it wraps.
            self.training = module.training

        @eager_under_compile
        def forward(self, *args, **kwargs) -> Any:
            # This runs on every training step, so it stays lean: the model is
            # read from the child table (an attribute read on a module finds
            # a child only after a failed instance lookup), and one pass over
            # the targets drops their earlier outputs and switches their hooks
            # on, undone in ``finally`` from what was done.
            main_module = self._modules.get("_main_module")
            if main_module is None:
                main_module = self._main_module
            targets = self._targets
            hook_type = NNModuleOutputReplacer._SaveOutputHook
            hooks = []
            try:
                for target in targets:
                    # Outputs of earlier calls must not stand in for a target skipped in this one.
                    target.__dict__.pop("saved_output", None)
                    # The hooks of the target's own module: in a copy of the
                    # wrapper these are the copies bound to the copied targets.
                    for hook in target._forward_hooks.values():
                        if type(hook) is hook_type:
                            hook.active_calls += 1
                            hooks.append(hook)
                main_module(*args, **kwargs)
                outputs = []
                for target in targets:
                    saved = target.__dict__
                    if "saved_output" not in saved:
                        raise RuntimeError(
                            f"Target module {NNModuleOutputReplacer._describe(self._main_module, target)} "
                            "did not run in this call, so there is no output of it to return"
                        )
                    outputs.append(saved["saved_output"])
                return tuple(outputs)
            finally:
                for hook in hooks:
                    hook.active_calls -= 1
                # The outputs now belong to the caller; kept on the targets
                # they would pin their autograd graphs and break copies.
                for target in targets:
                    target.__dict__.pop("saved_output", None)

    def __init__(self, module: nn.Module, outputs: List[nn.Module]):
        self._module = module
        self._outputs = outputs
        self._hooks = []
        if not self._outputs:
            raise ValueError("Nothing to replace")

    def replace(self) -> nn.Module:
        """Hook the targets and return a new wrapper whose call returns their outputs.

        Raises:
            RuntimeError: The replacer is already applied.
        """
        if self._hooks:
            raise RuntimeError("Output replacer can be applied only once")
        self._register_hooks()
        return self._OutputWrapper(self._module, self._outputs)

    def revert(self) -> nn.Module:
        """Remove the hooks and the saved outputs; return the model.

        Raises:
            RuntimeError: The replacer is not applied.
        """
        if not self._hooks:
            raise RuntimeError("Nothing to revert")
        self._remove_hooks()
        return self._module

    def _register_hooks(self) -> None:
        for target in self._outputs:
            self._hooks.append(target.register_forward_hook(self._save_output(target)))

    def _remove_hooks(self) -> None:
        for handle in self._hooks:
            handle.remove()
        self._hooks.clear()
        # A target listed twice has one saved output; a target that never ran has none.
        self._clear_saved_outputs(self._outputs)

    @staticmethod
    def _save_output(module: nn.Module) -> Callable:
        return NNModuleOutputReplacer._SaveOutputHook(module)

    @staticmethod
    def _clear_saved_outputs(targets: List[nn.Module]) -> None:
        for target in targets:
            # A target that is not a module (a failed replace) holds nothing.
            getattr(target, "__dict__", {}).pop("saved_output", None)

    @staticmethod
    def _describe(model: nn.Module, target: nn.Module) -> str:
        name = next((name for name, module in model.named_modules() if module is target), None)
        return type(target).__name__ if name is None else f"'{name}' ({type(target).__name__})"
