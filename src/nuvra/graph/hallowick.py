"""Symbolic tracing with chosen leaf modules and soft tracing.

Leaves are given as module classes (exact class) or module instances;
quantized layers, fake quantizers and the batch norms made from functional
calls are always leaves, so a rewritten model traced again keeps them as
single calls. With soft tracing, a submodule whose tracing fails with a trace, type, value or
runtime error is rolled back and recorded as one ``call_module`` node, and
tracing goes on with the rest of the model.

A forward that read a module's training flag while it was traced is traced
again in both modes (:mod:`nuvra.graph.mode_following`): its calls whose
constant arguments alone follow the mode (``F.dropout(x, p, self.training)``)
become calls that follow the graph module's mode; a submodule whose calls
differ otherwise is kept whole, and a model whose own forward does so is
refused.
"""

import collections
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union

import torch.fx as fx
import torch.nn as nn
from torch.fx.proxy import TraceError

from nuvra.graph import mode_following

__all__ = ["symbolic_trace"]

_ABSORBED_ERRORS = (TraceError, TypeError, ValueError, RuntimeError)
_ALWAYS_LEAF_CLASSES: Tuple[type, ...] = ()


def _always_leaf_classes() -> Tuple[type, ...]:
    """The classes whose instances are never traced into: quantized layers
    (their calls mark what gets fake quantizers), fake quantizers (their
    mode flags would be frozen into the graph) and the batch norms that the
    clean-up makes from functional calls (traced into, they would be a
    functional call again, converted once more under the name already taken).
    Imported on first use."""
    global _ALWAYS_LEAF_CLASSES
    if not _ALWAYS_LEAF_CLASSES:
        from nuvra.graph.garrowind.functional.ostrevel import BatchNormNd
        from nuvra.quantization.qnn.brisquet import FakeQuantization
        from nuvra.quantization.qnn.pendralux import QuantizedLayer

        _ALWAYS_LEAF_CLASSES = (QuantizedLayer, FakeQuantization, BatchNormNd, mode_following.ModeFollowingCall)
    return _ALWAYS_LEAF_CLASSES


