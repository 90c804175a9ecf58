"""Search-space latency calculators, looked up by latency type.

"mmac.thop", "mmac.pthflops" and "mmac.fvcore" count the multiply-accumulate
operations of every candidate operation and of the constant part with a cost
calculator of ``nuvra.latency.brannoch``; "cpu" and "cuda" time them with the
hook-based latency estimator. ``initialize_latency`` builds the calculator of
a latency type, computes the table and writes it into the search space.

Every calculator measures the search space in evaluation mode without
gradient recording, and leaves its training flags, hooks and selected forward
architecture as they were, so measuring after pretraining keeps the
pretrained batch-norm statistics.
"""

import copy
import itertools
import math
from abc import ABC, abstractmethod
from contextlib import contextmanager
from typing import Any, Callable, Dict, Hashable, Iterator, List, Optional, Tuple

import torch
from torch import nn

from nuvra.core import NasBlock
from nuvra.core._operation_outputs import describe_outline, distinct_outlines, outline, probe_outline
from nuvra.core.pretrain_utils import PermutationSampler
from nuvra.latency.brannoch import LCALC_REGISTRY, LatencyCalculator
from nuvra.latency.latency_estimator.estimator import PytorchLatencyEstimator
from nuvra.latency.latency_estimator.utils import default_get_base_samples, get_ashcombe
from nuvra.latency.roldharrow import SearchSpaceLatencyContainer, apply_latency_container
from nuvra.models import SearchSpaceModel, SearchVariantsContainer
from nuvra.utils.common import integer_index
from nuvra.utils.registry import RegistryWithStrKeys
from nuvra.utils.train import safe_eval_ctx

__all__ = [
    "SearchSpaceLatencyCalculator",
    "SearchSpaceCommonCalculator",
    "SearchSpaceMacThopCalculator",
    "SearchSpaceMacPthflopsCalculator",
    "SearchSpaceMacFvcoreCalculator",
    "SearchSpacePytorchLatencyCalculator",
    "SearchSpacePytorchCpuLatencyCalculator",
    "SearchSpacePytorchCudaLatencyCalculator",
    "create_brannoch",
    "initialize_latency",
    "reset_latency",
    "available_calculators",
]

SEARCH_SPACE_LATENCY_CALC_REGISTRY = RegistryWithStrKeys()


