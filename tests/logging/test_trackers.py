import pytest
import torch

from nuvra.logging.trackers import RunningMeanLogger


@pytest.mark.parametrize(
    "momentum, values, expected",
    [
        (0.9, [0.0, 1.0], 0.09999999999999998),
        (0.9, [3, 5], 3.2),
        (0.9, [10.0, 20.0], 11.0),
        (0.0, [1.0, 2.0, 7.0], 7.0),
        (1, [1.0, 2.0, 7.0], 1.0),
    ],
    ids=["default-complement", "ints", "floats", "latest-only", "first-only"],
)
def test_running_mean(momentum, values, expected):
    tracker = RunningMeanLogger(momentum)
    assert tracker.running_value is None
    for value in values:
        tracker.running_value = value
    assert tracker.running_value == expected


def test_tensors_are_kept_without_their_graph():
    tracker = RunningMeanLogger()
    weight = torch.ones(3, requires_grad=True)
    for scale in (2, 4):
        tracker.running_value = (weight * scale).sum()
        # No autograd graph is kept alive from one step to the next.
        assert tracker.running_value.grad_fn is None and not tracker.running_value.requires_grad
    assert float(tracker.running_value) == pytest.approx(6.6)


def test_refusals():
    with pytest.raises(TypeError):
        RunningMeanLogger("0.9")
    tracker = RunningMeanLogger()
    tracker.running_value = None
    assert tracker.running_value is None
    tracker.running_value = 2.0
    with pytest.raises(TypeError):
        tracker.running_value = None
    assert tracker.running_value == 2.0
    with pytest.raises(AttributeError):
        del tracker.running_value
