import pytest
import torch

from nuvra.optimize.base import BaseSearchSpaceOptimizer


class _Recording(BaseSearchSpaceOptimizer):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.events = []

    def _step(self, closure):
        self.events.append("_step")
        return closure()


class _RecordingOptimizer(torch.optim.SGD):
    def __init__(self, params, events):
        super().__init__(params, lr=0.5)
        self.events = events

    def step(self, *args, **kwargs):
        self.events.append(("step", args, kwargs))
        return super().step()


def test_step_runs_the_subclass_step_once_then_the_update_without_the_closure():
    weight = torch.nn.Parameter(torch.ones(2))
    space = torch.nn.Module()
    events = []
    optimizer = _Recording(space, _RecordingOptimizer([weight], events))
    optimizer.events = events

    def closure():
        events.append("closure")
        optimizer.zero_grad()
        weight.sum().backward()
        return 7.0

    assert optimizer.step(closure) == 7.0
    assert events == ["_step", "closure", ("step", (), {})]
    assert weight.tolist() == [0.5, 0.5]
    assert optimizer.search_space is space and optimizer._model is space
    optimizer.zero_grad()
    assert weight.grad is None
    with pytest.raises(ValueError, match="^A closure is required"):
        optimizer.step()


def test_unknown_options_are_refused_and_the_base_is_abstract():
    optimizer = torch.optim.SGD([torch.nn.Parameter(torch.ones(1))], lr=0.1)
    with pytest.raises(ValueError, match=r"^Got unknown extra args \(\{'mystery': 1\}\)\.$"):
        _Recording(torch.nn.Module(), optimizer, mystery=1)
    with pytest.raises(TypeError):
        BaseSearchSpaceOptimizer(torch.nn.Module(), optimizer)


def test_a_state_snapshot_is_not_changed_by_later_steps_and_loads_again():
    weight = torch.nn.Parameter(torch.ones(2))
    optimizer = _Recording(torch.nn.Module(), torch.optim.Adam([weight], lr=0.1))

    def closure():
        optimizer.zero_grad()
        (weight * torch.tensor([1.0, 2.0])).sum().backward()

    optimizer.step(closure)
    snapshot = optimizer.state_dict()
    saved = snapshot["state"][0]["exp_avg"].clone()
    for _ in range(2):
        optimizer.step(closure)
        assert torch.equal(snapshot["state"][0]["exp_avg"], saved)
        optimizer.load_state_dict(snapshot)
        assert torch.equal(optimizer.optimizer.state[weight]["exp_avg"], saved)
