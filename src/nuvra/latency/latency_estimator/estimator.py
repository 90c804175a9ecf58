"""Hook-based latency estimator: times a model, every candidate operation of a
search space and, on request, every module, on the CPU or on CUDA, and turns
the recorded time events into latencies per sample and Chrome traces."""

import json
import math
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import torch
from torch import nn

from nuvra.core import NasBlock
from nuvra.latency.latency_estimator.sabrequin import ItemLatencyRecord
from nuvra.latency.latency_estimator.ashcombe import TimeEvent
from nuvra.latency.latency_estimator.utils import get_ashcombe, get_total_time
from nuvra.models import SearchSpaceModel
from nuvra.models.operations.quorvenne import SearchVariantsContainer
from nuvra.utils.torch_compile import is_compiled_module

__all__ = ["PytorchLatencyEstimator"]

ForwardHookSignature = Callable[[nn.Module, Tuple[Any], Tuple[Any]], Optional[Any]]
ForwardPreHookSignature = Callable[[nn.Module, Tuple[Any]], Optional[Any]]

_SUPPORTED_LATENCY_TYPES = ["cpu", "cuda"]

# Frames of this module's own functions (when it runs uncompiled) are not
# the frames of module calls.
_MODULE_GLOBALS = globals()


class PytorchLatencyEstimator:
    """Measures the latency of a model or a search space through forward hooks.

    Construction puts a forward pre-hook and a forward hook on the whole model,
    on every candidate operation of every search block when the model is a
    ``SearchSpaceModel``, and with ``trace_all_modules`` on every other module
    (search-variant containers excepted). Each hooked call adds one time event,
    named after the module's class, to the last record of its module: calls
    one after the other add one event each, while a call made inside a call
    of the same module (a module that calls itself) adds none, the outer
    call's event spanning it. A copy of a hooked model (``copy.deepcopy``,
    ``torch.save`` and loading, a MAC count's copy) is not measured: its
    copies of the hooks do nothing.

    A model compiled by ``torch.compile`` is timed as a whole, and a compiled
    search space as the one it compiles (its candidates run eagerly). The
    modules inside compiled code cannot be traced: a graph compiled before
    their hooks were added never calls them, one compiled after breaks at
    every hook.

    A module call that raises an exception still ends its event. A call that
    never ends (a ``KeyboardInterrupt``, ``SystemExit`` or ``GeneratorExit``
    passing through it, which forward hooks do not see) leaves no event: it
    is dropped at the next ``record_item``, ``get_latencies`` or
    ``export_chrome_trace``, and the following passes record as usual.

    Order of use: build the estimator; call ``record_item(n)`` for a batch of
    ``n`` samples; run the forward passes to measure (for a search space, one
    pass per architecture of a permutation sample); call ``get_latencies()``;
    ``export_chrome_trace`` may follow. Remove the hooks with
    ``remove_hooks()`` when done, or use the estimator as a context manager.

    Args:
        model: The model or search space to measure.
        latency_type: "cpu" (performance counter) or "cuda" (CUDA events).
        **options: Only ``trace_all_modules`` (default False) is read: every
            module gets hooks of its own. Other keys are ignored.

    Raises:
        TypeError: If ``latency_type`` is not a ``str``, or
            ``trace_all_modules`` is asked for on a model holding modules
            inside a ``torch.compile``'d module (the model itself, too).
        NotImplementedError: If ``latency_type`` is neither "cpu" nor "cuda".
        RuntimeError: PyTorch's error for a module that takes no hooks (a
            TorchScript module); no hook of the estimator is left behind.

    >>> model = torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.ReLU())
    >>> with PytorchLatencyEstimator(model, "cpu", trace_all_modules=True) as estimator:
    ...     estimator.record_item(8)
    ...     _ = model(torch.ones(8, 4))
    ...     latency, table = estimator.get_latencies()
    >>> latency > 0.0, table, len(model._forward_hooks)
    (True, None, 0)
    """

    def __init__(self, model: torch.nn.Module, latency_type: str, **options):
        if latency_type not in _SUPPORTED_LATENCY_TYPES:
            raise NotImplementedError(
                "Latency type not implemented\n"
                f'Latency type "{latency_type}" is not implemented for PytorchLatencyEstimator. '
                f"Please, choose one from {_SUPPORTED_LATENCY_TYPES}."
            )
        _refuse_hooks_inside_compiled_code(model, options.get("trace_all_modules", False))
        self._model = model
        self._device = latency_type
        self._records: Dict[str, Any] = {}
        self._total_samples = 0.0
        self._registered_hooks = []
        self._trace_all_modules = options.pop("trace_all_modules", False)
        self._reference_time = None
        # The calls under way of every pair of hooks, one list per pair.
        self._open_calls: List[list] = []
        if self._device == "cuda":
            self._reference_time = torch.cuda.Event(enable_timing=True)
            self._reference_time.record()
            self._reference_time.synchronize()
        try:
            self._register_hooks()
        except BaseException:
            # A module that refuses hooks (a TorchScript one) leaves none of
            # the estimator's hooks behind, which would fail every later call.
            self.remove_hooks()
            raise

    def record_item(self, n_base_samples: Union[float, int] = 1) -> None:
        """Opens a measured item: the following forward passes are recorded
        into a new record of every hooked module.

        Args:
            n_base_samples: The number of samples the item stands for (any
                value ``float`` accepts; fractions are allowed).

        Raises:
            ValueError: If ``n_base_samples`` is negative, NaN or infinite
                (a latency per sample would come out negative, NaN or 0), or
                ``float`` refuses it; nothing is recorded then.
        """
        samples = float(n_base_samples)
        if not (samples >= 0.0 and math.isfinite(samples)):
            raise ValueError(f"n_base_samples must be a finite count of at least 0, got {n_base_samples!r}")
        self._drop_interrupted_calls()
        self._total_samples = self._total_samples + samples
        self._records["model"].append(ItemLatencyRecord(n_base_samples))
        for block_records in self._records.get("search_options", ()):
            for operation_records in block_records:
                operation_records.append(ItemLatencyRecord(n_base_samples))
        for module_records in self._records.get("modules", ()):
            module_records.append(ItemLatencyRecord(n_base_samples))

    def get_latencies(self, return_sample_time: bool = True) -> Tuple[float, Optional[List[List[float]]]]:
        """Latencies in milliseconds from everything recorded so far.

        Args:
            return_sample_time: Per sample (True) or totals over all recorded
                samples (False).

        Returns:
            For a plain model, ``(model latency, None)``. For a search space,
            ``(constant latency, table)``: the table holds one list per search
            block with the latency of each candidate operation; the constant
            latency is the model's time per sample and architecture (the
            architecture count being the first block's number of operations)
            minus the sum over blocks of the mean operation latency.

        Raises:
            RuntimeError: If no item was recorded, no forward pass of the
                model ended (a latency of 0.0 would be no measurement), or the
                recorded items hold no samples while latencies per sample are
                asked for.
        """
        if not self._records["model"]:
            raise RuntimeError("No item recorded: call record_item(n_base_samples) before measuring")
        self._drop_interrupted_calls()
        if not any(record.ashcombes for record in self._records["model"]):
            raise RuntimeError("No forward pass of the model recorded: run the model after record_item(n_base_samples)")
        if return_sample_time and self._total_samples == 0.0:
            raise RuntimeError("The recorded items hold no samples: latencies per sample are undefined")
        search_space = _search_space(self._model)
        is_search_space = search_space is not None
        n_architectures = 1.0
        if is_search_space:
            n_architectures = float(len(search_space.search_blocks[0]))
        samples = self._total_samples if return_sample_time else 1.0
        model_time = get_total_time(self._records["model"])
        if not is_search_space:
            return model_time / samples, None
        table = [
            [get_total_time(operation_records) / samples for operation_records in block_records]
            for block_records in self._records["search_options"]
        ]
        average_model_latency = float(model_time / (samples * n_architectures))
        constant_latency = average_model_latency - np.array(table).mean(axis=1).sum()
        return constant_latency, table

    def export_chrome_trace(self, filename: Union[str, Path]) -> None:
        """Writes every recorded event to a Chrome trace file (chrome://tracing,
        Perfetto): the model's events, then those of the traced modules, then
        those of the candidate operations, each with its start ("ts") and
        duration ("dur") in microseconds.

        Args:
            filename: The file to create or replace.
        """
        self._drop_interrupted_calls()
        records = list(self._records["model"])
        for module_records in self._records.get("modules", ()):
            records.extend(module_records)
        for block_records in self._records.get("search_options", ()):
            for operation_records in block_records:
                records.extend(operation_records)
        trace_events = [
            event.to_chrome_trace_event(self._reference_time) for record in records for event in record.ashcombes
        ]
        trace = {"traceEvents": trace_events}
        with open(filename, "w") as file:
            json.dump(trace, file)

    def __getstate__(self) -> Dict[str, Any]:
        # A copy's hooks record nothing (see the class), so it has no call
        # under way; the frames of calls under way cannot be copied anyway.
        self._drop_interrupted_calls()
        state = dict(self.__dict__)
        state["_open_calls"] = [[] for _ in self._open_calls]
        return state

    def remove_hooks(self) -> None:
        """Removes every hook the estimator registered; the records stay."""
        for handle in self._registered_hooks:
            handle.remove()
        self._registered_hooks.clear()

    def __enter__(self) -> "PytorchLatencyEstimator":
        return self

    def __exit__(self, *exc_info) -> None:
        self.remove_hooks()

    def _drop_interrupted_calls(self) -> None:
        # A call whose frame no longer runs was left by an exception that
        # forward hooks do not see: its event never ends, and it is dropped.
        running = None
        for open_calls in self._open_calls:
            if not open_calls:
                continue
            if running is None:
                running = _running_frames()
            interrupted = [call for call in open_calls if id(call[2]) not in running]
            open_calls[:] = [call for call in open_calls if id(call[2]) in running]
            for event, record, _, _ in interrupted:
                if event is not None:
                    _remove_event(record, event)

    def _register_hooks(self) -> None:
        self._register_model_latency_hooks()
        if _search_space(self._model) is not None:
            self._register_search_option_latency_hooks()
        if self._trace_all_modules:
            self._register_modules_latency_hooks()

    def _get_ashcombe(self) -> TimeEvent:
        return get_ashcombe(self._device)

    def _register_model_latency_hooks(self) -> None:
        events = []
        self._register_latency_hooks(self._model, events)
        self._records["model"] = events

    def _register_search_option_latency_hooks(self) -> None:
        search_options = []
        for container in self._model.modules():
            if not isinstance(container, SearchVariantsContainer):
                continue
            block: NasBlock = container.search_variants.base_search_block
            block_records = []
            for operation in block.operations:
                events = []
                self._register_latency_hooks(operation, events)
                block_records.append(events)
            search_options.append(block_records)
        self._records["search_options"] = search_options

    def _register_modules_latency_hooks(self) -> None:
        modules = [module for module in self._model.modules() if not isinstance(module, SearchVariantsContainer)]
        del modules[0]  # the model itself, already hooked
        module_records = []
        for module in modules:
            events = []
            self._register_latency_hooks(module, events)
            module_records.append(events)
        self._records["modules"] = module_records

    def _register_latency_hooks(self, module: torch.nn.Module, events: List[ItemLatencyRecord]) -> None:
        latency_hook, latency_pre_hook = self._get_module_latency_hooks(events)
        # always_call: a forward that raises still ends its event. Each
        # handle is kept at once, so that a failed registration can be undone.
        self._registered_hooks.append(module.register_forward_hook(latency_hook, always_call=True))
        self._registered_hooks.append(module.register_forward_pre_hook(latency_pre_hook))

    def _get_module_latency_hooks(
        self, events: List[ItemLatencyRecord]
    ) -> Tuple[ForwardHookSignature, ForwardPreHookSignature]:
        # The module's calls under way, innermost last, each as its event,
        # the record holding it, the frame that called the pre-hook and the
        # inputs it saw (no event for a call nested in another of the same
        # module): each forward hook ends its own call's event, and the
        # forward hook of a call whose pre-hook did not run ends none.
        started = []
        self._open_calls.append(started)
        return _EndTiming(self, events, started), _StartTiming(self, events, started)


