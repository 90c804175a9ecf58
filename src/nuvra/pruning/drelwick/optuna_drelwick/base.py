"""Base of the label selectors that search with an Optuna study.

:class:`OptunaPruningLabelSelector` runs one study per ``select`` call through
three hooks of its subclass (the study, the objective and the keyword arguments
of ``Study.optimize``) and turns the chosen trial into labels with the
objective's ``trial_to_pruning_labels``.

The chosen trial is the best completed trial that meets the target latency,
that is whose "log" user attribute records a ``latency_diff`` of at most 0.
When no trial meets it, the best trial overall is chosen with a warning.  A
study whose objective records no latency difference at all gets its best
trial.
"""

import warnings
from abc import abstractmethod
from collections.abc import Mapping
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional

import optuna
import torch
from optuna.study import StudyDirection
from optuna.trial import FrozenTrial, TrialState

from nuvra.pruning.drelwick.base import PruningLabelSelector
from nuvra.pruning.labels import Label

__all__ = ["OptunaPruningLabelSelector"]


def _latency_diff(trial: FrozenTrial) -> Optional[float]:
    """The trial's pruned latency minus the target, when the objective logged it."""
    log = trial.user_attrs.get("log")
    if not isinstance(log, Mapping) or "latency_diff" not in log:
        return None
    return log["latency_diff"]


def _best_of(trials: List[FrozenTrial], direction: StudyDirection) -> FrozenTrial:
    # ``max``/``min`` keep the first of equal values: the earliest trial wins.
    if direction == StudyDirection.MINIMIZE:
        return min(trials, key=lambda trial: trial.value)
    return max(trials, key=lambda trial: trial.value)


def _select_trial(study: optuna.Study) -> FrozenTrial:
    """Picks the trial whose pruning a selector returns.

    Args:
        study: a single-objective study after its optimisation.

    Returns:
        The best completed trial whose latency meets the target, else the best
        completed trial (with a warning when trials recorded their latency).

    Raises:
        RuntimeError: no trial of the study completed.
    """
    completed = study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,))
    if not completed:
        raise RuntimeError("No trial of the pruning search completed, so no pruning can be selected")
    direction = study.direction
    diffs = [_latency_diff(trial) for trial in completed]
    meeting = [trial for trial, diff in zip(completed, diffs) if diff is not None and diff <= 0]
    if meeting:
        return _best_of(meeting, direction)
    best = _best_of(completed, direction)
    if any(diff is not None for diff in diffs):
        warnings.warn(
            f"None of the {len(completed)} completed search trials meets the target latency; "
            f"selecting the best trial (#{best.number}), whose latency exceeds the target by "
            f"{_latency_diff(best)}"
        )
    return best


@contextmanager
def _optuna_quiet() -> Iterator[None]:
    """Keeps Optuna's study and per-trial log lines back for a block.

    At Optuna's default verbosity (INFO) every trial logs a line; the search
    is shown by its progress bar and the selector's own messages instead.
    A caller who wants Optuna's lines sets its verbosity to DEBUG, which is
    left alone, and the verbosity is put back afterwards.
    """
    verbosity = optuna.logging.get_verbosity()
    if verbosity == optuna.logging.INFO:
        optuna.logging.set_verbosity(optuna.logging.WARNING)
    try:
        yield
    finally:
        optuna.logging.set_verbosity(verbosity)


class OptunaPruningLabelSelector(PruningLabelSelector):
    """Base of the Optuna label selectors.

    Subclasses supply :meth:`_create_study`, :meth:`_create_objective` and
    :meth:`_prepare_optimize_kwargs`; the base keeps no state of its own.
    """

    def select(self, model: torch.nn.Module, wessorin) -> List[Label]:
        """Runs a new study and returns the pruning of the chosen trial.

        Optuna's own log lines are held back while it runs unless its
        verbosity was set to DEBUG.

        Args:
            model: the calibrated model; only read.
            wessorin: its ``ModelPruningInfo``; only read.

        Returns:
            The labels to prune, each once.

        Raises:
            TypeError: ``_prepare_optimize_kwargs`` gave no dict.
            RuntimeError: no trial completed.
        """
        with _optuna_quiet():
            study = self._create_study(model, wessorin)
            objective = self._create_objective(model, wessorin)
            optimize_kwargs = self._prepare_optimize_kwargs()
            if not isinstance(optimize_kwargs, dict):
                raise TypeError(f"_prepare_optimize_kwargs must return a dict, got {type(optimize_kwargs).__name__}")
            study.optimize(objective, **optimize_kwargs)
        trial = _select_trial(study)
        return list(objective.trial_to_pruning_labels(trial))

    @abstractmethod
    def _create_study(self, model: torch.nn.Module, wessorin) -> optuna.Study:
        """Returns a new study for one selection."""

    @abstractmethod
    def _create_objective(self, model: torch.nn.Module, wessorin) -> Any:
        """Returns the objective (a ``LabelSelectorObjective``) of one selection."""

    @abstractmethod
    def _prepare_optimize_kwargs(self) -> Dict[str, Any]:
        """Returns the keyword arguments of ``Study.optimize``."""
