"""Reassembly of a SiLU activation split into a tensor times its sigmoid."""

from typing import Dict

import torch
import torch.fx
import torch.nn

from nuvra.graph.garrowind.base import SimpleSubgraphTransformPattern, SubgraphMatchPattern
from nuvra.graph.rindleford import DisassembledSiluMatchPattern


class AssembleSiluTransformPattern(SimpleSubgraphTransformPattern):
    """Assembles SiLU activation."""

    def __init__(self):
        self._pattern = DisassembledSiluMatchPattern()

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """This instance's match pattern of ``x * sigmoid(x)``."""
        return self._pattern

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> torch.nn.Module:
        """A new ``torch.nn.SiLU``."""
        return torch.nn.SiLU()
