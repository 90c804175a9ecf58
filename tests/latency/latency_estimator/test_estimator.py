import copy
import io
import itertools
import json
import math
import time

import pytest
import torch
import torchvision
from torch import nn

from nuvra.latency.brannoch import MacCalculatorThop
from nuvra.latency.latency_estimator.ashcombe import CPUTimeEvent
from nuvra.latency.latency_estimator.estimator import PytorchLatencyEstimator
from nuvra.latency.latency_estimator.utils import get_total_time
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import SearchVariantsContainer
from tests.conftest import requires_cuda


def _hook_count(model):
    return sum(len(m._forward_hooks) + len(m._forward_pre_hooks) for m in model.modules())


class _Ticks:
    """A clock that advances 1 ms at every reading, so an event's duration is
    the number of readings taken while it was open."""

    def __init__(self):
        self._readings = itertools.count(step=0.001)

    def estimator(self, model, **options):
        estimator = PytorchLatencyEstimator(model, "cpu", **options)
        readings = self._readings

        class TickEvent(CPUTimeEvent):
            @staticmethod
            def measure_time():
                return next(readings)

        estimator._get_ashcombe = TickEvent
        return estimator


def _names(records):
    return [[event.name for event in record.ashcombes] for record in records]


def _search_space(operation_counts=(3, 3)):
    def candidates(count):
        convs = [nn.Conv2d(4, 4, 3, padding=1), nn.Conv2d(4, 4, 5, padding=2), nn.Identity()]
        return SearchVariantsContainer(convs[:count])

    layers = [nn.Conv2d(3, 4, 1)] + [candidates(count) for count in operation_counts] + [nn.Flatten()]
    return SearchSpaceModel(nn.Sequential(*layers)).eval()


def _run_every_operation_once(search_space, x):
    # A permutation sample: every candidate of every block runs in exactly one pass.
    with torch.no_grad():
        for index in range(len(search_space.search_blocks[0])):
            search_space.sample([index] * len(search_space.search_blocks))
            search_space(x)


# --- whole model, real clock ---------------------------------------------------------


def test_traced_resnet18_latency_trace_and_clean_up(tmp_path):
    model = torchvision.models.resnet18(weights=None).eval()
    x = torch.randn(8, 3, 64, 64)
    with torch.no_grad():
        model(x)  # warm-up, unhooked
        with PytorchLatencyEstimator(model, "cpu", trace_all_modules=True) as estimator:
            assert _hook_count(model) == 2 * len(list(model.modules()))
            estimator.record_item(8)
            # The estimator reads the same clock: the three timed passes lie
            # inside this interval, whatever the load.
            start = time.perf_counter()
            for _ in range(3):
                model(x)
            wall_ms = (time.perf_counter() - start) * 1000.0
            latency, table = estimator.get_latencies()
            estimator.export_chrome_trace(tmp_path / "trace.json")
    assert table is None
    assert 0.0 <= latency <= wall_ms / 8
    assert _hook_count(model) == 0
    events = json.loads((tmp_path / "trace.json").read_text())["traceEvents"]
    assert [event["name"] for event in events[:4]] == ["ResNet"] * 3 + ["Conv2d"]
    assert "ResNet" not in {event["name"] for event in events[3:]}
    # Every module call is one complete event; BasicBlocks call their ReLU twice.
    assert len(events) == 3 * (len(list(model.modules())) + 8)
    assert all(event["ph"] == "X" and event["dur"] >= 0.0 for event in events)
    # The latency is the three whole passes (microseconds in the trace) per sample.
    assert sum(event["dur"] for event in events[:3]) / 1000.0 / 8 == pytest.approx(latency, rel=1e-6)
    model_event = events[0]
    inside = [e for e in events[3:] if model_event["ts"] <= e["ts"] <= model_event["ts"] + model_event["dur"]]
    assert len(inside) == len(list(model.modules())) + 7