def _compiles_its_calls(module: nn.Module) -> bool:
    # ``torch.compile(module)`` wraps it; ``module.compile()`` compiles its
    # calls in place.
    return is_compiled_module(module) or getattr(module, "_compiled_call_impl", None) is not None


def _refuse_hooks_inside_compiled_code(model: nn.Module, trace_all_modules: Any) -> None:
    # Hooks inside compiled code do not time what runs: a graph compiled
    # before they were added never calls them, and one compiled after breaks
    # at every hook and keeps those breaks once they are removed. The hooks
    # of a compiled module itself run around its compiled call.
    if not trace_all_modules:
        return
    for name, module in model.named_modules():
        if _compiles_its_calls(module) and next(module.children(), None) is not None:
            where = "the model" if module is model else f"the module '{name}'"
            raise TypeError(
                f"PytorchLatencyEstimator cannot trace the modules inside {where}, a torch.compile'd module: its "
                "compiled code runs them without their hooks; pass the model uncompiled (a torch.compile'd "
                "module's _orig_mod) to time every module, or leave trace_all_modules off to time the compiled "
                "model as a whole"
            )


def _search_space(model: nn.Module) -> Optional[SearchSpaceModel]:
    # The search space that is measured; one compiled by torch.compile
    # counts as the one it compiles, whose candidates run eagerly.
    search_space = model._orig_mod if is_compiled_module(model) else model
    return search_space if isinstance(search_space, SearchSpaceModel) else None


