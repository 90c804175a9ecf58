import collections
import math
import multiprocessing
import os
import re
import subprocess
import sys
import time
import warnings

import threading

import pytest
import torch

import nuvra.utils.benchmark as benchmark
from nuvra.utils.benchmark import TorchBenchmarkRunner, _CalcTimesRunner
from tests.script_parsers import ROOT

# Long enough that only a call that never returns runs into it.
_HANG_S = 600.0


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


class _Probe(torch.nn.Module):
    """Records every call: its arguments, the training flag, whether gradients
    are recorded and PyTorch's thread count; sleeps ``delay_s`` per call (on
    ``clock`` if given)."""

    def __init__(self, delay_s=0.0, clock=time):
        super().__init__()
        self.delay_s = delay_s
        self.clock = clock
        self.calls = []

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs, self.training, torch.is_grad_enabled(), torch.get_num_threads()))
        if self.delay_s:
            self.clock.sleep(self.delay_s)


class _Clock:
    """The benchmark's clock in tests: it moves by ``tick`` at every reading
    and by what it is told to sleep, so that timings follow from the calls
    alone, whatever the load."""

    def __init__(self, tick):
        self.now = 0.0
        self.tick = tick

    def perf_counter(self):
        self.now += self.tick
        return self.now

    def sleep(self, seconds):
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = _Clock(tick=2.0**-20)
    monkeypatch.setattr(benchmark, "time", fake)
    return fake


def _first_process_to_call(marker):
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return False
    return True


class _PoolProbe(torch.nn.Module):
    """Fails wherever it runs with gradient recording on (in a pool process
    nothing else would show it); in the first process to call it every call
    takes at least ``SLOW_S``."""

    SLOW_S = 0.02

    def __init__(self, marker):
        super().__init__()
        self.linear = torch.nn.Linear(8, 8)
        self.marker = str(marker)
        self.slow = None

    def forward(self, x):
        if torch.is_grad_enabled():
            raise RuntimeError("gradient recording is on")
        if self.slow is None:
            self.slow = _first_process_to_call(self.marker)
        if self.slow:
            time.sleep(self.SLOW_S)
        return self.linear(x)


def _rebuild_in(pid):
    if os.getpid() != pid:
        raise ImportError("not importable here")
    return _Unpicklable()


class _Unpicklable(torch.nn.Module):
    """Pickles in this process and fails to unpickle in any other."""

    def __reduce__(self):
        return _rebuild_in, (os.getpid(),)

    def forward(self, x):
        return x


class _FailsInOneProcess(torch.nn.Module):
    """The first process to call it fails (raising, or exiting without a word),
    the others run on and reach the start barrier."""

    def __init__(self, marker, how):
        super().__init__()
        self.marker, self.how = str(marker), how

    def forward(self, x):
        if not _first_process_to_call(self.marker):
            return x
        if self.how == "exit":
            os._exit(3)
        raise ValueError("boom in one process")