@pytest.mark.parametrize(
    "latency_type, error, message",
    [
        (
            "CPU",
            NotImplementedError,
            r'^Latency type not implemented\nLatency type "CPU" is not implemented for PytorchLatencyEstimator\. '
            r"Please, choose one from \['cpu', 'cuda'\]\.$",
        ),
        (None, TypeError, r"^Argument 'latency_type' has incorrect type \(expected str, got NoneType\)$"),
    ],
    ids=["capitals", "none"],
)
def test_latency_type_is_checked_before_hooking(latency_type, error, message):
    model = nn.Linear(2, 2)
    with pytest.raises(error, match=message):
        PytorchLatencyEstimator(model, latency_type)
    assert _hook_count(model) == 0


# --- records and results ------------------------------------------------------------


def test_latency_per_sample_and_in_total():
    model = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    estimator.record_item(8)
    for _ in range(8):
        model(torch.ones(1, 2))
    # Per pass: the model is open for 5 readings, each submodule for 1.
    assert estimator.get_latencies() == (pytest.approx(5.0), None)
    assert estimator.get_latencies(return_sample_time=False) == (pytest.approx(40.0), None)
    assert list(estimator._records) == ["model", "modules"]
    assert [_names(records) for records in estimator._records["modules"]] == [[["Linear"] * 8], [["ReLU"] * 8]]


def test_items_and_sample_counts():
    model = nn.Sequential(nn.Linear(2, 2))
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    assert estimator._total_samples == 0.0 and estimator._records == {"model": [], "modules": [[]]}
    estimator.record_item(8)
    model(torch.ones(1, 2))
    model(torch.ones(1, 2))
    estimator.record_item(n_base_samples=4)
    estimator.record_item()
    estimator.record_item(2.5)
    with pytest.raises(ValueError):
        estimator.record_item("many")
    assert estimator._total_samples == 15.5
    model_records, (linear_records,) = estimator._records["model"], estimator._records["modules"]
    for records in (model_records, linear_records):
        assert [record._n_samples for record in records] == [8, 4, 1, 2.5]
        assert [len(record.ashcombes) for record in records] == [2, 0, 0, 0]
    assert not set(map(id, model_records)) & set(map(id, linear_records))


@pytest.mark.parametrize("count", [math.nan, math.inf, -math.inf, -1, "-0.5"], ids=repr)
def test_sample_counts_that_make_no_latency_are_refused(count):
    model = nn.Linear(2, 2)
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    estimator.record_item(2)
    with pytest.raises(ValueError, match=r"^n_base_samples must be a finite count of at least 0, got "):
        estimator.record_item(count)
    assert estimator._total_samples == 2.0 and len(estimator._records["model"]) == 1


def test_measuring_without_an_item_is_a_clear_error():
    model = nn.Linear(2, 2)
    estimator = _Ticks().estimator(model)
    with pytest.raises(RuntimeError, match="^No item recorded: call record_item"):
        model(torch.ones(1, 2))
    with pytest.raises(RuntimeError, match="^No item recorded: call record_item"):
        estimator.get_latencies()
    assert estimator._records == {"model": []}
    estimator.record_item(0)
    with pytest.raises(RuntimeError, match="^No forward pass of the model recorded: run the model after record_item"):
        estimator.get_latencies()
    model(torch.ones(1, 2))
    with pytest.raises(RuntimeError, match="^The recorded items hold no samples"):
        estimator.get_latencies()
    assert estimator.get_latencies(False)[0] == pytest.approx(1.0)  # one pass between two clock readings


class _Flaky(nn.Module):
    def __init__(self):
        super().__init__()
        self.fail = True

    def forward(self, x):
        if self.fail:
            raise KeyError("forward failed")
        return x


def test_a_failing_forward_still_ends_its_event(tmp_path):
    model = nn.Sequential(_Flaky())
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    estimator.record_item(1)
    with pytest.raises(KeyError, match="forward failed"):
        model(torch.ones(1))
    model[0].fail = False
    model(torch.ones(1))
    records = (estimator._records["model"], *estimator._records["modules"])
    assert [len(record[0].ashcombes) for record in records] == [2, 2]
    # Each pass stays open over three clock readings, the inner module over one,
    # the failed pass as the finished one.
    assert [record[0].total_time() for record in records] == pytest.approx([6.0, 2.0])
    estimator.export_chrome_trace(tmp_path / "trace.json")


class _Armed:
    """Raises its exception when armed: from a module's forward, or as a
    user's own forward hook or forward pre-hook."""

    def __init__(self):
        self.exception = None

    def __call__(self, *args):
        if self.exception is not None:
            raise self.exception
        return None