class SearchSpaceLatencyCalculator(ABC):
    """Search space latency calculator interface.

    Args:
        search_space: The search space to measure.
        **kwargs: Options of the subclasses; the base ignores them.
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        # A search space compiled by torch.compile is measured as the one it
        # compiles, which its extracted networks are made from: the hooks of
        # a measurement see no operation inside a compiled graph.
        self._search_space = getattr(search_space, "_orig_mod", search_space)

    @abstractmethod
    def compute(
        self, inputs: Tuple[Any, ...], keyword_inputs: Optional[Dict[str, Any]] = None
    ) -> SearchSpaceLatencyContainer:
        """Measures the latency table of the search space.

        Args:
            inputs: The positional arguments of one forward call.
            keyword_inputs: Its keyword arguments.

        Returns:
            A new container: the latency type, the constant latency and, per
            search block in block order, the latency of each operation.
        """


def _refuse_unknown_options(
    calculator: SearchSpaceLatencyCalculator, options: Dict[str, Any], accepted: Tuple[str, ...]
) -> None:
    # What a calculator's constructor did not take is a misspelt or
    # misplaced option, never one to ignore.
    if options:
        accepted_text = f"accepted options: {list(accepted)}" if accepted else "it takes no options"
        raise ValueError(f"{type(calculator).__name__} got unknown options {options}; {accepted_text}")


# --- measuring contexts ---------------------------------------------------------------


class _BlockRuns:
    # Forward pre-hooks that follow the runs of every search block, so that a
    # block that runs twice in one forward pass, or not at all, is an error
    # instead of a table whose rows belong to the wrong blocks.

    def __init__(
        self,
        blocks: List[NasBlock],
        handles: list,
        on_run: Optional[Callable[[int, NasBlock, Tuple[Any, ...]], None]] = None,
    ):
        self._counts = [0] * len(blocks)
        self._on_run = on_run
        self._handles = [block.register_forward_pre_hook(self._hook(position)) for position, block in enumerate(blocks)]
        handles.extend(self._handles)

    def _hook(self, position: int) -> Callable[[nn.Module, Tuple[Any, ...]], None]:
        def block_run(block: nn.Module, inputs: Tuple[Any, ...]) -> None:
            self._counts[position] += 1
            if self._counts[position] > 1:
                raise RuntimeError(
                    f"Search block #{position} ran more than once in one forward pass: a latency table "
                    "needs every search block to run exactly once per forward pass"
                )
            if self._on_run is not None:
                self._on_run(position, block, inputs)

        return block_run

    def end_forward_pass(self) -> None:
        """Checks that every block ran in the pass that ended and starts a new one."""
        for position, count in enumerate(self._counts):
            if count == 0:
                raise RuntimeError(_did_not_run_message(position))
        self._counts = [0] * len(self._counts)

    def remove(self) -> None:
        """Removes the hooks."""
        for handle in self._handles:
            handle.remove()


def _did_not_run_message(position: int) -> str:
    return (
        f"Search block #{position} did not run in the forward pass: a latency table "
        "needs every search block to run exactly once per forward pass"
    )


@contextmanager
def _measuring(
    search_space: SearchSpaceModel, on_block_run: Optional[Callable[[int, NasBlock, Tuple[Any, ...]], None]] = None
) -> Iterator[_BlockRuns]:
    # Evaluation mode, no gradient recording and block-run checks for the
    # block; afterwards the flags, the hooks and the forward architecture
    # are put back, also when the block raises.
    architecture = search_space.forward_architecture_int
    try:
        with safe_eval_ctx(search_space) as handles, torch.no_grad():
            yield _BlockRuns(search_space.search_blocks, handles, on_block_run)
    finally:
        search_space.sample(forward_indices=architecture)


def _plain_pass_times(
    search_space: SearchSpaceModel,
    inputs: Tuple[Any, ...],
    keyword_inputs: Dict[str, Any],
    latency_type: str,
) -> List[float]:
    # One pass of every architecture of a permutation sample (each operation
    # once), timed as a whole with no hook on the search space: the
    # reference that shows what the estimator's own hooks cost.
    times = []
    for architecture in PermutationSampler(search_space):
        search_space.sample(architecture)
        event = get_ashcombe(latency_type)
        event.record_start()
        search_space(*inputs, **keyword_inputs)
        event.record_end()
        times.append(event.evaluate())
    return times


@contextmanager
def _normal_forward(search_space: SearchSpaceModel) -> Iterator[None]:
    # Every block runs its one selected operation as a plain call, as the
    # extracted network will, instead of through the search gate.
    blocks = search_space.search_blocks
    modes = [block.normal_forward for block in blocks]
    try:
        for block in blocks:
            block.normal_forward = True
        yield
    finally:
        for block, mode in zip(blocks, modes):
            block.normal_forward = mode


# --- cost-counting calculators ------------------------------------------------------------


class SearchSpaceCommonCalculator(SearchSpaceLatencyCalculator):
    """Search space common latency calculator.

    The calculator is based on third-party calculators.

    One forward pass of the search space runs; just before a search block
    runs, the cost calculator counts each of its operations on the inputs
    the block receives. Then the search space is counted without its
    search-variant containers, which gives the constant part.

    Args:
        search_space: The search space to measure.
        **kwargs: None is accepted.

    Raises:
        ValueError: A keyword option is given.
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        super().__init__(search_space)
        _refuse_unknown_options(self, kwargs, ())
        self._brannoch = None
        self._constant_latency = 0.0
        self._operations_latencies = []

    def compute(
        self, inputs: Tuple[Any, ...], keyword_inputs: Optional[Dict[str, Any]] = None
    ) -> SearchSpaceLatencyContainer:
        """Counts the latency table of the search space.

        Args:
            inputs: The positional arguments of one forward call; the counts
                are for its first sample.
            keyword_inputs: Its keyword arguments.

        Returns:
            The table of the calculator's latency type.

        Raises:
            RuntimeError: No cost calculator is set (the common class used on
                its own), or a search block runs twice or not at all in the
                forward pass.
        """
        if keyword_inputs is None:
            keyword_inputs = {}
        self._constant_latency = 0.0
        self._operations_latencies = []
        blocks = self._search_space.search_blocks
        rows: Dict[int, List[float]] = {}
        outputs: Dict[int, _BlockOutputs] = {}

        def count_block(position: int, block: NasBlock, block_inputs: Tuple[Any, ...]) -> None:
            rows[position] = self._calc_soc_latency(block, block_inputs, self._brannoch)
            outputs[position] = _BlockOutputs(block, block_inputs)

        with _measuring(self._search_space, count_block) as block_runs:
            self._search_space(*inputs, **keyword_inputs)
            block_runs.end_forward_pass()
            # The whole-model count runs on a copy of the search space, which
            # would carry the block hooks along.
            block_runs.remove()
            self._operations_latencies = [rows[position] for position in range(len(blocks))]
            if self._brannoch:
                self._constant_latency += self._constant_part(inputs, keyword_inputs, outputs)
        return SearchSpaceLatencyContainer(
            latency_type=self._latency_type,
            constant_latency=self._constant_latency,
            operations_latencies=self._operations_latencies,
        )

    def _count_constant_part(self, inputs: Tuple[Any, ...], keyword_inputs: Dict[str, Any]) -> float:
        # The count of the search space without its search-variant containers,
        # at the architecture selected.
        return self._brannoch.calculate(
            model=self._search_space,
            inputs=inputs,
            keyword_inputs=keyword_inputs,
            ignore_modules=self._ignore_modules(),
        )

    def _constant_part(
        self, inputs: Tuple[Any, ...], keyword_inputs: Dict[str, Any], outputs: Dict[int, "_BlockOutputs"]
    ) -> float:
        # What the layers outside the search blocks cost does not depend on
        # the architecture while every block's operations return outputs of
        # one shape. Where a block's operations' outputs differ (a stride, a
        # width), the layers after it cost something else for each of them:
        # that cost is counted for each and the difference goes into the
        # block's operation latencies, so that every architecture's latency is
        # what its extracted network costs. A table cannot hold it when the
        # choice changes what another search block receives, or when the
        # costs of several such blocks do not add up.
        varying = [position for position in sorted(outputs) if outputs[position].differ]
        if not varying:
            return self._count_constant_part(inputs, keyword_inputs)
        counts = _ShapeDependentCounts(self._search_space, varying, outputs)
        for architecture in counts.architectures():
            self._search_space.sample(architecture)
            counts.check_block_inputs(lambda: self._search_space(*inputs, **keyword_inputs))
            counts.record(self._count_constant_part(inputs, keyword_inputs))
        return counts.fold_into(self._operations_latencies)

    def _calc_soc_latency(
        self, kettrisan: NasBlock, inputs: Tuple[Any, ...], brannoch: Optional[LatencyCalculator]
    ) -> List[float]:
        """Hook for Nas block: the cost of each of the block's operations on
        the block's inputs."""
        # A block without operations needs no cost calculator.
        if not brannoch and len(kettrisan.operations) > 0:
            raise RuntimeError(
                "No latency calculator provided for unsupported modules. Select latency type with "
                "third-party calculator. Available calculators: " + available_calculators()
            )
        return [brannoch.calculate(operation, inputs) for operation in kettrisan.operations]

    @staticmethod
    def _ignore_modules() -> List:
        """Module types left out when the constant part is counted."""
        return list({SearchVariantsContainer})


