"""Symbolic tracing with chosen leaf modules and soft tracing.

Leaves are given as module classes (exact class) or module instances;
quantized layers, fake quantizers and the batch norms made from functional
calls are always leaves, so a rewritten model traced again keeps them as
single calls. With soft tracing, a submodule whose tracing fails with a trace, type, value or
runtime error is rolled back and recorded as one ``call_module`` node, and
tracing goes on with the rest of the model.
"""

import collections
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union

import torch.fx as fx
import torch.nn as nn
from torch.fx.proxy import TraceError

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

        _ALWAYS_LEAF_CLASSES = (QuantizedLayer, FakeQuantization, BatchNormNd)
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

    def is_leaf_module(self, m: nn.Module, module_qualified_name: str) -> bool:
        """Whether ``m`` is recorded as one ``call_module`` node."""
        if type(m) in self.leaf_modules or m in self.leaf_modules or m in self._untraceable_modules:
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
        when tracing into it fails."""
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
        """Trace ``root`` into a graph."""
        self._parameter_proxy_cache = None
        try:
            return super().trace(root, concrete_args)
        finally:
            self._untraceable_modules = []
            self._parameter_proxy_cache = None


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
        function.

    Raises:
        TypeError: ``leaf_modules`` is not a list or ``concrete_args`` not a
            dict (None passes for both).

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
    return fx.GraphModule(tracer.root, graph, name)