class _Inner(nn.Module):
    def __init__(self, armed):
        super().__init__()
        self.armed = armed

    def forward(self, x):
        self.armed()
        return x


def _interruptible_model(place):
    # The user's hooks are registered before the estimator's, so they run first.
    armed = _Armed()
    inner = _Inner(armed if place == "nested-forward" else _Armed())
    model = nn.Sequential(nn.Linear(2, 2), nn.Sequential(inner))
    if place == "model-forward-hook":
        model.register_forward_hook(armed)
    elif place == "nested-forward-hook":
        inner.register_forward_hook(armed)
    elif place == "nested-pre-hook":
        inner.register_forward_pre_hook(armed)
    return model, armed


def _event_table(estimator, item):
    # Per record list: the names and durations of the item's events.
    lists = (estimator._records["model"], *estimator._records["modules"])
    return [[(event.name, round(event.evaluate(), 6)) for event in records[item].ashcombes] for records in lists]


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, GeneratorExit, KeyError], ids=lambda e: e.__name__)
@pytest.mark.parametrize("place", ["nested-forward", "model-forward-hook", "nested-forward-hook", "nested-pre-hook"])
def test_an_interrupted_pass_leaves_every_record_readable(tmp_path, place, exception):
    model, armed = _interruptible_model(place)
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    x = torch.ones(1, 2)
    estimator.record_item(1)
    model(x)
    clean_pass = _event_table(estimator, 0)
    estimator.record_item(1)
    armed.exception = exception()
    with pytest.raises(exception):
        model(x)
    copied = copy.deepcopy(estimator)  # whatever the interrupted pass left open
    armed.exception = None
    model(x)
    latency, _ = estimator.get_latencies()
    estimator.export_chrome_trace(tmp_path / "trace.json")
    assert _event_table(copied, 0) == clean_pass and not any(copied._open_calls)
    assert _event_table(estimator, 0) == clean_pass
    # The next pass records as usual: each record list ends with a clean pass.
    interrupted_item = _event_table(estimator, 1)
    assert [events[len(events) - len(clean):] for events, clean in zip(interrupted_item, clean_pass)] == clean_pass
    estimator.record_item(1)
    model(x)
    assert _event_table(estimator, 2) == clean_pass
    trace = json.loads((tmp_path / "trace.json").read_text())["traceEvents"]
    assert len(trace) == sum(map(len, clean_pass)) + sum(map(len, interrupted_item))
    assert latency == pytest.approx(sum(duration for _, duration in clean_pass[0] + interrupted_item[0]) / 2)
    if issubclass(exception, Exception):
        # Forward hooks see an exception: the failed calls' events end (a
        # user's pre-hook that raises first keeps the inner call from starting).
        started_inner = 0 if place == "nested-pre-hook" else 1
        assert list(map(len, interrupted_item)) == [2, 2, 2, 1 + started_inner]
    else:
        # Nothing ends the calls an interruption passes through: they leave no event.
        assert len(interrupted_item[0]) == 1
    assert not any(estimator._open_calls)


class _CallsByKeyword(nn.Module):
    # Calls its inner module with keyword arguments only.
    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        return self.inner(x=x)


@pytest.mark.parametrize("keyword_calls", [False, True], ids=["positional", "keyword"])
def test_interruptions_in_a_row_leave_no_stray_event(keyword_calls):
    armed = _Armed()
    inner = _Inner(_Armed())
    inner.register_forward_pre_hook(armed)
    model = _CallsByKeyword(inner) if keyword_calls else nn.Sequential(inner)
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    estimator.record_item(1)
    model(torch.ones(1, 2))
    clean_pass = _event_table(estimator, 0)
    estimator.record_item(1)
    for exception in (KeyboardInterrupt, KeyError, KeyboardInterrupt, KeyError):
        # The KeyboardInterrupt leaves the inner call open; the user's pre-hook
        # raising KeyError next keeps the estimator's pre-hook from running,
        # and its forward hook must not end the open call of the earlier pass.
        (armed if exception is KeyError else inner.armed).exception = exception()
        with pytest.raises(exception):
            model(torch.ones(1, 2))
        armed.exception = inner.armed.exception = None
    model(torch.ones(1, 2))
    assert _event_table(estimator, 1)[1] == clean_pass[1]


