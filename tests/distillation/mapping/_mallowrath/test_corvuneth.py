import re
import warnings

import pytest
import torch
import torch.fx
import torch.nn as nn

from nuvra.distillation.mapping._mallowrath.corvuneth import GraphModuleOutputReplacer


class _Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(3, 3)
        self.b = nn.Linear(3, 3)

    def forward(self, x):
        return self.b(torch.relu(self.a(x)))


@pytest.fixture
def traced():
    return torch.fx.symbolic_trace(_Net())


def _node(graph_module, name):
    return next(node for node in graph_module.graph.nodes if node.name == name)


def _graph_text(graph_module):
    return [(node.op, node.name, str(node.args)) for node in graph_module.graph.nodes]


def test_replace_returns_node_values_and_revert_restores(traced):
    x = torch.randn(2, 3)
    expected, graph_before = traced(x), _graph_text(traced)
    a, relu = _node(traced, "a"), _node(traced, "relu")
    replacer = GraphModuleOutputReplacer(traced, [relu, a, relu])
    assert replacer.replace() is traced
    outputs = traced(x)
    assert isinstance(outputs, list) and len(outputs) == 3
    assert torch.equal(outputs[1], traced.a(x)) and torch.equal(outputs[0], torch.relu(outputs[1]))
    assert outputs[2] is outputs[0]
    assert replacer.revert() is traced
    assert _graph_text(traced) == graph_before and torch.equal(traced(x), expected)


def test_states(traced):
    replacer = GraphModuleOutputReplacer(traced, [_node(traced, "a")])
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        replacer.revert()
    replacer.replace()
    with pytest.raises(RuntimeError, match="^Output replacer can be applied only once$"):
        replacer.replace()
    assert [node.op for node in traced.graph.nodes].count("output") == 2
    replacer.revert()
    with pytest.raises(RuntimeError, match="^Output replacer can be applied only once$"):
        replacer.replace()
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        replacer.revert()


@pytest.mark.parametrize("order", ["first-in-first-out", "last-in-first-out"])
def test_stacked_replacers(traced, order):
    x = torch.randn(2, 3)
    expected, graph_before = traced(x), _graph_text(traced)
    outer = GraphModuleOutputReplacer(traced, [_node(traced, "a")])
    inner = GraphModuleOutputReplacer(traced, [_node(traced, "relu")])
    outer.replace()
    with pytest.warns(UserWarning, match=re.escape("More than one (2) output nodes found, the first one will be used")):
        inner.replace()
    assert torch.equal(traced(x)[0], torch.relu(traced.a(x)))
    for replacer in (outer, inner) if order == "first-in-first-out" else (inner, outer):
        replacer.revert()
    assert _graph_text(traced) == graph_before and torch.equal(traced(x), expected)


def test_graph_without_output_node(traced):
    output = next(node for node in traced.graph.nodes if node.op == "output")
    value = output.args[0]
    traced.graph.erase_node(output)
    replacer = GraphModuleOutputReplacer(traced, [_node(traced, "a")])
    with pytest.raises(RuntimeError, match="^No output nodes are found for "):
        replacer.replace()
    traced.graph.output(value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        replacer.replace()
    assert len(traced(torch.randn(2, 3))) == 1


@pytest.mark.parametrize(
    "outputs, error, message",
    [
        ([], ValueError, "Nothing to replace"),
        ((), TypeError, "Argument 'outputs' has incorrect type (expected list, got tuple)"),
        (None, TypeError, "Argument 'outputs' has incorrect type (expected list, got NoneType)"),
    ],
    ids=["empty", "tuple", "none"],
)
def test_constructor_errors(traced, outputs, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        GraphModuleOutputReplacer(traced, outputs)


def test_node_of_another_graph_is_refused_before_the_graph_changes(traced):
    # The generated code would read the local of whichever node shares the
    # name (here "a", already freed): the call returned [None].
    other = torch.fx.symbolic_trace(_Net())
    graph_before = _graph_text(traced)
    replacer = GraphModuleOutputReplacer(traced, [_node(traced, "relu"), _node(other, "a")])
    with pytest.raises(ValueError, match="^Node 'a' is not a node of this graph module's graph$"):
        replacer.replace()
    assert _graph_text(traced) == graph_before
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        replacer.revert()


def _output_node(graph_module):
    return next(node for node in graph_module.graph.nodes if node.op == "output")


def _erased_node(graph_module):
    with graph_module.graph.inserting_before(_output_node(graph_module)):
        node = graph_module.graph.call_function(torch.neg, (_node(graph_module, "a"),))
    graph_module.graph.erase_node(node)
    return node


def _node_after_the_output(graph_module):
    with graph_module.graph.inserting_after(_output_node(graph_module)):
        return graph_module.graph.call_function(torch.neg, (_node(graph_module, "a"),))


@pytest.mark.parametrize(
    "make_node, message",
    [
        (_output_node, "Node 'output' has no value before the graph's output node, so it cannot be returned"),
        (_node_after_the_output, "Node 'neg' has no value before the graph's output node, so it cannot be returned"),
        (_erased_node, "Node 'neg' is not a node of this graph module's graph"),
    ],
    ids=["output-node", "node-after-the-output", "erased-node"],
)
def test_node_without_a_value_to_return_is_refused_before_the_graph_changes(traced, make_node, message):
    x = torch.randn(2, 3)
    expected = traced(x)
    node = make_node(traced)
    graph_before = _graph_text(traced)
    replacer = GraphModuleOutputReplacer(traced, [_node(traced, "a"), node])
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        replacer.replace()
    assert _graph_text(traced) == graph_before and torch.equal(traced(x), expected)
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        replacer.revert()