class _BlockOutputs:
    # What a search block received in the measured pass and what each of its
    # operations returns for it.

    def __init__(self, block: NasBlock, inputs: Tuple[Any, ...]):
        self.inputs = outline(inputs)
        self.operations = [_output_outline(operation, inputs) for operation in block.operations]
        self.differ = distinct_outlines(self.operations)

    def described(self) -> str:
        return ", ".join(
            f"operation {position} returns {describe_outline(item)}" for position, item in enumerate(self.operations)
        )


def _differing_blocks_text(varying: List[int], outputs: Dict[int, _BlockOutputs]) -> str:
    described = "; ".join(f"search block #{position}: {outputs[position].described()}" for position in varying)
    return f"The operations of a search block return outputs that differ ({described})"


def _output_outline(operation: nn.Module, inputs: Tuple[Any, ...]) -> Hashable:
    # Found on a meta-device copy where the operation runs there, else by
    # running a copy on copies of the inputs: the measured operation keeps
    # its state (statistics, calibration) and its inputs.
    found = probe_outline(operation, inputs)
    if found is not None:
        return found
    copied_inputs = tuple(item.clone() if isinstance(item, torch.Tensor) else item for item in inputs)
    return outline(copy.deepcopy(operation)(*copied_inputs))


# The most architectures counted to see whether the costs of the layers after
# several search blocks whose operations' outputs differ add up block by block.
_MAX_COUNTED_ARCHITECTURES = 64


