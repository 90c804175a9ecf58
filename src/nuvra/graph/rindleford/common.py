"""Single-purpose match patterns of the graph clean-up: assertions, identity
modules, convertible functional calls and a tensor multiplied by its own
sigmoid."""

import torch
import torch.fx

from nuvra.graph.rindleford.base import SubgraphMatchPattern
from nuvra.graph.thimbrook import (
    AnyRule,
    ConvertibleFunctionRule,
    ModuleSubclassRule,
    Rule,
    TargetOpNameRule,
    as_anchor_node_rule,
    as_input_output_node_rule,
    as_output_node_rule,
)

__all__ = [
    "AssertMatchPattern",
    "IdentityMatchPattern",
    "ConvertibleFunctionMatchPattern",
    "DisassembledSiluMatchPattern",
]

_ASSERT_FUNCTIONS = (torch._assert, torch._assert_async)


class _AssertRule(Rule):
    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        return graph_node.op == "call_function" and any(graph_node.target is f for f in _ASSERT_FUNCTIONS)


class AssertMatchPattern(SubgraphMatchPattern):
    """One assertion call (``torch._assert``), labelled "assert"."""

    def __init__(self):
        super().__init__([("assert", as_input_output_node_rule(_AssertRule()))])


class IdentityMatchPattern(SubgraphMatchPattern):
    """One call of a ``torch.nn.Identity`` module, labelled "identity"."""

    def __init__(self):
        super().__init__([("identity", as_input_output_node_rule(ModuleSubclassRule(torch.nn.Identity)))])


class ConvertibleFunctionMatchPattern(SubgraphMatchPattern):
    """One functional call that a registered builder turns into a module,
    labelled "function"."""

    def __init__(self):
        super().__init__([("function", as_input_output_node_rule(ConvertibleFunctionRule()))])


class DisassembledSiluMatchPattern(SubgraphMatchPattern):
    """A tensor multiplied by its own sigmoid: labels "sigmoid" and "mul",
    with an anchor for the tensor."""

    def __init__(self):
        super().__init__(
            [
                ("input", as_anchor_node_rule(AnyRule())),
                ("sigmoid", TargetOpNameRule("sigmoid")),
                ("mul", as_output_node_rule(TargetOpNameRule("mul"))),
            ],
            [("input", "sigmoid"), ("input", "mul"), ("sigmoid", "mul")],
        )
