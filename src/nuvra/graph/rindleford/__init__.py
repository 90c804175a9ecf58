"""Match patterns: the sub-graphs that transform patterns look for.

``SubgraphMatchPattern`` and ``MergedMatchPattern`` are the bases, built from
``(label, rule)`` pairs and label edges; ``connect_nodes_sequentially``
chains nodes; the clean-up patterns find assertions, identity modules,
convertible functional calls and a split-up SiLU.
"""

from nuvra.graph.rindleford.base import MergedMatchPattern, SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.rindleford.common import (
    AssertMatchPattern,
    ConvertibleFunctionMatchPattern,
    DisassembledSiluMatchPattern,
    IdentityMatchPattern,
)

__all__ = [
    "SubgraphMatchPattern",
    "MergedMatchPattern",
    "connect_nodes_sequentially",
    "AssertMatchPattern",
    "IdentityMatchPattern",
    "ConvertibleFunctionMatchPattern",
    "DisassembledSiluMatchPattern",
]

# squeeze-and-excitation blocks
from nuvra.graph.rindleford.se_block import SEBlockMatchPattern  # noqa: E402

__all__ += ["SEBlockMatchPattern"]
