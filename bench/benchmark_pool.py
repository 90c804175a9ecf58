"""How soon a pool benchmark reports a process that fails before the start
barrier, against a pool benchmark that succeeds.

``TorchBenchmarkRunner`` with two spawned processes runs a small linear model
(one torch thread per process, a 0.5 s warm-up, 20 timed calls). In the
failing run the first process to call the model raises at once; the other
warms up and reaches the start barrier, which the failure breaks. The two
runs take turns, 3 rounds; the script prints the median seconds of each and
the median of the per-round ratios. Target: failing / succeeding at most 1.25 (a failure costs no
more than a run, spawning the processes dominating both; a process left
at the barrier would make the failing run hang).

    PYTHONPATH=src python bench/benchmark_pool.py
"""

import os
import sys
import tempfile
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, median_ratio, median_times, parse_options  # noqa: E402
from nuvra.utils.benchmark import TorchBenchmarkRunner  # noqa: E402

ROUNDS = 3
TARGET_RATIO = 1.25


class FailsInOneProcess(torch.nn.Module):
    """The first process to call it raises; the others compute a linear layer."""

    def __init__(self, marker):
        super().__init__()
        self.linear = torch.nn.Linear(64, 64)
        self.marker = marker

    def forward(self, x):
        if self.marker is not None:
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                pass
            else:
                raise ValueError("failed before the barrier")
        return self.linear(x)


def _seconds(model, runner):
    start = time.perf_counter()
    try:
        runner(model, torch.ones(1, 64))
    except ValueError:
        pass
    return time.perf_counter() - start


def main():
    parse_options(__doc__)
    runner = TorchBenchmarkRunner(
        20, warmup_min_time_s=0.5, warmup_min_iterations=1, num_processes=2, num_threads_per_process=1
    )
    rounds = []
    with tempfile.TemporaryDirectory() as directory:
        for round_ in range(ROUNDS):
            marker = os.path.join(directory, f"failed-{round_}")
            rounds.append((_seconds(FailsInOneProcess(marker), runner), _seconds(FailsInOneProcess(None), runner)))
    fail_s, run_s = median_times(rounds)
    ratio = median_ratio(rounds, 0, 1)
    targets = Targets()
    print(
        f"failing {fail_s:.2f} s, succeeding {run_s:.2f} s, failing / succeeding {ratio:.2f} "
        f"(target <= {TARGET_RATIO}){targets.at_most('failing / succeeding', ratio, TARGET_RATIO)}"
    )
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