class _ShapeDependentCounts:
    # The counts of the constant part for every choice of the blocks whose
    # operations' outputs differ, the other blocks as selected.

    def __init__(self, search_space: SearchSpaceModel, varying: List[int], outputs: Dict[int, _BlockOutputs]):
        self._search_space = search_space
        self._varying = varying
        self._outputs = outputs
        selected = search_space.forward_architecture_int
        self._base = [entry if isinstance(entry, int) else entry[0] for entry in selected]
        self._selected = selected
        base_choice = tuple(self._base[position] for position in varying)
        choices = itertools.product(*(range(len(outputs[position].operations)) for position in varying))
        # Architectures that change one block come first, so that a refusal
        # names the block that causes it.
        self._choices = sorted(choices, key=lambda choice: sum(a != b for a, b in zip(choice, base_choice)))
        self._base_choice = base_choice
        self._counts: Dict[Tuple[int, ...], float] = {}
        self._current: Optional[Tuple[int, ...]] = None
        if len(varying) > 1 and len(self._choices) > _MAX_COUNTED_ARCHITECTURES:
            raise ValueError(
                f"{self._blocks_text()}: the cost of the layers after them would need {len(self._choices)} "
                f"architectures counted, more than {_MAX_COUNTED_ARCHITECTURES}; a latency table holds one latency "
                "per operation and cannot hold it"
            )

    def _blocks_text(self) -> str:
        return _differing_blocks_text(self._varying, self._outputs)

    def architectures(self) -> Iterator[list]:
        for choice in self._choices:
            self._current = choice
            architecture = list(self._selected)
            for position, index in zip(self._varying, choice):
                architecture[position] = index
            yield architecture

    def check_block_inputs(self, forward_pass: Callable[[], Any]) -> None:
        # Runs the pass and refuses a choice that changes what another block
        # receives: its operations' latencies hold for one input only. The
        # refusal comes after the pass, not from inside it.
        changed_inputs = []

        def block_run(position: int, block: NasBlock, block_inputs: Tuple[Any, ...]) -> None:
            received = outline(block_inputs)
            if received != self._outputs[position].inputs and not changed_inputs:
                changed_inputs.append((position, received))

        block_runs = _BlockRuns(self._search_space.search_blocks, [], block_run)
        try:
            forward_pass()
            block_runs.end_forward_pass()
        finally:
            block_runs.remove()
        if changed_inputs:
            position, received = changed_inputs[0]
            changed = [
                f"operation {index} of search block #{varying}"
                for varying, index, base in zip(self._varying, self._current, self._base_choice)
                if index != base
            ]
            raise ValueError(
                f"{self._blocks_text()}, and {' with '.join(changed)} changes the inputs of search block #{position} "
                f"from {describe_outline(self._outputs[position].inputs)} to {describe_outline(received)}: a latency "
                f"table holds one latency per operation and cannot cost search block #{position}'s operations for "
                "each of those inputs"
            )

    def record(self, count: float) -> None:
        self._counts[self._current] = count

    def fold_into(self, operations_latencies: List[List[float]]) -> float:
        # Adds to each varying block's operations what the layers after it
        # cost more with them than with its cheapest operation, and gives the
        # constant part with every varying block at its cheapest operation.
        singles = [
            [self._counts[self._replaced(slot, index)] for index in range(len(self._outputs[position].operations))]
            for slot, position in enumerate(self._varying)
        ]
        base = self._counts[self._base_choice]
        for choice, count in self._counts.items():
            predicted = base + sum(singles[slot][index] - base for slot, index in enumerate(choice))
            if not math.isclose(count, predicted, rel_tol=1e-9, abs_tol=1e-12):
                raise ValueError(
                    f"{self._blocks_text()}, and the cost of the layers after them depends on their choices "
                    "together: a latency table holds one latency per operation and cannot hold it"
                )
        cheapest = tuple(min(range(len(row)), key=row.__getitem__) for row in singles)
        for slot, position in enumerate(self._varying):
            row = operations_latencies[position]
            for index, count in enumerate(singles[slot]):
                row[index] += count - singles[slot][cheapest[slot]]
        return self._counts[cheapest]

    def _replaced(self, slot: int, index: int) -> Tuple[int, ...]:
        choice = list(self._base_choice)
        choice[slot] = index
        return tuple(choice)


