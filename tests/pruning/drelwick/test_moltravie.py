import logging
import os
import re
import stat
import tempfile
import warnings

import pulp
import pytest
import torch

from nuvra.pruning.drelwick import (
    ChannelsSelectorConstraint,
    DefaultChannelsSelectorConstraint,
    DummyChannelsSelectorConstraint,
    KnapsackPruningLabelSelector,
    PruningLabelSelector,
)
from nuvra.pruning.drelwick.base import get_most_pruned_labels
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import TOY_SIZE, LatencyRecorder, calibrate, ids, n_parameters, toy_cnn, toy_macs

LOGGER_NAME = "nuvra.pruning.drelwick.moltravie"


class _TenChannelGrid(ChannelsSelectorConstraint):
    """(2, 9, 3) for gates of ten channels, no restriction otherwise."""

    def _get(self, number_of_channels):
        return (2, 9, 3) if number_of_channels == 10 else (0, number_of_channels - 1, 1)


@pytest.fixture(scope="module")
def calibrated_small():
    torch.manual_seed(0)
    model = toy_cnn(widths=(10, 4))
    return model, calibrate(model, TOY_SIZE)


def _positions(items, gate_labels):
    """Each item's labels as sorted positions in its gate."""
    position = {label: index for index, label in enumerate(gate_labels)}
    return [sorted(position[label] for label in item.labels) for item in items]


def _gate_latency_estimate(model, wessorin, gate, selected, baseline):
    pruning = tuple(dict.fromkeys(gate[:-1] + tuple(selected)))
    n_unselected = sum(label not in selected for label in gate)
    return (baseline - toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=pruning, inplace=False))) / (
        n_unselected - 1
    )


@pytest.mark.parametrize(
    "strict, n_selected, expected_first_gate",
    [
        pytest.param(True, 0, [[0, 1], [0, 1, 2, 3, 4], list(range(8)), list(range(9))], id="strict-nested"),
        pytest.param(False, 0, [[0, 1], [2, 3, 4], [5, 6, 7], [8]], id="chunks"),
        pytest.param(True, 5, [[0, 1], [5, 6, 7], [5, 6, 7, 8]], id="strict-after-selection"),
        pytest.param(False, 5, [[0, 1], [5, 6, 7], [8]], id="chunks-after-selection"),
    ],
)
def test_items_of_one_iteration(calibrated_small, strict, n_selected, expected_first_gate):
    model, wessorin = calibrated_small
    target = 0.5 * toy_macs(model)
    selector = KnapsackPruningLabelSelector(target, toy_macs, strict, _TenChannelGrid())
    labels_by_gates, labels_score = PruningLabelSelector.extract_labels_info(wessorin)
    assert [len(gate) for gate in labels_by_gates] == [10, 4]
    selected = set(labels_by_gates[0][:n_selected])
    items, min_latency = selector._prepare_knapsack_items(model=model, wessorin=wessorin, selected_labels=selected)

    baseline = toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=tuple(selected), inplace=False))
    assert min_latency == pytest.approx(baseline - target)
    assert len(items) == 2 and _positions(items[0], labels_by_gates[0]) == expected_first_gate
    assert _positions(items[1], labels_by_gates[1]) == ([[0], [0, 1], [0, 1, 2]] if strict else [[0], [1], [2]])
    total_score = sum(labels_score.values())
    for gate_index, (gate_items, gate) in enumerate(zip(items, labels_by_gates)):
        estimate = _gate_latency_estimate(model, wessorin, gate, selected, baseline)
        assert [item.lp_variable.name for item in gate_items] == [f"item_{gate_index}_{i}" for i in range(len(gate_items))]
        for item in gate_items:
            assert item.lp_variable.isBinary()
            new = [label for label in item.labels if label not in selected]
            # Labels already removed neither cost score nor save latency again.
            assert item.score == pytest.approx(sum(labels_score[label] for label in new) / total_score)
            assert item.latency == pytest.approx(estimate * len(new))


