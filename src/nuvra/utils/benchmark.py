"""Benchmarking whole models: mean latency, its deviation and throughput,
measured in the calling process or in a pool of spawned processes whose timed
phases start together."""

import math
import pickle
import threading
import time
from contextlib import contextmanager
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import torch
import torch.multiprocessing as mp
import torch.nn as nn

from nuvra.utils.arguments import check_count
from nuvra.utils.common import Number
from nuvra.utils.train import safe_eval_ctx

# How often the calling process looks at the pool while it waits for results,
# and how long it gives the other processes to report once one has failed.
_POLL_INTERVAL_S = 0.05
_FAILURE_GRACE_S = 5.0


class _CalcTimesRunner:
    _WARMUP_BARRIER: Optional[mp.Barrier] = None

    def __init__(
        self,
        benchmark_iterations: int,
        warmup_min_time_s: float = 3.0,
        warmup_min_iterations: int = 5,
        benchmark_max_time_s: Optional[float] = None,
        need_cuda_sync: Optional[bool] = None,
        num_threads_per_process: Optional[int] = None,
    ):
        if benchmark_max_time_s is None:
            benchmark_max_time_s = float("inf")
        if need_cuda_sync is None:
            need_cuda_sync = torch.backends.cuda.is_built() and torch.cuda.is_available()
        self._warmup_min_time_s = warmup_min_time_s
        self._warmup_min_iterations = warmup_min_iterations
        self._benchmark_iterations = benchmark_iterations
        self._benchmark_max_time_s = benchmark_max_time_s
        self._need_cuda_sync = need_cuda_sync
        self._num_threads_per_process = num_threads_per_process

    @classmethod
    def init_proc(cls, barrier: mp.Barrier) -> None:
        """Pool initialiser: the barrier at which this process's timed phases start."""
        cls._WARMUP_BARRIER = barrier

    def _run(
        self,
        model: nn.Module,
        model_args: Union[Tuple, List],
        model_kwargs: Optional[Dict[str, Any]],
    ) -> Tuple[List[float], float]:
        if model_kwargs is None:
            model_kwargs = {}
        sync = self._need_cuda_sync

        counter = 0
        warmup_t_0 = time.perf_counter()
        warmup_t_1 = warmup_t_0
        while warmup_t_1 - warmup_t_0 < self._warmup_min_time_s or counter < self._warmup_min_iterations:
            model(*model_args, **model_kwargs)
            if sync:
                torch.cuda.synchronize()
            counter += 1
            warmup_t_1 = time.perf_counter()

        if self._WARMUP_BARRIER is not None:
            self._WARMUP_BARRIER.wait()

        times = []
        benchmark_t_0 = time.perf_counter()
        benchmark_t_1 = benchmark_t_0
        while len(times) < self._benchmark_iterations and benchmark_t_1 - benchmark_t_0 < self._benchmark_max_time_s:
            model_t_0 = time.perf_counter()
            model(*model_args, **model_kwargs)
            if sync:
                torch.cuda.synchronize()
            benchmark_t_1 = time.perf_counter()
            times.append(benchmark_t_1 - model_t_0)
        return times, benchmark_t_1 - benchmark_t_0

    def __call__(
        self,
        model: nn.Module,
        model_args: Union[Tuple, List],
        model_kwargs: Optional[Dict[str, Any]],
    ) -> Tuple[List[float], float]:
        num_threads_per_process = torch.get_num_threads()
        try:
            if self._num_threads_per_process is not None:
                torch.set_num_threads(self._num_threads_per_process)
            return self._run(model=model, model_args=model_args, model_kwargs=model_kwargs)
        finally:
            torch.set_num_threads(num_threads_per_process)


def _run_pool_task(worker: _CalcTimesRunner, job: bytes) -> Tuple[List[float], float]:
    """One pool process's measurement: rebuilds the job and runs the worker
    with gradient recording off.

    Any failure breaks the start barrier first, so that the processes waiting
    there fail at once instead of waiting for a party that never comes.
    """
    try:
        try:
            kwargs = pickle.loads(job)
        except Exception as e:
            raise RuntimeError(f"A benchmark process could not rebuild the model and its inputs: {e!r}") from e
        with torch.no_grad():
            return worker(**kwargs)
    except BaseException:
        barrier = _CalcTimesRunner._WARMUP_BARRIER
        if barrier is not None:
            barrier.abort()
        raise


def _is_broken_barrier(error) -> bool:
    return isinstance(error, threading.BrokenBarrierError)


