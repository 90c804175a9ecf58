"""Search of the input resolution of a network under a fixed latency budget."""

from contextlib import contextmanager
from numbers import Number
from typing import Any, Callable, Iterator, List, Optional, Tuple

import torch
from torch.utils.data import DataLoader

from nuvra.experimental.resolution_search.ambretide import GoldenSectionResolutionSearchIterator
from nuvra.experimental.resolution_search.grisholm import ConstantResolutionStrategy, ResolutionStrategy
from nuvra.latency import (
    apply_latency_container,
    extract_latency_container,
    fits_latency_budget,
    initialize_latency,
    reset_latency,
    stored_latency_dtype,
)
from nuvra.latency import max_latency as max_search_space_latency
from nuvra.latency import min_latency as min_search_space_latency
from nuvra.models.larkspire import SearchSpaceModel
from nuvra.optimize.search import FixedLatencySearchOptimizer
from nuvra.utils.trembask import DataLoaderSampleToModelInputs, default_sample_to_model_inputs


def _default_grisholm_constructor(resolution: int) -> ResolutionStrategy:
    return ConstantResolutionStrategy(resolution=resolution)


class _ResizedLoader:
    """A loader whose every pass yields the samples of another one through a
    resolution strategy; as long as that loader."""

    def __init__(self, dataloader: Any, strategy: ResolutionStrategy):
        self._dataloader = dataloader
        self._strategy = strategy

    def __len__(self) -> int:
        return len(self._dataloader)

    def __iter__(self) -> Iterator[Any]:
        return iter(self._strategy(self._dataloader))


class _LatencyState:
    """What a latency measurement changes in a search space: the latency
    table (also while none is set) and the forward architecture, which the
    measurement samples when none is selected."""

    def __init__(self, search_space: SearchSpaceModel):
        self._search_space = search_space
        self._latency_type = search_space.latency_type
        self._constant_latency = search_space.constant_latency
        self._operations_latencies = [
            [float(operation.forward_latency.item()) for operation in block.operations]
            for block in search_space.search_blocks
        ]
        self._architecture = search_space.forward_architecture_int

    def restore(self) -> None:
        """Puts the recorded table and architecture back."""
        search_space = self._search_space
        search_space.latency_type = self._latency_type
        search_space.constant_latency = self._constant_latency
        for block, latencies in zip(search_space.search_blocks, self._operations_latencies):
            for operation, latency in zip(block.operations, latencies):
                operation.reset_latency(latency)
        if search_space.forward_architecture_int != self._architecture:
            search_space.sample(forward_indices=self._architecture)


@contextmanager
def _latency_state_kept_on_error(search_space: SearchSpaceModel) -> Iterator[None]:
    # Measurements replace the table before anything can fail (a callback,
    # an empty loader, a budget out of reach): a failing call leaves the
    # search space as it found it.
    state = _LatencyState(search_space)
    try:
        yield
    except BaseException:
        state.restore()
        raise


def _check_range_longer_than_tolerance(iterator: GoldenSectionResolutionSearchIterator) -> None:
    # The search would end at once, with no best state to restore.
    if iterator.max_resolution - iterator.min_resolution <= iterator.tol:
        raise ValueError(
            f"Resolution range from {iterator.min_resolution} to {iterator.max_resolution} is not longer than "
            f"the resolution tolerance {iterator.tol}"
        )