def test_latency_estimates_replace_unusable_gates_by_a_tenth(calibrated_small):
    model, wessorin = calibrated_small
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    selected = set(labels_by_gates[1][:-1])  # one unselected label left in the second gate
    latency = LatencyRecorder(toy_macs)
    selector = KnapsackPruningLabelSelector(1.0, latency)
    estimates, baseline = selector._measure_one_ch_latency_by_gates(
        model=model, wessorin=wessorin, labels_by_gates=labels_by_gates, selected_labels=selected
    )
    first = _gate_latency_estimate(model, wessorin, labels_by_gates[0], selected, baseline)
    assert estimates == pytest.approx([first, first / 10.0])
    assert len(latency.values) == 2  # the baseline and the one gate with labels left

    latency.values.clear()
    estimates, baseline = selector._measure_one_ch_latency_by_gates(
        model=model, wessorin=wessorin, labels_by_gates=labels_by_gates, selected_labels=set()
    )
    assert latency.values[0] == baseline == toy_macs(model) and len(latency.values) == 3
    with pytest.raises(TypeError):
        selector._measure_one_ch_latency_by_gates(
            model=model, wessorin=wessorin, labels_by_gates=[list(labels_by_gates[0])], selected_labels=set()
        )


def _strict_prefixes(selected, labels_by_gates):
    return all(
        set(gate[: sum(label in selected for label in gate)]) == set(gate) & selected for gate in labels_by_gates
    )


@pytest.mark.parametrize("strict, ratio", [(True, 0.7), (False, 0.5)])
def test_meets_target_silently_with_private_solver_files(calibrated_toy, capfd, monkeypatch, tmp_path, strict, ratio):
    model, wessorin = calibrated_toy
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    solver_runs = []
    create_tmp_files = pulp.apis.core.LpSolver_CMD.create_tmp_files

    def recording_create_tmp_files(solver, name, *args):
        mode = stat.S_IMODE(os.stat(solver.tmpDir).st_mode)
        solver_runs.append((os.path.dirname(solver.tmpDir), mode, solver.timeLimit, solver.msg))
        return create_tmp_files(solver, name, *args)

    monkeypatch.setattr(pulp.apis.core.LpSolver_CMD, "create_tmp_files", recording_create_tmp_files)
    target = ratio * toy_macs(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        labels = KnapsackPruningLabelSelector(target, toy_macs, strict).select(model=model, wessorin=wessorin)
    assert labels and len(labels) == len(set(labels))
    assert toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False)) <= target
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    if strict:
        assert _strict_prefixes(set(labels), labels_by_gates)
    out = capfd.readouterr().out.lower()
    assert not any(word in out for word in ("cbc", "coin", "optimal solution"))
    # Every solver run writes into its own owner-only directory, removed afterwards.
    assert solver_runs and set(solver_runs) == {(str(tmp_path), 0o700, 60, False)}
    assert list(tmp_path.iterdir()) == []


def test_target_unreachable_under_the_constraint_selects_the_constrained_lightest_model(calibrated_toy):
    model, wessorin = calibrated_toy
    # All but one channel of every gate would meet the target; the constraint's
    # lightest model does not, and the shortcut measures that one.
    constraint = DefaultChannelsSelectorConstraint(absolute_min_channels=12)
    selector = KnapsackPruningLabelSelector(0.1 * toy_macs(model), toy_macs, channels_constraint=constraint)
    with pytest.warns(UserWarning, match="Even the most pruned model misses the target latency"):
        labels = selector.select(model=model, wessorin=wessorin)
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    assert labels == get_most_pruned_labels(labels_by_gates, constraint)
    assert all(len(set(gate) & set(labels)) == constraint.get(len(gate))[1] for gate in labels_by_gates)


