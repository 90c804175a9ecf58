import numpy as np
import pytest
import torch

from nuvra.pruning.drelwick import (
    ChannelsSelectorConstraint,
    DefaultChannelsSelectorConstraint,
    DummyChannelsSelectorConstraint,
)

INVALID = '"low" must be  >=0, "high" must be < "number_of_channels", "low" must be <= "high" and "step" must be > 0'


class _Fixed(ChannelsSelectorConstraint):
    def __init__(self, triple):
        self.triple = triple

    def _get(self, number_of_channels):
        return self.triple


@pytest.mark.parametrize(
    "constraint, n, expected",
    [
        pytest.param(DefaultChannelsSelectorConstraint(), 100, (0, 75, 4), id="default-100"),
        pytest.param(DefaultChannelsSelectorConstraint(), 10, (0, 0, 1), id="default-small-gate-kept"),
        pytest.param(DefaultChannelsSelectorConstraint(), 64, (0, 48, 1), id="default-64-step-1"),
        pytest.param(DefaultChannelsSelectorConstraint(), 65, (0, 49, 4), id="default-65-step-4"),
        pytest.param(DefaultChannelsSelectorConstraint(), 512, (0, 384, 4), id="default-512"),
        pytest.param(DefaultChannelsSelectorConstraint(1, 0.29), 100, (0, 72, 4), id="truncated-product"),
        pytest.param(DefaultChannelsSelectorConstraint(relative_min_channels=1.0), 200, (0, 0, 4), id="keep-all"),
        pytest.param(DefaultChannelsSelectorConstraint(fixed_step=3), 100, (0, 75, 3), id="fixed-step"),
        pytest.param(DummyChannelsSelectorConstraint(), 1, (0, 0, 1), id="dummy-1"),
        pytest.param(DummyChannelsSelectorConstraint(), 64, (0, 63, 1), id="dummy-64"),
        pytest.param(_Fixed([0, 5, 1]), 10, (0, 5, 1), id="user-list-becomes-tuple"),
    ],
)
def test_get(constraint, n, expected):
    result = constraint.get(n)
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize(
    "constraint, prune_n, n, expected",
    [
        pytest.param(DefaultChannelsSelectorConstraint(), 75, 100, 75, id="at-high-off-grid"),
        pytest.param(DefaultChannelsSelectorConstraint(), 74, 100, 72, id="rounded-down"),
        pytest.param(DefaultChannelsSelectorConstraint(), -3, 100, 0, id="below-low"),
        pytest.param(DefaultChannelsSelectorConstraint(), 80, 100, 75, id="above-high"),
        pytest.param(DefaultChannelsSelectorConstraint(), 30, 65, 28, id="step-4"),
        pytest.param(DefaultChannelsSelectorConstraint(), 130, 512, 128, id="large-gate"),
        pytest.param(DefaultChannelsSelectorConstraint(fixed_step=3), 74, 100, 72, id="fixed-step"),
        pytest.param(DefaultChannelsSelectorConstraint(fixed_step=100), 74, 100, 0, id="step-beyond-high"),
        pytest.param(DummyChannelsSelectorConstraint(), 5, 1, 0, id="one-channel-gate"),
        pytest.param(_Fixed((2, 9, 3)), 2, 10, 2, id="exactly-low"),
        pytest.param(_Fixed((2, 9, 3)), 7, 10, 5, id="grid-from-low"),
    ],
)
def test_apply(constraint, prune_n, n, expected):
    result = constraint.apply(prune_n, n)
    assert type(result) is int and result == expected


@pytest.mark.parametrize(
    "constraint, n",
    [
        pytest.param(_Fixed((-1, 5, 1)), 10, id="low-negative"),
        pytest.param(_Fixed((0, 10, 1)), 10, id="high-not-below-size"),
        pytest.param(_Fixed((6, 5, 1)), 10, id="low-above-high"),
        pytest.param(_Fixed((0, 5, 0)), 10, id="step-zero"),
        pytest.param(DummyChannelsSelectorConstraint(), 0, id="dummy-empty-gate"),
        pytest.param(DefaultChannelsSelectorConstraint(), 0, id="default-empty-gate"),
    ],
)
def test_invalid_triple(constraint, n):
    with pytest.raises(ValueError) as info:
        constraint.get(n)
    assert str(info.value) == INVALID
    with pytest.raises(ValueError):
        constraint.apply(1, n)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        pytest.param({"absolute_min_channels": 0}, "absolute_min_channels must be > 0", id="absolute"),
        pytest.param({"relative_min_channels": 1.5}, "relative_min_channels must be >= 0.0 and <= 1.0", id="rel-high"),
        pytest.param({"relative_min_channels": -0.1}, "relative_min_channels must be >= 0.0 and <= 1.0", id="rel-low"),
        *[
            pytest.param({"relative_min_channels": nan}, "relative_min_channels must be >= 0.0 and <= 1.0", id=kind)
            for kind, nan in (
                ("rel-nan", float("nan")),
                ("rel-nan-numpy", np.float64("nan")),
                ("rel-nan-0d-tensor", torch.tensor(float("nan"))),
            )
        ],
        pytest.param({"fixed_step": 0}, "fixed_step must be None or > 0", id="step"),
        pytest.param(
            {"absolute_min_channels": 0, "relative_min_channels": 2.0, "fixed_step": 0},
            "absolute_min_channels must be > 0",
            id="absolute-reported-first",
        ),
        pytest.param(
            {"relative_min_channels": 2.0, "fixed_step": 0},
            "relative_min_channels must be >= 0.0 and <= 1.0",
            id="relative-before-step",
        ),
    ],
)
def test_default_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        DefaultChannelsSelectorConstraint(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: DefaultChannelsSelectorConstraint(absolute_min_channels=16.0), id="absolute-float"),
        pytest.param(lambda: DefaultChannelsSelectorConstraint(relative_min_channels="a"), id="relative-str"),
        pytest.param(lambda: DefaultChannelsSelectorConstraint(fixed_step=True), id="step-bool"),
        pytest.param(lambda: DummyChannelsSelectorConstraint().get(64.0), id="get-float"),
        pytest.param(lambda: DummyChannelsSelectorConstraint().get(np.int64(64)), id="get-numpy"),
        pytest.param(lambda: DummyChannelsSelectorConstraint().apply(True, 64), id="apply-bool"),
        pytest.param(lambda: _Fixed((0.0, 5.0, 1.0)).apply(3, 10), id="apply-float-result"),
        pytest.param(lambda: _Fixed(None).get(10), id="not-iterable"),
        pytest.param(lambda: ChannelsSelectorConstraint(), id="abstract-base"),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_settings_are_stored_converted_and_float_triples_pass_get():
    for value in (1, np.float64(1.0), torch.tensor(1.0)):
        constraint = DefaultChannelsSelectorConstraint(relative_min_channels=value)
        assert type(constraint._relative_min_channels) is float and constraint._relative_min_channels == 1.0
    assert DefaultChannelsSelectorConstraint(relative_min_channels=0.0).get(100) == (0, 84, 4)
    assert _Fixed((0.0, 5.0, 1.0)).get(10) == (0.0, 5.0, 1.0)
    with pytest.raises(ValueError):
        _Fixed((0, 5)).get(10)
