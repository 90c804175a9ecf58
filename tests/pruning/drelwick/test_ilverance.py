import math
import warnings

import pytest

from nuvra.pruning.drelwick import GlobalLatencyPruningLabelSelector, PruningLabelSelector
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import LatencyRecorder, n_parameters, toy_macs

SHORTCUT_CALLS = 2  # the unpruned and the most pruned model


def _ranking(wessorin):
    labels_by_gates, labels_score = PruningLabelSelector.extract_labels_info(wessorin)
    most_important = {gate[-1] for gate in labels_by_gates}
    candidates = [label for label in labels_score if label not in most_important]
    return sorted(candidates, key=labels_score.__getitem__), len(labels_score)


def _latency_of(model, wessorin, labels, function=toy_macs):
    return function(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False))


def _select(selector, model, wessorin):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return selector.select(model=model, wessorin=wessorin)


@pytest.mark.parametrize("ratio", [0.35, 0.6, 0.9])
def test_keeps_the_most_labels_within_the_target(calibrated_toy, ratio):
    model, wessorin = calibrated_toy
    target = ratio * toy_macs(model)
    labels = _select(GlobalLatencyPruningLabelSelector(target, toy_macs), model, wessorin)
    ranking, _ = _ranking(wessorin)
    assert labels == ranking[: len(labels)]
    assert _latency_of(model, wessorin, labels) <= target
    # Keeping one more label breaks the budget.
    assert _latency_of(model, wessorin, labels[:-1]) > target


def test_latency_equal_to_target_meets_it(calibrated_toy):
    model, wessorin = calibrated_toy
    ranking, _ = _ranking(wessorin)
    target = _latency_of(model, wessorin, ranking[:20])
    assert _select(GlobalLatencyPruningLabelSelector(target, toy_macs), model, wessorin) == ranking[:20]


def test_resnet18_bisection_meets_target_in_logarithmic_calls(calibrated_resnet18):
    model, wessorin = calibrated_resnet18
    latency = LatencyRecorder(n_parameters)
    target = 0.6 * n_parameters(model)
    labels = _select(GlobalLatencyPruningLabelSelector(target, latency), model, wessorin)
    ranking, _ = _ranking(wessorin)
    assert labels and labels == ranking[: len(labels)]
    assert _latency_of(model, wessorin, labels, n_parameters) <= target
    bisection_calls = len(latency.values) - SHORTCUT_CALLS
    assert 1 <= bisection_calls <= math.floor(math.log2(len(ranking))) + 1


def test_selector_callback(calibrated_toy):
    model, wessorin = calibrated_toy
    ranking, total = _ranking(wessorin)
    n_fixed = total - len(ranking)
    target = 0.5 * toy_macs(model)
    seen = []

    def stop_at_once(current_latency, target_latency):
        seen.append((current_latency, target_latency))
        return True

    latency = LatencyRecorder(toy_macs)
    labels = _select(GlobalLatencyPruningLabelSelector(target, latency, stop_at_once), model, wessorin)
    assert labels == ranking[: total - (n_fixed + total) // 2]
    assert seen == [(latency.values[-1], target)] and len(latency.values) == SHORTCUT_CALLS + 1

    calls = []
    never = GlobalLatencyPruningLabelSelector(target, latency, lambda *args: calls.append(args) or False)
    latency.values.clear()
    assert _select(never, model, wessorin) == _select(GlobalLatencyPruningLabelSelector(target, toy_macs), model, wessorin)
    assert calls == [(value, target) for value in latency.values[SHORTCUT_CALLS:]]


@pytest.mark.parametrize(
    "ratio, expected_calls",
    [pytest.param(1.0, 1, id="already-within"), pytest.param(1e-6, 2, id="unreachable")],
)
def test_shortcut_answers_without_search(calibrated_toy, ratio, expected_calls):
    model, wessorin = calibrated_toy
    latency = LatencyRecorder(toy_macs)
    selector = GlobalLatencyPruningLabelSelector(ratio * toy_macs(model), latency)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        labels = selector.select(model=model, wessorin=wessorin)
    assert len(latency.values) == expected_calls
    ranking, _ = _ranking(wessorin)
    assert sorted(map(int, labels)) == (sorted(map(int, ranking)) if ratio < 1 else [])


def test_no_measured_selection_within_target_warns_and_prunes_all_candidates(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.5 * toy_macs(model)

    def noisy(model_to_measure):
        # Honest for the shortcut's two measurements, then always over budget.
        noisy.calls += 1
        return toy_macs(model_to_measure) if noisy.calls <= SHORTCUT_CALLS else 2 * target

    noisy.calls = 0
    with pytest.warns(UserWarning, match="No measured selection meets the target latency"):
        labels = GlobalLatencyPruningLabelSelector(target, noisy).select(model=model, wessorin=wessorin)
    ranking, _ = _ranking(wessorin)
    assert labels == ranking


def test_target_latency_validation():
    selector = GlobalLatencyPruningLabelSelector(2, toy_macs)
    assert type(selector.target_latency) is float and selector.target_latency == 2.0
    for bad in (0, -1.0, float("nan")):
        with pytest.raises(ValueError, match='^"target_latency" must be > 0$'):
            GlobalLatencyPruningLabelSelector(bad, toy_macs)
        with pytest.raises(ValueError):
            selector.target_latency = bad
    assert selector.target_latency == 2.0
    with pytest.raises(TypeError):
        GlobalLatencyPruningLabelSelector("fast", toy_macs)
