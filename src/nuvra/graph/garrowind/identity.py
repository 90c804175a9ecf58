"""Removal of calls of identity modules from a traced graph."""

from typing import Any, Dict, Set

import torch
import torch.fx

from nuvra.graph.common import remove_node
from nuvra.graph.garrowind.base import SubgraphMatchPattern, SubgraphTransformPattern
from nuvra.graph.rindleford import IdentityMatchPattern


class IdentityTransformPattern(SubgraphTransformPattern):
    """Transform (remove) pattern for torch.nn.Identity modules."""

    _MATCH_PATTERN = IdentityMatchPattern()

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The shared match pattern of one identity call."""
        return self._MATCH_PATTERN

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = "transformed_modules",
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Remove the matched identity call; its users read its input.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node (exactly a ``dict``).
            modules_target: Accepted for the common call form; unused.

        Returns:
            A new set holding the removed node.
        """
        node = pattern_mapping["identity"]
        remove_node(root_module, node)
        return {node}
