"""Traced calls whose arguments a module's training mode decides, kept following the mode.

Symbolic tracing evaluates ``self.training`` once, while it traces: ``F.dropout(x, p, self.training)`` or
``torchvision.ops.stochastic_depth(x, p, mode, self.training)`` is recorded with the flag of that moment as a
constant, so a graph module built from a model in evaluation mode never drops, and one built in training mode
always does. The tracer (:mod:`nuvra.graph.hallowick`) watches which modules' flags a forward reads while it
traces (:func:`training_reads_watched`), however it reads them (its own methods, a helper function, a hook, a
decorated or instance-level forward, another module's flag); a forward that read one is traced again in both
modes and the two records compared (:func:`compare_modes`):

* calls that differ only in constant arguments are marked on their node (:func:`mode_dependence`) with the
  value of each such argument in either mode; :func:`follow_modes` turns them into calls of a
  :class:`ModeFollowingCall`, which passes the values of the mode it is in, as the source does;
* calls that differ otherwise (a branch on ``self.training``) cannot be one graph: the module is kept whole.
"""

import contextlib
import math
import threading
import weakref
from typing import Any, Callable, Dict, Hashable, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Union

import torch
import torch.fx as fx
import torch.nn as nn

__all__ = [
    "ArgumentPath",
    "CONTAINER",
    "ModeComparison",
    "ModeDependence",
    "ModeFollowingCall",
    "compare_modes",
    "follow_modes",
    "mark",
    "mark_own_calls",
    "mode_dependence",
    "own_calls",
    "record_calls",
    "scope_of",
    "training_reads_watched",
    "unfollow",
    "ValuesByMode",
]

# The graph module's child that holds the calls made to follow the mode.
CONTAINER = "mode_following_calls"
_META_KEY = "mode_dependence"

# Where an argument sits in a call: ("args", 2), ("kwargs", "training"), then
# indices into tuples, lists and dicts.
ArgumentPath = Tuple[Hashable, ...]
# An argument's value in training mode and in evaluation mode.
ValuesByMode = Tuple[Any, Any]


class ModeDependence(NamedTuple):
    """What the tracer found of one call node.

    Attributes:
        issuer: Weak reference to the module whose forward makes the call.
        values: Per argument path, the argument's value in training mode and
            in evaluation mode.
    """

    issuer: "weakref.ref[nn.Module]"
    values: Dict[ArgumentPath, ValuesByMode]


def mode_dependence(node: fx.Node) -> Optional[ModeDependence]:
    """The mode dependence the tracer marked on ``node``, or None."""
    return node.meta.get(_META_KEY)


def mark(node: fx.Node, issuer: nn.Module, values: Dict[ArgumentPath, ValuesByMode]) -> None:
    """Mark ``node`` as a call of ``issuer`` whose arguments ``values`` follow its mode."""
    node.meta[_META_KEY] = ModeDependence(weakref.ref(issuer), values)


# --- which modules' flags a forward reads ------------------------------------------------------------------------


class _WatchedTrainingFlag:
    """``torch.nn.Module.training`` while reads are watched: the flag each
    module keeps in its own ``__dict__``, every read of it in a watching
    thread reported to that thread's innermost watcher."""

    def __get__(self, module: Optional[nn.Module], owner: Optional[type] = None) -> Any:
        if module is None:
            return self
        try:
            value = module.__dict__["training"]
        except KeyError:
            raise AttributeError("training") from None
        watchers = getattr(_WATCHERS, "stack", None)
        if watchers:
            watchers[-1](module)
        return value

    def __set__(self, module: nn.Module, value: Any) -> None:
        module.__dict__["training"] = value


_WATCHERS = threading.local()
_WATCHED_FLAG = _WatchedTrainingFlag()
_INSTALLED = [0]
_INSTALL_LOCK = threading.Lock()


@contextlib.contextmanager
def training_reads_watched(report: Callable[[nn.Module], None]) -> Iterator[None]:
    """Within the block, ``report(module)`` is called for every read of a
    module's ``training`` flag in this thread (the innermost block's
    ``report`` where blocks nest); reads in other threads go unreported.
    The flags keep their values and can be set as usual.

    >>> reads = []
    >>> module = nn.Linear(2, 2)
    >>> with training_reads_watched(reads.append):
    ...     _ = module.training
    >>> reads == [module]
    True
    """
    with _INSTALL_LOCK:
        if _INSTALLED[0] == 0:
            # A data descriptor of the class is found before the instances'
            # own entry, which it reads and writes in turn.
            nn.Module.training = _WATCHED_FLAG
        _INSTALLED[0] += 1
    stack = _WATCHERS.__dict__.setdefault("stack", [])
    stack.append(report)
    try:
        yield
    finally:
        stack.pop()
        with _INSTALL_LOCK:
            _INSTALLED[0] -= 1
            if _INSTALLED[0] == 0:
                del nn.Module.training


