"""Where a MAC counter failed, and the error that says so.

A counting library that fails on a model raises from deep inside itself, or
from the tracer it drives. ``cannot_count`` turns that into one error naming
the calculator, the graph node and module being counted at the time, and the
other calculators to try; the library's error stays attached as its cause.
The place is read from the frames of the running module calls
(``Module._call_impl``, a traced ``forward``, ``Tracer.call_module``) and of
graph interpreters (``Interpreter.run_node``); ``modules_running`` and
``node_running`` read the same frames while a count runs, for counting rules
that depend on where a call is made. ``ScriptedCalls`` notes the products
and convolutions that TorchScript code (a scripted function called in a
forward) runs, which no library sees: the counters refuse such a model
instead of counting those operations as nothing. It sees every operator
that runs while it is active; ``ScriptedFunctionCalls`` sees, at the cost
of a check per call of TorchScript code only, those of the TorchScript
functions and methods that Python code calls.
"""

import inspect
import threading
import traceback
from types import FrameType
from typing import Callable, Dict, Iterable, List, Optional

import torch
from torch import fx, nn
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode

__all__ = [
    "modules_running",
    "node_running",
    "module_place",
    "failure_place",
    "cannot_count",
    "ScriptedCalls",
    "ScriptedFunctionCalls",
    "scripted_code_message",
]


def _frame_module(frame: FrameType) -> Optional[nn.Module]:
    name, local = frame.f_code.co_name, frame.f_locals
    if name == "call_module":
        candidate = local.get("m")
    elif name in ("_call_impl", "forward"):
        candidate = local.get("self")
    else:
        return None
    return candidate if isinstance(candidate, nn.Module) else None


def _modules(frames: Iterable[FrameType]) -> List[nn.Module]:
    # Outermost first, each module call once.
    modules: List[nn.Module] = []
    for frame in frames:
        module = _frame_module(frame)
        if module is not None and (not modules or modules[-1] is not module):
            modules.append(module)
    return modules


def modules_running() -> List[nn.Module]:
    """The modules whose calls are running at the caller's point, outermost
    first."""
    frames = []
    frame = inspect.currentframe()
    while frame is not None:
        frames.append(frame)
        frame = frame.f_back
    return _modules(reversed(frames))


def node_running() -> Optional[fx.Node]:
    """The graph node that an fx interpreter runs at the caller's point (the
    innermost, when interpreters nest), or None outside every interpreter."""
    frame = inspect.currentframe()
    while frame is not None:
        node = frame.f_locals.get("n") if frame.f_code.co_name == "run_node" else None
        if isinstance(node, fx.Node):
            return node
        frame = frame.f_back
    return None


def module_place(module: Optional[nn.Module], names: Dict[nn.Module, str]) -> str:
    """``module`` named as a place in the counted model ("" for None).

    Args:
        module: A module of the counted model, or None.
        names: The qualified name of every module of the counted model; a
            module not in it is named by its class.
    """
    if module is None:
        return ""
    name = names.get(module)
    if name is None:
        return f"a module of class {type(module).__name__}"
    if name == "":
        return f"the model ({type(module).__name__})"
    return f'module "{name}" ({type(module).__name__})'


def failure_place(error, names: Dict[nn.Module, str]) -> str:
    """The innermost graph node and counted module that ``error`` was raised
    in, as text ("" when it came from neither).

    Args:
        error: The raised error.
        names: The qualified name of every module of the counted model; a
            module not in it is named by its class.
    """
    frames = [frame for frame, _ in traceback.walk_tb(error.__traceback__)]
    nodes = [
        frame.f_locals["n"]
        for frame in frames
        if frame.f_code.co_name == "run_node" and isinstance(frame.f_locals.get("n"), fx.Node)
    ]
    modules = [module for module in _modules(frames) if module in names]
    place = [f'node "{nodes[-1].name}"'] if nodes else []
    if modules:
        place.append(module_place(modules[-1], names))
    elif nodes and nodes[-1].meta.get("nn_module_stack"):
        # A graph run flat: the tracer noted the classes of the modules the
        # node was traced in.
        module_class = list(nodes[-1].meta["nn_module_stack"].values())[-1][1]
        place.append(f"a module of class {getattr(module_class, '__name__', module_class)}")
    return " in ".join(place)


def cannot_count(key: str, problem: str, place: str, alternatives: Iterable[str]):
    """The error of the calculator ``key`` that cannot count a model.

    Args:
        key: The calculator's registry key.
        problem: What went wrong; only its first line is kept.
        place: Where, as ``failure_place`` gives it ("" when unknown).
        alternatives: The keys of the other calculators.

    Returns:
        The error, to be raised (from the library's error, if any).

    >>> print(cannot_count("mmac.a", "no rule", 'module "x" (Linear)', ["mmac.b", "mmac.c"]))
    "mmac.a" cannot count the model at module "x" (Linear): no rule. Try "mmac.b" or "mmac.c".
    """
    lines = problem.splitlines()
    where = f" at {place}" if place else ""
    others = " or ".join(f'"{other}"' for other in alternatives)
    return RuntimeError(f'"{key}" cannot count the model{where}: {lines[0] if lines else problem}. Try {others}.')


# ATen operators that carry MACs: matrix products, convolutions, attention
# and recurrent layers, by the name of their overload packet.
_MAC_OPERATORS = frozenset(
    [
        "mm", "addmm", "bmm", "baddbmm", "addbmm", "mv", "addmv", "dot", "matmul", "linear", "einsum",
        "bilinear", "tensordot", "convolution", "_convolution", "conv1d", "conv2d", "conv3d",
        "conv_transpose1d", "conv_transpose2d", "conv_transpose3d", "mkldnn_convolution",
        "lstm", "gru", "rnn_tanh", "rnn_relu", "lstm_cell", "gru_cell", "rnn_tanh_cell", "rnn_relu_cell",
    ]
)  # fmt: skip


