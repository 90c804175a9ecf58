"""Overhead of a fair pretrain step over the passes it is made of.

A search space of 6 choice points, each of a 3x3 ConvBN, a 5x5 ConvBN and a
mobile inverted bottleneck (32 channels), between a ConvBN stem and a linear
head. In one run, interleaved round by round, the script times:

- ``pretrain step``: ``PretrainOptimizer.step`` with a closure that runs the
  forward pass, the loss and the backward pass, over the 3 architectures of a
  permutation sample (fair batch-norm statistics, outer-gradient averaging);
- ``manual passes``: the same 3 architectures, each sampled, run forward and
  backward by hand, then one step of the same kind of optimiser.

Batch 16 x 3 x 32 x 32. The two alternate call after call; it prints the
median time of each and the median of the per-round ratios ``pretrain step
/ manual passes`` (target at most 1.10). Torch runs on one thread by default.

    PYTHONPATH=src python bench/pretrain.py [--threads 1]
"""

import sys
from pathlib import Path

import torch
import torch.nn as nn

from nuvra.core.pretrain_utils import PermutationSampler
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import ConvBN
from nuvra.optimize import PretrainOptimizer

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, alternating_seconds, median_ratio, median_times, search_choice, set_threads_option  # noqa: E402

BLOCKS, CHANNELS, BATCH, SIZE, CLASSES = 6, 32, 16, 32, 10
REPEATS = 10
TARGET = 1.10


def _model():
    return nn.Sequential(
        ConvBN(3, CHANNELS, 3),
        *[search_choice(CHANNELS) for _ in range(BLOCKS)],
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(CHANNELS, CLASSES),
    )


def _sgd(search_space):
    return torch.optim.SGD(search_space.model_parameters(), lr=0.01, momentum=0.9)


def main():
    set_threads_option(__doc__)
    torch.manual_seed(0)

    x = torch.randn(BATCH, 3, SIZE, SIZE)
    y = torch.randint(0, CLASSES, (BATCH,))
    loss_function = nn.CrossEntropyLoss()

    pretrained = SearchSpaceModel(_model()).train()
    pretrain = PretrainOptimizer(pretrained, _sgd(pretrained), check_recommended_optimizations=False)

    def closure():
        pretrain.zero_grad()
        loss = loss_function(pretrained(x), y)
        loss.backward()
        return loss

    manual_space = SearchSpaceModel(_model()).train()
    manual_sgd = _sgd(manual_space)
    architectures = [item.tolist() for item in PermutationSampler(manual_space)]

    def manual_passes():
        manual_sgd.zero_grad()
        for indices in architectures:
            manual_space.sample(forward_indices=indices)
            loss_function(manual_space(x), y).backward()
        manual_sgd.step()

    rounds = alternating_seconds(lambda: pretrain.step(closure), manual_passes, REPEATS)
    step_seconds, manual_seconds = median_times(rounds)
    print(f"pretrain step: {step_seconds * 1000:9.2f} ms")
    print(f"manual passes: {manual_seconds * 1000:9.2f} ms")
    ratio = median_ratio(rounds, 0, 1)
    targets = Targets()
    print(f"pretrain step / manual passes: {ratio:.3f} (target <= {TARGET}){targets.at_most('pretrain step', ratio, TARGET)}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
