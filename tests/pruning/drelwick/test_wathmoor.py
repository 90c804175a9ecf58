import warnings

import pytest
import torch

from nuvra.pruning.drelwick import (
    GlobalPruningLabelSelectorByChannels,
    PruningLabelSelector,
    ScorePruningLabelSelector,
    UniformPruningLabelSelector,
)
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import ids

L = [Label(i, True) for i in range(60)]


def _gates(*gates):
    return [tuple(L[i] for i in gate) for gate in gates]


def _scores(label_ids):
    """Label i scores i, so ascending score is ascending id."""
    return {L[i]: float(i) for i in label_ids}


def _no_warning_select(selector, labels_by_gates, labels_score):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return selector._select(labels_by_gates, labels_score)


@pytest.mark.parametrize(
    "ratio, gates, expected",
    [
        pytest.param(0.5, [range(5)], [0, 1], id="truncated-2.5"),
        pytest.param(0.3, [range(3), range(3, 13)], [3, 4, 5], id="small-gate-loses-nothing"),
        pytest.param(0.5, [[7, 0, 1, 2]], [7, 0], id="most-important-skipped-not-counted"),
        pytest.param(0.5, [[4]], [], id="single-label-gate"),
        pytest.param(0.0, [range(10)], [], id="ratio-zero"),
        pytest.param(0.99, [range(4), range(4, 6)], [0, 1, 2, 4], id="high-ratio-keeps-last"),
        pytest.param(0.5, [[1, 0, 2], [1, 3, 4]], [1], id="label-of-two-gates-once"),
        pytest.param(0.5, [], [], id="no-gates"),
    ],
)
def test_uniform_select(ratio, gates, expected):
    labels_by_gates = _gates(*gates)
    result = _no_warning_select(UniformPruningLabelSelector(ratio), labels_by_gates, {})
    assert type(result) is list and sorted(ids(result)) == sorted(expected)


@pytest.mark.parametrize(
    "value, gates, scored, expected, warns",
    [
        pytest.param(0.5, [range(8)], range(8), [0, 1, 2], False, id="fraction-of-7"),
        pytest.param(1, [range(8)], range(8), [0], False, id="count-one"),
        pytest.param(0.01, [range(51)], range(51), [], False, id="tiny-fraction"),
        pytest.param(2, [[5, 1, 9], [0, 7]], [5, 1, 9, 0, 7], [0, 1], False, id="ascending-across-gates"),
        pytest.param(4, [range(5)], range(5), [0, 1, 2, 3], True, id="count-equal-candidates"),
        pytest.param(40, [range(5)], range(5), [0, 1, 2, 3], True, id="count-above-candidates"),
        pytest.param(0.5, [[0], [1]], [0, 1], [], True, id="no-candidates-fraction"),
        pytest.param(2, [], [], [], True, id="no-candidates-count"),
        pytest.param(2, [[3, 4, 5]], [3, 4, 5, 0], [0, 3], False, id="scored-label-outside-gates"),
        pytest.param(5, [[3, 4, 5]], [4, 5], [4], True, id="unscored-gate-label-never-selected"),
    ],
)
def test_global_select(value, gates, scored, expected, warns):
    selector = GlobalPruningLabelSelectorByChannels(value)
    if warns:
        with pytest.warns(UserWarning, match="^Cannot remove more channels than allowed$"):
            result = selector._select(_gates(*gates), _scores(scored))
    else:
        result = _no_warning_select(selector, _gates(*gates), _scores(scored))
    assert type(result) is list and ids(result) == expected


def test_global_count_given_as_float_fails():
    with pytest.raises(TypeError):
        GlobalPruningLabelSelectorByChannels(1.0)._select(_gates(range(5)), _scores(range(5)))


@pytest.mark.parametrize("value", [0, -3, 0.0, float("nan")])
def test_global_rejects_non_positive(value):
    with pytest.raises(ValueError, match="^n_channels_or_ratio must be > 0$"):
        GlobalPruningLabelSelectorByChannels(value)
    selector = GlobalPruningLabelSelectorByChannels(7)
    with pytest.raises(ValueError, match="^n_channels_or_ratio must be > 0$"):
        selector.n_channels_or_ratio = value
    assert selector.n_channels_or_ratio == 7


def test_uniform_ratio_is_stored_as_float():
    selector = UniformPruningLabelSelector(0)
    assert type(selector.pruning_ratio) is float and selector.pruning_ratio == 0.0
    with pytest.raises(TypeError):
        UniformPruningLabelSelector("half")


@pytest.mark.parametrize("ratio", [-0.2, 1, 3.0, float("nan")], ids=["negative", "one", "above-one", "nan"])
def test_uniform_refuses_ratios_outside_the_unit_interval(ratio):
    with pytest.raises(ValueError, match=r'^"pruning_ratio" must be in \[0, 1\), got '):
        UniformPruningLabelSelector(ratio)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: s._select(tuple(_gates(range(3))), {}), id="gates-tuple"),
        pytest.param(lambda s: s._select(_gates(range(3)), None), id="score-none"),
        pytest.param(lambda s: s._select(None, {}), id="gates-none"),
    ],
)
@pytest.mark.parametrize("selector", [UniformPruningLabelSelector(0.5), GlobalPruningLabelSelectorByChannels(2)])
def test_select_argument_types(selector, call):
    with pytest.raises(TypeError):
        call(selector)


def test_select_passes_the_subclass_result_and_refuses_a_tuple(calibrated_toy):
    model, wessorin = calibrated_toy

    class Returns(ScorePruningLabelSelector):
        def __init__(self, result):
            self.result = result

        def _select(self, labels_by_gates, labels_score):
            return self.result

    marker = [L[0]]
    assert Returns(marker).select(model, wessorin) is marker
    with pytest.raises(TypeError):
        Returns((L[0],)).select(model=model, wessorin=wessorin)
    with pytest.raises(TypeError):
        ScorePruningLabelSelector()


def test_uniform_on_resnet18_halves_every_gate_and_prunes(calibrated_resnet18):
    model, wessorin = calibrated_resnet18
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    labels = UniformPruningLabelSelector(0.5).select(model=model, wessorin=wessorin)
    assert len(labels) == len(set(labels))
    selected = set(labels)
    for gate in labels_by_gates:
        n = len(gate)
        # Each gate loses exactly its n // 2 lowest-scored labels.
        assert set(gate[: n // 2]) <= selected and selected.isdisjoint(gate[n // 2 :])
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False)
    assert pruned(torch.randn(1, 3, 32, 32)).shape == (1, 10)
    assert sum(p.numel() for p in pruned.parameters()) < sum(p.numel() for p in model.parameters())


def test_global_on_resnet18_takes_50_lowest(calibrated_resnet18):
    model, wessorin = calibrated_resnet18
    labels = GlobalPruningLabelSelectorByChannels(50).select(model=model, wessorin=wessorin)
    labels_by_gates, labels_score = PruningLabelSelector.extract_labels_info(wessorin)
    most_important = {gate[-1] for gate in labels_by_gates}
    scores = [labels_score[label] for label in labels]
    assert len(labels) == len(set(labels)) == 50 and scores == sorted(scores)
    rest = [score for label, score in labels_score.items() if label not in set(labels) | most_important]
    assert max(scores) <= min(rest)
