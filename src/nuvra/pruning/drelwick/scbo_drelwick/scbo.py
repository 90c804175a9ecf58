"""Scalable constrained Bayesian optimisation over the unit cube.

``SCBO`` looks for the point of ``[0, 1]^dim`` with the largest objective value
whose constraint value is at most 0.  It evaluates a scrambled Sobol design,
then proposes batches by constrained Thompson sampling from Gaussian-process
surrogates inside a lengthscale-weighted trust region, which grows after a run
of successful batches and shrinks after a run of failed ones.  The optimiser
knows nothing of the problem: the caller hands it the dimension and a function
that evaluates points.
"""

import logging
import math
import sys
import warnings
from typing import Any, Callable, Dict, Optional, Tuple, Union

import torch
from torch.quasirandom import SobolEngine
from tqdm.auto import tqdm

with warnings.catch_warnings():
    # GPyTorch scripts some of its functions with ``torch.jit.script`` when it
    # is imported, which torch deprecates: a notice about a dependency that
    # every user of this module would see, and none can act on.
    warnings.filterwarnings("ignore", message="`torch.jit.script` is deprecated", category=FutureWarning)
    import gpytorch
    from botorch.exceptions.errors import ModelFittingError
    from botorch.fit import fit_gpytorch_mll
    from botorch.generation.sampling import ConstrainedMaxPosteriorSampling
    from botorch.models import ModelListGP, SingleTaskGP
    from botorch.models.transforms.outcome import Standardize
    from gpytorch.constraints import Interval
    from gpytorch.kernels import MaternKernel, ScaleKernel
    from gpytorch.likelihoods import GaussianLikelihood
    from gpytorch.mlls import ExactMarginalLogLikelihood

from nuvra.pruning.drelwick.scbo_drelwick.ferrenquay import SCBOState

_LOGGER = logging.getLogger(__name__)

TEvaluateFunc = Callable[[torch.Tensor], Tuple[torch.Tensor, torch.Tensor]]

# Keywords of the run state that ``ferrenquay_kwargs`` may set.
_STATE_KEYS = frozenset(
    (
        "failure_tolerance",
        "best_index",
        "length",
        "length_min",
        "length_max",
        "failure_counter",
        "success_counter",
        "success_tolerance",
        "restart_triggered",
    )
)

# The history of the state that checks ``ferrenquay_kwargs`` on construction.
_NO_POINTS = torch.empty(0, 1)


