import logging
import warnings

import optuna
import pytest

from nuvra.pruning.drelwick.optuna_drelwick.ferrowynd import DefaultLabelSelectorObjective, LabelSelectorObjective
from nuvra.pruning.drelwick.pirrasco import (
    ChannelsSelectorConstraint,
    DefaultChannelsSelectorConstraint,
    DummyChannelsSelectorConstraint,
)
from tests.pruning.drelwick.helpers import LatencyRecorder, hand_record, ids, toy_macs


class ScriptedLatencyObjective(DefaultLabelSelectorObjective):
    """Measures no model: the empty pruning has latency 64, any other ``self.latency``."""

    latency = 48.0

    def _calc_latency(self, pruning_labels):
        return 64.0 if not pruning_labels else self.latency


def _finished(params):
    """A finished trial holding ``params``."""
    distributions = {name: optuna.distributions.IntDistribution(0, 10) for name in params}
    return optuna.trial.create_trial(params=params, distributions=distributions, value=0.0)


def _objective(record, latency=48.0, **kwargs):
    ScriptedLatencyObjective.latency = latency
    settings = dict(target_latency=32, latency_calculation_function=None, latency_penalty=300, channels_constraint=None)
    settings.update(kwargs)
    return ScriptedLatencyObjective(model=None, wessorin=record, **settings)


# Scores: gate 0 holds labels 0 (2) and 1 (3), gate 1 labels 2 (1) and 3 (2): baseline score 8.
SCORED_RECORD = hand_record(([0, 1], [2.0, 3.0]), ([2, 3], [1.0, 2.0]))


@pytest.mark.parametrize(
    "latency, expected_value, expected_diff",
    [
        pytest.param(48.0, -18.0, 16.0, id="above-target"),
        pytest.param(16.0, -18.0, -16.0, id="below-target-same-penalty"),
        pytest.param(32.0, 0.75, 0.0, id="on-target-no-penalty"),
    ],
)
def test_value_is_kept_score_share_minus_squared_relative_latency_gap(latency, expected_value, expected_diff):
    objective = _objective(SCORED_RECORD, latency)
    trial = optuna.trial.FixedTrial({"gate_0": 1, "gate_1": 0})
    assert objective(trial) == pytest.approx(expected_value)
    assert trial.user_attrs["log"] == {"normalized_score": 0.75, "latency_diff": expected_diff}
    assert list(trial.user_attrs["log"]) == ["normalized_score", "latency_diff"]


@pytest.mark.parametrize(
    "params, expected",
    [
        pytest.param({"gate_0": 0, "gate_1": 0}, [], id="nothing-pruned"),
        pytest.param({"gate_0": 1, "gate_1": 1}, [2], id="shared-label-once"),
        pytest.param({"gate_0": 2, "gate_1": 2}, [2, 0, 3], id="gate-order-then-prefix"),
        pytest.param({"gate_0": 0, "gate_1": 7}, [2, 3], id="count-past-high-prunes-high"),
    ],
)
def test_trial_to_pruning_labels_takes_each_gates_prefix(params, expected):
    # Label 2 lies in both gates and scores lowest in each (1 + 1).
    record = hand_record(([0, 1, 2], [5.0, 6.0, 1.0]), ([2, 3, 4], [1.0, 4.0, 7.0]))
    objective = _objective(record)
    assert ids(objective.trial_to_pruning_labels(_finished(params))) == expected


def test_errors_of_trials_constraints_and_label_lists():
    objective = _objective(SCORED_RECORD)
    with pytest.raises(KeyError, match="gate_1"):
        objective.trial_to_pruning_labels(_finished({"gate_0": 0}))
    for method in (DefaultLabelSelectorObjective._calc_score, DefaultLabelSelectorObjective._calc_latency):
        with pytest.raises(TypeError, match="expected list, got tuple"):
            method(objective, ())

    class Broken(ChannelsSelectorConstraint):
        def _get(self, number_of_channels):
            return 0, number_of_channels, 1

    with pytest.raises(ValueError, match='"high" must be < "number_of_channels"'):
        _objective(SCORED_RECORD, channels_constraint=Broken())(optuna.trial.FixedTrial({"gate_0": 0, "gate_1": 0}))


def test_objective_classes_are_abstract_until_both_operations_exist():
    class OnlyCall(LabelSelectorObjective):
        def __call__(self, trial):
            return 0.0

    for cls in (LabelSelectorObjective, OnlyCall):
        with pytest.raises(TypeError):
            cls()