class _TorchCallDepth(TorchFunctionMode):
    # How many Python-level torch calls (functions, tensor methods) are
    # running: every operator Python code runs is dispatched inside one.
    def __init__(self):
        super().__init__()
        self.depth = 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.depth += 1
        try:
            return func(*args, **(kwargs or {}))
        finally:
            self.depth -= 1


class _OperatorsOutsideTorchCalls(TorchDispatchMode):
    def __init__(self, calls: _TorchCallDepth, found: list, running: Callable[[], List[nn.Module]]):
        super().__init__()
        self._calls = calls
        self._found = found
        self._running = running

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if self._calls.depth == 0:
            name = func.overloadpacket.__name__
            if name in _MAC_OPERATORS or name.startswith("_scaled_dot_product"):
                self._found.append((self._running(), func.name()))
        return func(*args, **(kwargs or {}))


class ScriptedCalls:
    """A context noting the MAC-carrying operators that run outside every
    Python-level torch call: those of TorchScript code, which no counting
    library sees.

    ``found`` lists, per such operator call, the running modules (outermost
    first, as ``running`` gives them: ``modules_running`` unless another
    is given) and the operator's name.

    >>> with ScriptedCalls() as scripted:
    ...     _ = torch.mm(torch.ones(2, 2), torch.ones(2, 2))
    >>> scripted.found
    []
    """

    def __init__(self, running: Callable[[], List[nn.Module]] = modules_running):
        self.found: list = []
        self._calls = _TorchCallDepth()
        self._operators = _OperatorsOutsideTorchCalls(self._calls, self.found, running)

    def __enter__(self) -> "ScriptedCalls":
        self._calls.__enter__()
        try:
            self._operators.__enter__()
        except BaseException:
            self._calls.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        try:
            self._operators.__exit__(*exc_info)
        finally:
            self._calls.__exit__(*exc_info)


# Python calls TorchScript code through these types: a scripted or traced
# function, and a method of a scripted or traced module (its forward).
_SCRIPTED_TYPES = (torch.jit.ScriptFunction, torch._C.ScriptMethod)
_watchers = threading.local()


def _watched_call(plain_call: Callable) -> Callable:
    # The call of TorchScript code, under ``ScriptedCalls`` while the calling
    # thread watches.
    def call(code, *args, **kwargs):
        watching = getattr(_watchers, "stack", None)
        if not watching:
            return plain_call(code, *args, **kwargs)
        watcher = watching[-1]
        with ScriptedCalls(watcher.running) as scripted:
            result = plain_call(code, *args, **kwargs)
        watcher.found.extend(scripted.found)
        return result

    return call


class _WatchedTypes:
    # The calls of ``_SCRIPTED_TYPES`` go through ``_watched_call`` while any
    # thread watches, and are the types' own again when the last stops.
    def __init__(self):
        self._lock = threading.Lock()
        self._users = 0
        self._own_calls: Dict[type, object] = {}

    def open(self) -> None:
        with self._lock:
            if self._users == 0:
                for scripted_type in _SCRIPTED_TYPES:
                    self._own_calls[scripted_type] = scripted_type.__dict__["__call__"]
                    scripted_type.__call__ = _watched_call(scripted_type.__call__)
            self._users += 1

    def close(self) -> None:
        with self._lock:
            self._users -= 1
            if self._users == 0:
                for scripted_type, own_call in self._own_calls.items():
                    scripted_type.__call__ = own_call
                self._own_calls.clear()


_WATCHED_TYPES = _WatchedTypes()


class ScriptedFunctionCalls:
    """A context noting, as :class:`ScriptedCalls` does, the MAC-carrying
    operators of the TorchScript functions and methods that Python code in
    the calling thread calls while it is active.

    Only those calls are watched, so code that calls no TorchScript runs at
    its own speed: while any thread has one of these contexts open, the
    call of ``torch.jit.ScriptFunction`` and of ``torch._C.ScriptMethod``
    goes through a check of the calling thread's watchers; the types' own
    calls are given back when the last context closes.

    Args:
        running: The running modules, outermost first, noted with each
            operator (``modules_running`` unless another is given).

    >>> traced_square = torch.jit.trace(lambda a: torch.mm(a, a), torch.ones(2, 2))
    >>> with ScriptedFunctionCalls() as scripted:
    ...     _ = traced_square(torch.ones(2, 2))
    ...     _ = torch.mm(torch.ones(2, 2), torch.ones(2, 2))
    >>> [operator for _, operator in scripted.found]
    ['aten::mm']
    """

    def __init__(self, running: Callable[[], List[nn.Module]] = modules_running):
        self.found: list = []
        self.running = running

    def __enter__(self) -> "ScriptedFunctionCalls":
        _WATCHED_TYPES.open()
        if not hasattr(_watchers, "stack"):
            _watchers.stack = []
        _watchers.stack.append(self)
        return self

    def __exit__(self, *exc_info) -> None:
        try:
            _watchers.stack.remove(self)
        finally:
            _WATCHED_TYPES.close()


def scripted_code_message(place: str, operator: str) -> str:
    """The message refusing a model whose TorchScript code runs ``operator``
    at ``place`` (as ``module_place`` names it).

    >>> scripted_code_message('module "block" (Block)', "aten::mm")
    'model calls TorchScript code at module "block" (Block), whose aten::mm the MAC counters cannot see: call the Python code it was scripted or traced from'
    """
    where = f" at {place}" if place else ""
    return (
        f"model calls TorchScript code{where}, whose {operator} the MAC counters cannot see: "
        "call the Python code it was scripted or traced from"
    )
