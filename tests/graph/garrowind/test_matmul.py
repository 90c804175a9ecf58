import pytest
import torch
import torch.nn as nn

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.garrowind.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern


class _Products(nn.Module):
    def __init__(self, forward):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(4, 3))
        self.other = nn.Parameter(torch.randn(3, 4))
        self.bias = nn.Parameter(torch.randn(3))
        self.scalar_bias = nn.Parameter(torch.randn(1))
        self.vector = nn.Parameter(torch.randn(4))
        self._forward = forward

    def forward(self, x):
        return self._forward(self, x)


_PATTERNS = (LinearLikeMatmulWithBiasTransformPattern(), LinearLikeMatmulTransformPattern())


@pytest.mark.parametrize(
    "forward, linears",
    [
        (lambda m, x: torch.matmul(x, m.weight), [(4, 3, False)]),
        (lambda m, x: x @ m.weight + m.bias, [(4, 3, True)]),
        (lambda m, x: m.bias + torch.matmul(x, m.weight), [(4, 3, True)]),
        (lambda m, x: torch.matmul(x, m.weight) + m.scalar_bias, [(4, 3, True)]),
        (lambda m, x: torch.add(torch.matmul(x, m.weight), m.bias, alpha=2), [(4, 3, False)]),
        (lambda m, x: torch.matmul(x, m.weight) + m.vector[:3], [(4, 3, False)]),
        (lambda m, x: torch.matmul(m.other, x.transpose(-1, -2)), []),
        (lambda m, x: torch.matmul(x, m.weight) + m.weight.sum(), []),
        (lambda m, x: torch.matmul(x, m.vector), []),
        (lambda m, x: x.matmul(m.weight), []),
    ],
    ids=["matmul", "with-bias", "bias-first", "broadcast-bias", "alpha-add", "computed-bias", "weight-first",
         "weight-used-twice", "vector", "method"],
)
def test_linear_like_products_become_linear_layers(forward, linears):
    model = _Products(forward)
    result = wrentham(model, _PATTERNS, error_if_patterns_not_found=False)
    found = [m for m in result.modules() if isinstance(m, nn.Linear)]
    assert [(m.in_features, m.out_features, m.bias is not None) for m in found] == linears
    x = torch.randn(2, 5, 4)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x))


class _FixedProjection(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("projection", torch.randn(4, 3))
        self.shift = nn.Parameter(torch.randn(3), requires_grad=False)
        self.head = nn.Parameter(torch.randn(3, 2))

    def forward(self, x):
        return torch.matmul(torch.matmul(x, self.projection) + self.shift, self.head)


def test_linear_layers_train_only_what_the_model_trains():
    # A buffer or a frozen parameter does not become a trained weight.
    result = wrentham(_FixedProjection(), _PATTERNS)
    linears = [m for m in result.modules() if isinstance(m, nn.Linear)]
    assert [(m.weight.requires_grad, None if m.bias is None else m.bias.requires_grad) for m in linears] == [
        (False, False), (True, None)
    ]