# --- comparing a forward traced in both modes ----------------------------------------------------------------------


class _Local(NamedTuple):
    """A node made by the same record, by its position there."""

    index: int


class _Call(NamedTuple):
    """One node of a record: its kind, target, scope and arguments (nodes of
    the record as ``_Local``, others as themselves)."""

    op: str
    target: Any
    scope: Optional[str]
    args: tuple
    kwargs: dict


def record_calls(nodes: List[fx.Node]) -> List[_Call]:
    """The nodes one trace made, in order, in a form that outlives them: a
    trace made to be compared is erased at once."""
    local = {node: index for index, node in enumerate(nodes)}

    def as_recorded(value):
        return fx.node.map_aggregate(value, lambda item: _Local(local[item]) if item in local else item)

    return [
        _Call(node.op, node.target, scope_of(node), as_recorded(node.args), as_recorded(dict(node.kwargs)))
        for node in nodes
    ]


def scope_of(node: fx.Node) -> Optional[str]:
    """The key of the innermost module call that made ``node`` (None at the root's own forward)."""
    stack = node.meta.get("nn_module_stack")
    return next(reversed(stack)) if stack else None


class ModeComparison(NamedTuple):
    """Two records of one forward compared.

    Attributes:
        values: Per position among the calls of the compared scope (calls of
            functions and methods), the arguments whose constants differ.
        difference: None when the records differ in constants alone, else
            the first pair of calls that differ otherwise, described.
        own: ``(op, target)`` of each of the scope's own calls.
    """

    values: Dict[int, Dict[ArgumentPath, ValuesByMode]]
    difference: Optional[str]
    own: List[Tuple[str, Any]] = []


def own_calls(calls: Iterable[Any], scope: Optional[str]) -> list:
    """The calls of functions and methods made by ``scope``'s own forward."""
    return [call for call in calls if call.op in ("call_function", "call_method") and _scope(call) == scope]


def _scope(call: Any) -> Optional[str]:
    return call.scope if isinstance(call, _Call) else scope_of(call)


def compare_modes(in_training: List[_Call], in_evaluation: List[_Call], scope: Optional[str]) -> ModeComparison:
    """Compare the records of one forward made in training and in evaluation mode.

    Args:
        in_training: The record made in training mode.
        in_evaluation: The record made in evaluation mode.
        scope: The scope key of the forward's own calls.

    Returns:
        The constants that differ, by position among the forward's own calls,
        or the difference that no constant explains.
    """
    if len(in_training) != len(in_evaluation):
        return ModeComparison({}, _describe_lengths(in_training, in_evaluation))
    values: Dict[int, Dict[ArgumentPath, ValuesByMode]] = {}
    position = -1
    for training_call, evaluation_call in zip(in_training, in_evaluation):
        own = training_call.op in ("call_function", "call_method") and training_call.scope == scope
        position += own
        same_call = (
            training_call.op == evaluation_call.op
            and _same_target(training_call.target, evaluation_call.target)
            and training_call.scope == evaluation_call.scope
        )
        differing: Dict[ArgumentPath, ValuesByMode] = {}
        if not same_call or not (
            _collect(training_call.args, evaluation_call.args, ("args",), differing)
            and _collect(training_call.kwargs, evaluation_call.kwargs, ("kwargs",), differing)
        ):
            return ModeComparison({}, _describe_pair(training_call, evaluation_call))
        if differing:
            if not own:
                return ModeComparison({}, _describe_pair(training_call, evaluation_call))
            values[position] = differing
    return ModeComparison(values, None, [(call.op, call.target) for call in own_calls(in_training, scope)])


def mark_own_calls(nodes: List[fx.Node], scope: Optional[str], issuer: nn.Module, comparison: ModeComparison) -> bool:
    """Mark the calls of ``comparison`` among the nodes the real trace made
    for ``scope``'s forward (``issuer``'s), when they line up with the
    compared ones: the same calls, each constant of the issuer's mode where
    the comparison found it. Marks nothing and returns False otherwise."""
    own = own_calls(nodes, scope)
    if len(own) != len(comparison.own) or any(
        node.op != op or not _same_target(node.target, target) for node, (op, target) in zip(own, comparison.own)
    ):
        return False
    current = 0 if issuer.training else 1
    for position, values in comparison.values.items():
        for path, by_mode in values.items():
            found, value = _value_at(own[position], path)
            if not found or not _equal(value, by_mode[current]):
                return False
    for position, values in comparison.values.items():
        mark(own[position], issuer, values)
    return True


