"""The identity layer that marks tensors to distil."""

from typing import Any

import torch
import torch.fx
import torch.nn as nn

from nuvra.utils.common import eager_under_compile


class DistillationLayer(nn.Module):
    """Base class for all distillation marker layers.

    The purpose of this class is to mark tensors you want to distil: insert a
    marker after the layer whose output is to be distilled. Its ``forward``
    takes exactly one input tensor and returns it unchanged, so the marker
    changes no computation; a tracer that keeps the marker's class as a leaf
    records every call as one ``call_module`` node.

    Example, marking the output of the first convolutional block of a
    MobileNetV2 student:

    >>> from torchvision.models import mobilenet_v2
    >>> student = mobilenet_v2(weights=None)
    >>> student.features[0] = nn.Sequential(*student.features[0], DistillationLayer())
    >>> student(torch.randn(2, 3, 32, 32)).shape
    torch.Size([2, 1000])
    """

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> Any:
        """Return ``x`` itself.

        Raises:
            ValueError: ``x`` is neither a tensor nor a tracing proxy.
        """
        if isinstance(x, torch.Tensor) or isinstance(x, torch.fx.proxy.Proxy):
            return x
        raise ValueError(f"Distillation layer can only process single tensor, but got: {x}")
