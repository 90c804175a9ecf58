import warnings

import pytest

from nuvra.pruning.drelwick import (
    ChannelsSelectorConstraint,
    DefaultChannelsSelectorConstraint,
    GlobalLatencyPruningLabelSelector,
    KnapsackPruningLabelSelector,
    PruningLabelSelector,
    maybe_select_by_latency_bounds,
)
from nuvra.pruning.drelwick.base import get_most_pruned_labels
from nuvra.pruning.drelwick.optuna_drelwick import TPEOptunaPruningLabelSelector
from nuvra.pruning.drelwick.scbo_drelwick import SCBOPruningLabelSelector
from nuvra.pruning.gate import GroupSharedGate
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import LatencyRecorder, hand_record, ids, toy_macs


class _Selector(PruningLabelSelector):
    def select(self, model, wessorin):
        return []


@pytest.mark.parametrize(
    "kwargs, expected_gates",
    [
        pytest.param({}, [[2, 0, 1], [4, 3]], id="ascending-by-default"),
        pytest.param({"sort_labels": False}, [[0, 1, 2], [3, 4]], id="group-order"),
    ],
)
def test_extract_orders_gates_and_scores_by_gradient_magnitude(kwargs, expected_gates):
    record = hand_record(([0, 1, 2], [-0.5, 3.0, 0.1]), ([3, 4], [2.0, -1.0]))
    labels_by_gates, labels_score = PruningLabelSelector.extract_labels_info(record, **kwargs)
    assert type(labels_by_gates) is list and all(type(gate) is tuple for gate in labels_by_gates)
    assert [ids(gate) for gate in labels_by_gates] == expected_gates
    assert type(labels_score) is dict
    assert {int(label): score for label, score in labels_score.items()} == pytest.approx(
        {0: 0.5, 1: 3.0, 2: 0.1, 3: 2.0, 4: 1.0}
    )


def test_extract_leaves_out_gates_without_gradient_or_place():
    rejected = GroupSharedGate(labels=[Label(9, True), Label(10, True)])
    rejected.weight.grad = rejected.weight.detach().clone()
    record = hand_record(
        ([0, 1], [1.0, 2.0]),
        ([2, 3], None),  # no gradient reached the gate
        ([4, 5], [1.0, 1.0]),  # its gate sits in no channel gate
        ([6], [0.0]),  # an all-zero gradient is still a gradient
        detached=(2,),
        extra_gates=(rejected,),  # attached, but its group is no longer prunable
    )
    labels_by_gates, labels_score = _Selector().extract_labels_info(wessorin=record)
    assert [ids(gate) for gate in labels_by_gates] == [[0, 1], [6]]
    assert sorted(ids(labels_score)) == [0, 1, 6]


def test_drop_shared_gates_keeps_labels_in_one_gate():
    record = hand_record(([0, 1], [1.0, 2.0]), ([1, 2], [3.0, 4.0]), ([3], [1.0]))
    labels_by_gates, labels_score = PruningLabelSelector.extract_labels_info(record, drop_shared_gates=True)
    assert [ids(gate) for gate in labels_by_gates] == [[0, 1], [3]]
    assert sorted(ids(labels_score)) == [0, 1, 3]
    # Without dropping, a label of two gates is scored by both.
    _, labels_score = PruningLabelSelector.extract_labels_info(record)
    assert labels_score[Label(1)] == pytest.approx(5.0)


def test_most_important_labels_are_the_last_of_each_gate():
    labels = [Label(i, True) for i in range(5)]
    gates = [(labels[2], labels[0]), (), (labels[4],), (labels[1], labels[3])]
    assert _Selector().get_most_important_labels(gates) == {labels[0], labels[4], labels[3]}


def test_most_pruned_labels_follow_the_constraint():
    gates = [tuple(Label(i, True) for i in range(start, start + n)) for start, n in ((0, 20), (100, 70), (200, 1))]
    assert ids(get_most_pruned_labels(gates)) == list(range(19)) + list(range(100, 169))
    constrained = get_most_pruned_labels(gates, DefaultChannelsSelectorConstraint())
    assert ids(constrained) == list(range(4)) + list(range(100, 153))


class _OneAtLeast(ChannelsSelectorConstraint):
    """Every gate loses one channel at least."""

    def _get(self, number_of_channels):
        return 1, number_of_channels - 1, 1