def _value_at(node: fx.Node, path: ArgumentPath) -> Tuple[bool, Any]:
    kind, where, *inner = path
    arguments = node.args if kind == "args" else node.kwargs
    try:
        value = arguments[where]
        for index in inner:
            value = (value.start, value.stop, value.step)[index] if isinstance(value, slice) else value[index]
    except (IndexError, KeyError, TypeError):
        return False, None
    return True, value


def _describe_lengths(in_training: List[_Call], in_evaluation: List[_Call]) -> str:
    for training_call, evaluation_call in zip(in_training, in_evaluation):
        if training_call.op != evaluation_call.op or not _same_target(training_call.target, evaluation_call.target):
            return _describe_pair(training_call, evaluation_call)
    longer, mode = (in_training, "training") if len(in_training) > len(in_evaluation) else (in_evaluation, "evaluation")
    extra = longer[min(len(in_training), len(in_evaluation))]
    return f"{_describe(extra)} in {mode} mode only"


def _describe_pair(training_call: _Call, evaluation_call: _Call) -> str:
    return f"in training mode {_describe(training_call)}, in evaluation mode {_describe(evaluation_call)}"


def _describe(call: _Call) -> str:
    if call.op == "output":
        return "the output"
    if call.op == "call_method":
        return f"the method {call.target}"
    if call.op in ("call_module", "get_attr", "placeholder"):
        return f"{ {'call_module': 'the module', 'get_attr': 'the attribute', 'placeholder': 'the argument'}[call.op]} {call.target}"
    module = getattr(call.target, "__module__", None) or "torch"
    if module.startswith("torch._C"):
        module = "torch"
    return f"{module}.{getattr(call.target, '__name__', repr(call.target))}"


def _same_target(first: Any, second: Any) -> bool:
    return first is second or (isinstance(first, str) and first == second)


def _collect(first: Any, second: Any, path: ArgumentPath, differing: Dict[ArgumentPath, ValuesByMode]) -> bool:
    """Walk two arguments side by side, noting constants that differ in
    ``differing``; False where they differ in anything but constants."""
    if isinstance(first, _Local) or isinstance(second, _Local) or isinstance(first, fx.Node) or isinstance(second, fx.Node):
        return first == second if type(first) is type(second) else False
    if type(first) is type(second) and isinstance(first, (tuple, list)) and len(first) == len(second):
        return all(_collect(a, b, path + (index,), differing) for index, (a, b) in enumerate(zip(first, second)))
    if type(first) is type(second) and isinstance(first, dict) and list(first) == list(second):
        return all(_collect(first[key], second[key], path + (key,), differing) for key in first)
    if type(first) is type(second) and isinstance(first, slice):
        return _collect((first.start, first.stop, first.step), (second.start, second.stop, second.step), path, differing)
    if _holds_nodes(first) or _holds_nodes(second):
        return False
    if not _equal(first, second):
        differing[path] = (first, second)
    return True


def _holds_nodes(value: Any) -> bool:
    found = []
    fx.node.map_aggregate(value, lambda item: found.append(item) if isinstance(item, (fx.Node, _Local)) else None)
    return bool(found) or (isinstance(value, slice) and _holds_nodes((value.start, value.stop, value.step)))


def _equal(first: Any, second: Any) -> bool:
    if first is second:
        return True
    if type(first) is not type(second):
        return False
    if isinstance(first, torch.Tensor):
        return first.shape == second.shape and first.dtype == second.dtype and bool(torch.equal(first, second))
    if isinstance(first, float) and math.isnan(first) and math.isnan(second):
        return True
    try:
        return bool(first == second)
    except Exception:  # noqa: BLE001 - a constant that cannot say whether it is equal differs
        return False


# --- calls that follow the mode ------------------------------------------------------------------------------------