class CustomTracer(fx.Tracer):
    """A tracer that treats the specified modules as leaves and can skip
    untraceable modules automatically, treating them as leaves too.

    Args:
        leaf_modules: Module classes and/or module instances to keep whole;
            the list itself is kept, not copied.
        soft_tracing: Keep untraceable submodules whole instead of failing.
    """

    def __init__(
        self,
        leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
        soft_tracing: bool = False,
    ):
        super().__init__()
        self.leaf_modules = [] if leaf_modules is None else leaf_modules
        self.soft_tracing = soft_tracing
        self._untraceable_modules = []
        self._parameter_proxy_cache = None
        # Modules kept whole because their calls differ between the modes.
        self._mode_deciding_modules: List[nn.Module] = []
        # Per forward being traced (the root's, then each submodule's call,
        # innermost last): the modules whose training flag its own code read.
        self._flag_reads: List[Dict[int, nn.Module]] = []
        # Set while the tracer reads flags itself.
        self._reading_flags = False
        # The module whose call a record traces, until that call is entered:
        # traced into even where its later calls (a call of itself) are leaves.
        self._entering: Optional[nn.Module] = None
        # While a forward is traced to be compared: the module whose own
        # calls are recorded (every other module a leaf), or True when the
        # forward is traced whole.
        self._comparing: Any = None

    def is_leaf_module(self, m: nn.Module, module_qualified_name: str) -> bool:
        """Whether ``m`` is recorded as one ``call_module`` node."""
        if m is self._entering:
            self._entering = None
            return False
        if isinstance(self._comparing, nn.Module) and m is not self._comparing:
            return True
        if (
            type(m) in self.leaf_modules
            or m in self.leaf_modules
            or m in self._untraceable_modules
            or m in self._mode_deciding_modules
        ):
            return True
        if isinstance(m, _always_leaf_classes()):
            return True
        return super().is_leaf_module(m, module_qualified_name)

    def create_arg(self, a: Any) -> Any:
        """Record ``a`` as a graph argument; an ``OrderedDict`` stays one.

        The base tracer records every mapping as a plain dict, so a model
        returning an ``OrderedDict`` (torchvision's intermediate-layer getter
        and feature pyramid) would hand back a dict once traced; the entries
        are recorded as a dict and rebuilt by a call of ``OrderedDict``.
        """
        if type(a) is collections.OrderedDict:
            return self.create_node("call_function", collections.OrderedDict, (super().create_arg(dict(a)),), {})
        return super().create_arg(a)

    def _remove_last_nodes(self, n_nodes_to_remove: int) -> None:
        """Erase the newest ``n_nodes_to_remove`` nodes of the graph."""
        for node in reversed(list(self.graph.nodes)):
            if n_nodes_to_remove <= 0:
                break
            self.graph.erase_node(node)
            n_nodes_to_remove -= 1

    def getattr(self, attr: str, attr_val: Any, parameter_proxy_cache: Dict[str, Any]) -> Any:
        # The trace's cache of attribute proxies; a rolled-back attempt must
        # not leave proxies of erased nodes in it.
        self._parameter_proxy_cache = parameter_proxy_cache
        return super().getattr(attr, attr_val, parameter_proxy_cache)

    def call_module(self, m: nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        """Record a submodule call; under soft tracing, keep a submodule whole
        when tracing into it fails. A submodule whose forward read a
        module's training flag has the calls that follow the mode marked, or
        is kept whole where its calls differ between the modes otherwise."""
        if self._comparing is None:
            try:
                qualified_name = self.path_of_module(m)
            except NameError:
                qualified_name = None
            if qualified_name is not None and not self.is_leaf_module(m, qualified_name):
                return self._call_module_following_mode(m, forward, args, kwargs, qualified_name)
        return self._call_module_softly(m, forward, args, kwargs)

    def _note_flag_read(self, module: nn.Module) -> None:
        # Reads made while a forward is traced to be compared are that
        # record's own, and the tracer's own reads are none of the forward's.
        if self._comparing is None and self._flag_reads and not self._reading_flags:
            self._flag_reads[-1][id(module)] = module

    def _call_module_following_mode(
        self, m: nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any], qualified_name: str
    ) -> Any:
        len_nodes_before = len(self.graph.nodes)
        state = self._tracer_state()
        scope = self._next_scope(qualified_name)
        self._flag_reads.append({})
        try:
            result = self._call_module_softly(m, forward, args, kwargs)
        finally:
            reads = list(self._flag_reads.pop().values())
        if not reads or m in self._untraceable_modules:
            return result
        made = list(self.graph.nodes)[len_nodes_before:]
        traced_state = self._tracer_state()
        comparison = self._compare_call(m, forward, args, kwargs, scope, state, reads)
        self._restore_tracer_state(traced_state)
        self._reading_flags = True
        try:
            follows = comparison is not None and comparison.difference is None and (
                not comparison.values or mode_following.mark_own_calls(made, scope, m, comparison)
            )
        finally:
            self._reading_flags = False
        if follows:
            return result
        # The calls differ between the modes otherwise, cannot be traced in
        # the other mode, or the trace took another path than the records.
        self._remove_last_nodes(len(self.graph.nodes) - len_nodes_before)
        self._restore_tracer_state(state)
        self._mode_deciding_modules.append(m)
        return self._call_module_softly(m, forward, args, kwargs)

    def _next_scope(self, qualified_name: str) -> str:
        """The key the base tracer gives the next call of the module."""
        calls = self.num_calls.get(qualified_name, 0)
        return f"{qualified_name}@{calls}" if calls > 0 else qualified_name

    def _compare_call(
        self, m: nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any], scope: str,
        state: tuple, reads: List[nn.Module],
    ) -> Optional["mode_following.ModeComparison"]:
        """The module's call traced in both modes from the tracer's ``state``
        before it and compared: first with its submodules as leaves (their
        flags switched along, as a switch of the whole model does), then,
        where that cannot be traced or lined up, whole; None when it cannot
        be traced in the other mode. The modules whose flags the call read
        are switched in both."""
        for own_only in (True, False):
            switched = _distinct([*(m.modules() if own_only else [m]), *reads])
            records = []
            for training in (True, False):
                self._restore_tracer_state(state)
                records.append(self._record_call(m, forward, args, kwargs, training, own_only, switched))
            if any(record is None for record in records):
                if own_only:
                    continue
                return None
            comparison = mode_following.compare_modes(records[0], records[1], scope)
            if not own_only or comparison.difference is None:
                return comparison
        return None

    def _record_call(
        self, m: nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any], training: bool,
        own_only: bool, switched: List[nn.Module],
    ) -> Optional[list]:
        """The nodes one call of ``m`` makes with the flags of ``switched`` set
        to ``training``, recorded into a graph of their own and erased; the
        trace's state, the flags and the modules found untraceable are put
        back. None when it fails."""
        graph, state, comparing = self.graph, self._tracer_state(), self._comparing
        untraceable = list(self._untraceable_modules)
        self.graph = fx.Graph(tracer_cls=getattr(graph, "_tracer_cls", None))
        self._comparing = m if own_only else True
        modes = [(module, module.training) for module in switched]
        for module, _ in modes:
            module.training = training
        self._entering = m
        try:
            super().call_module(m, forward, args, kwargs)
            return mode_following.record_calls(list(self.graph.nodes))
        except Exception:  # noqa: BLE001 - a forward that cannot be traced so is not compared
            return None
        finally:
            made = list(self.graph.nodes)
            for node in reversed(made):
                node.users.clear()
                self.graph.erase_node(node)
            for module, mode in modes:
                module.training = mode
            self.graph, self._comparing, self._entering = graph, comparing, None
            self._restore_tracer_state(state)
            self._untraceable_modules[:] = untraceable

    def _call_module_softly(
        self, m: nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]
    ) -> Any:
        len_nodes_before = len(self.graph.nodes)
        state = self._tracer_state()
        try:
            return super().call_module(m, forward, args, kwargs)
        except _ABSORBED_ERRORS:
            if not self.soft_tracing:
                raise
        len_nodes_after = len(self.graph.nodes)
        self._remove_last_nodes(len_nodes_after - len_nodes_before)
        self._restore_tracer_state(state)
        self._untraceable_modules.append(m)
        return super().call_module(m, forward, args, kwargs)

    def _tracer_state(self):
        cache = self._parameter_proxy_cache
        return (
            collections.OrderedDict(self.module_stack),
            dict(self.num_calls),
            dict(self.node_name_to_scope),
            None if cache is None else dict(cache),
        )

    def _restore_tracer_state(self, state) -> None:
        module_stack, num_calls, node_name_to_scope, cache = state
        self.module_stack.clear()
        self.module_stack.update(module_stack)
        self.num_calls.clear()
        self.num_calls.update(num_calls)
        self.node_name_to_scope.clear()
        self.node_name_to_scope.update(node_name_to_scope)
        if self._parameter_proxy_cache is not None:
            self._parameter_proxy_cache.clear()
            self._parameter_proxy_cache.update(cache or {})

    def collect_untraceable_modules(
        self, root: Union[nn.Module, Callable], concrete_args: Optional[Dict[str, Any]] = None
    ) -> List[nn.Module]:
        """The submodules of ``root`` that cannot be traced, found in one soft
        trace, inner modules before the modules that enclose them."""
        soft_tracing = self.soft_tracing
        self.soft_tracing = True
        self._parameter_proxy_cache = None
        try:
            super().trace(root, concrete_args)
        finally:
            self.soft_tracing = soft_tracing
            untraceable = self._untraceable_modules
            self._untraceable_modules = []
            self._parameter_proxy_cache = None
        return untraceable

    def trace(self, root: Union[nn.Module, Callable], concrete_args: Optional[Dict[str, Any]] = None) -> fx.Graph:
        """Trace ``root`` into a graph.

        Raises:
            TraceError: The model's own forward reads a training flag and
                makes other calls in training mode than in evaluation mode
                (beyond constant arguments), or cannot be traced in the other
                mode: no graph follows its mode.
        """
        self._parameter_proxy_cache = None
        try:
            if self._comparing is not None or not isinstance(root, nn.Module):
                return super().trace(root, concrete_args)
            self._flag_reads = [{}]
            with mode_following.training_reads_watched(self._note_flag_read):
                graph = super().trace(root, concrete_args)
            reads = list(self._flag_reads.pop().values())
            if reads:
                self._follow_root_mode(root, graph, concrete_args, reads)
            return graph
        finally:
            self._untraceable_modules = []
            self._mode_deciding_modules = []
            self._flag_reads = []
            self._parameter_proxy_cache = None

    def _follow_root_mode(
        self, root: nn.Module, graph: fx.Graph, concrete_args: Optional[Dict[str, Any]], reads: List[nn.Module]
    ) -> None:
        """Mark the calls of the model's own forward, which read a training
        flag, that follow the mode: compared with the model's submodules as
        leaves first, with the whole model where those calls do not line up.
        Raises ``TraceError`` where no graph can follow the mode."""
        recorded = False
        for own_only in (True, False):
            switched = _distinct([*(root.modules() if own_only else [root]), *reads])
            records = [
                self._record_root(root, concrete_args, training, own_only, switched) for training in (True, False)
            ]
            if any(record is None for record in records):
                continue
            recorded = True
            comparison = mode_following.compare_modes(records[0], records[1], None)
            if comparison.difference is not None:
                if own_only:
                    continue
                raise TraceError(_mode_refusal(root, comparison.difference))
            if mode_following.mark_own_calls(list(graph.nodes), None, root, comparison):
                return
        if not recorded:
            raise TraceError(
                f"{type(root).__name__} reads its training mode in its forward, and it cannot be traced in "
                f"{'evaluation' if root.training else 'training'} mode: no traced graph can follow its mode"
            )
        raise TraceError(_mode_refusal(root, "calls that do not line up with the traced graph"))

    def _record_root(
        self, root: nn.Module, concrete_args: Optional[Dict[str, Any]], training: bool, own_only: bool,
        switched: List[nn.Module],
    ) -> Optional[list]:
        """The nodes a trace of ``root`` makes with the flags of ``switched``
        set to ``training`` (its submodules leaves, with ``own_only``), the
        flags put back; None when it cannot be traced so."""
        tracer = CustomTracer(leaf_modules=self.leaf_modules, soft_tracing=self.soft_tracing)
        tracer._comparing = root if own_only else True
        modes = [(module, module.training) for module in switched]
        for module, _ in modes:
            module.training = training
        try:
            return mode_following.record_calls(list(tracer.trace(root, concrete_args).nodes))
        except Exception:  # noqa: BLE001 - a model that cannot be traced so is not compared
            return None
        finally:
            for module, mode in modes:
                module.training = mode