def test_infeasible_program_raises(calibrated_toy):
    model, wessorin = calibrated_toy

    class Underestimating(KnapsackPruningLabelSelector):
        # Savings a thousandth of the measured ones cannot add up to the missing latency.
        def _measure_one_ch_latency_by_gates(self, *args, **kwargs):
            estimates, baseline = super()._measure_one_ch_latency_by_gates(*args, **kwargs)
            return [estimate * 1e-3 for estimate in estimates], baseline

    selector = Underestimating(0.1 * toy_macs(model), toy_macs)
    with pytest.raises(RuntimeError) as info:
        selector.select(model=model, wessorin=wessorin)
    assert str(info.value).startswith('best labels selection not found (solver status = "')
    assert str(info.value).endswith('Infeasible"')


def test_nearly_integral_solver_values_count_as_chosen(calibrated_toy):
    model, wessorin = calibrated_toy

    class NearlyIntegral(KnapsackPruningLabelSelector):
        def _solve(self, lp_problem):
            status = super()._solve(lp_problem)
            for variable in lp_problem.variables():
                variable.varValue = 0.9999999 if variable.varValue > 0.5 else 1e-7
            return status

    target = 0.7 * toy_macs(model)
    expected = KnapsackPruningLabelSelector(target, toy_macs).select(model=model, wessorin=wessorin)
    assert set(NearlyIntegral(target, toy_macs).select(model=model, wessorin=wessorin)) == set(expected)


def test_iterations_converge_and_log(calibrated_toy, caplog):
    model, wessorin = calibrated_toy
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    KnapsackPruningLabelSelector(0.6 * toy_macs(model), toy_macs).select(model=model, wessorin=wessorin)
    messages = [record.getMessage() for record in caplog.records if record.name == LOGGER_NAME]
    assert messages[0] == "started iteration #0"
    assert messages[1].startswith("selected ") and messages[1].endswith(" labels (0 on previous iteration)")
    assert messages[-1] == "selection algorithm converged"


def test_no_latency_left_to_gain_converges_with_a_warning(calibrated_toy):
    model, wessorin = calibrated_toy
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    most_pruned = n_parameters(
        prune_model(model=model, wessorin=wessorin, prune_labels=get_most_pruned_labels(labels_by_gates), inplace=False)
    )

    def only_all_gates_help(model_to_measure):
        return 10.0 if n_parameters(model_to_measure) == most_pruned else 100.0

    selector = KnapsackPruningLabelSelector(50.0, only_all_gates_help)
    with pytest.warns(UserWarning, match="miss the target latency"):
        assert selector.select(model=model, wessorin=wessorin) == []


@pytest.mark.parametrize(
    "max_iterations, expected_labels",
    [pytest.param(0, False, id="never-runs"), pytest.param(1, True, id="limit-reached")],
)
def test_iteration_limit_warns(calibrated_toy, max_iterations, expected_labels):
    model, wessorin = calibrated_toy
    # A strongly non-linear target needs more than one iteration.
    selector = KnapsackPruningLabelSelector(0.2 * toy_macs(model), toy_macs, max_iterations=max_iterations)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = selector.select(model=model, wessorin=wessorin)
    messages = [str(warning.message) for warning in caught]
    assert messages[0] == "The maximum number of iterations has been reached. Selection algorithm did not converge."
    assert bool(labels) == expected_labels
    # The selection reached (the model itself when no iteration ran) is measured
    # once more, and misses this target.
    assert len(messages) == 2 and "miss the target latency" in messages[1]


