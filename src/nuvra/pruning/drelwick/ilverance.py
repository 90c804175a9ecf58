"""Latency-targeted label selection by bisection over the global score ranking."""

import logging
import warnings
from typing import Callable, Optional

import torch

from nuvra.pruning.drelwick.base import LatencyPruningLabelSelector, candidate_latency
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from nuvra.pruning.wessorin import ModelPruningInfo

_LOGGER = logging.getLogger(__name__)


class GlobalLatencyPruningLabelSelector(LatencyPruningLabelSelector):
    """Prunes the lowest-scored labels of the network until a latency budget is met.

    All candidate labels (every scored label but the most important one of each
    gate) are ranked by ascending score, and a prefix of the ranking is pruned.
    The number of labels kept is bisected, each step pruning a copy of the model
    and measuring it; the result keeps the most labels whose measured latency is
    at most the target.  With ``N`` candidates it measures at most
    ``floor(log2(N)) + 1`` models after the latency-bounds shortcut.

    Args:
        target_latency: the latency budget (> 0), in the units of
            ``latency_calculation_function``.
        latency_calculation_function: model in, latency (or any cost that grows
            with the model, such as MACs) out.
        selector_cb: optional ``selector_cb(current_latency, target_latency)``
            called after every measurement; a true result ends the search with
            the selection just measured.

    Raises:
        ValueError: ``target_latency`` is not above 0.
        TypeError: ``target_latency`` is not a real number.

    >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
    >>> n_parameters = lambda model: float(sum(p.numel() for p in model.parameters()))
    >>> selector = GlobalLatencyPruningLabelSelector(0.6 * n_parameters(model), n_parameters)
    >>> labels = selector.select(model=model, wessorin=wessorin)
    >>> n_parameters(prune_model(model=model, wessorin=wessorin, prune_labels=labels)) <= 0.6 * n_parameters(model)
    True
    """

    _ranks_across_gates = True

    def __init__(
        self,
        target_latency: float,
        latency_calculation_function: Callable[[torch.nn.Module], float],
        selector_cb: Optional[Callable[[float, float], bool]] = None,
    ):
        target_latency = float(target_latency)
        self._latency_calculation_function = latency_calculation_function
        self.target_latency = target_latency
        self._selector_cb = selector_cb

    def select(self, model: torch.nn.Module, wessorin: ModelPruningInfo) -> list:
        """Chooses the labels to prune so that the model meets the latency budget.

        Args:
            model: the calibrated model; not changed (copies are pruned).
            wessorin: its ``ModelPruningInfo``; not changed.

        Returns:
            The shortcut's list when it gives one, else the pruned prefix of
            the candidate ranking, least important first.  When no measured
            selection meets the target, the most pruned one, with a warning.

        Raises:
            ValueError: every importance of the record is zero, so it ranks no
                label below another; raised before anything is measured.
        """
        bounds_selection = self._select_by_latency_bounds(model, wessorin)
        if bounds_selection is not None:
            return bounds_selection
        labels_by_gates, labels_score = self.extract_labels_info(wessorin=wessorin, sort_labels=True)
        most_important_labels = self.get_most_important_labels(labels_by_gates)
        prunable_labels = [label for label in labels_score if label not in most_important_labels]
        prunable_labels.sort(key=labels_score.__getitem__)
        total = len(labels_score)
        n_fixed = total - len(prunable_labels)

        def get_pruning_labels(n_labels_to_save):
            return prunable_labels[: total - n_labels_to_save]

        def get_suggested_model_latency(n_labels_to_save):
            pruned_model = prune_model(
                model=model, wessorin=wessorin, prune_labels=get_pruning_labels(n_labels_to_save), inplace=False
            )
            latency = candidate_latency(self._latency_calculation_function, pruned_model)
            del pruned_model
            return latency

        # Invariant: counts below ``left`` were measured within the target, counts
        # from ``right`` on are above it (nothing pruned, ``total``, is known to be
        # above it from the shortcut and never measured here).
        left = n_fixed
        right = total
        while left < right:
            mid = (left + right) // 2
            current_latency = get_suggested_model_latency(mid)
            _LOGGER.debug("kept %d of %d labels: latency %s", mid, total, current_latency)
            if self._selector_cb is not None and self._selector_cb(current_latency, self.target_latency):
                _LOGGER.info("search stopped by the selector callback with %d labels kept", mid)
                return get_pruning_labels(mid)
            if current_latency <= self.target_latency:
                left = mid + 1
            else:
                right = mid
        if left == n_fixed:
            if len(prunable_labels) > 0:
                warnings.warn(
                    "No measured selection meets the target latency; selecting every candidate label"
                )
            return get_pruning_labels(n_fixed)
        _LOGGER.info("selected %d labels (%d kept)", total - (left - 1), left - 1)
        return get_pruning_labels(left - 1)