@SEARCH_SPACE_LATENCY_CALC_REGISTRY.add_item("mmac.thop")
class SearchSpaceMacThopCalculator(SearchSpaceCommonCalculator):
    """Search space MAC calculator based on **thop** third-party calculator.

    Raises:
        ValueError: A keyword option is given (the calculator takes none).
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        super().__init__(search_space, **kwargs)
        self._latency_type = "mmac"
        self._brannoch = LCALC_REGISTRY["mmac.thop"]()


@SEARCH_SPACE_LATENCY_CALC_REGISTRY.add_item("mmac.pthflops")
class SearchSpaceMacPthflopsCalculator(SearchSpaceCommonCalculator):
    """Search space MAC calculator based on **pthflops** third-party calculator.

    Raises:
        ValueError: A keyword option is given (the calculator takes none).
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        super().__init__(search_space, **kwargs)
        self._latency_type = "mmac"
        self._brannoch = LCALC_REGISTRY["mmac.pthflops"]()


@SEARCH_SPACE_LATENCY_CALC_REGISTRY.add_item("mmac.fvcore")
class SearchSpaceMacFvcoreCalculator(SearchSpaceCommonCalculator):
    """Search space MAC calculator based on **fvcore** third-party calculator.

    Keyword arguments go to the cost calculator (``unsupported_ops_warnings``).
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        super().__init__(search_space)
        self._latency_type = "mmac"
        self._brannoch = LCALC_REGISTRY["mmac.fvcore"](**kwargs)


# --- timing calculators ---------------------------------------------------------------------


class SearchSpacePytorchLatencyCalculator(SearchSpaceLatencyCalculator):
    """Pytorch latency calculator for :class:`.SearchSpaceModel`.

    Calculator measures latency (time in ms) of :class:`.SearchSpaceModel`
    and supports two types of devices: ``cpu`` and ``cuda``.

    A first untimed pass, at the selected architecture, finds what the
    operations of every search block return (on meta-device copies of them
    where they run there); the layers after a block must take one time
    whatever its operation, so every block's operations must return outputs
    of one shape and dtype. Untimed warm-up passes of randomly drawn
    architectures come next; then
    every timed run selects, in turn, each architecture of a permutation
    sample (every operation of every block runs once) while a
    ``PytorchLatencyEstimator`` times the whole pass and every operation.
    In the timed passes every search block calls its selected operation
    directly (``normal_forward``), as the extracted network does, so the
    search gate's own cost stays out of the table. The estimator's hooks
    cost time of their own, which the whole pass includes: one permutation
    sample is also run without hooks just before and just after the timed
    runs, and what the hooked passes took longer on average is taken off
    the constant latency. The table holds milliseconds per sample. The
    search blocks must have equal numbers of operations.

    Args:
        search_space: The search space to measure, on the calculator's device.
        **kwargs: ``warmup_iterations`` (default 10), ``run_iterations``
            (default 10, at least 1) and ``get_base_samples`` (default
            ``default_get_base_samples``: the first dimension of the first
            positional input), called as ``get_base_samples(inputs,
            keyword_inputs)`` to give the samples of one forward call. Other
            keywords are refused.

    Raises:
        TypeError: ``warmup_iterations`` or ``run_iterations`` is not an
            integer.
        ValueError: ``run_iterations`` is below 1, or an unknown option is
            given.
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        super().__init__(search_space)
        # Counts are integers of any kind, read here rather than failing in
        # the middle of a measurement.
        self._warmup_iterations = integer_index(kwargs.pop("warmup_iterations", 10), "warmup_iterations")
        self._run_iterations = integer_index(kwargs.pop("run_iterations", 10), "run_iterations")
        self._get_base_samples = kwargs.pop("get_base_samples", default_get_base_samples)
        _refuse_unknown_options(self, kwargs, ("warmup_iterations", "run_iterations", "get_base_samples"))
        if self._run_iterations < 1:
            raise ValueError(f"run_iterations must be at least 1, got {self._run_iterations}")

    def compute(
        self, inputs: Tuple[Any, ...], keyword_inputs: Optional[Dict[str, Any]] = None
    ) -> SearchSpaceLatencyContainer:
        """Times the latency table and writes it into the search space.

        Args:
            inputs: The positional arguments of one forward call, on the
                search space's device.
            keyword_inputs: Its keyword arguments.

        Returns:
            The table, of the calculator's latency type ("cpu" or "cuda").

        Raises:
            RuntimeError: A search block runs twice or not at all in a
                forward pass (found in the first, untimed pass).
            ValueError: The search blocks have different numbers of
                operations, or the operations of a search block return
                outputs that differ (in shape, dtype or structure): the
                layers after the block would take another time for each,
                which the table's one constant latency cannot hold. Nothing
                is timed then.
        """
        if keyword_inputs is None:
            keyword_inputs = {}
        search_space = self._search_space
        # The estimator averages every block over as many architectures as
        # the first block has operations.
        operation_counts = [len(block.operations) for block in search_space.search_blocks]
        if len(set(operation_counts)) > 1:
            raise ValueError(
                "Timing a search space needs search blocks with equal numbers of operations, "
                f"got {operation_counts}"
            )
        outputs: Dict[int, _BlockOutputs] = {}

        def probe_block(position: int, block: NasBlock, block_inputs: Tuple[Any, ...]) -> None:
            if position not in outputs:
                outputs[position] = _BlockOutputs(block, block_inputs)

        with _measuring(search_space, probe_block) as block_runs:
            # An untimed first pass finds what every block's operations
            # return, before anything is timed.
            search_space(*inputs, **keyword_inputs)
            block_runs.end_forward_pass()
            _refuse_timing_differing_outputs(outputs)
            for _ in range(self._warmup_iterations):
                search_space.sample()
                search_space(*inputs, **keyword_inputs)
                block_runs.end_forward_pass()
            # The block-run hooks would add their own cost to the timed
            # passes; a block that does not run there shows as zero times.
            block_runs.remove()
            with _normal_forward(search_space):
                plain_times = _plain_pass_times(search_space, inputs, keyword_inputs, self._latency_type)
                samples = []
                # A CUDA pass ends when the device has finished it.
                end_pass = torch.cuda.synchronize if self._latency_type == "cuda" else _no_wait
                with PytorchLatencyEstimator(model=search_space, latency_type=self._latency_type) as estimator:
                    sampler = PermutationSampler(search_space)
                    for _ in range(self._run_iterations):
                        samples.append(self._get_base_samples(inputs, keyword_inputs))
                        estimator.record_item(samples[-1])
                        for architecture in sampler:
                            search_space.sample(architecture)
                            search_space(*inputs, **keyword_inputs)
                            end_pass()
                plain_times += _plain_pass_times(search_space, inputs, keyword_inputs, self._latency_type)
        constant_latency, operations_latencies = estimator.get_latencies()
        for position, block_latencies in enumerate(operations_latencies):
            if all(latency == 0.0 for latency in block_latencies):
                raise RuntimeError(_did_not_run_message(position))
        # Timing noise can take a near-zero difference of pass times below
        # zero; no part of a pass takes less than no time.
        hook_cost = _hook_cost(constant_latency, operations_latencies, plain_times, samples)
        constant_latency = max(constant_latency - hook_cost, 0.0)
        container = SearchSpaceLatencyContainer(
            latency_type=self._latency_type,
            constant_latency=constant_latency,
            operations_latencies=operations_latencies,
        )
        apply_latency_container(search_space=search_space, latency_container=container)
        return container


