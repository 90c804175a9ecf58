"""A mode watched in a window: active in a model's own code, inactive inside the
closed modules and the hooks registered on them after the window opened, and
the mode stack as it was when the window closes, whatever the model raised."""

import pytest
import torch
from torch import nn
from torch.overrides import TorchFunctionMode, _get_current_function_mode

from nuvra.latency.mode_windows import ModeWindow


class _Names(TorchFunctionMode):
    """Notes the name of every torch call it sees."""

    def __init__(self):
        super().__init__()
        self.names = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.names.append(func.__name__)
        return func(*args, **(kwargs or {}))


class _Model(nn.Module):
    """A linear layer, a container of a ReLU, then a doubling."""

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(2, 2)
        self.inner = nn.Sequential(nn.ReLU())

    def forward(self, x):
        return self.inner(self.linear(x)) * 2


_ONE = torch.ones(1)


def _hook_calling(function):
    def hook(module, *args):
        function(_ONE)

    return hook


# (closed, closed after forward, hooks before the window, hooks after it): each hook is
# (module, "pre" or "post", torch function it calls).
@pytest.mark.parametrize(
    "closed, after_forward, before, after, seen",
    [
        ([], [], [], [], ["linear", "relu", "mul"]),
        (["linear"], [], [], [], ["relu", "mul"]),
        (["linear"], [], [("linear", "pre", torch.abs)], [("linear", "post", torch.neg)], ["abs", "relu", "mul"]),
        (
            [],
            ["inner"],
            [("inner", "post", torch.abs)],
            [("inner", "post", torch.neg)],
            ["linear", "relu", "abs", "mul"],
        ),
        (["inner"], [], [], [("inner.0", "post", torch.neg)], ["linear", "mul"]),
    ],
    ids=[
        "all-of-the-model",
        "not-inside-a-closed-module",
        "a-closed-modules-earlier-hooks-only",
        "a-containers-forward-and-earlier-hooks-only",
        "nothing-inside-a-closed-container",
    ],
)
def test_the_mode_sees_the_models_own_calls_outside_the_closed_modules(closed, after_forward, before, after, seen):
    model = _Model()
    modules = dict(model.named_modules())

    def register(hooks):
        for name, kind, function in hooks:
            module = modules[name]
            register_hook = module.register_forward_pre_hook if kind == "pre" else module.register_forward_hook
            register_hook(_hook_calling(function))

    register(before)
    mode = _Names()
    x = torch.ones(1, 2)
    with ModeWindow(mode, model, [modules[name] for name in closed], [modules[name] for name in after_forward]):
        register(after)
        torch.sub(x, 1)  # outside the model's call
        model(x)
    assert mode.names == seen
    assert _get_current_function_mode() is None


class _Failing(nn.Module):
    def forward(self, x):
        raise ValueError("failing layer")


class _Recovering(nn.Module):
    """Calls a layer that fails, recovers, and negates its input."""

    def __init__(self):
        super().__init__()
        self.failing = _Failing()

    def forward(self, x):
        try:
            self.failing(x)
        except ValueError:
            pass
        return torch.neg(x)


def test_a_closed_module_that_fails_inside_the_forward_closes_the_mode_only_for_its_call():
    model, mode = _Recovering(), _Names()
    with ModeWindow(mode, model, [model.failing]):
        model(torch.ones(1))
    assert mode.names == ["neg"]


@pytest.mark.parametrize("closed", ["failing", None], ids=["failing-inside-a-closed-module", "failing-in-the-model"])
def test_the_mode_stack_and_the_hooks_are_as_before_after_a_failing_call(closed):
    model = nn.Sequential(nn.Linear(2, 2), _Failing())
    hooks = [{**module._forward_hooks, **module._forward_pre_hooks} for module in model.modules()]
    mode = _Names()
    with pytest.raises(ValueError, match="failing layer"):
        with ModeWindow(mode, model, [model[1]] if closed else []):
            model(torch.ones(1, 2))
    assert _get_current_function_mode() is None
    assert [{**module._forward_hooks, **module._forward_pre_hooks} for module in model.modules()] == hooks
    assert mode.names == ["linear"]


class _Other(_Names):
    pass


class _EntersAMode(nn.Module):
    def __init__(self, other):
        super().__init__()
        self.linear = nn.Linear(2, 2)
        self.other = other

    def forward(self, x):
        with self.other:
            return self.linear(x)


def test_a_mode_entered_above_the_windows_stays_and_keeps_it_active_below():
    other = _Other()
    model, mode = _EntersAMode(other), _Names()
    with ModeWindow(mode, model, [model.linear]):
        model(torch.ones(1, 2))
    # The linear layer's call reaches the window's mode through the other one.
    assert other.names == ["linear"] and mode.names == ["linear"]
    assert _get_current_function_mode() is None