def test_items_opened_while_the_model_runs_keep_its_call():
    # A user's pre-hook on the model, run after the estimator's, opening the
    # next item: the model's call is under way, not interrupted.
    model = nn.Sequential(nn.Linear(2, 2))
    estimator = _Ticks().estimator(model)
    model.register_forward_pre_hook(lambda module, inputs: estimator.record_item(inputs[0].shape[0]))
    estimator.record_item(2)
    for _ in range(3):
        model(torch.ones(2, 2))
    assert [len(record.ashcombes) for record in estimator._records["model"]] == [1, 1, 1, 0]
    assert estimator.get_latencies() == (pytest.approx(3 * 1.0 / 8), None)


class _Recursive(nn.Module):
    # Calls itself ``depth`` levels deep, running its linear layer at each level.
    def __init__(self, by_keyword=False):
        super().__init__()
        self.linear = nn.Linear(2, 2)
        self.by_keyword = by_keyword

    def forward(self, x, depth=3):
        x = self.linear(x)
        if depth == 0:
            return x
        return self(x=x, depth=depth - 1) if self.by_keyword else self(x, depth - 1)


class _Branching(nn.Module):
    # Calls itself twice at each level: a tree of nested calls.
    def forward(self, x, depth=2):
        return x if depth == 0 else self(x, depth - 1) + self(x, depth - 1)


class _CatchesItsOwnFailure(nn.Module):
    # The innermost call raises; the call around it catches the error.
    def forward(self, x, depth=2):
        if depth == 0:
            raise KeyError("innermost")
        try:
            return self(x, depth - 1)
        except KeyError:
            return x


class _CallsBack(nn.Module):
    # Calls its child, which calls this module again: one nesting through another module.
    def __init__(self):
        super().__init__()
        self.child = _Back(self)

    def forward(self, x, depth=2):
        return self.child(x, depth) if depth > 0 else x


class _Back(nn.Module):
    def __init__(self, caller):
        super().__init__()
        self.__dict__["caller"] = caller  # not a submodule: the module tree stays a tree

    def forward(self, x, depth):
        return self.caller(x + 1, depth - 1)


class _Repeats(nn.Module):
    # Calls its linear layer four times in a loop, none inside another.
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(2, 2)

    def forward(self, x):
        for _ in range(4):
            x = self.linear(x)
        return x


@pytest.mark.parametrize(
    "make_model, events_per_pass, readings_per_pass",
    [
        # One event per pass for the recursive module, spanning the four calls
        # of its linear layer (one reading each) between its own two readings.
        (_Recursive, [1, 4], [9.0, 4.0]),
        (lambda: _Recursive(by_keyword=True), [1, 4], [9.0, 4.0]),
        (_Branching, [1], [1.0]),
        (_CatchesItsOwnFailure, [1], [1.0]),
        # The child is called twice, once inside the other.
        (_CallsBack, [1, 1], [3.0, 1.0]),
        (_Repeats, [1, 4], [9.0, 4.0]),
    ],
    ids=["recursive", "recursive-by-keyword", "branching", "innermost-raises", "through-a-child", "loop"],
)
def test_a_module_is_timed_by_its_outermost_calls_in_a_pass(make_model, events_per_pass, readings_per_pass):
    model = make_model()
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    for _ in range(2):
        estimator.record_item(1)
        model(torch.ones(1, 2))
        model(torch.ones(1, 2))
    lists = (estimator._records["model"], *estimator._records["modules"])
    for item in range(2):
        assert [len(records[item].ashcombes) for records in lists] == [2 * count for count in events_per_pass]
        assert [records[item].total_time() for records in lists] == pytest.approx([2 * t for t in readings_per_pass])
    assert estimator.get_latencies() == (pytest.approx(2 * readings_per_pass[0]), None)
    assert not any(estimator._open_calls)


