"""Removal of calls of identity modules from a traced graph."""

from nuvra.graph.garrowind.base import NodeRemovalTransformPattern
from nuvra.graph.rindleford import IdentityMatchPattern


class IdentityTransformPattern(NodeRemovalTransformPattern):
    """Transform (remove) pattern for torch.nn.Identity modules."""

    _MATCH_PATTERN = IdentityMatchPattern()
    _LABEL = "identity"