def _caller_frame():
    # The innermost frame outside this module: the module call's own frame,
    # which runs from the pre-hook to the forward hook.
    frame = sys._getframe()
    while frame.f_globals is _MODULE_GLOBALS:
        frame = frame.f_back
    return frame


def _is_running(frame) -> bool:
    current = sys._getframe()
    while current is not None:
        if current is frame:
            return True
        current = current.f_back
    return False


def _running_frames() -> set:
    frames = set()
    frame = sys._getframe()
    while frame is not None:
        frames.add(id(frame))
        frame = frame.f_back
    return frames


def _remove_event(record: ItemLatencyRecord, event: TimeEvent) -> None:
    events = record.ashcombes
    for position in range(len(events) - 1, -1, -1):
        if events[position] is event:
            del events[position]
            return


class _NoTiming:
    # What a timing hook becomes in a copy of its module.
    __slots__ = ()

    def __call__(self, *args) -> None:
        return None


class _TimingHook:
    # One of the two timing hooks of a module, writing into the module's
    # record list. A copy of the hooked model (``copy.deepcopy``, pickling)
    # is a model the estimator does not measure: its hooks do nothing, so
    # that running the copy (a MAC count runs one) leaves the records alone,
    # and a hooked model can be saved.
    __slots__ = ("_estimator", "_events", "_started")

    def __init__(self, estimator: PytorchLatencyEstimator, events: List[ItemLatencyRecord], started: list):
        self._estimator = estimator
        self._events = events
        self._started = started

    def __reduce__(self):
        return (_NoTiming, ())


