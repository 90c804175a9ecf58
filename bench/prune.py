"""Cost of calibrating and pruning, and what half-pruning buys.

For each model (random weights, eval mode) the script measures, in one run:

- ``calib/plain``: one calibration step (the gated forward and the backward
  into the gate weights, inside ``PruningCalibrator`` after the record was
  built) over a plain forward and backward with trainable parameters, batch 4
  at 224 x 224;
- ``prune/copy``: ``prune_model`` removing half of the labels of every
  prunable group, over a ``copy.deepcopy`` of the model;
- ``latency``: CPU latency at batch 1 of the half-pruned model over the
  original's;
- ``MACs``: multiply-accumulates of the half-pruned model over the
  original's, counted from the matrix products and convolutions the model
  runs.

Each pair is timed in turn, round after round, on one thread by default so
that other work on the machine disturbs it less; a ratio is the median of
the per-round ratios, shown with the median times of its two sides.

    PYTHONPATH=src python bench/prune.py [--threads 1]
"""

import copy

import torch
import torch.nn.functional as F
import torchvision
from _common import alternating_seconds, median_ratio, median_times, set_threads_option
from tabulate import tabulate
from torch.utils.flop_counter import FlopCounterMode

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from nuvra.pruning.silvanrow import PruningCalibrator

MODELS = {
    "resnet50": torchvision.models.resnet50,
    "mobilenet_v3_large": torchvision.models.mobilenet_v3_large,
    "vit_b_16": torchvision.models.vit_b_16,
}
BATCH, SIZE = 4, 224
ROUNDS = 5
LATENCY_ROUNDS = 30


def _loss(output):
    return F.cross_entropy(output, torch.zeros(output.shape[0], dtype=torch.long))


def _plain_step(model, x):
    model.zero_grad(set_to_none=True)
    _loss(model(x)).backward()


def _calibration_rounds(model, x):
    """Times of a calibration step of a copy of ``model`` and of a plain step
    of ``model``, in turns."""
    calibrated = copy.deepcopy(model)
    with PruningCalibrator(calibrated):
        _loss(calibrated(x)).backward()  # builds the record
        return alternating_seconds(lambda: _loss(calibrated(x)).backward(), lambda: _plain_step(model, x), ROUNDS)


def _compared(rounds):
    """The median times of a pair and the median of its per-round ratios, as a table cell."""
    first, second = median_times(rounds)
    return f"{median_ratio(rounds, 0, 1):.2f} ({first:.3f} / {second:.3f})"


def _macs(model, x):
    counter = FlopCounterMode(display=False)
    with torch.no_grad(), counter:
        model(x)
    return counter.get_total_flops() / 2


def _measure(name, make):
    torch.manual_seed(0)
    model = make(weights=None).eval()
    x = torch.randn(BATCH, 3, SIZE, SIZE)
    calibration = _compared(_calibration_rounds(model, x))
    model.zero_grad(set_to_none=True)

    wessorin = calibrate_model_for_pruning(model, [(x,)], lambda output, sample: _loss(output))
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half)
    pruning = _compared(
        alternating_seconds(
            lambda: prune_model(model=model, wessorin=wessorin, prune_labels=half),
            lambda: copy.deepcopy(model),
            ROUNDS,
            collect_garbage=True,
        )
    )

    one = x[:1]
    with torch.no_grad():
        latency = _compared(alternating_seconds(lambda: pruned(one), lambda: model(one), LATENCY_ROUNDS))
    macs_ratio = _macs(pruned, one) / _macs(model, one)
    return [name, calibration, pruning, latency, f"{macs_ratio:.2f}"]


def main():
    set_threads_option(__doc__)
    rows = [_measure(name, make) for name, make in MODELS.items()]
    headers = ["model", "calib/plain (s / s)", "prune/copy (s / s)", "latency pruned/orig (s / s)", "MACs pruned/orig"]
    print(tabulate(rows, headers=headers))


if __name__ == "__main__":
    main()