def _first_error(results):
    # The first failure in submission order that is not just the broken
    # barrier left behind by another process's failure.
    errors = []
    for result in results:
        if result.ready() and not result.successful():
            try:
                result.get()
            except BaseException as e:
                errors.append(e)
    return next((e for e in errors if not _is_broken_barrier(e)), errors[0])


# Exit code of a Python process ended by an error it did not catch.
_UNCAUGHT_ERROR_EXIT_CODE = 1


def _ended_early(exit_code: int) -> str:
    """What the calling process says of a pool process that ended without a
    result; the process's own error, if any, is on its standard error."""
    message = f"A benchmark process ended before returning its result (exit code {exit_code})"
    if exit_code == _UNCAUGHT_ERROR_EXIT_CODE:
        # A spawned process imports the main module anew before it runs its
        # task: a script that starts the benchmark at its top level starts
        # it again in there, and the process fails while it starts up.
        message += (
            ". Most likely it failed while importing your main module: benchmark processes are spawned, "
            "and each imports the script that started them anew, so a script that runs the benchmark at its "
            'top level must do so under `if __name__ == "__main__":`. The process\'s own error is printed above'
        )
    return message


def _collect_results(results, processes) -> List[Tuple[List[float], float]]:
    """Waits for every pending result, failing as soon as a task fails or a
    pool process dies (a dead process's task never reports)."""
    while True:
        if any(result.ready() and not result.successful() for result in results):
            deadline = time.monotonic() + _FAILURE_GRACE_S
            for result in results:
                result.wait(max(0.0, deadline - time.monotonic()))
            raise _first_error(results)
        pending = [result for result in results if not result.ready()]
        if not pending:
            return [result.get() for result in results]
        dead = [process for process in processes if process.exitcode is not None]
        if dead:
            raise RuntimeError(_ended_early(dead[0].exitcode))
        pending[0].wait(_POLL_INTERVAL_S)


@contextmanager
def _start_method_left_unfixed():
    """Runs a block that starts spawn processes without fixing the
    process-wide default start method.

    Starting a spawn process reads the default start method, and that read
    fixes the platform's default when none was chosen, so that a later
    ``set_start_method`` of the user's fails. Where no method was chosen
    before the block, none is chosen after it.
    """
    unset = mp.get_start_method(allow_none=True) is None
    try:
        yield
    finally:
        if unset:
            mp.set_start_method(None, force=True)


