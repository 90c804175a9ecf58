"""The hooks registered on a module that run around its calls (forward,
forward pre- and backward hooks): whether a module has any, and handing them
to a module built to stand in its place."""

import torch

__all__ = ["has_call_hooks", "hand_over_call_hooks"]

# The tables of those hooks, and the settings kept with them.
_HOOK_TABLES = ("_forward_pre_hooks", "_forward_hooks", "_backward_pre_hooks", "_backward_hooks")
_HOOK_SETTINGS = (
    "_forward_pre_hooks_with_kwargs",
    "_forward_hooks_with_kwargs",
    "_forward_hooks_always_called",
    "_is_full_backward_hook",
)


def has_call_hooks(module: torch.nn.Module) -> bool:
    """Whether hooks are registered on ``module`` (by the user, or a tool
    watching it) that run around its calls.

    >>> layer = torch.nn.Linear(2, 2)
    >>> handle = layer.register_forward_hook(lambda module, args, output: output)
    >>> has_call_hooks(layer), has_call_hooks(torch.nn.Linear(2, 2))
    (True, False)
    """
    return any(getattr(module, table, None) for table in _HOOK_TABLES)


def hand_over_call_hooks(source: torch.nn.Module, made: torch.nn.Module) -> None:
    """Makes ``made``, built to stand in the place of ``source``, run the
    hooks registered on ``source``. It holds the very tables, so the handles
    that registered the hooks still remove them; a hook is then called with
    ``made`` as its module.

    >>> source, made = torch.nn.Linear(2, 2), torch.nn.Linear(2, 2)
    >>> handle = source.register_forward_pre_hook(lambda module, args: (2 * args[0],))
    >>> hand_over_call_hooks(source, made)
    >>> torch.equal(made(torch.ones(1, 2)), made.forward(2 * torch.ones(1, 2)))
    True
    >>> handle.remove()
    >>> has_call_hooks(made)
    False
    """
    for name in _HOOK_TABLES + _HOOK_SETTINGS:
        if hasattr(source, name):
            setattr(made, name, getattr(source, name))
