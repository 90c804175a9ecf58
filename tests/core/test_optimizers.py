import pytest
import torch

from nuvra.core.optimizers import SGD, Adam, _custom_zero_grad


def _with_gradients(cls):
    used, unused = torch.nn.Parameter(torch.ones(3)), torch.nn.Parameter(torch.ones(2))
    optimizer = cls([used, unused], lr=0.1)
    (used * 2).sum().backward()
    return optimizer, used, unused


@pytest.fixture(params=[Adam, SGD], ids=["Adam", "SGD"])
def optimizer_cls(request):
    return request.param


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {}), ((), {"set_to_none": False}), ((False,), {"set_to_none": False})],
    ids=["default", "truthy", "set-to-none-false", "set-to-none-decides"],
)
def test_zeroing_keeps_the_gradient_tensor(optimizer_cls, args, kwargs):
    optimizer, used, unused = _with_gradients(optimizer_cls)
    grad = used.grad
    optimizer.zero_grad(*args, **kwargs)
    assert used.grad is grad and torch.equal(grad, torch.zeros(3))
    assert unused.grad is None


@pytest.mark.parametrize(
    "args, kwargs",
    [((False,), {}), ((), {"normal_mode": False}), ((0,), {}), ((None,), {}), ((), {"set_to_none": True})],
    ids=["positional", "keyword", "zero", "none", "set-to-none"],
)
def test_release_sets_gradients_to_none_and_step_changes_nothing(optimizer_cls, args, kwargs):
    optimizer, used, unused = _with_gradients(optimizer_cls)
    optimizer.zero_grad(*args, **kwargs)
    assert used.grad is None and unused.grad is None
    optimizer.step()
    assert torch.equal(used.detach(), torch.ones(3))


def test_custom_zero_grad_works_on_any_optimizer():
    optimizer, used, _ = _with_gradients(torch.optim.Adam)
    _custom_zero_grad(optimizer, False)
    assert used.grad is None
    with pytest.raises(TypeError, match="unexpected keyword"):
        Adam([used]).zero_grad(foreach=True)
