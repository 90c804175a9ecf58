"""Cost of the distributed utilities in a two-process gloo run on the CPU.

The script starts two processes (one torch thread each) joined by
``init_process_group("gloo")`` and times, on rank 0, the cases below in
rounds; every round times each case once (warmed by one untimed call, then
the median of two calls), the order of the cases turning from round to round,
so that a change of machine load hits every case alike.  A ratio is the median
over the rounds of the ratio within a round; the times are medians over the
rounds.  Each target compares a utility with the collectives it is made of,
issued by hand: what it costs beyond them is the toolkit's own.

- ``sync_model_gradients`` on resnet18 against a bare loop of one all-reduce
  and one division per gradient, which is what it does: one collective per
  tensor, issued one after the other.  Target: ratio at most 1.2.  For
  reference it also times one all-reduce of the same gradients flattened
  into one buffer (the flattening and the copy back included): each
  collective waits for both processes to be scheduled, and that latency, not
  the toolkit's own work, sets how far the loop lies above it.
- ``stack_barrier()`` called at a stack depth of 30 frames against a bare
  all-gather of one 64-bit value at the same depth, the one collective a
  barrier issues.  Target: ratio at most 2.5.  For reference, both against
  a plain ``torch.distributed.barrier()``, which gloo makes cheaper than an
  all-gather.

How the targets were set: on a 15-core x86-64 machine shared with other
engineers' builds and tests (load average 8 to 25), the script ran 17 times
with both processes on two cores (``taskset -c 7,8``).  Ratios seen, lowest
to highest: sync_model_gradients / loop 0.91 to 1.10 (median 1.03),
stack_barrier / all-gather 1.14 to 2.01; for reference the loop / flat 0.98
to 2.01, stack_barrier / barrier 2.05 to 4.90 and all-gather / barrier 1.12
to 3.83, the lower the load the higher these three.  The
toolkit's own work is too small for those runs to show: in a process group
whose collectives cost nothing, ``sync_model_gradients`` spends about 0.8 ms
on resnet18 beyond the loop's 4.7 ms (most of which the divisions take), and
``stack_barrier`` about 0.09 ms per call beyond the all-gather's 0.01 ms.
Each target lies above the largest ratio seen by about half the spread seen.

It prints the median times and the ratios, a missed target flagged.

    PYTHONPATH=src python bench/distributed.py
"""

import math
import os
import socket
import statistics
import sys
import time
from pathlib import Path

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torchvision
from torch._utils import _flatten_dense_tensors, _unflatten_dense_tensors

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import TARGETS_MISSED, Targets, median_seconds, parse_options  # noqa: E402

ROUNDS = 11
TIMED_CALLS = 2
BARRIERS_PER_TIMING = 200
STACK_DEPTH = 30
GRADIENT_TARGET, BARRIER_TARGET = 1.2, 2.5


def _flat_all_reduce(gradients):
    flat = _flatten_dense_tensors(gradients)
    dist.all_reduce(flat)
    flat.div_(float(dist.get_world_size()))
    for gradient, synced in zip(gradients, _unflatten_dense_tensors(flat, gradients)):
        gradient.copy_(synced)


def _per_tensor_all_reduce(gradients):
    for gradient in gradients:
        dist.all_reduce(gradient)
        gradient.div_(float(dist.get_world_size()))


def _all_gather_barrier():
    # The collective a named barrier issues: an all-gather of one 64-bit key.
    key = torch.zeros((), dtype=torch.int64)
    gathered = [torch.empty_like(key) for _ in range(dist.get_world_size())]

    def barrier():
        dist.all_gather(gathered, key)

    return barrier


def _at_depth(depth, fn):
    if depth <= 1:
        return fn()
    return _at_depth(depth - 1, fn)


def _barriers(barrier):
    def run():
        for _ in range(BARRIERS_PER_TIMING):
            barrier()

    return lambda: _at_depth(STACK_DEPTH, run)


def _rounds(*cases):
    """Times of every case, one list per round: the order of the cases turns
    from round to round, and each case runs once untimed before its timed
    calls, so that none pays for the caches and pages another left behind."""
    rounds = []
    for round_index in range(ROUNDS):
        times = [0.0] * len(cases)
        for offset in range(len(cases)):
            index = (round_index + offset) % len(cases)
            cases[index]()
            times[index] = median_seconds(cases[index], TIMED_CALLS)
        rounds.append(times)
    return rounds


def _compared(rounds, case, baseline):
    """Median times of ``case`` and ``baseline`` (indices into a round) and
    the median of their ratio within a round."""
    ratio = statistics.median(times[case] / times[baseline] for times in rounds)
    return statistics.median(t[case] for t in rounds), statistics.median(t[baseline] for t in rounds), ratio


def _worker(rank, port, status):
    os.environ.update(
        {
            "RANK": str(rank),
            "LOCAL_RANK": str(rank),
            "WORLD_SIZE": "2",
            "MASTER_ADDR": "127.0.0.1",
            "MASTER_PORT": str(port),
        }
    )
    torch.set_num_threads(1)
    from nuvra.distributed import calmonte

    calmonte.init_process_group("gloo")
    model = torchvision.models.resnet18(weights=None)
    model(torch.randn(2, 3, 64, 64)).sum().backward()
    gradients = [parameter.grad for parameter in model.parameters()]

    gradient_rounds = _rounds(
        lambda: calmonte.sync_model_gradients(model),
        lambda: _flat_all_reduce(gradients),
        lambda: _per_tensor_all_reduce(gradients),
    )
    barrier_rounds = _rounds(
        _barriers(calmonte.stack_barrier), _barriers(_all_gather_barrier()), _barriers(dist.barrier)
    )
    if rank == 0:
        sync, flat, loop = 0, 1, 2
        stack, gather, plain = 0, 1, 2
        rows = [
            ("sync_model_gradients(resnet18) / loop", _compared(gradient_rounds, sync, loop), GRADIENT_TARGET),
            (f"stack_barrier / all_gather, depth {STACK_DEPTH}", _compared(barrier_rounds, stack, gather), BARRIER_TARGET),
            ("  (sync_model_gradients / flat)", _compared(gradient_rounds, sync, flat), math.nan),
            ("  (per-tensor all_reduce loop / flat)", _compared(gradient_rounds, loop, flat), math.nan),
            ("  (stack_barrier / barrier)", _compared(barrier_rounds, stack, plain), math.nan),
            ("  (all_gather / barrier)", _compared(barrier_rounds, gather, plain), math.nan),
        ]
        print(f"medians of {ROUNDS} rounds")
        print(f"{'case':44s} {'time':>10s} {'baseline':>10s} {'ratio':>7s} {'target':>7s}")
        targets = Targets()
        for name, (time_taken, baseline, ratio), target in rows:
            target_text = "-" if math.isnan(target) else f"{target:g}"
            flag = "" if math.isnan(target) else targets.at_most(name, ratio, target)
            print(f"{name:44s} {time_taken * 1e3:8.2f}ms {baseline * 1e3:8.2f}ms {ratio:7.2f} {target_text:>7s}{flag}")
        status.value = targets.exit_status()
    dist.destroy_process_group()


def main():
    parse_options(__doc__)
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    started = time.perf_counter()
    # Rank 0 reports the exit status: whether the targets were met.
    status = mp.get_context("spawn").Value("i", TARGETS_MISSED)
    mp.spawn(_worker, args=(port, status), nprocs=2, join=True)
    print(f"total {time.perf_counter() - started:.1f}s")
    return status.value


if __name__ == "__main__":
    raise SystemExit(main())
