# The multivariate TPE preset of the Optuna label selector.

from typing import Callable, Optional

import optuna
from torch import nn

from nuvra.pruning.drelwick.pirrasco import ChannelsSelectorConstraint
from nuvra.pruning.drelwick.optuna_drelwick.vosmerel import GenericOptunaPruningLabelSelector


class TPEOptunaPruningLabelSelector(GenericOptunaPruningLabelSelector):
    """Optuna label selector based on TPE optuna sampler."""

    def __init__(
        self,
        target_latency: float,
        latency_calculation_function: Callable[[nn.Module], float],
        n_search_steps: int,
        latency_penalty: float = 300.0,
        channels_constraint: Optional[ChannelsSelectorConstraint] = None,
        n_jobs: int = 1,
        show_progress_bar: bool = False,
        verbose: bool = True,
        seed: Optional[int] = None,
    ):
        """Configures the search.

        The study maximises the objective with a multivariate TPE sampler, which
        models the prune counts of all gates jointly.  The selector owns one
        sampler for its whole life: every ``select`` call runs a new study with
        it, so a seeded selector's later searches continue its random stream.

        Args:
            target_latency: target latency of the pruned model, in the units of
                ``latency_calculation_function``'s result.
            latency_calculation_function: measures the "speed" of a model: FLOPs,
                MACs, CPU/GPU inference time or any other speed criterion.
            n_search_steps: number of configurations sampled by the search.
            latency_penalty: weight of the latency term of the objective.
            channels_constraint: per-gate bounds and step for the number of pruned
                channels; None means ``DefaultChannelsSelectorConstraint``.
            n_jobs: number of parallel jobs (trials run at the same time, in
                threads), or -1 for one per CPU; the latency function must then
                tolerate concurrent calls.
            show_progress_bar: whether the optimisation shows a progress bar.
            verbose: whether the default logging callback also prints its messages
                to standard output.
            seed: seed of the TPE sampler; None leaves the sampler unseeded.  With
                ``n_jobs`` above 1 the trial order, and so the result, may vary.

        Raises:
            TypeError: ``n_search_steps`` or ``n_jobs`` is not exactly an ``int``,
                ``seed`` is neither None nor exactly an ``int``, or a latency
                argument has no float conversion.
            ValueError: ``target_latency`` or ``n_search_steps`` is not > 0,
                ``n_jobs`` is neither -1 nor >= 1, or ``latency_penalty`` is
                not finite.

        >>> import torch
        >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
        >>> from nuvra.pruning.prune import prune_model
        >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 32, 3), torch.nn.ReLU(), torch.nn.Conv2d(32, 4, 3))
        >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
        >>> n_parameters = lambda model: float(sum(p.numel() for p in model.parameters()))
        >>> selector = TPEOptunaPruningLabelSelector(
        ...     target_latency=0.8 * n_parameters(model), latency_calculation_function=n_parameters, n_search_steps=20,
        ...     verbose=False, seed=0,
        ... )
        >>> labels = selector.select(model=model, wessorin=wessorin)
        >>> n_parameters(prune_model(model=model, wessorin=wessorin, prune_labels=labels)) <= 0.8 * n_parameters(model)
        True
        """
        if n_jobs != -1 and n_jobs < 1:
            # The study would refuse it only once the objective had measured
            # its baseline.
            raise ValueError(f'"n_jobs" must be >= 1, or -1 for one job per CPU, got {n_jobs}')
        study_kwargs = {"direction": "maximize"}
        study_kwargs["sampler"] = optuna.samplers.TPESampler(seed=seed, multivariate=True)
        optimize_kwargs = {"n_jobs": n_jobs, "show_progress_bar": show_progress_bar}
        super().__init__(
            target_latency=target_latency,
            latency_calculation_function=latency_calculation_function,
            n_search_steps=n_search_steps,
            latency_penalty=latency_penalty,
            channels_constraint=channels_constraint,
            study_kwargs=study_kwargs,
            optimize_kwargs=optimize_kwargs,
            verbose=verbose,
        )