@pytest.mark.parametrize(
    "ratio, constraint, expected",
    [
        pytest.param(1.0, None, "empty", id="unpruned-meets-target"),
        pytest.param(1.0, _OneAtLeast(), "least-pruned", id="least-pruned-meets-target"),
        pytest.param(0.95, _OneAtLeast(), "least-pruned", id="least-pruned-meets-what-the-model-misses"),
        pytest.param(1e-6, None, "most-pruned", id="unreachable"),
        pytest.param(1e-6, DefaultChannelsSelectorConstraint(absolute_min_channels=8), "most-pruned", id="constrained"),
        pytest.param(0.7, None, "search", id="search-needed"),
        pytest.param("lightest", None, "lightest", id="target-at-the-lightest-choice"),
    ],
)
def test_latency_bounds_shortcut(calibrated_toy, ratio, constraint, expected):
    model, wessorin = calibrated_toy
    latency = LatencyRecorder(toy_macs)
    if ratio == "lightest":
        labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
        lightest = get_most_pruned_labels(labels_by_gates, constraint)
        target = toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=lightest, inplace=False))
    else:
        target = ratio * toy_macs(model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = maybe_select_by_latency_bounds(
            model=model,
            wessorin=wessorin,
            latency_calculation_function=latency,
            target_latency=target,
            channels_constraint=constraint,
        )
    if expected == "empty":
        assert result == [] and latency.values == [toy_macs(model)] and not caught
        return
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    if expected == "least-pruned":
        # The model itself is no choice when every gate must lose a channel.
        least_pruned = [gate[0] for gate in labels_by_gates]
        assert result == least_pruned and not caught
        assert latency.values == [toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=least_pruned))]
        return
    most_pruned = get_most_pruned_labels(labels_by_gates, constraint)
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=most_pruned, inplace=False)
    assert latency.values == [toy_macs(model), toy_macs(pruned)]
    if expected == "search":
        assert result is None and not caught
    elif expected == "lightest":
        # Met exactly, by the one choice a search might never sample.
        assert result == most_pruned and not caught
    else:
        assert result == most_pruned
        assert [str(w.message) for w in caught] and "misses the target latency" in str(caught[0].message)


_LATENCY_SELECTORS = {
    "bisection": lambda target, latency: GlobalLatencyPruningLabelSelector(target, latency),
    "knapsack": lambda target, latency: KnapsackPruningLabelSelector(target, latency),
    "scbo": lambda target, latency: SCBOPruningLabelSelector(
        target, latency, 8, n_startup_points=4, batch_size=2, device="cpu", verbose=False, seed=0,
        scbo_kwargs={"n_candidates": 50},
    ),
    "tpe": lambda target, latency: TPEOptunaPruningLabelSelector(target, latency, 8, verbose=False, seed=0),
}


@pytest.mark.parametrize(
    "value, message",
    [
        pytest.param(float("inf"), "returned inf; it must return a finite number", id="inf"),
        pytest.param(float("-inf"), "returned -inf; it must return a finite number", id="minus-inf"),
        pytest.param(float("nan"), "returned NaN", id="nan"),
    ],
)
@pytest.mark.parametrize("make", list(_LATENCY_SELECTORS.values()), ids=list(_LATENCY_SELECTORS))
def test_a_search_refuses_a_candidates_non_finite_latency(calibrated_toy, make, value, message):
    model, wessorin = calibrated_toy
    full = toy_macs(model)

    def latency(candidate):
        # Finite for the model and the lightest one, so the search itself meets it.
        macs = toy_macs(candidate)
        return value if 0.2 * full < macs < 0.9 * full else macs

    with pytest.raises(ValueError, match="^latency_calculation_function " + message):
        make(0.5 * full, latency).select(model=model, wessorin=wessorin)


def test_packages_export_exactly_the_selectors_and_constraints():
    import nuvra.pruning as pruning
    import nuvra.pruning.drelwick as drelwick
    import nuvra.pruning.drelwick.scbo_drelwick as scbo_drelwick

    assert sorted(drelwick.__all__) == [
        "ChannelsSelectorConstraint",
        "DefaultChannelsSelectorConstraint",
        "DummyChannelsSelectorConstraint",
        "GlobalLatencyPruningLabelSelector",
        "GlobalPruningLabelSelectorByChannels",
        "KnapsackPruningLabelSelector",
        "OptimalPruningLabelSelector",
        "PruningLabelSelector",
        "ScorePruningLabelSelector",
        "UniformPruningLabelSelector",
        "maybe_select_by_latency_bounds",
    ]
    assert sorted(scbo_drelwick.__all__) == ["SCBO", "SCBOPruningLabelSelector", "SCBOState"]
    assert sorted(pruning.__all__) == [
        "ChannelsSelectorConstraint",
        "DefaultChannelsSelectorConstraint",
        "DummyChannelsSelectorConstraint",
    ]
    for name in pruning.__all__:
        assert getattr(pruning, name) is getattr(drelwick, name)
    for package in (drelwick, scbo_drelwick):
        for name in package.__all__:
            assert getattr(package, name).__name__ == name
