"""How well a "cpu" latency table predicts sub-network latency, and what the
table costs to build.

The search space is MobileNet-style (random weights with batch-norm
statistics estimated on random images, eval mode, one torch thread, batch 1
at 224x224): a MobileNetV2 stem, 8 choice points of three inverted
bottlenecks each ("mb_k=3_e=3", "mb_k=5_e=6", "mb_k=7_e=6") over channels
24-40-80-96 and a MobileNet head. 20 random architectures are drawn. In each
of 5 rounds the script

- builds the "cpu" table with ``initialize_latency`` (10 warm-up passes, 10
  timed runs) and times as many plain forward passes of the search space as
  the build makes: warm-up + runs x operations per block, and the two rounds
  of one pass per operation without hooks, just before and after the timed
  runs, against which the build measures what its own hooks cost;
- predicts each architecture's latency from that table (``current_latency``)
  and measures the extracted plain networks with ``TorchBenchmarkRunner``, in
  turns: every network in turn gets one warm-up and two timed calls, and the
  turns repeat, so a burst of machine load hits all networks alike.

Taking everything in turns makes a change of machine load hit the tables and
the measurements alike; medians keep a disturbed table or call from moving
the result. It prints, per architecture, the median over the rounds of the
predicted latency and the median of all its measurements and their ratio,
then the targets: at least 18 of 20 ratios in [0.85, 1.15], median |error|
at most 8 %, Spearman rank correlation of predicted and measured at least
0.9, and the median over the rounds of ``table build / forwards`` at most
1.2.

On a 15-core x86-64 machine shared with other work, seven runs on one core
gave a median |error| of 0.028 to 0.127 and a Spearman correlation of 0.87
to 0.98. Four met every target (median |error| 0.028 to 0.042); the three
misses came while other benchmarks ran on other cores, which moved the
median time of one and the same network between 17 and 21 ms from one
repetition to the next. A miss says more about the machine's load than about
the table: run the script again on a quiet machine.

    PYTHONPATH=src python bench/latency_table.py
"""

import random
import statistics
import sys
import time
from pathlib import Path

import torch
import torch.nn as nn
from scipy.stats import spearmanr

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, parse_options  # noqa: E402
from nuvra.core.pretrain_utils import PermutationSampler  # noqa: E402
from nuvra.latency import current_latency, initialize_latency  # noqa: E402
from nuvra.models import SearchSpaceModel, build_simple_block_model  # noqa: E402
from nuvra.models.mobilenet import MobileNetBaseHead, MobileNetBaseStem  # noqa: E402
from nuvra.utils.benchmark import TorchBenchmarkRunner  # noqa: E402

SEARCH_OPS = ["mb_k=3_e=3", "mb_k=5_e=6", "mb_k=7_e=6"]
SIZE = 224
WARMUP, RUNS = 10, 10
ROUNDS = 5
NETWORKS, TURNS, CALLS = 20, 6, 2
TARGETS = {"within 15 %": 18, "median |error|": 0.08, "spearman": 0.9, "build / forwards": 1.2}


def _search_space():
    stem = MobileNetBaseStem()
    model = build_simple_block_model(
        in_channels=stem.mib_output,
        search_ops=SEARCH_OPS,
        blocks_out_channels=[24, 40, 80, 96],
        blocks_count=[2, 2, 2, 2],
        blocks_stride=[2, 2, 2, 1],
        stem=stem,
        head=MobileNetBaseHead(96, last_channels=320, num_classes=10),
    )
    search_space = SearchSpaceModel(model)
    _estimate_batch_norm_statistics(search_space)
    return search_space.eval()


def _estimate_batch_norm_statistics(search_space, passes=8):
    # As after pretraining: batch norms that keep activations at unit scale.
    # With the initial statistics the activations shrink layer by layer into
    # denormal numbers, whose arithmetic is many times slower on the CPU and
    # makes an operation's time depend on the operations before it.
    batch_norms = [module for module in search_space.modules() if isinstance(module, nn.BatchNorm2d)]
    for module in batch_norms:
        module.reset_running_stats()
        module.momentum = None  # a plain average over the passes
    search_space.train()
    sampler = PermutationSampler(search_space)
    with torch.no_grad():
        for _ in range(passes):
            for architecture in sampler:
                search_space.sample(architecture)
                search_space(torch.randn(8, 3, SIZE, SIZE))
    for module in batch_norms:
        module.momentum = 0.1


