"""Gate placement strategies.

The default strategy is
:class:`nuvra.pruning.gates.gate_placement.lintharrow.VardekGroupGatePlacementStrategy`;
:class:`nuvra.pruning.gates.gate_placement.wyndhollow.LastGroupGatePlacementStrategy`
places gates where each group ends.
"""

from nuvra.pruning.gates.gate_placement.base import (
    GroupGatePlacement,
    GroupGatePlacementStrategy,
    NodeGatePlacement,
)

__all__ = ["GroupGatePlacement", "GroupGatePlacementStrategy", "NodeGatePlacement"]