def test_shortcut_list_is_returned_without_iterations(calibrated_toy, caplog):
    model, wessorin = calibrated_toy
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    latency = LatencyRecorder(toy_macs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert KnapsackPruningLabelSelector(toy_macs(model), latency).select(model=model, wessorin=wessorin) == []
    assert len(latency.values) == 1
    assert not [record for record in caplog.records if record.name == LOGGER_NAME]


def test_settings():
    selector = KnapsackPruningLabelSelector(2, toy_macs, max_iterations=0)
    assert type(selector.target_latency) is float and selector.target_latency == 2.0
    assert selector.max_iterations == 0 and selector.strict_label_order is True
    assert selector._solver_execution_time_limit == 60
    assert isinstance(selector._channels_constraint, DummyChannelsSelectorConstraint)
    assert selector._channels_constraint is not KnapsackPruningLabelSelector(2, toy_macs)._channels_constraint
    for bad in (0, -1):
        with pytest.raises(ValueError, match='^"target_latency" must be > 0$'):
            KnapsackPruningLabelSelector(bad, toy_macs)
        with pytest.raises(ValueError, match='^"target_latency" must be > 0$'):
            selector.target_latency = bad
    with pytest.raises(ValueError, match='^"max_iterations" must be >= 1$'):
        selector.max_iterations = 0
    for bad in (2.0, True):
        with pytest.raises(TypeError):
            selector.max_iterations = bad
        with pytest.raises(TypeError):
            KnapsackPruningLabelSelector(2, toy_macs, max_iterations=bad)
    with pytest.raises(TypeError):
        selector._select(model=None, wessorin=None, selected_labels=frozenset())
    assert selector.target_latency == 2.0 and selector.max_iterations == 0


@pytest.mark.parametrize(
    "limit, error, message",
    [
        pytest.param(0, ValueError, '"solver_execution_time_limit" must be > 0 seconds or None, got 0', id="zero"),
        pytest.param(-1.5, ValueError, '"solver_execution_time_limit" must be > 0 seconds or None, got -1.5', id="negative"),
        pytest.param(float("nan"), ValueError, '"solver_execution_time_limit" must be > 0 seconds or None, got nan', id="nan"),
        pytest.param("60", TypeError, "Argument 'solver_execution_time_limit' has incorrect type (expected float, got str)",
                     id="text"),
        pytest.param(True, TypeError, "Argument 'solver_execution_time_limit' has incorrect type (expected float, got bool)",
                     id="bool"),
    ],
)
def test_a_time_limit_the_solver_cannot_run_with_is_refused_before_anything_runs(limit, error, message):
    latency = LatencyRecorder(toy_macs)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        KnapsackPruningLabelSelector(2, latency, solver_execution_time_limit=limit)
    assert latency.values == []


@pytest.mark.parametrize("limit", [None, 0.5, 5, float("inf")], ids=["no-limit", "float", "int", "infinite"])
def test_time_limits_the_solver_runs_with_are_kept(limit):
    assert KnapsackPruningLabelSelector(2, toy_macs, solver_execution_time_limit=limit)._solver_execution_time_limit is limit


def test_scores_that_are_all_zero_weigh_labels_alike():
    torch.manual_seed(0)
    model = toy_cnn()
    wessorin = calibrate(model, TOY_SIZE, n_batches=1)
    for channel_gate in wessorin.gate_container.values():
        for group_gate in channel_gate.channel_group_gates:
            group_gate.weight.grad.zero_()
    target = 0.7 * toy_macs(model)
    labels = KnapsackPruningLabelSelector(target, toy_macs).select(model=model, wessorin=wessorin)
    assert toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False)) <= target


@pytest.mark.parametrize(
    "constraint, far_below",
    [
        pytest.param(None, False, id="channel-by-channel-lands-close"),
        pytest.param(DefaultChannelsSelectorConstraint(fixed_step=8), True, id="chunks-of-eight-land-far-below"),
    ],
)
def test_a_selection_far_below_the_target_is_warned_about_with_its_distance(calibrated_toy, constraint, far_below):
    model, wessorin = calibrated_toy
    target = 0.95 * toy_macs(model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = KnapsackPruningLabelSelector(target, toy_macs, channels_constraint=constraint).select(
            model=model, wessorin=wessorin
        )
    landed = toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False))
    messages = [str(warning.message) for warning in caught if "below the target" in str(warning.message)]
    assert landed <= target and (landed < 0.98 * target) == far_below
    assert len(messages) == int(far_below)
    if far_below:
        assert messages[0].startswith(f"The selected pruning lands {1 - landed / target:.1%} below the target latency")
        assert messages[0].endswith("smaller chunks (a finer step of the channel constraint) may land closer")
