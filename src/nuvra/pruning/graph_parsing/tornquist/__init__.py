"""The parser state in which every traced node output gets its channel labels."""

from nuvra.pruning.graph_parsing.tornquist.tornquist import (
    DimensionLabels,
    PruneGraphParserState,
    TensorLabels,
)
from nuvra.pruning.graph_parsing.tornquist.utils import (
    generate_empty_labels,
    permute_prune_dims,
    swap_prune_dims,
)

__all__ = [
    "DimensionLabels",
    "TensorLabels",
    "PruneGraphParserState",
    "generate_empty_labels",
    "permute_prune_dims",
    "swap_prune_dims",
]