class SCBO:
    """Constrained trust-region Bayesian optimiser over ``[0, 1]^dim``.

    Args:
        batch_size: points proposed and evaluated per search step.
        n_search_steps: evaluation budget of one search, start-up points
            included; None runs until the trust region collapses or the step
            callback asks to stop.
        n_startup_points: Sobol start-up points; None means ``2 * dim``.  A count
            that reaches ``n_search_steps`` is cut to ``n_search_steps - 1``.
        n_candidates: candidates per step; None means
            ``min(5000, max(2000, 200 * dim))``.
        device: device of every tensor the optimiser makes; None means "cuda"
            when CUDA is available, else "cpu".
        dtype: floating type of every tensor the optimiser makes.
        max_cholesky_size: GPyTorch's ``max_cholesky_size`` while surrogates are
            fitted and sampled.
        verbose: show progress bars and print the summary lines.
        handle_ctrl_c: a keyboard interrupt during the batches ends the search
            normally instead of propagating.
        constraint_centered_trust_region: centre the trust region on the point
            whose constraint value is closest to 0 instead of the point with the
            largest objective.
        seed: seed of the start-up design; None leaves it random.
        ferrenquay_kwargs: further settings of the run state (``SCBOState``):
            ``failure_tolerance``, ``best_index``, ``length``, ``length_min``,
            ``length_max``, ``failure_counter``, ``success_counter``,
            ``success_tolerance``, ``restart_triggered``.  Copied on entry.

    Raises:
        TypeError: an argument of the wrong type, or an unknown
            ``ferrenquay_kwargs`` key or one whose value ``SCBOState`` refuses.
        ValueError: an integer setting that is not above 0, or a NaN length
            in ``ferrenquay_kwargs``.

    Example:
        >>> def evaluate(x):  # x: (k, 2)
        ...     return -(x - 0.3).pow(2).sum(1, keepdim=True), x.sum(1, keepdim=True) - 1.0
        >>> scbo = SCBO(batch_size=2, n_search_steps=8, n_candidates=100, device="cpu",
        ...             seed=0, verbose=False)
        >>> best_x, best_y, best_c = scbo.search(dim=2, evaluate_func=evaluate)
        >>> best_c <= 0
        True
    """

    _n_search_steps: Optional[int] = None
    _n_startup_points: Optional[int] = None
    _n_candidates: Optional[int] = None
    _batch_size: int

    def __init__(
        self,
        batch_size: int = 4,
        n_search_steps: Optional[int] = None,
        n_startup_points: Optional[int] = None,
        n_candidates: Optional[int] = None,
        device: Optional[Union[str, torch.device]] = None,
        dtype: torch.dtype = torch.double,
        max_cholesky_size: int = sys.maxsize,
        verbose: bool = True,
        handle_ctrl_c: bool = False,
        constraint_centered_trust_region: bool = False,
        seed: Optional[int] = None,
        ferrenquay_kwargs: Optional[Dict[str, Any]] = None,
    ):
        self.batch_size = batch_size
        self.n_search_steps = n_search_steps
        self.n_startup_points = n_startup_points
        self.n_candidates = n_candidates
        if device is None:
            device = "cuda" if torch.cuda.is_available() else "cpu"
        self._device = device
        self._dtype = dtype
        self._max_cholesky_size = max_cholesky_size
        self._search_step_cb = None
        self.verbose = verbose
        self.handle_ctrl_c = handle_ctrl_c
        self._seed = seed
        if ferrenquay_kwargs is not None:
            # Refused here rather than after the start-up points were evaluated.
            unknown = sorted(set(ferrenquay_kwargs) - _STATE_KEYS)
            if unknown:
                raise TypeError(f"ferrenquay_kwargs got unexpected keys {unknown}")
            # A state of no points checks the values the same way (a NaN
            # length, a count that is no int).
            SCBOState(
                train_x=_NO_POINTS, train_y=_NO_POINTS, train_c=_NO_POINTS, **{"failure_tolerance": 1, **ferrenquay_kwargs}
            )
        # A private copy: what a search derives stays out of the caller's dict.
        self._ferrenquay_kwargs = {} if ferrenquay_kwargs is None else dict(ferrenquay_kwargs)
        self.constraint_centered_trust_region = constraint_centered_trust_region

    @property
    def batch_size(self) -> int:
        """Points proposed and evaluated per search step."""
        return self._batch_size

    @batch_size.setter
    def batch_size(self, value: int) -> None:
        self._check_int_parameter(value, optional=False, name="batch_size")
        self._batch_size = value

    @property
    def n_startup_points(self) -> Optional[int]:
        """Number of Sobol start-up points, or None for ``2 * dim``."""
        return self._n_startup_points

    @n_startup_points.setter
    def n_startup_points(self, value: Optional[int]) -> None:
        self._check_int_parameter(value, optional=True, name="n_startup_points")
        self._check_n_startup_points(n_startup_points=value, n_search_steps=self._n_search_steps)
        self._n_startup_points = value

    @property
    def n_search_steps(self) -> Optional[int]:
        """Evaluation budget of one search, start-up points included; None for none."""
        return self._n_search_steps

    @n_search_steps.setter
    def n_search_steps(self, value: Optional[int]) -> None:
        self._check_int_parameter(value, optional=True, name="n_search_steps")
        self._check_n_startup_points(n_startup_points=self._n_startup_points, n_search_steps=value)
        self._n_search_steps = value

    @property
    def n_candidates(self) -> Optional[int]:
        """Candidates per step, or None for ``min(5000, max(2000, 200 * dim))``."""
        return self._n_candidates

    @n_candidates.setter
    def n_candidates(self, value: Optional[int]) -> None:
        self._check_int_parameter(value, optional=True, name="n_candidates")
        self._n_candidates = value

    def set_search_step_cb(self, search_step_cb: Optional[Callable[[SCBOState], bool]]) -> None:
        """Set the step callback, or remove it with None.

        The callback is called with the run state before every batch; a true
        result ends the search.

        Args:
            search_step_cb: the callback, or None.
        """
        self._search_step_cb = search_step_cb

    @staticmethod
    def _check_int_parameter(value: Optional[int], optional: bool, name: str) -> None:
        if optional and value is None:
            return
        none_or = "None or" if optional else ""
        if value is None or not isinstance(value, int):
            raise TypeError(name + " must be " + none_or + " int")
        if value <= 0:
            raise ValueError(name + " must be " + none_or + " int > 0")

    @staticmethod
    def _check_n_startup_points(n_startup_points: Optional[int], n_search_steps: Optional[int]) -> None:
        if n_startup_points is not None and n_search_steps is not None and n_startup_points >= n_search_steps:
            warnings.warn(
                "n_startup_points >= n_search_steps, consider to increase n_search_steps value "
                "or decrease n_startup_points value",
                UserWarning,
            )

    def _generate_startup_points(self, dim: int):
        """Scrambled Sobol start-up design.

        Args:
            dim: number of coordinates.

        Returns:
            Points of shape ``(n, dim)`` in ``[0, 1)``, at least one.
        """
        sobol = SobolEngine(dimension=dim, scramble=True, seed=self._seed)
        n_points = self._n_startup_points if self._n_startup_points is not None else dim * 2
        if self._n_search_steps is not None and n_points >= self._n_search_steps:
            n_points = self._n_search_steps - 1
        # A search needs one evaluated point to fit its surrogates on.
        n_points = max(n_points, 1)
        return sobol.draw(n=n_points).to(dtype=self._dtype, device=self._device)

    def _fit_model(self, train_x: torch.Tensor, train_y: torch.Tensor) -> SingleTaskGP:
        """Gaussian-process surrogate fitted on the marginal likelihood.

        Args:
            train_x: points, shape ``(n, dim)``.
            train_y: one value per point, shape ``(n, 1)``.

        Returns:
            The trained model; when every fit attempt fails, the model with its
            initial hyper-parameters.
        """
        likelihood = GaussianLikelihood(noise_constraint=Interval(1e-08, 1e-03))
        covar_module = ScaleKernel(
            MaternKernel(nu=2.5, ard_num_dims=train_x.shape[-1], lengthscale_constraint=Interval(0.005, 4.0))
        )
        model = SingleTaskGP(
            train_X=train_x,
            train_Y=train_y,
            covar_module=covar_module,
            likelihood=likelihood,
            outcome_transform=Standardize(m=1),
        )
        mll = ExactMarginalLogLikelihood(model.likelihood, model)
        with gpytorch.settings.max_cholesky_size(self._max_cholesky_size):
            try:
                fit_gpytorch_mll(mll)
            except ModelFittingError:
                # Near-duplicate points (common in one dimension) can defeat every
                # fit attempt; the model then keeps its initial hyper-parameters,
                # which still give a usable posterior for sampling.
                warnings.warn("surrogate fit failed; keeping the initial hyper-parameters", RuntimeWarning)
                model.eval()
        return model

    def _generate_candidates(self, state: SCBOState):
        """Next batch by constrained Thompson sampling in the trust region.

        Args:
            state: the run state.

        Returns:
            ``batch_size`` distinct candidate points, shape ``(batch_size, dim)``.
        """
        dim = state.dim
        model = self._fit_model(train_x=state.train_x, train_y=state.train_y)
        constraint_model = self._fit_model(train_x=state.train_x, train_y=state.train_c)
        n_candidates = self._n_candidates if self._n_candidates is not None else min(5000, max(2000, 200 * dim))
        # Sampling without replacement needs at least a batch of candidates.
        n_candidates = max(n_candidates, self._batch_size)

        if self.constraint_centered_trust_region:
            center_index = torch.argmin(state.train_c.abs().reshape(-1))
        else:
            center_index = torch.argmax(state.train_y.reshape(-1))
        train_x_center = state.train_x[center_index].clone()

        weights = model.covar_module.base_kernel.lengthscale.detach().reshape(-1)
        weights = weights / weights.mean()
        weights = weights / torch.prod(weights.pow(1.0 / dim))
        half_side = weights * state.length / 2.0
        trust_region_lower_bound = torch.clamp(train_x_center - half_side, 0.0, 1.0)
        trust_region_upper_bound = torch.clamp(train_x_center + half_side, 0.0, 1.0)

        sobol = SobolEngine(dim, scramble=True)
        pert = sobol.draw(n_candidates).to(dtype=self._dtype, device=self._device)
        pert = trust_region_lower_bound + (trust_region_upper_bound - trust_region_lower_bound) * pert

        prob_perturb = min(20.0 / dim, 1.0)
        mask = torch.rand(n_candidates, dim, dtype=self._dtype, device=self._device) <= prob_perturb
        ind = torch.where(mask.sum(dim=1) == 0)[0]
        if len(ind) > 0:
            forced = torch.randint(0, max(dim - 1, 1), size=(len(ind),), device=self._device)
            mask[ind, forced] = True

        candidate_x = train_x_center.expand(n_candidates, dim).clone()
        candidate_x[mask] = pert[mask]

        constrained_thompson_sampling = ConstrainedMaxPosteriorSampling(
            model=model, constraint_model=ModelListGP(constraint_model), replacement=False
        )
        with torch.no_grad():
            train_x_next = constrained_thompson_sampling(candidate_x, num_samples=self._batch_size)
        return train_x_next

    def _evaluate(self, evaluate_func: TEvaluateFunc, points: torch.Tensor):
        """Objective and constraint values of ``points`` as ``(k, 1)`` columns."""
        values_y, values_c = evaluate_func(points)
        columns = []
        for values in (values_y, values_c):
            column = torch.as_tensor(values, dtype=self._dtype, device=self._device).reshape(-1, 1)
            if len(column) != len(points):
                raise ValueError(
                    "evaluate_func must return one objective and one constraint value per point, "
                    f"got {len(column)} values for {len(points)} points"
                )
            columns.append(column)
        return columns[0], columns[1]

    @staticmethod
    def _startup_best_index(train_y: torch.Tensor, train_c: torch.Tensor) -> int:
        """Row of the best start-up point: the feasible one with the largest
        objective, else the one with the smallest constraint value."""
        feasible = (train_c <= 0).reshape(-1)
        if bool(feasible.any()):
            masked_y = torch.where(feasible, train_y.reshape(-1), torch.full_like(train_y.reshape(-1), -math.inf))
            return int(torch.argmax(masked_y).item())
        return int(torch.argmin(train_c.reshape(-1)).item())

    def _train_loop(self, state: SCBOState, evaluate_func: TEvaluateFunc) -> None:
        """Propose, evaluate and merge batches until the budget, the callback or
        a collapsed trust region ends the search.

        Args:
            state: the run state, updated in place.
            evaluate_func: the evaluation function.

        Raises:
            RuntimeError: the state has no best point after a batch.
        """
        _LOGGER.info("started SCBO train loop")
        _LOGGER.info(str(state))
        n_startup_points = len(state.train_x)
        batch_size = self.batch_size

        def _pbar_iter():
            while True:
                yield None

        if self._n_search_steps is None:
            steps = _pbar_iter()
        else:
            remain_steps = self._n_search_steps - n_startup_points
            n_batches = remain_steps // batch_size + (1 if remain_steps % batch_size != 0 else 0)
            steps = range(max(n_batches, 0))

        pbar = tqdm(steps, desc="best_batch=NA; best_y=inf; best_c=-inf", disable=not self.verbose, unit="batch")
        try:
            for _ in pbar:
                if self._search_step_cb is not None and self._search_step_cb(state):
                    break
                if state.restart_triggered:
                    break
                _LOGGER.debug(f"len(state.train_x) = {len(state.train_x)}")
                with gpytorch.settings.max_cholesky_size(self._max_cholesky_size):
                    x_next = self._generate_candidates(state=state)
                y_next, constraint_next = self._evaluate(evaluate_func, x_next)
                _LOGGER.debug("update SCBO state")
                state.update_state(x_next=x_next, y_next=y_next, c_next=constraint_next)
                if state.best_index is None:
                    raise RuntimeError("best_index is None after first step")
                # Batch 0 is the start-up design.
                best_batch = max((state.best_index - n_startup_points) // batch_size + 1, 0)
                pbar.set_description(f"best_batch={best_batch}; best_y={state.best_y:.3f}; best_c={state.best_c:.3f}")
                _LOGGER.debug(str(state))
                _LOGGER.debug(f"best_y={state.best_y}, best_c={state.best_c}")
        finally:
            pbar.close()

    def _log_info_and_maybe_print(self, text: str) -> None:
        """Log ``text`` at INFO and print it when verbose."""
        _LOGGER.info(text)
        if self.verbose:
            print(text)

    def search(self, dim: int, evaluate_func: TEvaluateFunc) -> Tuple[torch.Tensor, float, float]:
        """Run one search over ``[0, 1]^dim``.

        The best point starts as the best start-up point (unless the run-state
        settings give ``best_index``), so a search that runs no batch still
        returns an evaluated point.

        Args:
            dim: number of coordinates, above 0.
            evaluate_func: takes points of shape ``(k, dim)`` and returns their
                objective values (larger is better) and constraint values (at
                most 0 is satisfied), each of shape ``(k, 1)``.

        Returns:
            ``(best_x, best_y, best_c)``: the best point, shape ``(dim,)``, with
            its objective and constraint value.

        Raises:
            TypeError: ``dim`` is not an int.
            ValueError: ``dim`` is not above 0, or ``evaluate_func`` gives other
                than two values or not one value per point.

        Example:
            >>> scbo = SCBO(batch_size=2, n_search_steps=6, n_candidates=100, device="cpu",
            ...             seed=0, verbose=False)
            >>> best_x, best_y, best_c = scbo.search(
            ...     1, lambda x: (x.sum(1, keepdim=True), x.sum(1, keepdim=True) - 0.5))
            >>> best_x.shape
            torch.Size([1])
        """
        self._check_int_parameter(dim, optional=False, name="dim")
        _LOGGER.info(f"started new SCBO search (dim={dim})")
        _LOGGER.info("started generation of startup points")
        train_x = self._generate_startup_points(dim=dim)
        n_search_points = "inf" if self._n_search_steps is None else str(self._n_search_steps - len(train_x))
        self._log_info_and_maybe_print(
            "n startup points = " + str(len(train_x)) + "; n search points = " + n_search_points
        )

        _LOGGER.info("evaluate startup points")
        if self.verbose:
            values_y, values_c = [], []
            for point in tqdm(train_x, desc="evaluate startup points"):
                point_y, point_c = self._evaluate(evaluate_func, point.unsqueeze(0))
                values_y.append(point_y)
                values_c.append(point_c)
            train_y = torch.cat(values_y, dim=0)
            train_c = torch.cat(values_c, dim=0)
        else:
            train_y, train_c = self._evaluate(evaluate_func, train_x)

        if "failure_tolerance" not in self._ferrenquay_kwargs:
            self._ferrenquay_kwargs["failure_tolerance"] = int(
                math.ceil(max(4.0 / self.batch_size, dim / self.batch_size))
            )
        state_kwargs = dict(self._ferrenquay_kwargs)
        if state_kwargs.get("best_index") is None:
            state_kwargs["best_index"] = self._startup_best_index(train_y, train_c)
        state = SCBOState(train_x=train_x, train_y=train_y, train_c=train_c, **state_kwargs)

        try:
            self._train_loop(state=state, evaluate_func=evaluate_func)
        except KeyboardInterrupt:
            if not self.handle_ctrl_c:
                raise
            _LOGGER.warning("search procedure interrupted by user (ctrl+c)")

        self._log_info_and_maybe_print(f"finished SCBO search (best_y={state.best_y}, best_c={state.best_c})")
        return state.best_x, state.best_y, state.best_c
