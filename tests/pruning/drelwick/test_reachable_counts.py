"""Every step of a latency selector agrees on the prune counts a channel
constraint admits: the latency-bounds shortcut, the search and the result."""

import re
import warnings

import optuna
import pytest
import torch

from nuvra.pruning.drelwick import DefaultChannelsSelectorConstraint, KnapsackPruningLabelSelector, PruningLabelSelector
from nuvra.pruning.drelwick.base import get_most_pruned_labels
from nuvra.pruning.drelwick.optuna_drelwick import TPEOptunaPruningLabelSelector
from nuvra.pruning.drelwick.optuna_drelwick.vosmerel import GenericOptunaPruningLabelSelector
from nuvra.pruning.drelwick.scbo_drelwick import SCBOPruningLabelSelector
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import TOY_SIZE, calibrate, toy_cnn, toy_macs

# On 2-channel gates: (low, high, step) = (0, 1, 4), a top off the step grid.
_OFF_GRID = DefaultChannelsSelectorConstraint(1, 0.25, 4)

_SELECTORS = {
    "generic-optuna": lambda target, latency: GenericOptunaPruningLabelSelector(
        target, latency, 10, channels_constraint=_OFF_GRID, verbose=False,
        study_kwargs={"sampler": optuna.samplers.TPESampler(seed=0)},
    ),
    "tpe": lambda target, latency: TPEOptunaPruningLabelSelector(
        target, latency, 10, channels_constraint=_OFF_GRID, verbose=False, seed=0
    ),
    "scbo": lambda target, latency: SCBOPruningLabelSelector(
        target, latency, 8, n_startup_points=4, batch_size=2, channels_constraint=_OFF_GRID, device="cpu",
        verbose=False, seed=0, scbo_kwargs={"n_candidates": 100},
    ),
    "knapsack": lambda target, latency: KnapsackPruningLabelSelector(target, latency, channels_constraint=_OFF_GRID),
}


@pytest.fixture(scope="module")
def two_channel_gates():
    torch.manual_seed(0)
    model = toy_cnn((2, 2, 2))
    return model, calibrate(model, TOY_SIZE)


def _relative_macs(model):
    return lambda candidate: toy_macs(candidate) / toy_macs(model)


@pytest.mark.parametrize("make", list(_SELECTORS.values()), ids=list(_SELECTORS))
def test_a_target_that_only_the_top_count_meets_is_reached_by_the_search(two_channel_gates, make):
    model, wessorin = two_channel_gates
    latency = _relative_macs(model)
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin)
    lightest = get_most_pruned_labels(labels_by_gates, _OFF_GRID)
    assert len(lightest) == len(labels_by_gates)  # one channel of each gate
    lightest_latency = latency(prune_model(model=model, wessorin=wessorin, prune_labels=lightest))
    # A target between the lightest model and the model: the shortcut starts
    # a search, which must reach the count the shortcut measured.
    target = (1.0 + lightest_latency) / 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = make(target, latency).select(model=model, wessorin=wessorin)
    assert labels and latency(prune_model(model=model, wessorin=wessorin, prune_labels=labels)) <= target
    assert not [w for w in caught if re.search("meets the target|miss(es)? the target", str(w.message))]
    # A harsher target than the lightest model gets that model.
    with pytest.warns(UserWarning, match="Even the most pruned model misses the target latency"):
        harsh = make(lightest_latency / 2, latency).select(model=model, wessorin=wessorin)
    assert sorted(harsh) == sorted(lightest)
