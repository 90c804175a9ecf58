"""Small blocks whose operations used to freeze channels or break the pruned model.

Each block is calibrated on one batch, half of every prunable group is pruned,
and the pruned model must run and give an output of the original shape; the
size attributes named in the table show which channels were (not) pruned.
Pruning nothing must give exactly the original output.
"""

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from nuvra.utils.common import getattr_complex


class _ConvPair(nn.Module):
    """conv -> ``between`` -> conv: the hidden 8 channels are prunable when ``between`` keeps positions."""

    def __init__(self, between, hidden=8):
        super().__init__()
        self.first = nn.Conv2d(3, hidden, 3, padding=1)
        self.second = nn.Conv2d(hidden, 4, 1)
        self.between = between

    def forward(self, x):
        return self.second(self.between(self, x, self.first(x)))


class _Maximum(_ConvPair):
    def __init__(self):
        super().__init__(lambda m, x, y: torch.maximum(y, m.other(x)))
        self.other = nn.Conv2d(3, 8, 1)


class _MaskedFill(_ConvPair):
    def __init__(self):
        super().__init__(lambda m, x, y: y.masked_fill(m.mask, 0.0))
        self.register_buffer("mask", torch.rand(1, 1, 6, 6) > 0.5)


class _PReLU(_ConvPair):
    def __init__(self, num_parameters):
        super().__init__(lambda m, x, y: m.act(y))
        self.act = nn.PReLU(num_parameters)


class _PlainLayerNorm(nn.Module):
    """linear -> GELU -> linear -> affine-free layer norm -> linear."""

    def __init__(self, functional):
        super().__init__()
        self.fc1, self.fc2, self.fc3 = nn.Linear(6, 16), nn.Linear(16, 12), nn.Linear(12, 4)
        self.norm = None if functional else nn.LayerNorm(12, elementwise_affine=False)

    def forward(self, x):
        y = self.fc2(F.gelu(self.fc1(x)))
        y = F.layer_norm(y, (12,)) if self.norm is None else self.norm(y)
        return self.fc3(y)


class _SharedHeadCount(nn.Module):
    """One head count reshapes two projections; the first one's heads are frozen by a constant."""

    def __init__(self):
        super().__init__()
        self.heads = 2
        self.a, self.b = nn.Conv2d(3, 8, 1), nn.Conv2d(3, 8, 1)
        self.head = nn.Linear(2 * 8 * 36, 4)
        self.offsets = {"cache": torch.randn(1, 2, 1, 1)}  # not a model tensor

    def forward(self, x):
        n = x.shape[0]
        a = self.a(x).reshape(n, self.heads, 4, 36) + self.offsets["cache"]
        b = self.b(x).reshape(n, self.heads, 4, 36)
        return self.head(torch.cat([a, b], 1).flatten(1))


class _BlurDepthwise(nn.Module):
    """A depthwise filter whose group count is its own module's channel count."""

    def __init__(self, channels=8):
        super().__init__()
        self.channels = channels
        self.register_buffer("filt", torch.rand(channels, 1, 3, 3))

    def forward(self, x):
        return F.conv2d(x, self.filt, padding=1, groups=self.channels)


class _SizeReadFromInput(nn.Module):
    """``B, N, C = x.shape`` then reshapes a projection of ``x`` with ``C`` (or ``C // heads``)."""

    def __init__(self, split_heads):
        super().__init__()
        self.split_heads = split_heads
        self.heads = 2
        self.inp, self.proj, self.out = nn.Linear(6, 8), nn.Linear(8, 8), nn.Linear(8, 4)

    def forward(self, x):
        x = self.inp(x)
        n, tokens, channels = x.shape
        y = self.proj(x).reshape(n, tokens, self.heads, 4).transpose(1, 2)
        if self.split_heads:
            y = y.transpose(1, 2).reshape(n, tokens, self.heads, channels // self.heads)
        return self.out(y.transpose(1, 2).reshape(n, tokens, channels) if not self.split_heads else y.flatten(2))


class _Blurred(_ConvPair):
    def __init__(self):
        super().__init__(lambda m, x, y: m.blur(y))
        self.blur = _BlurDepthwise()


_IMAGE = (2, 3, 6, 6)

# (model factory, input shape, attribute -> value after pruning half of every group)
CASES = [
    pytest.param(lambda: _ConvPair(lambda m, x, y: y**2), _IMAGE, {"first.out_channels": 4}, id="pow-operator"),
    pytest.param(lambda: _ConvPair(lambda m, x, y: 2**y), _IMAGE, {"first.out_channels": 4}, id="rpow-operator"),
    pytest.param(
        lambda: _ConvPair(lambda m, x, y: y.contiguous().clone().nan_to_num().type_as(x)),
        _IMAGE, {"first.out_channels": 4}, id="identity-like",
    ),
    pytest.param(
        lambda: _ConvPair(lambda m, x, y: y * torch.ones_like(y).clamp_min(0.5)),
        _IMAGE, {"first.out_channels": 4}, id="like-constructor",
    ),
    pytest.param(lambda: _Maximum(), _IMAGE, {"first.out_channels": 4, "other.out_channels": 4}, id="maximum"),
    pytest.param(lambda: _MaskedFill(), _IMAGE, {"first.out_channels": 4}, id="masked-fill"),
    pytest.param(lambda: _PReLU(8), _IMAGE, {"first.out_channels": 4, "act.num_parameters": 4}, id="prelu-per-channel"),
    pytest.param(lambda: _PReLU(1), _IMAGE, {"first.out_channels": 4, "act.num_parameters": 1}, id="prelu-shared"),
    pytest.param(lambda: _SharedHeadCount(), _IMAGE, {"heads": 2}, id="one-head-count-two-reshapes"),
    pytest.param(lambda: _SizeReadFromInput(False), (2, 5, 6), {"inp.out_features": 8}, id="size-read-from-input"),
    pytest.param(
        lambda: _SizeReadFromInput(True), (2, 5, 6), {"inp.out_features": 8}, id="size-read-from-input-per-head"
    ),
    pytest.param(lambda: _Blurred(), _IMAGE, {"first.out_channels": 4, "blur.channels": 4}, id="functional-depthwise"),
    pytest.param(
        lambda: _PlainLayerNorm(functional=False), (2, 5, 6), {"fc1.out_features": 8, "fc2.out_features": 12},
        id="layer-norm-module-no-affine",
    ),
    pytest.param(
        lambda: _PlainLayerNorm(functional=True), (2, 5, 6), {"fc1.out_features": 8, "fc2.out_features": 12},
        id="layer-norm-functional-no-weight",
    ),
]


@pytest.mark.parametrize("build, shape, expected", CASES)
def test_half_pruned_block_runs(build, shape, expected):
    torch.manual_seed(0)
    model = build().eval()
    x = torch.randn(shape)
    with torch.no_grad():
        reference = model(x)
    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2
    )
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half)
    with torch.no_grad():
        assert pruned(x).shape == reference.shape
        assert torch.equal(prune_model(model=model, wessorin=wessorin, prune_labels=[])(x), reference)
    assert {name: getattr_complex(pruned, name) for name in expected} == expected
