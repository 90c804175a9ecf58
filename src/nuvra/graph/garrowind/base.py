"""Transform-pattern bases: objects that rewrite one match of their match
pattern in a traced graph module.

A transform pattern offers ``pattern`` (its match pattern) and a call
``(root_module, pattern_mapping, modules_target=..., **kwargs)`` that edits
``root_module``'s graph in place for one match, registers the modules it
creates under the container at ``modules_target`` and returns the set of
nodes it consumed. The graph is not recompiled.
"""

from abc import ABC, abstractmethod
from typing import Any, Dict, Set

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.rindleford import SubgraphMatchPattern
from nuvra.graph.common import remove_node
from nuvra.utils.common import get_submodule, printed_type_name

__all__ = [
    "SubgraphMatchPattern",
    "SubgraphTransformPattern",
    "SimpleSubgraphTransformPattern",
    "NodeRemovalTransformPattern",
]


def _check_type(name: str, value: Any, expected: type) -> None:
    if type(value) is not expected:
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {printed_type_name(value)})"
        )


class SubgraphTransformPattern(ABC):
    """Base of transform patterns."""

    @property
    @abstractmethod
    def pattern(self) -> SubgraphMatchPattern:
        """The match pattern whose matches this pattern rewrites."""

    @abstractmethod
    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = "transformed_modules",
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Rewrite one match; return the nodes it consumed."""


class NodeRemovalTransformPattern(SubgraphTransformPattern):
    """A transform pattern that removes one matched node; its users, if any,
    read the node's input instead.

    Subclasses set ``_MATCH_PATTERN`` and ``_LABEL``, the label of the node
    to remove.
    """

    _MATCH_PATTERN: SubgraphMatchPattern
    _LABEL: str

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The class's shared match pattern."""
        return self._MATCH_PATTERN

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = "transformed_modules",
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Remove the node labelled ``_LABEL``.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node (exactly a ``dict``).
            modules_target: Accepted for the common call form; unused.

        Returns:
            A new set holding the removed node.

        Raises:
            TypeError: ``pattern_mapping`` is not a ``dict`` or
                ``modules_target`` not a ``str``.
            KeyError: The mapping lacks the label.
        """
        _check_type("pattern_mapping", pattern_mapping, dict)
        _check_type("modules_target", modules_target, str)
        node = pattern_mapping[self._LABEL]
        remove_node(root_module, node)
        return {node}


class SimpleSubgraphTransformPattern(SubgraphTransformPattern):
    """A transform pattern that replaces a whole match by one module.

    Subclasses supply ``pattern`` and ``_create_replacement_module(root_module,
    pattern_mapping)``; they need not run this class's constructor. The match
    must have one entering tensor (a node outside the match that matched
    nodes read; model tensors read by attribute nodes do not count) and one
    output node (the matched node read outside the match).
    """

    @abstractmethod
    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new module computing what the matched sub-graph computes."""

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = "transformed_modules",
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Replace the matched sub-graph by a call of the replacement module.

        The module is registered under the container at ``modules_target``,
        named after the match's output node; the matched nodes that no
        longer have users are erased.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node (exactly a ``dict``).
            modules_target: Dotted path of the container module.

        Returns:
            The set of matched nodes.

        Raises:
            TypeError: ``pattern_mapping`` is not a ``dict`` or
                ``modules_target`` not a ``str``.
            RuntimeError: The match has not exactly one entering tensor and
                one output node.
        """
        _check_type("pattern_mapping", pattern_mapping, dict)
        _check_type("modules_target", modules_target, str)
        matched = set(pattern_mapping.values())
        entering = _entering_node(matched)
        output = _output_node(matched)
        replacement = self._create_replacement_module(root_module, dict(pattern_mapping))
        container = get_submodule(root_module, modules_target)
        name = _free_name(container, output.name)
        container.add_module(name, replacement)
        graph = output.graph
        with graph.inserting_before(output):
            new_node = graph.call_module(f"{modules_target}.{name}", args=(entering,))
        output.replace_all_uses_with(new_node)
        for node in reversed(list(graph.nodes)):
            if node in matched and not node.users:
                graph.erase_node(node)
        return matched


def _entering_node(matched: Set[torch.fx.Node]) -> torch.fx.Node:
    entering = []
    for node in matched:
        for source in node.all_input_nodes:
            if source not in matched and source.op != "get_attr" and source not in entering:
                entering.append(source)
    if len(entering) != 1:
        raise RuntimeError(f"Expected one tensor entering the matched sub-graph, got {len(entering)}: {entering}")
    return entering[0]


def _output_node(matched: Set[torch.fx.Node]) -> torch.fx.Node:
    outputs = [node for node in matched if any(user not in matched for user in node.users)]
    if not outputs:
        outputs = [node for node in matched if not node.users]
    if len(outputs) != 1:
        raise RuntimeError(f"Expected one output node of the matched sub-graph, got {len(outputs)}: {outputs}")
    return outputs[0]


def _free_name(container: nn.Module, name: str) -> str:
    candidate, index = name, 1
    while hasattr(container, candidate):
        candidate = f"{name}_{index}"
        index += 1
    return candidate
