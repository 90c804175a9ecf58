"""The traced graph that pthflops' rules count, traced once and run once.

pthflops traces a model with ``torch.fx`` and counts each node of the graph
as it runs it: a module node by the module's rule, a function node by the
function's name ("add" and "mul" as operations on tensors, "matmul" as a
linear layer); other nodes, and method calls, count nothing. Its own run of
its own trace fails on much of what forwards do: size arithmetic
(``h // p * w // p`` in a vision transformer) gives "mul" nodes on plain
numbers, a node that gives a tuple (``unbind``, ``split``) is taken for its
own triple of result and counts, and ``scaled_dot_product_attention`` counts
as nothing. ``trace_for_counting`` traces a model once, and ``GraphCount``
runs that graph once on the input and adds up the counts of pthflops' rules
node by node, as pthflops counts a graph in which those faults are mended: a
node that computes plain numbers counts nothing, every node gives what it
computes, and a scaled dot-product attention counts its two products as
pthflops counts "matmul" nodes. A matrix product called as a function
(``torch.matmul``, ``@``) counts nothing either: pthflops' "matmul" count
takes the leading dimensions of the first factor for those of the result,
which miscounts a factor broadcast over a batch and a product with a
vector, so the products are left to the caller to count as they run. The
nodes that pthflops' rules do not count run under a context the caller
gives (a torch function mode that counts what they call), the nodes they
count without it. Modules of the classes named as single calls (forwards
the tracer cannot follow), and the modules named as such, become one
function node each, which runs the module and counts nothing. A torch.nn
module, to which pthflops gives no count unless it knows its class, is
traced through when it holds a module of the classes named (a transformer
layer holding attention).
"""

import operator
from collections.abc import Mapping
from contextlib import nullcontext
from typing import Any, Callable, Collection, ContextManager, List, Optional, Tuple

import torch
import torch.nn.functional as F
from torch import fx, nn
from torch.utils import _pytree as pytree

from nuvra.latency.attention_macs import attention_products

__all__ = ["trace_for_counting", "GraphCount", "TensorOutputs", "tensors_in"]

_PLAIN = (int, float, bool, type(None))

_PRODUCTS = (torch.matmul, operator.matmul)

_ATTENTION_INPUTS = ("query", "key", "value")

# A pthflops counting rule: (module or function, output, args, kwargs) -> count.
_Rule = Callable[[Any, Any, Tuple, dict], int]


def _first_proxy(args: Tuple, kwargs: dict) -> Optional[fx.Proxy]:
    return next((leaf for leaf in pytree.tree_leaves((args, kwargs)) if isinstance(leaf, fx.Proxy)), None)


def _one_node(function: Callable, name: str) -> Callable:
    # ``function`` as a node target: a tracer handing it proxies records one
    # node of it instead of entering it.
    def call(*args, **kwargs):
        proxy = _first_proxy(args, kwargs)
        if proxy is not None:
            return proxy.tracer.create_proxy("call_function", call, args, kwargs)
        return function(*args, **kwargs)

    call.__name__ = name
    return call


class _CountingTracer(fx.Tracer):
    # Modules of the single-call classes, and the single-call modules,
    # become single function nodes that no tracer enters. A torch.nn module
    # is a leaf, as to any tracer, unless it holds a module of the opened
    # classes.
    def __init__(
        self,
        single_call_classes: Tuple[type, ...],
        opened_for: Tuple[type, ...],
        single_call_modules: Collection[nn.Module],
    ):
        super().__init__()
        self._single_call_classes = single_call_classes
        self._opened_for = opened_for
        self._single_call_ids = {id(module) for module in single_call_modules}

    def is_leaf_module(self, m: nn.Module, module_qualified_name: str) -> bool:
        return super().is_leaf_module(m, module_qualified_name) and not self._holds_opened(m)

    def _holds_opened(self, m: nn.Module) -> bool:
        return any(isinstance(inner, self._opened_for) for inner in m.modules() if inner is not m)

    def call_module(self, m: nn.Module, forward: Callable, args: Tuple, kwargs: dict) -> Any:
        if isinstance(m, self._single_call_classes) or id(m) in self._single_call_ids:
            return self.create_proxy("call_function", _one_node(m, f"call_{type(m).__name__}"), args, kwargs)
        return super().call_module(m, forward, args, kwargs)


def _is_plain(value: Any) -> bool:
    if isinstance(value, (tuple, list)):
        return all(_is_plain(item) for item in value)
    return isinstance(value, _PLAIN)


def trace_for_counting(
    model: nn.Module,
    single_call_classes: Tuple[type, ...] = (),
    opened_for: Tuple[type, ...] = (),
    single_call_modules: Collection[nn.Module] = (),
) -> fx.Graph:
    """The graph of ``model``, for :class:`GraphCount`.

    Args:
        model: The model, traced in its current mode.
        single_call_classes: Module classes whose calls become single
            function nodes that run the module.
        opened_for: Module classes for which the torch.nn modules holding
            them (a transformer layer and its attention) are traced through
            rather than kept as single nodes.
        single_call_modules: Modules whose calls become single function
            nodes, as those of ``single_call_classes``.

    Returns:
        The graph; its module nodes name submodules of ``model``.

    Raises:
        torch.fx.proxy.TraceError: The model cannot be traced symbolically.

    >>> [node.op for node in trace_for_counting(torch.nn.Sequential(torch.nn.Flatten())).nodes]
    ['placeholder', 'call_module', 'output']
    """
    tracer = _CountingTracer(tuple(single_call_classes), tuple(opened_for), single_call_modules)
    return tracer.trace(model)


