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

Times are medians of a few runs, on one thread by default so that other
work on the machine disturbs them less; latencies of the two models are
measured in alternating short runs.

    PYTHONPATH=src python bench/prune.py [--threads 1]
"""

import copy
import statistics

import torch
import torch.nn.functional as F
import torchvision
from _common import median_seconds, set_threads_option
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
REPEATS = 3
LATENCY_REPEATS = 10


def _loss(output):
    return F.cross_entropy(output, torch.zeros(output.shape[0], dtype=torch.long))


def _plain_step(model, x):
    model.zero_grad(set_to_none=True)
    _loss(model(x)).backward()


def _calibration_step_time(model, x):
    calibrator = PruningCalibrator(model)
    with calibrator:
        _loss(model(x)).backward()  # builds the record
        return median_seconds(lambda: _loss(model(x)).backward(), REPEATS)


def _macs(model, x):
    counter = FlopCounterMode(display=False)
    with torch.no_grad(), counter:
        model(x)
    return counter.get_total_flops() / 2


def _latency_ratio(pruned, original, x):
    # Alternating short runs keep a change of machine load from favouring one model.
    with torch.no_grad():
        pruned(x), original(x)
        pruned_times, original_times = [], []
        for _ in range(LATENCY_REPEATS):
            pruned_times.append(median_seconds(lambda: pruned(x), 3))
            original_times.append(median_seconds(lambda: original(x), 3))
    return statistics.median(pruned_times) / statistics.median(original_times)


def _measure(name, make):
    torch.manual_seed(0)
    model = make(weights=None).eval()
    x = torch.randn(BATCH, 3, SIZE, SIZE)
    plain = median_seconds(lambda: _plain_step(model, x), REPEATS)
    model.zero_grad(set_to_none=True)
    calibration = _calibration_step_time(copy.deepcopy(model), x)

    wessorin = calibrate_model_for_pruning(model, [(x,)], lambda output, sample: _loss(output))
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half)
    prune_time = median_seconds(lambda: prune_model(model=model, wessorin=wessorin, prune_labels=half), REPEATS)
    copy_time = median_seconds(lambda: copy.deepcopy(model), REPEATS)

    one = x[:1]
    latency_ratio = _latency_ratio(pruned, model, one)
    macs_ratio = _macs(pruned, one) / _macs(model, one)
    return [
        name,
        f"{calibration:.3f} / {plain:.3f} = {calibration / plain:.2f}",
        f"{prune_time:.3f} / {copy_time:.3f} = {prune_time / copy_time:.2f}",
        f"{latency_ratio:.2f}",
        f"{macs_ratio:.2f}",
    ]


def main():
    set_threads_option(__doc__)
    rows = [_measure(name, make) for name, make in MODELS.items()]
    headers = ["model", "calib/plain (s)", "prune/copy (s)", "latency pruned/orig", "MACs pruned/orig"]
    print(tabulate(rows, headers=headers))


if __name__ == "__main__":
    main()
