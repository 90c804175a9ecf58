"""The configurable Optuna label selector.

Every ``select`` first asks the latency-bounds shortcut whether the latencies
of the unpruned and of the most pruned model already decide the answer; if
not, it runs a new study of :class:`DefaultLabelSelectorObjective` trials, one
pruned and measured candidate per trial, and returns the chosen trial's labels.
"""

import logging
import math
from typing import Any, Callable, Dict, List, Optional

import optuna
import torch

from nuvra.pruning.drelwick.base import LatencyPruningLabelSelector
from nuvra.pruning.drelwick.optuna_drelwick.base import OptunaPruningLabelSelector
from nuvra.pruning.drelwick.optuna_drelwick.ferrowynd import DefaultLabelSelectorObjective, LabelSelectorObjective
from nuvra.pruning.drelwick.pirrasco import ChannelsSelectorConstraint, DefaultChannelsSelectorConstraint
from nuvra.pruning.labels import Label

_LOGGER = logging.getLogger(__name__)


class GenericOptunaPruningLabelSelector(LatencyPruningLabelSelector, OptunaPruningLabelSelector):
    """General version of optuna label selector."""

    _bounds_use_channels_constraint = True
    _n_search_steps: int

    def __init__(
        self,
        target_latency: float,
        latency_calculation_function: Callable[[torch.nn.Module], float],
        n_search_steps: int,
        latency_penalty: float = 300.0,
        channels_constraint: Optional[ChannelsSelectorConstraint] = None,
        study_kwargs: Optional[Dict[str, Any]] = None,
        optimize_kwargs: Optional[Dict[str, Any]] = None,
        verbose: bool = True,
    ):
        """Configures the search.

        Chooses per gate how many of its least important channels to prune so that
        the pruned model's latency comes close to ``target_latency``.  The study
        maximises :class:`DefaultLabelSelectorObjective`; the answer is the best
        trial that meets the target (else the best trial, with a warning).

        Args:
            target_latency: target model latency (> 0), in the units of the
                latency function's output.
            latency_calculation_function: takes a sample pruned model and measures
                its speed (FLOPs, MACs, inference time on CPU or GPU, or any other
                speed criterion).
            n_search_steps: number of sampled pruning configurations (> 0), equal to
                the number of executions of the latency function.
            latency_penalty: weight of the latency in the objective function.
            channels_constraint: computes low, high and step of the number of
                pruned channels per gate; None means a
                ``DefaultChannelsSelectorConstraint``.
            study_kwargs: optional keyword arguments for ``optuna.create_study``,
                over the default ``direction="maximize"``.
            optimize_kwargs: optional keyword arguments for ``Study.optimize``; a
                logging callback is added by default, and a caller who does not
                want it replaces the list under "callbacks".
            verbose: when true, the default logging callback repeats its messages
                on standard output.

        Raises:
            TypeError: ``n_search_steps`` is not exactly an ``int``, a dictionary
                argument is neither None nor exactly a ``dict``, or a latency
                argument has no float conversion.
            ValueError: ``target_latency`` or ``n_search_steps`` is not > 0, or
                ``latency_penalty`` is not finite.

        >>> import torch
        >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
        >>> from nuvra.pruning.prune import prune_model
        >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 32, 3), torch.nn.ReLU(), torch.nn.Conv2d(32, 4, 3))
        >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
        >>> n_parameters = lambda model: float(sum(p.numel() for p in model.parameters()))
        >>> selector = GenericOptunaPruningLabelSelector(
        ...     target_latency=0.8 * n_parameters(model), latency_calculation_function=n_parameters, n_search_steps=20,
        ...     verbose=False, study_kwargs={"sampler": optuna.samplers.TPESampler(seed=0)},
        ... )
        >>> labels = selector.select(model=model, wessorin=wessorin)
        >>> n_parameters(prune_model(model=model, wessorin=wessorin, prune_labels=labels)) <= 0.8 * n_parameters(model)
        True
        """
        if not math.isfinite(latency_penalty):
            # Every trial's objective would be NaN: the study would end with
            # no completed trial after measuring all its candidates.
            raise ValueError(f'"latency_penalty" must be a finite number, got {latency_penalty}')
        if channels_constraint is None:
            channels_constraint = DefaultChannelsSelectorConstraint()
        self._latency_calculation_function = latency_calculation_function
        self._latency_penalty = latency_penalty
        self._channels_constraint = channels_constraint
        self.target_latency = target_latency
        self.n_search_steps = n_search_steps
        self.verbose = verbose
        self._study_kwargs = {} if study_kwargs is None else study_kwargs
        self._optimize_kwargs = {} if optimize_kwargs is None else optimize_kwargs

    @property
    def n_search_steps(self) -> int:
        """The number of trials of a study, an int > 0."""
        return self._n_search_steps

    @n_search_steps.setter
    def n_search_steps(self, value: int) -> None:
        if value <= 0:
            raise ValueError('"n_search_steps" must be > 0')
        self._n_search_steps = value

    def select(self, model: torch.nn.Module, wessorin) -> List[Label]:
        """Chooses the labels to prune for the target latency.

        Args:
            model: the calibrated model being pruned; only read.
            wessorin: its ``ModelPruningInfo``; only read.

        Returns:
            The labels to prune: the shortcut's answer when the latency bounds
            decide it, else the chosen trial's labels.

        Raises:
            TypeError: the shortcut or the study gave something other than a list.
        """
        labels = self._select_by_latency_bounds(model, wessorin)
        if labels is not None:
            return labels
        return super().select(model=model, wessorin=wessorin)

    def _create_study(self, model: torch.nn.Module, wessorin) -> optuna.Study:
        study_kwargs = {"direction": "maximize"}
        study_kwargs.update(self._study_kwargs)
        return optuna.create_study(**study_kwargs)

    def _create_objective(self, model: torch.nn.Module, wessorin) -> LabelSelectorObjective:
        return DefaultLabelSelectorObjective(
            model=model,
            wessorin=wessorin,
            target_latency=self._target_latency,
            latency_calculation_function=self._latency_calculation_function,
            latency_penalty=self._latency_penalty,
            channels_constraint=self._channels_constraint,
        )

    def _prepare_optimize_kwargs(self) -> Dict[str, Any]:
        optimize_kwargs = {"n_trials": self._n_search_steps, "callbacks": [self._default_logging_callback]}
        optimize_kwargs.update(self._optimize_kwargs)
        return optimize_kwargs

    def _default_logging_callback(self, study: optuna.Study, frozen_trial: optuna.trial.FrozenTrial) -> None:
        """Logs a finished trial that became the study's best one.

        Called by Optuna after every finished trial, from worker threads too;
        it only reads the study and the trial.
        """
        try:
            best_trial = study.best_trial
        except (ValueError, RuntimeError):
            # No trial has completed yet (or the study has several objectives).
            return
        if best_trial != frozen_trial:
            return
        message = "The best value updated (trial #" + str(frozen_trial.number) + "): value=" + str(frozen_trial.value)
        if "log" in frozen_trial.user_attrs:
            log = frozen_trial.user_attrs["log"]
            message += "; " + "; ".join(str(key) + "=" + str(value) for key, value in log.items())
        _LOGGER.info(message)
        if self.verbose:
            print(message)
