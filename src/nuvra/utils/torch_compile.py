"""Module passes that ``torch.compile`` runs as they are.

The compiler traces a module's ``forward`` from the method's Python bytecode
and source file. The toolkit's modules are built into extension modules,
whose methods have neither, and ``torch.compile`` of such a module fails
while it looks the method's file up. A pass method marked with
:func:`eager_under_compile` is a plain Python function to the compiler:
inside compiled code the method runs eagerly, compilation off for everything
it calls, so a sampled architecture, a calibration flag or any other state
the method reads is read on every call, as without compilation; the rest of
the user's code around it is still compiled.

The compiler's own package is imported on the first compiled call of a
marked method, not when the method is marked: the passes of the toolkit's
module classes are marked when their modules are imported, and loading the
compiler takes seconds and some hundred megabytes that a user who never
compiles should not pay. The first trace of each marked method therefore
breaks the graph once more, where the disabled method is made.
"""

import functools
import sys
from typing import Any, Callable, Dict, TypeVar

import torch

__all__ = ["eager_under_compile", "is_compiled_module"]

_Method = TypeVar("_Method", bound=Callable)

_REASON = "a method of a module built without Python source runs eagerly"

# A marked method -> the same method with compilation disabled, made on its
# first compiled call.
_DISABLED: Dict[Callable, Callable] = {}


def _disabled(method: Callable) -> Callable:
    disabled = _DISABLED.get(method)
    if disabled is None:
        disabled = _DISABLED[method] = torch.compiler.disable(method, reason=_REASON)
    return disabled


def eager_under_compile(method: _Method) -> _Method:
    """Marks a module's pass method (its ``forward``, or a pass that replaces
    it) to run eagerly inside code compiled by ``torch.compile``.

    Outside compiled code the marked method calls ``method`` with the same
    arguments and returns what it returns; its name, documentation and
    signature are those of ``method``.

    Args:
        method: The method, as defined in the class body.

    Returns:
        The marked method.

    >>> class Doubled(torch.nn.Module):
    ...     @eager_under_compile
    ...     def forward(self, x):
    ...         return 2 * x
    >>> compiled = torch.compile(Doubled(), backend="eager")
    >>> compiled(torch.ones(2)).tolist()
    [2.0, 2.0]
    """

    @functools.wraps(method)
    def marked(*args, **kwargs):
        if torch.compiler.is_compiling():
            return _disabled(method)(*args, **kwargs)
        return method(*args, **kwargs)

    return marked


def is_compiled_module(model: Any) -> bool:
    """Whether ``model`` is the wrapper that ``torch.compile`` returns for a
    module (the original module is its ``_orig_mod``).

    Args:
        model: Any object.

    Returns:
        True for a compiled module's wrapper.

    >>> is_compiled_module(torch.nn.Linear(2, 2))
    False
    """
    # Only a process that imported the compiler can hold a compiled module.
    eval_frame = sys.modules.get("torch._dynamo.eval_frame")
    compiled_type = getattr(eval_frame, "OptimizedModule", None)
    return isinstance(compiled_type, type) and isinstance(model, compiled_type)