def test_a_recursive_model_reports_no_more_than_its_wall_time(tmp_path):
    model = _Recursive()
    x = torch.ones(1, 2)
    with torch.no_grad(), PytorchLatencyEstimator(model, "cpu", trace_all_modules=True) as estimator:
        estimator.record_item(1)
        # The estimator reads the same clock: the timed pass lies inside this
        # interval, while events of the nested calls added to it would not.
        start = time.perf_counter()
        model(x)
        wall_ms = (time.perf_counter() - start) * 1000.0
        latency, _ = estimator.get_latencies()
        estimator.export_chrome_trace(tmp_path / "trace.json")
    assert 0.0 < latency <= wall_ms
    events = json.loads((tmp_path / "trace.json").read_text())["traceEvents"]
    assert [event["name"] for event in events] == ["_Recursive"] + ["Linear"] * 4
    outer = events[0]
    assert all(outer["ts"] <= e["ts"] and e["ts"] + e["dur"] <= outer["ts"] + outer["dur"] for e in events)


def test_an_interrupted_recursion_leaves_the_next_pass_timed():
    model = _CallsBack()
    armed = _Armed()
    model.child.register_forward_pre_hook(armed)
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    estimator.record_item(1)
    model(torch.ones(1))
    clean_pass = _event_table(estimator, 0)
    estimator.record_item(1)
    armed.exception = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        model(torch.ones(1))
    armed.exception = None
    # The interrupted calls are still listed as under way: the next pass is
    # no call nested in them.
    model(torch.ones(1))
    assert _event_table(estimator, 1) == clean_pass
    assert not any(estimator._open_calls)


# --- which modules get hooks -----------------------------------------------------------


@pytest.mark.parametrize(
    "trace_all_modules, traced",
    [(True, True), (1, True), ("yes", True), (False, False), (0, False), ("", False), (None, False)],
    ids=["true", "one", "text", "false", "zero", "empty-text", "none"],
)
def test_trace_all_modules_is_read_by_its_truth(trace_all_modules, traced):
    model = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=trace_all_modules, other_option=1)
    assert ("modules" in estimator._records) is traced
    assert _hook_count(model) == (6 if traced else 2)


def test_module_tracing_edge_cases():
    single = nn.Linear(2, 2)
    estimator = PytorchLatencyEstimator(single, "cpu", trace_all_modules=True)
    assert estimator._records["modules"] == [] and _hook_count(single) == 2

    shared = nn.ReLU()
    container = SearchVariantsContainer([nn.Identity(), nn.Tanh()], default_operation_index=1)
    model = nn.Sequential(shared, container, shared)
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    assert len(container._forward_hooks) == 0  # a plain model's container is traced through only
    estimator.record_item()
    model(torch.ones(1))
    assert list(estimator._records) == ["model", "modules"]
    assert [_names(records) for records in estimator._records["modules"]] == [
        [["ReLU", "ReLU"]],  # one record list for the shared module, one event per use
        [[]],  # the container's candidate list
        [[]],
        [["Tanh"]],
    ]


def test_remove_hooks_keeps_the_records():
    model = nn.Sequential(nn.Linear(2, 2))
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    other = PytorchLatencyEstimator(model, "cpu")
    estimator.record_item()
    other.record_item()
    model(torch.ones(1, 2))
    estimator.remove_hooks()
    model(torch.ones(1, 2))
    assert len(estimator._records["model"][0].ashcombes) == 1
    assert estimator.get_latencies()[0] == pytest.approx(3.0)  # the pass spans the Linear's two readings
    assert len(other._records["model"][0].ashcombes) == 2  # an independent set of hooks
    with pytest.raises(KeyError):
        with other:
            raise KeyError("inside")
    assert _hook_count(model) == 0


def _saved_and_loaded(model):
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=False)


@pytest.mark.parametrize(
    "run_a_copy",
    [
        lambda model, x: copy.deepcopy(model)(x),
        lambda model, x: _saved_and_loaded(model)(x),
        # A MAC count runs a deep copy of the model.
        lambda model, x: MacCalculatorThop().calculate(model, (x,)),
    ],
    ids=["deep-copy", "saved-and-loaded", "mac-count"],
)
def test_a_copy_of_a_hooked_model_is_not_measured(run_a_copy):
    model = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    run_a_copy(model, torch.ones(1, 2))  # before any item: no error either
    estimator.record_item()
    model(torch.ones(1, 2))
    run_a_copy(model, torch.ones(1, 2))
    assert [len(records[0].ashcombes) for records in (estimator._records["model"], *estimator._records["modules"])] == [1, 1, 1]