class TorchBenchmarkRunner:
    """Benchmark runner for benchmarking or sorting models by latency or qps
    (queries per second).

    Every call warms the model up, then times ``benchmark_iterations`` calls
    (or as many as fit in ``benchmark_max_time_s``) in evaluation mode with
    gradient recording off, and restores the model's training flag.

    Guidance:

    - minimal latency on CPU or GPU: one process, the default thread count;
    - ranking models: one process and the default thread count, or 2 threads
      per process (2 threads lessen the influence of other processes on long
      experiments);
    - maximal throughput: the smallest number of processes that loads the
      device fully, the default thread count.

    Args:
        benchmark_iterations: Timed calls per measuring process.
        warmup_min_time_s: Minimal warm-up time per process, in seconds.
        warmup_min_iterations: Minimal number of warm-up calls per process.
        benchmark_max_time_s: Time limit of the timed phase per process, in
            seconds, warm-up excluded; None means no limit. The call under way
            when the limit passes is finished and counted.
        num_processes: Size of the process pool ("spawn" processes); 1 or
            less measures in the calling process. A spawned process imports
            the main module anew, so a script that benchmarks in a pool must
            do so under ``if __name__ == "__main__":``; otherwise every pool
            process fails while it starts and the call raises
            ``RuntimeError`` ("A benchmark process ended before returning
            its result ...").
        num_threads_per_process: PyTorch's intra-op thread count in each
            measuring process during the measurement; None keeps the current
            setting.

    Raises:
        TypeError: If ``benchmark_iterations``, ``warmup_min_iterations`` or
            ``num_processes`` is not an ``int``, or ``num_threads_per_process``
            neither an ``int`` nor None.
        ValueError: If ``benchmark_iterations`` or ``num_threads_per_process``
            is below 1, ``warmup_min_iterations`` below 0,
            ``warmup_min_time_s`` negative, NaN or infinite (a warm-up without
            end), or ``benchmark_max_time_s`` not above 0 (no call would be
            timed).

    >>> runner = TorchBenchmarkRunner(10, warmup_min_time_s=0.0, warmup_min_iterations=1)
    >>> latency, latency_std, qps = runner(torch.nn.Linear(4, 4), torch.ones(2, 4))
    >>> bool(latency >= 0.0 and latency_std >= 0.0 and qps > 0.0)
    True
    """

    def __init__(
        self,
        benchmark_iterations: int,
        warmup_min_time_s: Number = 3.0,
        warmup_min_iterations: int = 5,
        benchmark_max_time_s: Optional[Number] = None,
        num_processes: int = 1,
        num_threads_per_process: Optional[int] = None,
    ):
        check_count("benchmark_iterations", benchmark_iterations)
        check_count("warmup_min_iterations", warmup_min_iterations, lowest=0)
        if num_threads_per_process is not None:
            check_count("num_threads_per_process", num_threads_per_process)
        warmup_min_time_s = float(warmup_min_time_s)
        if not (0.0 <= warmup_min_time_s < math.inf):
            raise ValueError("warmup_min_time_s must be a finite time of at least 0 s, got " + repr(warmup_min_time_s))
        if benchmark_max_time_s is not None:
            benchmark_max_time_s = float(benchmark_max_time_s)
            if not benchmark_max_time_s > 0.0:
                raise ValueError("benchmark_max_time_s must be a time above 0 s, got " + repr(benchmark_max_time_s))
        self._calc_times_runner = _CalcTimesRunner(
            warmup_min_time_s=warmup_min_time_s,
            warmup_min_iterations=warmup_min_iterations,
            benchmark_max_time_s=benchmark_max_time_s,
            benchmark_iterations=benchmark_iterations,
            num_threads_per_process=num_threads_per_process,
        )
        self._num_processes = num_processes

    def _run(self, model: nn.Module, *model_args, **model_kwargs) -> Tuple[float, float, float]:
        job = {"model": model, "model_args": model_args, "model_kwargs": model_kwargs}
        if self._num_processes > 1:
            times, duration = self._run_in_pool(job)
        else:
            times, duration = self._calc_times_runner(**job)
        latency = np.mean(times)
        latency_std = np.std(times)
        qps = len(times) / duration
        return latency, latency_std, qps

    def _run_in_pool(self, job: Dict[str, Any]) -> Tuple[List[float], float]:
        # The spawn context leaves the process-wide start method alone. The
        # job travels as one byte string that each process unpickles itself,
        # so a model its process cannot rebuild is reported, not lost.
        context = mp.get_context("spawn")
        payload = pickle.dumps(job)
        barrier = context.Barrier(self._num_processes)
        before = set(mp.active_children())
        with _start_method_left_unfixed(), context.Pool(
            self._num_processes, initializer=self._calc_times_runner.init_proc, initargs=(barrier,)
        ) as pool:
            processes = [process for process in mp.active_children() if process not in before]
            results = [
                pool.apply_async(_run_pool_task, (self._calc_times_runner, payload))
                for _ in range(self._num_processes)
            ]
            outcomes = _collect_results(results, processes)
        times = [duration_s for result_times, _ in outcomes for duration_s in result_times]
        # The timed phases start together at the barrier: the slowest process
        # spans the common timed interval.
        duration = max(duration for _, duration in outcomes)
        return times, duration

    def __call__(self, model: nn.Module, *model_args, **model_kwargs) -> Tuple[float, float, float]:
        """Benchmarks ``model`` called with ``model_args`` and ``model_kwargs``.

        A standard deviation above 15 % of the latency marks a measurement
        disturbed by other load on the hardware: repeat it with less load or
        more iterations.

        Args:
            model: The model (anything with ``training``, ``eval``,
                ``train(mode=...)`` and a call).
            *model_args: Positional arguments of every model call.
            **model_kwargs: Keyword arguments of every model call.

        The model runs in evaluation mode; afterwards every module has its
        own training flag back.

        Returns:
            ``(latency, latency_std, qps)``: the mean seconds per model call,
            the population standard deviation of the per-call seconds over
            every timed call of every process, and model calls per second
            (all timed calls over the longest timed phase).

        Raises:
            RuntimeError: A pool process ended before returning its result;
                for one that failed while starting, the message says that
                the script must run the benchmark under
                ``if __name__ == "__main__":``.
        """
        # Every module gets its own flag back (a frozen batch norm inside a
        # training model stays frozen); a model that is no module has only
        # its own flag.
        with safe_eval_ctx(model, per_module_state=isinstance(model, nn.Module)), torch.no_grad():
            return self._run(model, *model_args, **model_kwargs)