class ModeFollowingCall(nn.Module):
    """A traced call whose constant arguments follow this module's mode, as
    they followed the mode of the module that made the call in the source.

    Args:
        function: The called function, or the name of the called method of
            the first argument.
        values: Per argument path (``("args", 2)``, ``("kwargs", "training")``,
            then indices into tuples, lists and dicts), the argument's value in
            training mode and in evaluation mode.

    >>> import torch.nn.functional as F
    >>> drop = ModeFollowingCall(F.dropout, {("kwargs", "training"): (True, False)}).eval()
    >>> x = torch.ones(2, 3)
    >>> bool(torch.equal(drop(x, p=0.5, training=True), x))
    True
    """

    def __init__(self, function: Union[Callable, str], values: Dict[ArgumentPath, ValuesByMode]):
        super().__init__()
        self.function = function
        self.values = dict(values)

    def forward(self, *args: Any, **kwargs: Any) -> Any:
        """The call, with the arguments of this module's mode put in."""
        which = 0 if self.training else 1
        for path, by_mode in self.values.items():
            args, kwargs = _with_value(args, kwargs, path, by_mode[which])
        if isinstance(self.function, str):
            return getattr(args[0], self.function)(*args[1:], **kwargs)
        return self.function(*args, **kwargs)

    def extra_repr(self) -> str:
        name = self.function if isinstance(self.function, str) else getattr(self.function, "__name__", repr(self.function))
        arguments = ", ".join(f"{_path_name(path)}={train!r}/{evaluation!r}" for path, (train, evaluation) in self.values.items())
        return f"{name}, training/evaluation: {arguments}"


def _path_name(path: ArgumentPath) -> str:
    kind, where, *inner = path
    text = str(where) if kind == "kwargs" else f"#{where}"
    return text + "".join(f"[{index!r}]" for index in inner)


def _with_value(args: tuple, kwargs: Dict[str, Any], path: ArgumentPath, value: Any) -> Tuple[tuple, Dict[str, Any]]:
    kind, where, *inner = path
    if kind == "args":
        items = list(args)
        items[where] = _replaced(items[where], inner, value)
        return tuple(items), kwargs
    return args, {**kwargs, where: _replaced(kwargs[where], inner, value)}


def _replaced(container: Any, path: List[Hashable], value: Any) -> Any:
    if not path:
        return value
    head, *rest = path
    if isinstance(container, slice):
        parts = [container.start, container.stop, container.step]
        parts[head] = _replaced(parts[head], rest, value)
        return slice(*parts)
    if isinstance(container, dict):
        return type(container)({**container, head: _replaced(container[head], rest, value)})
    items = list(container)
    items[head] = _replaced(items[head], rest, value)
    return type(container)(items) if not hasattr(container, "_fields") else type(container)(*items)


def follow_modes(graph_module: fx.GraphModule) -> bool:
    """Turn every call the tracer marked into a call of a ``ModeFollowingCall``
    under the child ``mode_following_calls``, in the mode of the module that
    made the call; the node keeps its name, arguments and mark (see
    :func:`unfollow`). Recompiles when anything changed.

    Returns:
        Whether any call changed.
    """
    from nuvra.graph.common import inherit_flags

    changed = False
    for node in list(graph_module.graph.nodes):
        found = mode_dependence(node)
        # A call already made a module (a converted batch norm) keeps the
        # meta of the call it replaced.
        if found is None or node.op not in ("call_function", "call_method"):
            continue
        issuer = found.issuer()
        if issuer is None:
            continue
        if CONTAINER not in graph_module._modules:
            graph_module.add_module(CONTAINER, nn.Module())
        call = inherit_flags(ModeFollowingCall(node.target, found.values), issuer)
        graph_module._modules[CONTAINER].add_module(node.name, call)
        node.op, node.target = "call_module", f"{CONTAINER}.{node.name}"
        changed = True
    if changed:
        graph_module.recompile()
    return changed


def unfollow(graph_module: fx.GraphModule, functions: Tuple[Callable, ...]) -> bool:
    """Turn the calls of ``ModeFollowingCall`` modules of ``functions`` that
    :func:`follow_modes` made back into the marked calls they were (a
    conversion into modules reads the calls themselves) and drop those
    modules, the container too once empty. Does not recompile: the caller
    converts the calls, or makes them follow the mode again.

    Returns:
        Whether any call changed.
    """
    container = graph_module._modules.get(CONTAINER)
    if container is None:
        return False
    changed = False
    prefix = f"{CONTAINER}."
    for node in list(graph_module.graph.nodes):
        if node.op != "call_module" or not node.target.startswith(prefix) or mode_dependence(node) is None:
            continue
        name = node.target[len(prefix):]
        call = container._modules.get(name)
        if not isinstance(call, ModeFollowingCall) or not any(call.function is function for function in functions):
            continue
        node.op, node.target = "call_function", call.function
        del container._modules[name]
        changed = True
    if changed and not container._modules:
        del graph_module._modules[CONTAINER]
    return changed