def _plain_forwards(search_space, x, count):
    # What the table build runs at least: as many forward passes, no hooks.
    with torch.no_grad():
        for _ in range(count):
            search_space.sample()
            search_space(x)


def _seconds(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parse_options(__doc__)
    torch.set_num_threads(1)
    torch.manual_seed(0)
    random.seed(0)
    search_space = _search_space()
    x = torch.randn(1, 3, SIZE, SIZE)
    operations = len(search_space.search_blocks[0])
    blocks = len(search_space.search_blocks)
    # The build's passes: the warm-up, the timed runs, and a reference pass
    # per operation before and after them.
    forwards = WARMUP + (RUNS + 2) * operations
    architectures = [[random.randrange(operations) for _ in range(blocks)] for _ in range(NETWORKS)]
    networks = [search_space.get_network_by_indexes(arch).eval() for arch in architectures]
    runner = TorchBenchmarkRunner(CALLS, warmup_min_time_s=0.0, warmup_min_iterations=1)

    # Round after round: build a table, time as many plain forwards, and
    # measure every network in turns, so a change of machine load hits all alike.
    build_ratios, predicted, measured = [], [[] for _ in networks], [[] for _ in networks]
    for _ in range(ROUNDS):
        build_s, table = _seconds(
            lambda: initialize_latency("cpu", search_space, (x,), warmup_iterations=WARMUP, run_iterations=RUNS)
        )
        plain_s, _ = _seconds(lambda: _plain_forwards(search_space, x, forwards))
        build_ratios.append(build_s / plain_s)
        for position, arch in enumerate(architectures):
            predicted[position].append(current_latency(table, arch))
        with torch.no_grad():
            for _ in range(TURNS):
                for position, network in enumerate(networks):
                    measured[position].append(float(runner(network, x)[0]) * 1e3)
    build_ratio = statistics.median(build_ratios)
    predicted = [statistics.median(values) for values in predicted]
    measured = [statistics.median(values) for values in measured]

    targets = Targets()
    print(
        f"table build {build_s:.2f} s, {WARMUP} + ({RUNS} + 2) x {operations} plain forwards {plain_s:.2f} s (last round): "
        f"build / forwards {build_ratio:.3f} (median of {ROUNDS} rounds, target <= {TARGETS['build / forwards']})"
        f"{targets.at_most('build / forwards', build_ratio, TARGETS['build / forwards'])}"
    )
    print(f"constant latency {table.constant_latency:.3f} ms (last table)")
    ratios = [p / m for p, m in zip(predicted, measured)]
    for arch, p, m, ratio in zip(architectures, predicted, measured, ratios):
        print(f"  {''.join(map(str, arch))}  predicted {p:7.3f} ms  measured {m:7.3f} ms  ratio {ratio:.3f}")
    within = sum(0.85 <= ratio <= 1.15 for ratio in ratios)
    median_error = statistics.median(abs(ratio - 1.0) for ratio in ratios)
    rank_correlation = spearmanr(predicted, measured).statistic
    print(f"ratio min {min(ratios):.3f} max {max(ratios):.3f}")
    print(
        f"within [0.85, 1.15]: {within} of {NETWORKS} (target >= {TARGETS['within 15 %']})"
        f"{targets.at_least('within 15 %', within, TARGETS['within 15 %'])}"
    )
    print(
        f"median |error| {median_error:.3f} (target <= {TARGETS['median |error|']})"
        f"{targets.at_most('median |error|', median_error, TARGETS['median |error|'])}"
    )
    print(
        f"Spearman {rank_correlation:.3f} (target >= {TARGETS['spearman']})"
        f"{targets.at_least('spearman', rank_correlation, TARGETS['spearman'])}"
    )
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