def _compiled(model):
    return torch.compile(model, backend="eager")


def _compiled_in_place(module):
    module.compile(backend="eager")
    return module


def _with_compiled_child(compile_child):
    def build(model):
        model[1] = compile_child(model[1])
        return model

    return build


@pytest.mark.parametrize(
    "compile_model, where",
    [
        (_compiled, "the model"),
        (_compiled_in_place, "the model"),
        (_with_compiled_child(_compiled), "the module '1'"),
        (_with_compiled_child(_compiled_in_place), "the module '1'"),
    ],
    ids=["compiled", "compiled-in-place", "compiled-child", "child-compiled-in-place"],
)
@pytest.mark.parametrize("run_first", [False, True], ids=["hooked-first", "run-first"])
def test_modules_inside_compiled_code_are_not_traced(compile_model, where, run_first):
    model = compile_model(nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.ReLU(), nn.Linear(2, 2))))
    x = torch.ones(1, 2)
    if run_first:
        model(x)
    # Their hooks would not time what runs: a graph compiled before never
    # calls them, one compiled after breaks at each of them.
    message = rf"^PytorchLatencyEstimator cannot trace the modules inside {where}, a torch\.compile'd module: "
    with pytest.raises(TypeError, match=message + ".* leave trace_all_modules off"):
        PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    assert _hook_count(model) == 0
    # As a whole the model is timed.
    with _Ticks().estimator(model) as estimator:
        estimator.record_item(2)
        model(x)
        model(x)
        assert estimator.get_latencies() == (pytest.approx(1.0), None)  # one event of one reading a pass


def test_a_module_compiled_in_place_without_submodules_is_traced():
    model = nn.Sequential(_compiled_in_place(nn.Linear(2, 2)), nn.ReLU())
    model(torch.ones(1, 2))
    estimator = _Ticks().estimator(model, trace_all_modules=True)
    estimator.record_item(1)
    model(torch.ones(1, 2))
    assert [_names(records) for records in estimator._records["modules"]] == [[["Linear"]], [["ReLU"]]]


