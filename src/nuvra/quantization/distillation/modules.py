"""The marker of tensors for quantization distillation."""

from nuvra.distillation.yoskerry import DistillationLayer


class QuantDistillationModule(DistillationLayer):
    """Marker layer for quantization distillation.

    To mark a tensor for distillation, insert the module into the model and
    wrap every tensor to distil in a call of it; the call returns the tensor
    itself. One instance may be called several times for different tensors,
    and a model may hold several instances, nested at any depth. A
    fake-quantized model keeps every call of a marker as one graph node.

    >>> import torch
    >>> class Block(torch.nn.Module):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.conv1, self.conv2 = torch.nn.Conv2d(3, 4, 3), torch.nn.Conv2d(4, 4, 3)
    ...         self.marker = QuantDistillationModule()
    ...     def forward(self, x):
    ...         return self.conv2(self.marker(self.conv1(x)))
    >>> Block()(torch.ones(1, 3, 8, 8)).shape
    torch.Size([1, 4, 4, 4])
    """