def _without_hanging(call, *args):
    """``call(*args)``, run in a thread; its result, or its error raised here.
    A call that has not returned after ``_HANG_S`` fails the test."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call(*args)
        except BaseException as e:
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(_HANG_S)
    assert not thread.is_alive(), f"the call has not returned after {_HANG_S} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


# --- timing worker ---------------------------------------------------------------


def _worker(benchmark_iterations, **kwargs):
    kwargs.setdefault("warmup_min_time_s", 0.0)
    kwargs.setdefault("warmup_min_iterations", 0)
    return _CalcTimesRunner(benchmark_iterations, **kwargs)


@pytest.mark.parametrize(
    "iterations, options, warmup_calls, timed_calls",
    [
        (0, {"warmup_min_iterations": 3}, 3, 0),
        (-2, {"warmup_min_iterations": 3}, 3, 0),
        (4, {}, 0, 4),
        (4, {"warmup_min_iterations": -1, "warmup_min_time_s": -1.0}, 0, 4),
        (4, {"benchmark_max_time_s": 0.0}, 0, 0),
        (4, {"benchmark_max_time_s": -1.0}, 0, 0),
        (4, {"benchmark_max_time_s": 1e-9}, 0, 1),
    ],
    ids=["no-iterations", "negative-iterations", "no-limit", "no-warmup", "zero-limit", "negative-limit", "limit-in-first-call"],
)
def test_worker_phases(iterations, options, warmup_calls, timed_calls, clock):
    model = _Probe()
    times, duration = _worker(iterations, **options)(model, (), {})
    assert len(model.calls) == warmup_calls + timed_calls
    assert len(times) == timed_calls
    if timed_calls:
        assert all(t > 0.0 for t in times) and sum(times) <= duration
    else:
        assert duration == 0.0


def test_worker_warms_up_for_the_minimum_time_and_calls(clock):
    clock.tick = 0.0
    model = _Probe(delay_s=1 / 64, clock=clock)
    _worker(0, warmup_min_time_s=5 / 64, warmup_min_iterations=2)(model, (), {})
    assert len(model.calls) == 5
    slow = _Probe(delay_s=3 / 64, clock=clock)
    _worker(0, warmup_min_time_s=1 / 64, warmup_min_iterations=3)(slow, (), {})
    assert len(slow.calls) == 3


def test_worker_passes_arguments_and_leaves_modes_alone():
    model = _Probe()
    model.train()
    x = torch.ones(2)
    _worker(2)(model, [x, 3], {"flag": True})  # a list of positional arguments is unpacked too
    _worker(1)(model=model, model_args=(x,), model_kwargs=None)  # None: no keyword arguments
    assert [(args, kwargs) for args, kwargs, *_ in model.calls] == [((x, 3), {"flag": True})] * 2 + [((x,), {})]
    assert all(training and grad for _, _, training, grad, _ in model.calls)


def test_worker_waits_at_the_barrier_between_warmup_and_timing():
    order = []

    class Barrier:
        def wait(self):
            order.append("barrier")

    model = _Probe()
    model.forward = lambda: order.append("call")
    try:
        _CalcTimesRunner.init_proc(Barrier())
        _worker(2, warmup_min_iterations=1)(model, (), {})
    finally:
        _CalcTimesRunner._WARMUP_BARRIER = None
    assert order == ["call", "barrier", "call", "call"]


def test_worker_sets_the_thread_count_for_the_call_only():
    before = torch.get_num_threads()
    model = _Probe()
    _worker(1, num_threads_per_process=2)(model, (), {})
    assert model.calls[-1][-1] == 2 and torch.get_num_threads() == before

    def failing():
        assert torch.get_num_threads() == 2
        raise KeyError("model failed")

    with pytest.raises(KeyError, match="model failed"):
        _worker(1, num_threads_per_process=2)(failing, (), {})
    assert torch.get_num_threads() == before
    _worker(1)(model, (), {})
    assert model.calls[-1][-1] == before


def test_worker_settings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # reading torch.has_cuda would warn
        worker = _CalcTimesRunner(3, warmup_min_time_s=2)
    assert worker._warmup_min_time_s == 2.0 and type(worker._warmup_min_time_s) is float
    assert worker._benchmark_max_time_s == math.inf
    assert worker._need_cuda_sync is (torch.backends.cuda.is_built() and torch.cuda.is_available())
    assert _CalcTimesRunner(3, need_cuda_sync=False)._need_cuda_sync is False


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"benchmark_iterations": True}, _arg_error("benchmark_iterations", "int", "bool")),
        ({"benchmark_iterations": 3, "warmup_min_iterations": 5.0}, _arg_error("warmup_min_iterations", "int", "float")),
        ({"benchmark_iterations": 3, "benchmark_max_time_s": 10}, _arg_error("benchmark_max_time_s", "float", "int")),
        ({"benchmark_iterations": 3, "num_threads_per_process": "2"}, _arg_error("num_threads_per_process", "int", "str")),
        ({"benchmark_iterations": 3, "warmup_min_time_s": None}, None),
    ],
    ids=["bool-iterations", "float-warmup-iterations", "int-limit", "text-threads", "no-warmup-time"],
)
def test_worker_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=message):
        _CalcTimesRunner(**kwargs)


def test_worker_refuses_keyword_arguments_of_a_dict_subclass():
    with pytest.raises(TypeError, match=_arg_error("model_kwargs", "dict", "collections.OrderedDict")):
        _worker(1)(_Probe(), (), collections.OrderedDict())


# --- runner in the calling process ---------------------------------------------------


def _runner(benchmark_iterations=5, **kwargs):
    kwargs.setdefault("warmup_min_time_s", 0.0)
    kwargs.setdefault("warmup_min_iterations", 1)
    return TorchBenchmarkRunner(benchmark_iterations, **kwargs)


@pytest.mark.parametrize("num_processes", [1, 0, -3])
def test_runner_in_the_calling_process(num_processes, clock):
    start_method = multiprocessing.get_start_method(allow_none=True)
    model = _Probe(delay_s=0.002, clock=clock)
    model.train()
    x = torch.ones(2)
    result = _runner(num_processes=num_processes)(model, x, 7, flag=True)
    latency, latency_std, qps = result
    assert isinstance(result, tuple) and all(isinstance(value, float) for value in result)
    # A timed call is its own 2 ms and the tick of the reading after it.
    assert latency == pytest.approx(0.002 + clock.tick) and latency_std >= 0.0 and qps <= 1.0 / latency
    assert len(model.calls) == 6
    assert all(call == ((x, 7), {"flag": True}, False, False, torch.get_num_threads()) for call in model.calls)
    assert model.training
    assert multiprocessing.get_start_method(allow_none=True) == start_method


def test_runner_settings_reach_the_worker():
    worker = TorchBenchmarkRunner(100)._calc_times_runner
    assert (worker._warmup_min_time_s, worker._warmup_min_iterations, worker._benchmark_max_time_s) == (3.0, 5, math.inf)
    assert worker._num_threads_per_process is None
    worker = TorchBenchmarkRunner(3, warmup_min_time_s=2, benchmark_max_time_s=1, num_threads_per_process=2)._calc_times_runner
    assert (worker._warmup_min_time_s, worker._benchmark_max_time_s) == (2.0, 1.0)
    assert type(worker._benchmark_max_time_s) is float and worker._num_threads_per_process == 2


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"benchmark_iterations": True}, _arg_error("benchmark_iterations", "int", "bool")),
        ({"benchmark_iterations": 3, "num_processes": 2.0}, _arg_error("num_processes", "int", "float")),
        ({"benchmark_iterations": 3, "num_threads_per_process": "2"}, _arg_error("num_threads_per_process", "int", "str")),
    ],
    ids=["bool-iterations", "float-processes", "text-threads"],
)
def test_runner_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=message):
        TorchBenchmarkRunner(**kwargs)


@pytest.mark.parametrize(
    "flags", [[True] * 3, [False] * 3, [True, True, False]], ids=["training", "eval", "frozen-submodule"]
)
def test_runner_restores_the_training_flags_when_the_model_fails(flags):
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Dropout())
    for module, training in zip(model.modules(), flags):
        module.training = training

    def forward(*args):
        raise KeyError("model failed")

    model.forward = forward
    with pytest.raises(KeyError, match="model failed"):
        _runner()(model)
    assert [module.training for module in model.modules()] == flags


def test_runner_takes_a_model_that_is_no_module():
    class Model:
        training = True

        def eval(self):
            self.training = False

        def train(self, mode=True):
            self.training = mode

        def __call__(self, x):
            assert not self.training
            return x

    model = Model()
    _runner()(model, torch.ones(1))
    assert model.training


@pytest.mark.parametrize(
    "options, message",
    [
        ({"benchmark_iterations": 0}, "benchmark_iterations must be at least 1, got 0"),
        ({"benchmark_iterations": -3}, "benchmark_iterations must be at least 1, got -3"),
        ({"warmup_min_iterations": -1}, "warmup_min_iterations must be at least 0, got -1"),
        ({"num_threads_per_process": 0}, "num_threads_per_process must be at least 1, got 0"),
        ({"benchmark_max_time_s": 0}, "benchmark_max_time_s must be a time above 0 s, got 0.0"),
        ({"benchmark_max_time_s": -1.0}, "benchmark_max_time_s must be a time above 0 s, got -1.0"),
        ({"benchmark_max_time_s": math.nan}, "benchmark_max_time_s must be a time above 0 s, got nan"),
        ({"warmup_min_time_s": math.inf}, "warmup_min_time_s must be a finite time of at least 0 s, got inf"),
        ({"warmup_min_time_s": math.nan}, "warmup_min_time_s must be a finite time of at least 0 s, got nan"),
        ({"warmup_min_time_s": -0.5}, "warmup_min_time_s must be a finite time of at least 0 s, got -0.5"),
    ],
    ids=[
        "no-iterations",
        "negative-iterations",
        "negative-warmup-iterations",
        "no-threads",
        "zero-limit",
        "negative-limit",
        "nan-limit",
        "endless-warmup",
        "nan-warmup",
        "negative-warmup",
    ],
)
def test_runner_refuses_counts_and_times_that_time_nothing(options, message):
    # Each of them would time no call (a division by zero) or warm up for ever.
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        _runner(**options)


def test_runner_limits_at_their_boundaries(clock):
    model = _Probe()
    _runner(benchmark_iterations=1, warmup_min_iterations=0, benchmark_max_time_s=math.inf)(model)
    _runner(benchmark_iterations=1, warmup_min_iterations=0, benchmark_max_time_s=1e-12)(model)
    assert len(model.calls) == 2  # no warm-up call, one timed call each


# --- runner with a pool of spawned processes ---------------------------------------------


@pytest.fixture
def unset_start_method():
    """The process-wide start method unset, as in a fresh interpreter."""
    before = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(None, force=True)
    yield
    multiprocessing.set_start_method(before, force=True)


@pytest.mark.usefixtures("unset_start_method")
def test_runner_with_a_pool(tmp_path):
    model = _PoolProbe(tmp_path / "slow")
    model.train()
    threads = torch.get_num_threads()
    runner = _runner(benchmark_iterations=10, num_processes=2, num_threads_per_process=2)
    result = runner(model, torch.ones(4, 8))
    assert isinstance(result, tuple) and all(isinstance(value, float) for value in result)
    latency, latency_std, qps = result
    # 20 calls pooled, half of them slow; throughput over the slow process's timed phase.
    assert _PoolProbe.SLOW_S / 2 < latency and latency_std > _PoolProbe.SLOW_S / 4
    assert 0.0 < qps <= 20 / (10 * _PoolProbe.SLOW_S)
    assert model.training and model.slow is None and torch.get_num_threads() == threads
    assert multiprocessing.get_start_method(allow_none=True) is None
    multiprocessing.set_start_method("spawn")  # the user's own choice still works


@pytest.mark.parametrize(
    "how, error, message",
    [
        ("raise", ValueError, "^boom in one process$"),
        ("exit", RuntimeError, r"ended before returning its result \(exit code 3\)$"),
        ("rebuild", RuntimeError, "^A benchmark process could not rebuild the model and its inputs: ImportError"),
    ],
    ids=["raises", "exits", "cannot-unpickle"],
)
def test_pool_fails_at_once_when_a_process_fails_before_the_barrier(tmp_path, how, error, message):
    model = _Unpicklable() if how == "rebuild" else _FailsInOneProcess(tmp_path / "first", how)
    # The other process waits at the start barrier: left there, it would hang
    # the call for good.
    with pytest.raises(error, match=message):
        _without_hanging(_runner(num_processes=2, warmup_min_time_s=0.5), model, torch.ones(1))


_UNGUARDED_SCRIPT = """
import torch
from nuvra.utils.benchmark import TorchBenchmarkRunner

runner = TorchBenchmarkRunner(2, warmup_min_time_s=0.0, warmup_min_iterations=0, num_processes=2)
runner(torch.nn.Linear(2, 2), torch.ones(1, 2))
"""


def test_a_pool_started_at_a_scripts_top_level_is_refused_naming_the_main_guard(tmp_path):
    # Every spawned process imports the script anew and starts a pool of its
    # own while it is still starting up, which fails.
    (tmp_path / "unguarded.py").write_text(_UNGUARDED_SCRIPT)
    done = subprocess.run(
        [sys.executable, "unguarded.py"], cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 1
    (refusal,) = [line for line in done.stderr.splitlines() if line.startswith("RuntimeError: A benchmark process")]
    assert refusal.startswith("RuntimeError: A benchmark process ended before returning its result (exit code 1). ")
    assert 'must do so under `if __name__ == "__main__":`' in refusal
