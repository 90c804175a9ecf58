import pytest
import torch

from nuvra.optimize.kessaroon import (
    _AscentFunction,
    bdmm_upper_bound_lagrangian,
    clip_negative,
    clip_positive,
    make_gradient_ascent,
    mdmm_upper_bound_lagrangian,
)


def test_ascent_function_passes_values_and_negates_gradients():
    a, b = torch.ones(2), torch.zeros(3)
    assert _AscentFunction.forward(None, a) is a
    assert all(x is y for x, y in zip(_AscentFunction.forward(None, a, b), (a, b)))
    with pytest.raises(RuntimeError, match="^Kwargs are not supported for autograd ascent$"):
        _AscentFunction.forward(None, a, scale=2)
    assert torch.equal(_AscentFunction.backward(None, a), -a)
    assert all(torch.equal(x, -y) for x, y in zip(_AscentFunction.backward(None, a, b), (a, b)))

    x = torch.tensor([1.0, -2.0, 3.0], requires_grad=True)
    ascent = make_gradient_ascent(x)
    assert float(ascent.sum()) == 2.0
    ascent.sum().backward()
    assert torch.equal(x.grad, -torch.ones(3))


def test_clipping():
    values = torch.tensor([-2.0, 0.0, 3.0])
    assert torch.equal(clip_negative(values), torch.tensor([0.0, 0.0, 3.0]))
    assert torch.equal(clip_positive(values), torch.tensor([-2.0, 0.0, 0.0]))


def _lagrangian(function, constraint_loss, **extra):
    constraint_loss = torch.tensor(constraint_loss, requires_grad=True)
    multiplier = torch.tensor(0.5, requires_grad=True)
    result = function(torch.tensor(1.0), constraint_loss, multiplier, 10.0, **extra)
    result.backward()
    return float(result), float(constraint_loss.grad), float(multiplier.grad)


@pytest.mark.parametrize(
    "constraint_loss, value, constraint_gradient, multiplier_gradient",
    [
        # Over the bound: the damping adds to the multiplier, through a detached factor (4.5, not 8.5).
        (12.0, 10.0, 4.5, 2.0),
        (8.0, 0.0, 0.5, -2.0),
        (10.0, 1.0, 0.5, 0.0),
    ],
    ids=["over-bound", "under-bound", "on-bound"],
)
def test_mdmm(constraint_loss, value, constraint_gradient, multiplier_gradient):
    assert _lagrangian(mdmm_upper_bound_lagrangian, constraint_loss, damping=2.0) == pytest.approx(
        (value, constraint_gradient, multiplier_gradient)
    )


@pytest.mark.parametrize("constraint_loss, value", [(12.0, 2.0), (8.0, 0.0)], ids=["over-bound", "under-bound"])
def test_bdmm_equals_mdmm_without_damping(constraint_loss, value):
    basic = _lagrangian(bdmm_upper_bound_lagrangian, constraint_loss)
    assert basic[0] == value
    assert basic == _lagrangian(mdmm_upper_bound_lagrangian, constraint_loss, damping=0.0)