class ResolutionSearcherWithFixedLatencyIterator:
    """Iterator to use during the search phase for optimal image resolution selection.

    It yields pairs (resolution, strategy). Before each pair the optimiser's
    search state is reset and the search space's latency table is measured
    at that resolution (on the first batch of ``dataloader``, resized by the
    strategy). Run a whole architecture search at that resolution, passing
    every data loader through the strategy (``strategy(loader)``), measure
    the metric of the resulting architecture (larger is better) and report
    it with :meth:`set_resolution_target_metric`. The resolutions come from
    a golden-section search. When they are exhausted the search space is set
    to the best state: best architecture parameters, latency table of the
    best resolution, and the best architecture prepared as the forward model
    (its batch-norm statistics re-estimated at the best resolution when the
    optimiser tunes them).

    Args:
        search_optimizer: Search optimizer which searches architectures with
            the specified latency.
        dataloader: Data loader used for latency initialization.
        latency_type: Latency type as a string name.
        min_resolution: The smallest resolution to consider.
        max_resolution: The largest resolution to consider.
        resolution_tolerance: How far, in pixels, the final resolution may lie
            from an optimal one; smaller values may give better results at the
            cost of a longer search.
        grisholm_constructor: Builds the resolution strategy for an integer
            resolution; None resizes to that longer side, keeping the aspect
            ratio.
        sample_to_model_inputs: Maps a data-loader sample to the model input
            format.
        **kwargs: ``do_fix_resolution`` (default True): lower the upper end of
            the range to the largest resolution at which the fastest
            architecture meets the budget.

    Raises:
        TypeError: ``latency_type`` is not a str, or a resolution or the
            tolerance is not an int.
        ValueError: An unknown option; an invalid range; a budget that the
            fastest architecture misses at every resolution of the range; a
            range no longer than the tolerance; a data loader that yields no
            batch. Whatever fails, the search space keeps the latency table
            and forward architecture it had.

    >>> searcher = ResolutionSearcherWithFixedLatencyIterator(optimizer, loader, "mmac.thop", 64, 256)  # doctest: +SKIP
    >>> for resolution, strategy in searcher:  # doctest: +SKIP
    ...     search(optimizer, strategy(train_loader))
    ...     optimizer.prepare_validation_model()
    ...     searcher.set_resolution_target_metric(evaluate(search_space, strategy(validation_loader)))
    >>> searcher.best_resolution, searcher.best_architecture  # doctest: +SKIP
    """

    def __init__(
        self,
        search_optimizer: FixedLatencySearchOptimizer,
        dataloader: DataLoader,
        latency_type: str,
        min_resolution: int,
        max_resolution: int,
        resolution_tolerance: int = 16,
        grisholm_constructor: Optional[Callable[[int], ResolutionStrategy]] = None,
        sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
        **kwargs: Any,
    ):
        do_fix_resolution = kwargs.pop("do_fix_resolution", True)
        if kwargs:
            raise ValueError(f'Got unknown kwargs "{kwargs}"')
        if grisholm_constructor is None:
            grisholm_constructor = _default_grisholm_constructor
        self._search_optimizer = search_optimizer
        self._dataloader = dataloader
        self._latency_type = latency_type
        self._search_space = search_optimizer.search_space
        self._grisholm_constructor = grisholm_constructor
        self._sample_to_model_inputs = sample_to_model_inputs
        with _latency_state_kept_on_error(self._search_space):
            if do_fix_resolution:
                min_resolution, max_resolution = self._maybe_fix_resolution_range(min_resolution, max_resolution)
            self._resolution_iterator = GoldenSectionResolutionSearchIterator(
                min_resolution=min_resolution, max_resolution=max_resolution, tol=resolution_tolerance
            )
            _check_range_longer_than_tolerance(self._resolution_iterator)
        self._current_resolution = None
        self._current_strategy = None
        self._requires_target_metric = False
        self._finished = False
        self._best_architecture = None
        self._best_resolution = None
        self._best_latency_container = None
        self._best_metric = None
        self._best_architecture_parameters = None
        self._best_strategy = None

    @property
    def search_optimizer(self) -> FixedLatencySearchOptimizer:
        """The wrapped search optimiser."""
        return self._search_optimizer

    @property
    def best_resolution(self) -> Optional[int]:
        """The best resolution; None while no metric was accepted."""
        return self._best_resolution

    @property
    def best_architecture(self) -> Optional[List[int]]:
        """The best architecture's operation indices; None while no metric was accepted."""
        return self._best_architecture

    def _maybe_fix_resolution_range(self, min_resolution: int, max_resolution: int) -> Tuple[int, int]:
        target = self._search_optimizer.max_latency_value
        fastest, _ = self._update_latency_for_resolution(max_resolution)
        if self._meets_budget(fastest, target):
            return min_resolution, max_resolution
        left, right = min_resolution, max_resolution
        while left < right:
            mid = (left + right) // 2
            fastest_at_mid, _ = self._update_latency_for_resolution(mid)
            if self._meets_budget(fastest_at_mid, target):
                left = mid + 1
            else:
                right = mid
                fastest = fastest_at_mid
        if left == min_resolution:
            raise ValueError(
                f"The latency budget {target} is not met at any resolution from {min_resolution} to {max_resolution}: "
                f"the fastest architecture at {min_resolution} has latency {fastest}"
            )
        return min_resolution, max(left - 1, min_resolution + 1)

    def _meets_budget(self, fastest: float, target: float) -> bool:
        # As the search optimiser's selection and every other check of a
        # budget compare: a fastest architecture at the budget meets it.
        return fits_latency_budget(fastest, target, stored_latency_dtype(self._search_space))

    def _update_latency_for_resolution(self, resolution: int) -> Tuple[float, float]:
        return self._update_latency(self._grisholm_constructor(resolution))

    def _update_latency(self, strategy: ResolutionStrategy) -> Tuple[float, float]:
        reset_latency(self._search_space)
        try:
            batch = next(strategy(self._dataloader))
        except StopIteration:
            # Let out of ``__next__``, it would end the user's loop over the
            # searcher as if the search were done.
            raise ValueError(
                "dataloader yielded no batch through the resolution strategy: the latency table is measured "
                "on its first batch"
            ) from None
        args, kwargs = self._sample_to_model_inputs(batch)
        container = initialize_latency(self._latency_type, self._search_space, args, kwargs)
        return float(min_search_space_latency(container)), float(max_search_space_latency(container))

    def __iter__(self) -> "ResolutionSearcherWithFixedLatencyIterator":
        return self

    def __next__(self) -> Tuple[int, ResolutionStrategy]:
        if self._requires_target_metric:
            raise RuntimeError(
                "ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was not executed at the end of"
                "the resolution search step"
            )
        try:
            resolution = next(self._resolution_iterator)
        except StopIteration:
            self._requires_target_metric = True
            self._search_optimizer.reset_search_state()
            self._finished = True
            self._prepare_best_state()
            raise
        # The measurement comes before the reset, so that a step that fails
        # to start leaves the searcher, the optimiser and the search space as
        # they were, ready for another try.
        with _latency_state_kept_on_error(self._search_space):
            strategy = self._grisholm_constructor(resolution)
            self._update_latency(strategy)
        self._requires_target_metric = True
        self._search_optimizer.reset_search_state()
        self._current_resolution = resolution
        self._current_strategy = strategy
        return resolution, strategy

    def set_resolution_target_metric(self, metric: Number) -> None:
        """Reports the metric (larger is better) of the architecture searched at the current resolution.

        A refused metric changes nothing: the report is still due.

        Args:
            metric: The metric: a real number (a 0-d tensor or NumPy scalar
                too), not NaN.

        Raises:
            RuntimeError: Called before ``next``, twice after one ``next``, or
                after the search finished.
            TypeError: The metric is no number.
            ValueError: The metric is NaN.
        """
        if self._finished:
            raise RuntimeError(
                "ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was executed after the "
                "resolution search finished"
            )
        if not self._requires_target_metric:
            raise RuntimeError(
                "ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was executed before calling"
                "__next__ method, or called twice in a row between two __next__ method calls"
            )
        if metric is None:
            # The resolution iterator keeps None as a missing metric, on which
            # its search would stop for good.
            raise TypeError("Argument 'metric' must be a number, got None")
        # The iterator refuses non-numbers and NaN before it stores anything.
        self._resolution_iterator.set_resolution_target_metric(metric)
        self._requires_target_metric = False
        self._maybe_update_best_data(metric)

    @contextmanager
    def _tuning_at(self, strategy: ResolutionStrategy) -> Iterator[None]:
        # Batch-norm tuning before validation reads the optimiser's loader
        # through the strategy, so statistics match the searched resolution.
        with self._search_optimizer.bn_tune_dataloader_wrapped(lambda loader: _ResizedLoader(loader, strategy)):
            yield

    def _maybe_update_best_data(self, metric: Number) -> None:
        if self._best_metric is not None and metric < self._best_metric:
            return
        with self._tuning_at(self._current_strategy):
            self._best_architecture = self._search_optimizer.prepare_validation_model()
        self._best_resolution = self._current_resolution
        self._best_metric = metric
        self._best_latency_container = extract_latency_container(self._search_space)
        self._best_architecture_parameters = [
            parameter.detach().cpu().clone() for parameter in self._search_space.architecture_parameters()
        ]
        self._best_strategy = self._current_strategy

    def _prepare_best_state(self) -> None:
        if self._best_architecture_parameters is None:
            return
        with torch.no_grad():
            for parameter, kept in zip(self._search_space.architecture_parameters(), self._best_architecture_parameters):
                parameter.copy_(kept)
        apply_latency_container(self._search_space, self._best_latency_container)
        with self._tuning_at(self._best_strategy):
            self._search_optimizer.prepare_validation_model()