def _refuse_timing_differing_outputs(outputs: Dict[int, _BlockOutputs]) -> None:
    # The estimator times the layers outside the search blocks as one
    # constant part, averaged over the architectures it runs. Where a block's
    # operations return outputs of different shapes (a stride, a width), the
    # layers after it take another time for each, which no figure of a
    # timed table can hold: the table would give no architecture the time
    # of its extracted network.
    varying = [position for position in sorted(outputs) if outputs[position].differ]
    if varying:
        raise ValueError(
            f"{_differing_blocks_text(varying, outputs)}: a timed latency table holds one constant latency for the "
            "layers outside the search blocks and cannot time the layers after a search block for each of its "
            "operations' outputs; a MAC table (\"mmac.thop\", \"mmac.pthflops\" or \"mmac.fvcore\") costs them "
            "for each"
        )


def _no_wait() -> None:
    pass


def _hook_cost(
    constant_latency: float, operations_latencies: List[List[float]], plain_times: List[float], samples: list
) -> float:
    # Per sample, how much longer the average hooked pass (the constant
    # latency and the mean operation of every block) took than the average
    # pass without hooks; never below zero.
    hooked_pass = constant_latency + sum(sum(block) / len(block) for block in operations_latencies)
    plain_pass = sum(plain_times) / len(plain_times) / (sum(float(count) for count in samples) / len(samples))
    return max(hooked_pass - plain_pass, 0.0)


