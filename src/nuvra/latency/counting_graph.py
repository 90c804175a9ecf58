"""The traced graph that pthflops counts, made for one input.

pthflops traces a model with ``torch.fx`` and counts every ``add``, ``mul``
and ``matmul`` node as an operation on tensors. Size arithmetic in a forward
(``h // p * w // p`` in a vision transformer) becomes such nodes on plain
numbers, on which its counter fails; its interpreter takes a tuple that a
node gives (``unbind``, ``split``) for its own triple of result and counts;
and ``scaled_dot_product_attention`` is a node it counts as nothing.
``graph_for_counting`` traces the model once, runs it on the input, and hands
back a graph module in which every node that computed plain numbers is
replaced by its value, every tuple a node gives is a list (a named tuple
that a method gives comes from a function node instead, whose result pthflops
keeps apart), the model's output is no tuple, and every scaled dot-product
attention also runs its two products as ``matmul`` nodes; the module computes
what the model computes on inputs of that shape. A matrix product called as a
function (``torch.matmul``, ``@``) is a node of another name, which pthflops
counts as nothing: its count of a "matmul" node takes the leading dimensions
of the first factor for those of the result, which miscounts a factor
broadcast over a batch and a product with a vector, so the products are
left to the caller to count as they run. Modules of the classes named
as single calls (forwards the tracer cannot follow), and the modules named as
such, become one function node each, which runs the module and which a tracer
tracing the graph again does not enter either. A torch.nn module, to which
pthflops gives no count unless it knows its class, is traced through when it
holds a module of the classes named (a transformer layer holding attention).
"""

import operator
from collections.abc import Mapping
from typing import Any, Callable, Collection, List, Optional, Tuple

import torch
import torch.nn.functional as F
from torch import fx, nn
from torch.utils import _pytree as pytree

from nuvra.latency.attention_macs import attention_with_products

__all__ = ["graph_for_counting", "TensorOutputs", "tensors_in"]

_PLAIN = (int, float, bool, type(None))

_PRODUCTS = (torch.matmul, operator.matmul)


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


def _listed(function: Callable, name: str) -> Callable:
    return _one_node(lambda *args, **kwargs: list(function(*args, **kwargs)), name)


def _method(name: str) -> Callable:
    def call(value, *args, **kwargs):
        return getattr(value, name)(*args, **kwargs)

    return call


class _KeepWhole(fx.Tracer):
    # Modules of the whole classes stay single nodes, so that a counter
    # tracing this graph again still finds the work inside them under their
    # own module path; modules of the single-call classes, and the
    # single-call modules, become single function nodes that no tracer
    # enters. A torch.nn module is a leaf, as to any tracer, unless it holds
    # a module of the opened classes.
    def __init__(
        self,
        whole_classes: Tuple[type, ...],
        single_call_classes: Tuple[type, ...],
        opened_for: Tuple[type, ...],
        single_call_modules: Collection[nn.Module],
    ):
        super().__init__()
        self._whole_classes = whole_classes
        self._single_call_classes = single_call_classes
        self._opened_for = opened_for
        self._single_call_ids = {id(module) for module in single_call_modules}

    def is_leaf_module(self, m: nn.Module, module_qualified_name: str) -> bool:
        if isinstance(m, self._whole_classes):
            return True
        return super().is_leaf_module(m, module_qualified_name) and not self._holds_opened(m)

    def _holds_opened(self, m: nn.Module) -> bool:
        return any(isinstance(inner, self._opened_for) for inner in m.modules() if inner is not m)

    def call_module(self, m: nn.Module, forward: Callable, args: Tuple, kwargs: dict) -> Any:
        if isinstance(m, self._single_call_classes) or id(m) in self._single_call_ids:
            return self.create_proxy("call_function", _one_node(m, f"call_{type(m).__name__}"), args, kwargs)
        return super().call_module(m, forward, args, kwargs)


