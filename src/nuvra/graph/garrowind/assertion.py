"""Removal of assertion nodes from a traced graph."""

from typing import Any, Dict, Set

import torch
import torch.fx

from nuvra.graph.common import remove_node
from nuvra.graph.garrowind.base import SubgraphMatchPattern, SubgraphTransformPattern
from nuvra.graph.rindleford import AssertMatchPattern


class AssertTransformPattern(SubgraphTransformPattern):
    """Removes assertion nodes."""

    _MATCH_PATTERN = AssertMatchPattern()

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The shared match pattern of one assertion."""
        return self._MATCH_PATTERN

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = "transformed_modules",
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Remove the matched assertion node.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node (exactly a ``dict``).
            modules_target: Accepted for the common call form; unused.

        Returns:
            A new set holding the removed node.
        """
        node = pattern_mapping["assert"]
        remove_node(root_module, node)
        return {node}
