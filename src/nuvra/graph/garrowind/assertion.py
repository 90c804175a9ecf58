"""Removal of assertion nodes from a traced graph."""

from nuvra.graph.garrowind.base import NodeRemovalTransformPattern
from nuvra.graph.rindleford import AssertMatchPattern


class AssertTransformPattern(NodeRemovalTransformPattern):
    """Removes assertion nodes."""

    _MATCH_PATTERN = AssertMatchPattern()
    _LABEL = "assert"