class _RecordedValues(fx.Interpreter):
    # Runs the graph and keeps the results that hold no tensor, and notes
    # the nodes that give tuples and the method calls that give named tuples
    # (``max`` and ``topk`` along a dimension).
    def __init__(self, module: fx.GraphModule):
        super().__init__(module)
        self.values = {}
        self.tuples = set()
        self.named_tuples = set()

    def run_node(self, n: fx.Node) -> Any:
        result = super().run_node(n)
        if n.op in ("call_function", "call_method"):
            if _is_plain(result):
                self.values[n] = result
            elif type(result) is tuple:
                self.tuples.add(n)
            elif isinstance(result, tuple) and n.op == "call_method":
                self.named_tuples.add(n)
        return result


def _is_plain(value: Any) -> bool:
    if isinstance(value, (tuple, list)):
        return all(_is_plain(item) for item in value)
    return isinstance(value, _PLAIN)


def _give_a_list(node: fx.Node) -> None:
    if node.op == "call_method":
        node.op, node.target = "call_function", _listed(_method(node.target), node.target)
    else:
        node.target = _listed(node.target, getattr(node.target, "__name__", "call"))


def _as_function(node: fx.Node) -> None:
    # A function node's result reaches pthflops inside its own triple,
    # whatever it is; a method node's result reaches it bare.
    node.op, node.target = "call_function", _one_node(_method(node.target), node.target)


def _as_list(value: Any) -> list:
    return list(value)


def graph_for_counting(
    model: nn.Module,
    example: Any,
    whole_classes: Tuple[type, ...] = (),
    single_call_classes: Tuple[type, ...] = (),
    opened_for: Tuple[type, ...] = (),
    single_call_modules: Collection[nn.Module] = (),
) -> fx.GraphModule:
    """The graph of ``model`` specialised to inputs shaped like ``example``.

    Args:
        model: The model, traced in its current mode.
        example: The one input of shape ``(N, ...)``; the model runs on it
            once.
        whole_classes: Module classes that stay single, untouched nodes.
        single_call_classes: Module classes whose calls become single
            function nodes that run the module; they win over
            ``whole_classes``.
        opened_for: Module classes for which the torch.nn modules holding
            them (a transformer layer and its attention) are traced through
            rather than kept as single nodes.
        single_call_modules: Modules whose calls become single function
            nodes, as those of ``single_call_classes``.

    Returns:
        A graph module over the same submodules as ``model`` (those of the
        single-call classes and modules are held by their nodes instead).

    Raises:
        torch.fx.proxy.TraceError: The model cannot be traced symbolically.

    >>> gm = graph_for_counting(torch.nn.Flatten(), torch.zeros(2, 3, 4))
    >>> gm(torch.ones(2, 3, 4)).shape
    torch.Size([2, 12])
    """
    tracer = _KeepWhole(tuple(whole_classes), tuple(single_call_classes), tuple(opened_for), single_call_modules)
    graph = tracer.trace(model)
    module = fx.GraphModule(model, graph)
    recorder = _RecordedValues(module)
    output = recorder.run(example)
    for node in reversed(graph.nodes):
        if node in recorder.values:
            node.replace_all_uses_with(recorder.values[node], propagate_meta=False)
            if not node.users and not node.is_impure():
                graph.erase_node(node)
        elif node in recorder.tuples:
            _give_a_list(node)
        elif node in recorder.named_tuples:
            _as_function(node)
        elif node.op == "call_function" and node.target is F.scaled_dot_product_attention:
            node.target = attention_with_products
        elif node.op == "call_function" and node.target in _PRODUCTS:
            node.target = _one_node(node.target, "product")
        elif node.op == "output" and type(node.args[0]) is tuple:
            node.args = (list(node.args[0]),)
        elif node.op == "output" and isinstance(node.args[0], fx.Node) and isinstance(output, tuple):
            # A tuple a module gives as the model's output (an LSTM's).
            with graph.inserting_before(node):
                node.args = (graph.call_function(_one_node(_as_list, "as_list"), node.args),)
    module.recompile()
    return module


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
