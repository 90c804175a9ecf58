"""Building blocks of YOLOv5 and YOLOv6 detectors.

The public names of :mod:`nuvra.models.yolo.blocks` are reachable from this
package; the blocks module is imported on first access only.
"""

from nuvra.utils.lazy_exports import lazy_exports

__all__ = [
    "ConvBNActivation",
    "Bottleneck",
    "BottleNecksSequence",
    "C3",
    "RepVGGBlock",
    "BepC3",
    "BottleRepVgg",
]

__getattr__, __dir__ = lazy_exports(globals(), dict.fromkeys(__all__, "nuvra.models.yolo.blocks"))
