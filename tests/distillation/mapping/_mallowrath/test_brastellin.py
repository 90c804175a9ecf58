import re

import pytest
import torch
import torch.nn as nn

from nuvra.distillation.mapping._mallowrath.brastellin import NNModuleOutputReplacer


class _Net(nn.Module):
    """``a`` then ``b`` (or only ``b`` when ``skip_a``), ``shared`` applied twice."""

    def __init__(self):
        super().__init__()
        self.a = nn.Linear(3, 3)
        self.b = nn.Linear(3, 3)
        self.shared = nn.Tanh()
        self.unused = nn.ReLU()

    def forward(self, x, skip_a=False, scale=1.0):
        if not skip_a:
            x = self.a(x)
        x = self.shared(self.shared(self.b(x)))
        return x * scale


def _hook_count(model):
    return sum(len(module._forward_hooks) for module in model.modules())


def _saved(model):
    return [name for name, module in model.named_modules() if hasattr(module, "saved_output")]


@pytest.fixture
def net():
    return _Net()


def test_wrapper_returns_target_outputs_and_revert_restores(net):
    x = torch.randn(2, 3)
    expected = net(x, scale=2.0)
    replacer = NNModuleOutputReplacer(net, [net.b, net.a])
    wrapper = replacer.replace()
    b_out, a_out = wrapper(x, scale=2.0)
    assert torch.equal(a_out, net.a(x)) and torch.equal(b_out, net.b(net.a(x)))
    assert _hook_count(net) == 2
    assert list(wrapper.state_dict()) == [f"_main_module.{key}" for key in net.state_dict()]

    (a_out.sum() + b_out.sum()).backward()
    assert net.a.weight.grad is not None and net.b.weight.grad is not None

    assert replacer.revert() is net
    assert _hook_count(net) == 0 and _saved(net) == []
    assert torch.equal(net(x, scale=2.0), expected)


def test_target_run_twice_gives_its_last_output(net):
    x = torch.randn(2, 3)
    (out,) = NNModuleOutputReplacer(net, [net.shared]).replace()(x)
    assert torch.equal(out, torch.tanh(torch.tanh(net.b(net.a(x)))))


def test_skipped_target_never_returns_an_earlier_output(net):
    wrapper = NNModuleOutputReplacer(net, [net.a, net.b]).replace()
    first_a, _ = wrapper(torch.randn(2, 3))
    with pytest.raises(RuntimeError, match=re.escape("Target module 'a' (Linear) did not run in this call")):
        wrapper(torch.randn(2, 3), skip_a=True)
    assert not hasattr(net.a, "saved_output")
    second_a, _ = wrapper(torch.randn(2, 3))
    assert not torch.equal(first_a, second_a)


def test_target_that_never_runs(net):
    replacer = NNModuleOutputReplacer(net, [net.unused])
    wrapper = replacer.replace()
    with pytest.raises(RuntimeError, match="'unused' .* did not run in this call"):
        wrapper(torch.randn(2, 3))
    replacer.revert()
    assert _hook_count(net) == 0


def test_target_listed_twice(net):
    replacer = NNModuleOutputReplacer(net, [net.b, net.b])
    first, second = replacer.replace()(torch.randn(2, 3))
    assert first is second and len(net.b._forward_hooks) == 2
    replacer.revert()
    assert _hook_count(net) == 0 and _saved(net) == []


def test_replace_and_revert_states(net):
    replacer = NNModuleOutputReplacer(net, [net.a])
    with pytest.raises(RuntimeError, match="^Nothing to revert$"):
        replacer.revert()
    old_wrapper = replacer.replace()
    with pytest.raises(RuntimeError, match="^Output replacer can be applied only once$"):
        replacer.replace()
    assert len(net.a._forward_hooks) == 1
    replacer.revert()
    with pytest.raises(RuntimeError, match="did not run in this call"):
        old_wrapper(torch.randn(2, 3))
    new_wrapper = replacer.replace()
    assert new_wrapper is not old_wrapper and len(new_wrapper(torch.randn(2, 3))) == 1
    replacer.revert()


def test_target_that_is_not_a_module_leaves_revertible_hooks(net):
    replacer = NNModuleOutputReplacer(net, [net.a, "b"])
    with pytest.raises(AttributeError):
        replacer.replace()
    assert len(net.a._forward_hooks) == 1
    replacer.revert()
    assert _hook_count(net) == 0


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda m: NNModuleOutputReplacer(m, []), ValueError, "Nothing to replace"),
        (lambda m: NNModuleOutputReplacer(m, (m.a,)), TypeError, "Argument 'outputs' has incorrect type (expected list, got tuple)"),
        (lambda m: NNModuleOutputReplacer._OutputWrapper(m, None), TypeError, "Argument 'targets' has incorrect type (expected list, got NoneType)"),
    ],
    ids=["empty", "tuple", "wrapper-none"],
)
def test_constructor_errors(net, build, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        build(net)


class _ReturnsParameter(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(2))

    def forward(self, x):
        return self.weight


def test_saved_output_stays_out_of_saved_state():
    model = nn.Sequential(_ReturnsParameter())
    keys = list(model.state_dict())
    replacer = NNModuleOutputReplacer(model, [model[0]])
    (out,) = replacer.replace()(torch.ones(1))
    assert out is model[0].weight
    assert list(model.state_dict()) == keys and len(list(model.parameters())) == 1
    replacer.revert()


def _fail_after_the_targets(wrapper, net):
    with pytest.raises(TypeError):
        wrapper(torch.randn(2, 3), scale="not a number")


@pytest.mark.parametrize(
    "call",
    [
        lambda wrapper, net: wrapper(torch.randn(2, 3)),
        lambda wrapper, net: net(torch.randn(2, 3)),
        _fail_after_the_targets,
    ],
    ids=["wrapper-call", "direct-model-call", "wrapper-call-failing-after-the-targets"],
)
def test_targets_hold_no_output_outside_wrapper_calls(net, call):
    # Kept outputs would pin their autograd graphs and make the model impossible to deep-copy.
    replacer = NNModuleOutputReplacer(net, [net.a, net.shared])
    wrapper = replacer.replace()
    call(wrapper, net)
    assert _saved(net) == []
    net(torch.randn(2, 3))
    assert _saved(net) == []
    assert len(wrapper(torch.randn(2, 3))) == 2 and _saved(net) == []
    replacer.revert()
