import torch
from torch import nn


class RecordingOp(nn.Module):
    """A linear candidate that records every call: (gradient mode, output dtype, extra inputs)."""

    def __init__(self, features=3, seed=0):
        super().__init__()
        generator = torch.Generator().manual_seed(seed)
        self.linear = nn.Linear(features, features)
        with torch.no_grad():
            self.linear.weight.copy_(torch.randn(features, features, generator=generator))
            self.linear.bias.copy_(torch.randn(features, generator=generator))
        self.calls = []

    def forward(self, x, *extra):
        out = self.linear(x)
        self.calls.append((torch.is_grad_enabled(), out.dtype, extra))
        return out


def recording_ops(count, features=3):
    return [RecordingOp(features, seed=k) for k in range(count)]


def call_counts(ops):
    return [len(op.calls) for op in ops]