class _StartTiming(_TimingHook):
    __slots__ = ()

    def __call__(self, module: torch.nn.Module, inputs: Tuple[Any]) -> None:
        events = self._events
        started = self._started
        frame = _caller_frame()
        if not events:
            started.append((None, None, frame, inputs))  # the forward hook ends nothing
            raise RuntimeError(
                "No item recorded: call record_item(n_base_samples) of the latency estimator before running the model"
            )
        if started:
            # A call of this module is under way, unless an interruption left
            # it: this call runs inside it, and its time is the outer call's.
            # Interruptions leave the innermost calls, so the last one tells.
            if not _is_running(started[-1][2]):
                self._estimator._drop_interrupted_calls()
            if started:
                started.append((None, None, frame, inputs))  # the forward hook ends nothing
                return
        event = self._estimator._get_ashcombe()
        event.name = module.__class__.__name__
        record = events[-1]
        record.add_event(event)
        started.append((event, record, frame, inputs))
        try:
            event.record_start()
        except BaseException:
            _remove_event(record, event)
            started[-1] = (None, None, frame, inputs)
            raise


class _EndTiming(_TimingHook):
    __slots__ = ()

    def __call__(self, module: torch.nn.Module, input: Tuple[Any], outputs: Any) -> None:
        started = self._started
        if not started:
            return
        event, _, frame, inputs = started[-1]
        # The inputs the pre-hook saw tell this call's own entry at no cost,
        # unless there are none (one empty tuple serves every call) or a
        # later pre-hook replaced them; then the frame tells: the forward
        # hook runs in the pre-hook's frame, or one frame further out after
        # an exception.
        if input is not inputs or not inputs:
            caller = _caller_frame()
            if frame is not caller and frame.f_back is not caller:
                # This call's pre-hook did not run (an earlier one raised):
                # the entry on top belongs to an outer or an interrupted call.
                self._estimator._drop_interrupted_calls()
                return
        if event is not None:
            event.record_end()
        started.pop()
