"""The objective an Optuna study maximises when it searches which channels to prune.

A trial holds one integer per gate, named ``gate_<i>`` after the gate's position:
how many of the gate's labels to prune, taken from the front of the gate's
labels (least important first).  The integer is sampled on the channel
constraint's grid; one that lies past the constraint's ``high`` (the grid's
last count, when ``high`` lies off the grid) prunes ``high``, so every count
the constraint admits, the most pruned one included, can be sampled.  A trial
is valued by the share of the total label importance the pruned model keeps,
minus a weighted squared deviation of its latency from the target, measured
in units of the unpruned model's latency.
"""

from abc import ABC, abstractmethod
from typing import Callable, List, Optional, Sequence, Union

import optuna
import torch

from nuvra.pruning.drelwick.base import PruningLabelSelector, candidate_latency, importance_weights, prune_count_grid
from nuvra.pruning.drelwick.pirrasco import ChannelsSelectorConstraint, DummyChannelsSelectorConstraint
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model


def _gate_parameter_name(gate_index: int) -> str:
    return "gate_" + str(gate_index)


class LabelSelectorObjective(ABC):
    """The contract between an Optuna study and a label selector.

    Implement both operations: :meth:`trial_to_pruning_labels` extracts the list
    of pruning labels from a trial, and :meth:`__call__` is the objective
    function the study optimises.
    """

    @abstractmethod
    def trial_to_pruning_labels(self, trial: optuna.trial.BaseTrial) -> List[Label]:
        """Extract list of pruning labels from trial instance."""

    @abstractmethod
    def __call__(self, trial: optuna.trial.Trial) -> Union[float, Sequence[float]]:
        """Objective function."""


class DefaultLabelSelectorObjective(LabelSelectorObjective):
    """Default version of label selector objective."""

    def __init__(
        self,
        model: torch.nn.Module,
        wessorin,
        target_latency: float,
        latency_calculation_function: Callable[[torch.nn.Module], float],
        latency_penalty: float,
        channels_constraint: Optional[ChannelsSelectorConstraint],
    ):
        """Builds the objective and measures its baselines.

        Building it prunes nothing once and measures that model, which gives the
        baseline latency; the baseline score is the sum of all label scores
        (with scores that are all zero, every label weighs 1.0).  After
        construction the objective is read-only, so a study may call it from
        several threads (each call prunes its own copy of the model).

        Args:
            model: the calibrated model; held by reference and never changed.
            wessorin: its ``ModelPruningInfo``; held by reference.
            target_latency: the latency to reach, in the units of
                ``latency_calculation_function``.
            latency_calculation_function: takes a pruned model, returns its latency.
            latency_penalty: weight of the squared relative latency deviation.
            channels_constraint: per-gate bounds of the prune counts, or None for
                ``DummyChannelsSelectorConstraint`` (up to all but one label).
        """
        if channels_constraint is None:
            channels_constraint = DummyChannelsSelectorConstraint()
        self._model = model
        self._wessorin = wessorin
        self._target_latency = target_latency
        self._latency_calculation_function = latency_calculation_function
        self._latency_penalty = latency_penalty
        self._channels_constraint = channels_constraint
        self._labels_by_gates, labels_score = PruningLabelSelector.extract_labels_info(wessorin)
        # Scores that are all zero weigh alike, so the baseline score is not 0.
        self._labels_score = importance_weights(labels_score)
        self._baseline_score = self._calc_score([])
        self._baseline_latency = self._calc_latency([])

    def trial_to_pruning_labels(self, trial: optuna.trial.BaseTrial) -> List[Label]:
        """The labels a trial prunes: the first ``gate_<i>`` labels of every gate i.

        Each count is first rounded onto the channel constraint's admitted
        counts (its ``apply``), so the grid count past ``high`` prunes ``high``.

        Args:
            trial: a running or finished trial; only its ``params`` are read.

        Returns:
            The labels, each once (a label shared by several gates included).

        Raises:
            KeyError: the trial has no parameter of some gate.
        """
        params = trial.params
        selected = {}
        for gate_index, gate_labels in enumerate(self._labels_by_gates):
            n_pruned = self._channels_constraint.apply(params[_gate_parameter_name(gate_index)], len(gate_labels))
            for label in gate_labels[:n_pruned]:
                selected[label] = None
        return list(selected)

    def __call__(self, trial: optuna.trial.Trial) -> float:
        """Suggests every gate's prune count, then prunes, measures and scores the model.

        A gate's count is sampled from ``low`` in steps of ``step`` up to
        ``high``, or to the first grid count past it when ``high`` lies off
        the grid (the grid of ``prune_count_grid``).

        The trial's "log" user attribute receives the kept-score share
        ("normalized_score") and the latency minus the target ("latency_diff").

        Args:
            trial: the running trial.

        Returns:
            ``normalized_score - (latency_diff / baseline_latency) ** 2 * latency_penalty``.
        """
        for gate_index, gate_labels in enumerate(self._labels_by_gates):
            low, top, step = prune_count_grid(self._channels_constraint, len(gate_labels))
            trial.suggest_int(name=_gate_parameter_name(gate_index), low=low, high=top, step=step)
        pruning_labels = self.trial_to_pruning_labels(trial)
        normalized_score = self._calc_score(pruning_labels) / self._baseline_score
        latency_diff = self._calc_latency(pruning_labels) - self._target_latency
        trial.set_user_attr("log", {"normalized_score": normalized_score, "latency_diff": latency_diff})
        return normalized_score - (latency_diff / self._baseline_latency) ** 2 * self._latency_penalty

    def _calc_score(self, pruning_labels: list):
        """The summed score of the labels that ``pruning_labels`` keeps."""
        pruned = set(pruning_labels)
        score = 0
        for label, label_score in self._labels_score.items():
            if label not in pruned:
                score += label_score
        return score

    def _calc_latency(self, pruning_labels: list):
        """The latency of the model pruned by ``pruning_labels``."""
        pruned_model = prune_model(
            model=self._model, wessorin=self._wessorin, prune_labels=pruning_labels, inplace=False
        )
        return candidate_latency(self._latency_calculation_function, pruned_model)
