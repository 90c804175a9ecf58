"""Cost of an architecture step through a search block against a single path.

A search block holds four inverted-bottleneck candidates (64 channels,
kernel 3 or 5, expansion 3 or 6) and runs at batch 32 x 64 x 56 x 56. Each
mode runs in its own process, one forward and backward pass per step:

- ``single``: the forward candidate alone, as a plain module;
- ``nas-1fw-2bw``: the block in architecture mode with the default policy,
  candidate 0 forward and candidates 0 and 1 backward (one candidate is
  recomputed in the backward pass);
- ``nas-1fw-4bw``: candidate 0 forward and all four backward (three
  recomputed);
- ``darts``: all four candidates forward and backward, for comparison.

Peak memory is the growth of the process's peak resident set over its size
before the first step (on CUDA: the allocator's peak). A process's time is
the median of its steps; the processes of all modes run in turns, several
rounds, so that a change of machine load hits them alike, and a time ratio
is the median of the per-round ratios. Targets: memory of ``nas-1fw-4bw`` at
most 1.5 x ``single``, time of ``nas-1fw-2bw`` at most 1.5 x ``single``. Torch
uses one thread (``--threads`` to change).

    PYTHONPATH=src python bench/nas_gate.py
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import torch
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, device_name, median_ratio, median_times, parse_options, positive_int  # noqa: E402

BATCH, CHANNELS, SIZE = 32, 64, 56
CANDIDATES = [(3, 6), (5, 6), (3, 3), (5, 3)]  # (kernel, expansion)
MODES = {
    # mode: (forward indices, backward indices); None runs the candidate alone
    "single": None,
    "nas-1fw-2bw": ([0], [0, 1]),
    "nas-1fw-4bw": ([0], [0, 1, 2, 3]),
    "darts": ([0, 1, 2, 3], [0, 1, 2, 3]),
}
ROUNDS, STEPS = 3, 3
TARGETS = {"memory": ("nas-1fw-4bw", 1.5), "time": ("nas-1fw-2bw", 1.5)}


class InvertedBottleneck(nn.Module):
    def __init__(self, channels, kernel, expansion):
        super().__init__()
        hidden = channels * expansion
        self.body = nn.Sequential(
            nn.Conv2d(channels, hidden, 1, bias=False),
            nn.BatchNorm2d(hidden),
            nn.ReLU6(inplace=True),
            nn.Conv2d(hidden, hidden, kernel, padding=kernel // 2, groups=hidden, bias=False),
            nn.BatchNorm2d(hidden),
            nn.ReLU6(inplace=True),
            nn.Conv2d(hidden, channels, 1, bias=False),
            nn.BatchNorm2d(channels),
        )

    def forward(self, x):
        return x + self.body(x)


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak_resident_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_mode(mode, device):
    """One process: build, then time STEPS steps; returns the times and the peak memory."""
    from nuvra.core.gerravine import NasForwardBackwardPolicy
    from nuvra.core.kettrisan import NasBlock
    from nuvra.core.vintrasse import SearchOperationWithConstantLatency

    torch.manual_seed(0)
    candidates = [InvertedBottleneck(CHANNELS, kernel, expansion) for kernel, expansion in CANDIDATES]
    indices = MODES[mode]
    if indices is None:
        model = candidates[0]
    else:
        wrapped = [SearchOperationWithConstantLatency(candidate) for candidate in candidates]
        policy = NasForwardBackwardPolicy(len(wrapped), 1, len(indices[0]), len(indices[1]))
        model = NasBlock(wrapped, policy=policy)
        model.enable_arch_mode()
    model = model.to(device).train()
    x = torch.randn(BATCH, CHANNELS, SIZE, SIZE, device=device, requires_grad=True)

    def step():
        model.zero_grad(set_to_none=True)
        x.grad = None
        if indices is not None:
            model.sample(forward_indices=indices[0], backward_indices=indices[1])
        model(x).square().mean().backward()
        if device.type == "cuda":
            torch.cuda.synchronize()

    if device.type == "cuda":
        torch.cuda.reset_peak_memory_stats()
        base = torch.cuda.memory_allocated()
    else:
        base = _resident_bytes()
    times = []
    for _ in range(STEPS):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    peak = torch.cuda.max_memory_allocated() - base if device.type == "cuda" else _peak_resident_bytes() - base
    return {"times": times, "peak": peak}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=sorted(MODES), help="run one mode in this process (internal)")
    parser.add_argument("--device", type=device_name, default="cuda" if torch.cuda.is_available() else "cpu",
                        help="torch device of the steps (default cuda when available, else cpu)")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch threads of every mode's process (default 1)")
    args = parse_options(__doc__, parser)
    torch.set_num_threads(args.threads)
    device = torch.device(args.device)
    if args.mode:
        print(json.dumps(run_mode(args.mode, device)))
        return 0

    modes = list(MODES)
    time_rounds, peak_rounds = [], []
    for _ in range(ROUNDS):
        times, peaks = [], []
        for mode in modes:
            done = subprocess.run(
                [sys.executable, __file__, "--mode", mode, "--device", args.device, "--threads", str(args.threads)],
                capture_output=True, text=True,
            )
            if done.returncode != 0:
                raise SystemExit(f"the {mode} process failed:\n{done.stderr}")
            record = json.loads(done.stdout.strip().splitlines()[-1])
            # The first step of a process warms up allocator and kernels.
            times.append(statistics.median(record["times"][1:]))
            peaks.append(record["peak"])
        time_rounds.append(times)
        peak_rounds.append(peaks)

    print(f"device {args.device}, torch threads {torch.get_num_threads()}, batch {BATCH}x{CHANNELS}x{SIZE}x{SIZE}, "
          f"{ROUNDS} processes x {STEPS - 1} timed steps per mode")
    print(f"{'mode':<14}{'step s':>9}{'/single':>9}{'peak MB':>10}{'/single':>9}")
    single = modes.index("single")
    summary = {
        mode: (seconds, median_ratio(time_rounds, index, single), peak, median_ratio(peak_rounds, index, single))
        for index, (mode, seconds, peak) in enumerate(zip(modes, median_times(time_rounds), median_times(peak_rounds)))
    }
    for mode, (seconds, time_ratio, peak, peak_ratio) in summary.items():
        print(f"{mode:<14}{seconds:>9.3f}{time_ratio:>9.2f}{peak / 2**20:>10.0f}{peak_ratio:>9.2f}")
    targets = Targets()
    for kind, (mode, target) in TARGETS.items():
        _, time_ratio, _, peak_ratio = summary[mode]
        ratio = peak_ratio if kind == "memory" else time_ratio
        print(f"{kind} {mode} {ratio:.2f} (target <= {target}){targets.at_most(f'{kind} {mode}', ratio, target)}")
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