def test_study_over_a_calibrated_model(calibrated_toy):
    model, wessorin = calibrated_toy
    measured = []
    latency = LatencyRecorder(lambda pruned: measured.append(pruned) or toy_macs(pruned))
    objective = DefaultLabelSelectorObjective(model, wessorin, 0.5 * toy_macs(model), latency, 300.0, None)
    assert latency.values == [toy_macs(model)]
    study = optuna.create_study(direction="maximize", sampler=optuna.samplers.RandomSampler(seed=0))
    study.optimize(objective, n_trials=4)
    assert len(latency.values) == 5
    sizes = [len(gate) for gate in objective._labels_by_gates]
    constraint = DummyChannelsSelectorConstraint()
    for trial in study.trials:
        bounds = [trial.distributions[f"gate_{i}"] for i in range(len(sizes))]
        assert [(d.low, d.high, d.step) for d in bounds] == [constraint.get(size) for size in sizes]
        assert trial.user_attrs["log"]["latency_diff"] == latency.values[trial.number + 1] - 0.5 * toy_macs(model)
    # A finished trial converts too, and an all-zero trial keeps everything.
    labels = objective.trial_to_pruning_labels(study.best_trial)
    assert set(labels) <= set(objective._labels_score) and len(labels) == len(set(labels))
    unpruned = optuna.trial.FixedTrial({f"gate_{i}": 0 for i in range(len(sizes))})
    assert objective(unpruned) == pytest.approx(1.0 - 0.25 * 300.0)
    assert all(pruned is not model for pruned in measured)


class _Bounds(ChannelsSelectorConstraint):
    """``(low, high, step)``, with ``high`` below every gate's size."""

    def __init__(self, low, high, step):
        self.triple = (low, high, step)

    def _get(self, number_of_channels):
        low, high, step = self.triple
        return low, min(high, number_of_channels - 1), step


@pytest.mark.parametrize(
    "n_channels, constraint, expected",
    [
        pytest.param(70, DefaultChannelsSelectorConstraint(), (0, 56, 4), id="top-off-the-grid-next-grid-count"),
        pytest.param(80, DefaultChannelsSelectorConstraint(), (0, 60, 4), id="top-on-the-grid-kept"),
        pytest.param(13, DefaultChannelsSelectorConstraint(1, 0.25, 4), (0, 12, 4), id="prime-count"),
        pytest.param(2, DefaultChannelsSelectorConstraint(1, 0.25, 4), (0, 4, 4), id="count-below-the-step"),
        pytest.param(16, DefaultChannelsSelectorConstraint(), (0, 0, 1), id="count-equal-to-the-minimum"),
        pytest.param(1, DummyChannelsSelectorConstraint(), (0, 0, 1), id="one-channel"),
        pytest.param(12, _Bounds(1, 10, 4), (1, 13, 4), id="grid-counted-from-low"),
    ],
)
def test_gate_ranges_reach_every_admitted_count_and_raise_no_warning(n_channels, constraint, expected):
    record = hand_record((list(range(n_channels)), [1.0] * n_channels), ([1000, 1001], [1.0, 1.0]))
    objective = _objective(record, channels_constraint=constraint)
    sampler = optuna.samplers.TPESampler(seed=0, multivariate=True, n_startup_trials=2)
    study = optuna.create_study(direction="maximize", sampler=sampler)
    optuna_lines = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = optuna_lines.append
    optuna.logging.get_logger("optuna").addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            study.optimize(objective, n_trials=6)
    finally:
        optuna.logging.get_logger("optuna").removeHandler(handler)
    assert [str(warning.message) for warning in caught] == [] and optuna_lines == []
    low, top, step = expected
    # The grid's counts, rounded by the constraint, are every count it admits:
    # the top one too (which the latency-bounds shortcut measures).
    admitted = {constraint.apply(count, n_channels) for count in range(n_channels + 1)}
    assert {constraint.apply(count, n_channels) for count in range(low, top + 1, step)} == admitted
    for trial in study.trials:
        distribution = trial.distributions["gate_0"]
        assert (distribution.low, distribution.high, distribution.step) == expected
        n_pruned = constraint.apply(trial.params["gate_0"], n_channels)
        assert [i for i in ids(objective.trial_to_pruning_labels(trial)) if i < 1000] == list(range(n_pruned))
