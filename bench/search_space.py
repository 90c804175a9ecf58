"""Overhead of the search-space model over the network it stands for.

A model of 6 choice points, each of a 3x3 ConvBN, a 5x5 ConvBN and a mobile
inverted bottleneck (64 channels), becomes a search space with one fixed
architecture. In one run, interleaved round by round, the script times:

- ``search space``: forward and backward of the search space in normal
  (weight-training) mode, batch 16 x 64 x 28 x 28;
- ``extracted``: the same on the plain network extracted for that
  architecture;
- ``extraction``: ``get_network_by_indexes`` for that architecture;
- ``deepcopy``: one ``copy.deepcopy`` of the whole search space.

It prints the medians and the ratios ``search space / extracted`` (target at
most 1.10) and ``extraction / deepcopy`` (target at most 1.5), each the
median of the ratios of one round. Torch runs on
one thread by default.

    PYTHONPATH=src python bench/search_space.py [--threads 1]
"""

import copy
import statistics

import torch
import torch.nn as nn

from _common import Targets, search_choice, set_threads_option, timed_seconds
from nuvra.models import SearchSpaceModel

BLOCKS, CHANNELS, BATCH, SIZE = 6, 64, 16, 28
ROUNDS = 15
ARCHITECTURE = [0, 1, 2, 0, 1, 2]
TARGETS = {"search space / extracted": 1.10, "extraction / deepcopy": 1.5}


def _model():
    return nn.Sequential(*[search_choice(CHANNELS) for _ in range(BLOCKS)])


def _train_step(model, x):
    model.zero_grad(set_to_none=True)
    model(x).square().mean().backward()


def main():
    set_threads_option(__doc__)
    torch.manual_seed(0)

    search_space = SearchSpaceModel(_model()).train()
    search_space.sample(ARCHITECTURE)
    extracted = search_space.get_network_by_indexes(ARCHITECTURE).train()
    x = torch.randn(BATCH, CHANNELS, SIZE, SIZE)

    jobs = {
        "search space": lambda: _train_step(search_space, x),
        "extracted": lambda: _train_step(extracted, x),
        "extraction": lambda: search_space.get_network_by_indexes(ARCHITECTURE),
        "deepcopy": lambda: copy.deepcopy(search_space),
    }
    for job in jobs.values():  # warm-up
        job()
    times = {name: [] for name in jobs}
    order = list(jobs)
    for _ in range(ROUNDS):
        for name in order:
            times[name].append(timed_seconds(jobs[name]))
        order.reverse()  # no job always runs right after the same one
    medians = {name: statistics.median(values) for name, values in times.items()}

    for name, seconds in medians.items():
        print(f"{name:>14}: {seconds * 1000:9.2f} ms")
    targets = Targets()
    for ratio_name, target in TARGETS.items():
        numerator, denominator = ratio_name.split(" / ")
        # The median of per-round ratios: a change of machine load between
        # rounds cancels out.
        ratio = statistics.median(a / b for a, b in zip(times[numerator], times[denominator]))
        print(f"{ratio_name}: {ratio:.3f} (target <= {target}){targets.at_most(ratio_name, ratio, target)}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