class GraphCount(fx.Interpreter):
    """Runs a graph of :func:`trace_for_counting` and adds up what pthflops'
    rules count of its nodes.

    Args:
        model: The model traced.
        graph: Its graph.
        module_rule: The rule of a module node's module (pthflops' by class,
            or one of the caller's), or None for a module it counts nothing of.
        function_rule: The rule pthflops gives a function of that name, or
            None where it gives none.
        uncounted: Made once per node that the rules count nothing of, and
            entered while the node runs (a mode counting what it calls).

    After :meth:`run`, ``macs`` holds the count.

    >>> model = torch.nn.Sequential(torch.nn.Linear(4, 3))
    >>> graph = trace_for_counting(model)
    >>> counted = GraphCount(model, graph, lambda module: lambda *rule_args: 12, lambda name: None)
    >>> _ = counted.run(torch.ones(1, 4))
    >>> counted.macs
    12
    """

    def __init__(
        self,
        model: nn.Module,
        graph: fx.Graph,
        module_rule: Callable[[nn.Module], Optional[_Rule]],
        function_rule: Callable[[str], Optional[_Rule]],
        uncounted: Callable[[], ContextManager] = nullcontext,
    ):
        super().__init__(model, graph=graph)
        self._module_rule = module_rule
        self._function_rule = function_rule
        self._uncounted = uncounted
        self.macs = 0

    def call_module(self, target: str, args: Tuple, kwargs: dict) -> Any:
        module = self.fetch_attr(target)
        rule = self._module_rule(module)
        if rule is None:
            with self._uncounted():
                return module(*args, **kwargs)
        output = module(*args, **kwargs)
        self.macs += rule(module, output, args, kwargs)
        return output

    def call_function(self, target: Callable, args: Tuple, kwargs: dict) -> Any:
        if target is F.scaled_dot_product_attention:
            output = target(*args, **kwargs)
            self.macs += self._attention_products(args, kwargs)
            return output
        rule = None if target in _PRODUCTS else self._function_rule(getattr(target, "__name__", None))
        if rule is None:
            with self._uncounted():
                return target(*args, **kwargs)
        output = target(*args, **kwargs)
        if not _is_plain(output):
            # Size arithmetic counts nothing.
            self.macs += rule(target, output, args, kwargs)
        return output

    def call_method(self, target: str, args: Tuple, kwargs: dict) -> Any:
        with self._uncounted():
            return super().call_method(target, args, kwargs)

    def _attention_products(self, args: Tuple, kwargs: dict) -> int:
        # The two products, counted as pthflops counts "matmul" nodes.
        rule = self._function_rule("matmul")
        if rule is None:
            return 0
        query, key, value = (_argument(args, kwargs, index, name) for index, name in enumerate(_ATTENTION_INPUTS))
        products = attention_products(query, key, value, enable_gqa=kwargs.get("enable_gqa", False))
        return sum(rule(torch.matmul, product, factors, {}) for factors, product in products)


def _argument(args: Tuple, kwargs: dict, index: int, name: str) -> Any:
    return args[index] if len(args) > index else kwargs[name]


def tensors_in(value: Any, leaf_types: Tuple[type, ...] = (torch.Tensor,)) -> Tuple[List[Any], bool]:
    """The tensors that ``value`` holds, in mappings, lists and tuples, and
    whether it holds nothing else.

    Args:
        value: A model's output, say.
        leaf_types: What counts as a tensor (with proxies, while tracing).

    Returns:
        The tensors in order, and whether ``value`` holds no other value.

    >>> tensors_in({"y": torch.zeros(1), "cache": None})
    ([tensor([0.])], False)
    """
    if isinstance(value, leaf_types):
        return [value], True
    if isinstance(value, Mapping):
        value = list(value.values())
    if not isinstance(value, (list, tuple)):
        return [], False
    leaves: List[Any] = []
    only_tensors = True
    for item in value:
        inner, only = tensors_in(item, leaf_types)
        leaves += inner
        only_tensors = only_tensors and only
    return leaves, only_tensors


class TensorOutputs(nn.Module):
    """Gives the tensors of a model's output, where the output holds other
    values too (a language model's key-value cache), which a tracer cannot
    record; other outputs pass unchanged. Put after the model in an
    ``nn.Sequential``.

    >>> TensorOutputs()({"y": torch.zeros(1), "cache": object()})
    [tensor([0.])]
    """

    def forward(self, output: Any) -> Any:
        leaves, only_tensors = tensors_in(output, (torch.Tensor, fx.Proxy))
        return output if only_tensors or not leaves else leaves