class _HoldsScript(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(2, 2)
        self.scripted = torch.jit.script(nn.Linear(2, 2))

    def forward(self, x):
        return self.scripted(self.linear(x))


@pytest.mark.filterwarnings("ignore::FutureWarning")  # torch.jit.script is deprecated
def test_a_module_refusing_hooks_leaves_the_model_without_any():
    model = _HoldsScript()
    with pytest.raises(RuntimeError, match="not supported on ScriptModules"):
        PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    assert len(model._forward_hooks) == len(model._forward_pre_hooks) == len(model.linear._forward_hooks) == 0
    model(torch.ones(1, 2))


# --- search spaces --------------------------------------------------------------------


def test_search_space_latencies():
    search_space = _search_space()
    estimator = _Ticks().estimator(search_space)
    operations = [list(block.operations) for block in search_space.search_blocks]
    assert list(estimator._records) == ["model", "search_options"]
    assert [len(block) for block in estimator._records["search_options"]] == [3, 3]
    assert all(len(op._forward_hooks) == 1 for block in operations for op in block)

    estimator.record_item(8)
    _run_every_operation_once(search_space, torch.randn(8, 3, 4, 4))
    # Per pass the model is open for 5 readings and one operation of each block for 1.
    constant, table = estimator.get_latencies()
    assert [len(block) for block in table] == [3, 3] and sum(table, []) == pytest.approx([0.125] * 6)
    assert constant == pytest.approx(15.0 / 24 - 2 * 0.125)
    constant, table = estimator.get_latencies(return_sample_time=False)
    assert sum(table, []) == pytest.approx([1.0] * 6) and constant == pytest.approx(15.0 / 3 - 2 * 1.0)

    estimator.record_item(8)
    search_space.sample([1, 2])
    with torch.no_grad():
        search_space(torch.randn(8, 3, 4, 4))
    last_records = [[len(records[-1].ashcombes) for records in block] for block in estimator._records["search_options"]]
    assert last_records == [[0, 1, 0], [0, 0, 1]]
    assert _names(estimator._records["model"]) == [["SearchSpaceModel"] * 3, ["SearchSpaceModel"]]
    assert {type(op).__name__ for block in operations for op in block} == {
        name for block in estimator._records["search_options"] for records in block for name in sum(_names(records), [])
    }


def test_a_compiled_search_space_is_timed_as_the_one_it_compiles():
    # Its candidates run eagerly: their hooks time them as in the search space.
    compiled = _compiled(_search_space())
    estimator = _Ticks().estimator(compiled)
    assert [len(block) for block in estimator._records["search_options"]] == [3, 3]
    estimator.record_item(8)
    _run_every_operation_once(compiled, torch.randn(8, 3, 4, 4))
    constant, table = estimator.get_latencies()
    assert sum(table, []) == pytest.approx([0.125] * 6) and constant == pytest.approx(15.0 / 24 - 2 * 0.125)


def test_search_space_with_every_module_traced(tmp_path):
    search_space = _search_space()
    estimator = PytorchLatencyEstimator(search_space, "cpu", trace_all_modules=True)
    containers = [m for m in search_space.modules() if isinstance(m, SearchVariantsContainer)]
    assert all(len(container._forward_hooks) == 0 for container in containers)
    operation = search_space.search_blocks[0].operations[0]
    assert len(operation._forward_hooks) == len(operation._forward_pre_hooks) == 2
    estimator.record_item(8)
    _run_every_operation_once(search_space, torch.randn(8, 3, 4, 4))
    estimator.export_chrome_trace(tmp_path / "trace.json")
    names = [event["name"] for event in json.loads((tmp_path / "trace.json").read_text())["traceEvents"]]
    # Grouped, not by time: the model, then the traced modules, then the candidates.
    operation_name = type(operation).__name__
    assert names[:3] == ["SearchSpaceModel"] * 3 and names[-6:] == [operation_name] * 6
    assert names[3:-6].count(operation_name) == 6


def test_search_space_blocks_of_different_sizes_cannot_be_averaged():
    search_space = _search_space((3, 2))
    estimator = PytorchLatencyEstimator(search_space, "cpu")
    estimator.record_item(1)
    search_space.sample([0, 0])
    with torch.no_grad():
        search_space(torch.randn(1, 3, 4, 4))
    with pytest.raises(ValueError):
        estimator.get_latencies()


# --- trace file ------------------------------------------------------------------------


def test_trace_file_format(tmp_path):
    path = tmp_path / "trace.json"
    model = nn.Linear(2, 2)
    estimator = PytorchLatencyEstimator(model, "cpu")
    estimator.export_chrome_trace(str(path))
    assert path.read_text() == '{"traceEvents": []}'
    estimator.record_item()
    model(torch.ones(1, 2))
    (event,) = estimator._records["model"][0].ashcombes
    event._start, event._end = 0.001, 0.003
    event.name = "Lineär"
    estimator.export_chrome_trace(path)
    assert path.read_text() == (
        '{"traceEvents": [{"ph": "X", "cat": "uncategorized", "name": "Line\\u00e4r", "pid": 0, "tid": 0, '
        f'"ts": 1000.0, "dur": {(0.003 - 0.001) * 1000.0 * 1000.0}, "args": {{}}}}]}}'
    )


def test_an_unfinished_event_stops_the_export_before_the_file_is_touched(tmp_path):
    model = nn.Linear(2, 2)
    estimator = PytorchLatencyEstimator(model, "cpu")
    estimator.record_item()
    model(torch.ones(1, 2))
    estimator._records["model"][0].ashcombes[0]._end = None
    with pytest.raises(RuntimeError, match="^Cannot evaluate event: start: "):
        estimator.export_chrome_trace(tmp_path / "trace.json")
    assert not (tmp_path / "trace.json").exists()


@requires_cuda
def test_cuda_timing(tmp_path):
    model = nn.Linear(64, 64).cuda()
    estimator = PytorchLatencyEstimator(model, "cuda")
    assert isinstance(estimator._reference_time, torch.cuda.Event)
    estimator.record_item(4)
    model(torch.ones(4, 64, device="cuda"))
    assert estimator.get_latencies()[0] > 0.0
    estimator.export_chrome_trace(tmp_path / "trace.json")
    (event,) = json.loads((tmp_path / "trace.json").read_text())["traceEvents"]
    assert 0.0 <= event["ts"] < 60e6