def _distinct(modules: List[nn.Module]) -> List[nn.Module]:
    return list({id(module): module for module in modules}.values())


def _mode_refusal(root: nn.Module, difference: str) -> str:
    return (
        f"{type(root).__name__} decides by its training mode what its own forward calls ({difference}), which "
        f"a traced graph cannot follow: trace a part of the model whose own forward does not branch on "
        f"self.training"
    )


def symbolic_trace(
    root: Union[nn.Module, Callable],
    leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
    concrete_args: Optional[Dict[str, Any]] = None,
    soft_tracing: bool = False,
) -> fx.GraphModule:
    """Trace a model into a graph module.

    Args:
        root: The model, or a plain function.
        leaf_modules: Module classes (exact class) and/or instances recorded
            as single ``call_module`` nodes.
        concrete_args: Forward parameters bound to constants while tracing.
        soft_tracing: Keep submodules whose tracing fails whole.

    Returns:
        The graph module, its class named after the model's class or the
        function. Calls whose constant arguments follow the training mode of
        the module making them (``F.dropout(x, p, self.training)``, the
        functional batch norm of timm's ``BatchNormAct2d``) are calls of
        ``ModeFollowingCall`` modules under ``mode_following_calls``, which
        follow the graph module's mode as the source's calls do; a submodule
        whose calls differ between the modes otherwise is one ``call_module``
        node.

    Raises:
        TypeError: ``leaf_modules`` is not a list or ``concrete_args`` not a
            dict (None passes for both).
        TraceError: The model's own forward makes other calls in training
            mode than in evaluation mode, or cannot be traced in the other.

    >>> import torchvision
    >>> traced = symbolic_trace(torchvision.models.resnet18(), leaf_modules=[torchvision.models.resnet.BasicBlock])
    >>> sum(node.op == "call_module" and node.target.startswith("layer") for node in traced.graph.nodes)
    8
    """
    tracer = CustomTracer(leaf_modules=leaf_modules, soft_tracing=soft_tracing)
    # Tracing runs the forward's updates of tensors that are not traced (a
    # batch norm's count of batches seen in training mode); the model keeps
    # its buffers.
    from nuvra.utils.module_snapshots import ModelBuffers

    buffers = ModelBuffers(root) if isinstance(root, nn.Module) else None
    try:
        graph = tracer.trace(root, concrete_args)
    finally:
        if buffers is not None:
            buffers.restore()
    name = root.__class__.__name__ if isinstance(root, nn.Module) else root.__name__
    graph_module = fx.GraphModule(tracer.root, graph, name)
    mode_following.follow_modes(graph_module)
    return graph_module