@SEARCH_SPACE_LATENCY_CALC_REGISTRY.add_item("cpu")
class SearchSpacePytorchCpuLatencyCalculator(SearchSpacePytorchLatencyCalculator):
    """Search space CPU-time latency calculator.

    Raises:
        RuntimeError: The search space's first parameter is on a CUDA device.
        StopIteration: The search space has no parameter.
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        if next(search_space.parameters()).is_cuda:
            raise RuntimeError("Search space should be on cpu")
        super().__init__(search_space, **kwargs)
        self._latency_type = "cpu"


@SEARCH_SPACE_LATENCY_CALC_REGISTRY.add_item("cuda")
class SearchSpacePytorchCudaLatencyCalculator(SearchSpacePytorchLatencyCalculator):
    """Search space CUDA-time latency calculator.

    Raises:
        RuntimeError: The search space's first parameter is not on a CUDA
            device.
        StopIteration: The search space has no parameter.
    """

    def __init__(self, search_space: SearchSpaceModel, **kwargs):
        if not next(search_space.parameters()).is_cuda:
            raise RuntimeError("Search space should be on gpu")
        super().__init__(search_space, **kwargs)
        self._latency_type = "cuda"


# --- entry functions ------------------------------------------------------------------------


def create_brannoch(latency_type: str, search_space: SearchSpaceModel, **kwargs) -> SearchSpaceLatencyCalculator:
    """Builds the calculator registered for a latency type.

    Args:
        latency_type: A registered latency type (see
            :func:`available_calculators`).
        search_space: The search space to measure.
        **kwargs: Options of the calculator.

    Returns:
        The new calculator.

    Raises:
        ValueError: No calculator is registered for ``latency_type``.

    >>> from nuvra.models import SearchVariantsContainer
    >>> model = nn.Sequential(nn.Conv2d(3, 4, 1), SearchVariantsContainer([nn.Conv2d(4, 4, 1), nn.Identity()]))
    >>> type(create_brannoch("cpu", SearchSpaceModel(model), warmup_iterations=1)).__name__
    'SearchSpacePytorchCpuLatencyCalculator'
    """
    try:
        return SEARCH_SPACE_LATENCY_CALC_REGISTRY[latency_type](search_space, **kwargs)
    except KeyError as e:
        raise ValueError(
            f"SearchSpaceLatencyCalculator for latency_type '{latency_type}' not found, try to use one of "
            f"registered calculators/latency types: {list(SEARCH_SPACE_LATENCY_CALC_REGISTRY)}"
        ) from e


def initialize_latency(
    latency_type: str,
    search_space: SearchSpaceModel,
    inputs: Tuple[Any, ...],
    keyword_inputs: Optional[Dict[str, Any]] = None,
    **kwargs,
) -> SearchSpaceLatencyContainer:
    """Measures the latency table of a search space and writes it into it.

    Choose ``latency_type`` among the registered calculators, listed by
    :func:`available_calculators`: "cpu" and "cuda" time the operations
    (milliseconds per sample), "mmac.thop", "mmac.pthflops" and "mmac.fvcore"
    count their multiply-accumulate operations (millions, latency type
    "mmac"). When no architecture is selected, a random one is selected
    first; when the call fails (an unregistered latency type, an option the
    calculator refuses, a failed measurement) the search space gets back the
    selection it had. The returned container can be analysed with the statistics
    of ``nuvra.latency.ebbenvale`` (``min_latency``, ``mean_latency``, ...).

    Args:
        latency_type: The latency type.
        search_space: The search space.
        inputs: The positional arguments of one forward call.
        keyword_inputs: Its keyword arguments.
        **kwargs: Options of the calculator.

    Returns:
        The latency container, also written into the search space.

    Raises:
        ValueError: ``latency_type`` is not registered, or the calculator
            refuses an option.
        TypeError: The calculator refuses the type of an option.

    >>> import torch
    >>> from nuvra.models import SearchVariantsContainer
    >>> model = nn.Sequential(nn.Conv2d(3, 4, 1), SearchVariantsContainer([nn.Conv2d(4, 4, 1), nn.Identity()]))
    >>> search_space = SearchSpaceModel(model)
    >>> table = initialize_latency("mmac.thop", search_space, (torch.ones(2, 3, 8, 8),))
    >>> table.latency_type, table.operations_latencies, search_space.latency_type
    ('mmac', [[0.001024, 0.0]], 'mmac')
    """
    selected = search_space.forward_architecture_int
    sampled = not search_space.has_valid_arch()
    if sampled:
        search_space.sample_random_arch()
    try:
        calculator = create_brannoch(latency_type, search_space, **kwargs)
        container = calculator.compute(inputs, keyword_inputs)
        apply_latency_container(search_space=search_space, latency_container=container)
    except BaseException:
        # A failed call gives back the selection it found.
        if sampled:
            search_space.sample(forward_indices=selected)
        raise
    return container


def reset_latency(search_space: SearchSpaceModel) -> None:
    """Returns a search space to the state without latency: no latency type,
    a constant latency of 0.0 and a latency of -1.0 for every operation.

    Args:
        search_space: The search space.
    """
    search_space.latency_type = None
    search_space.constant_latency = 0.0
    for block in search_space.search_blocks:
        for operation in block.operations:
            operation.reset_latency(latency=-1.0)


def available_calculators() -> str:
    """The registered calculators, one line each: the class, a colon and the
    latency type in double quotes.

    >>> print(available_calculators().splitlines()[0])
    <class 'nuvra.latency.brindlemoor.SearchSpaceMacThopCalculator'>: "mmac.thop"
    """
    return "\n".join(f'{calculator}: "{key}"' for key, calculator in SEARCH_SPACE_LATENCY_CALC_REGISTRY.items())
