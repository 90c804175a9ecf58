"""Label selectors side by side on one latency target.

resnet18 (random weights, eval mode) is calibrated once on random images; every
selector then chooses the labels to prune from the same pruning information,
with multiply-accumulates at batch 1 as the latency and half of the unpruned
model's count as the target.  For each selector the script prints:

- ``time`` and ``time / bisection``: wall time of ``select``, and its ratio to
  the latency bisection selector's, timed just before it in the same round
  (the median over ``--rounds`` rounds of each);
- ``latency calls``: calls of the latency function during ``select`` (the
  score-only selectors measure nothing);
- ``latency / target``: MACs of the pruned model over the target (at most 1
  meets it);
- ``kept importance``: the share of the total calibration score that the
  pruned model keeps (higher is better).

The uniform and global selectors know no latency: they prune the share
``1 - sqrt(target ratio)`` (per gate, resp. of all candidates), since a
convolution's MACs fall with the product of its input and output widths.

    PYTHONPATH=src python bench/label_selectors.py [--steps 100] [--rounds 1] [--threads 1]
"""

import argparse
import math
import time
import warnings

import optuna
import torch
import torchvision
from tabulate import tabulate
from torch.utils.flop_counter import FlopCounterMode

from _common import median_ratio, median_times, non_negative_int, positive_int, summary
from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import (
    GlobalLatencyPruningLabelSelector,
    GlobalPruningLabelSelectorByChannels,
    KnapsackPruningLabelSelector,
    PruningLabelSelector,
    UniformPruningLabelSelector,
)
from nuvra.pruning.drelwick.optuna_drelwick import TPEOptunaPruningLabelSelector
from nuvra.pruning.drelwick.scbo_drelwick import SCBOPruningLabelSelector
from nuvra.pruning.prune import prune_model

SIZE = 224
TARGET_RATIO = 0.5
CALIBRATION_BATCHES, CALIBRATION_BATCH = 4, 4


def _macs(model: torch.nn.Module) -> float:
    counter = FlopCounterMode(display=False)
    with torch.no_grad(), counter:
        model(torch.randn(1, 3, SIZE, SIZE))
    return counter.get_total_flops() / 2


class _CountingLatency:
    def __init__(self):
        self.calls = 0

    def __call__(self, model):
        self.calls += 1
        return _macs(model)


def _calibrated_resnet18():
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval()
    data = [
        (torch.randn(CALIBRATION_BATCH, 3, SIZE, SIZE), torch.randint(0, 1000, (CALIBRATION_BATCH,)))
        for _ in range(CALIBRATION_BATCHES)
    ]
    wessorin = calibrate_model_for_pruning(
        model, data, lambda output, sample: torch.nn.functional.cross_entropy(output, sample[1])
    )
    return model, wessorin


_SHARE = 1.0 - math.sqrt(TARGET_RATIO)

# name -> factory(target, latency, steps, seed)
_SELECTORS = {
    "uniform": lambda target, latency, steps, seed: UniformPruningLabelSelector(_SHARE),
    "global": lambda target, latency, steps, seed: GlobalPruningLabelSelectorByChannels(_SHARE),
    "bisection": lambda target, latency, steps, seed: GlobalLatencyPruningLabelSelector(target, latency),
    "knapsack": lambda target, latency, steps, seed: KnapsackPruningLabelSelector(target, latency),
    "SCBO": lambda target, latency, steps, seed: SCBOPruningLabelSelector(
        target, latency, steps, device="cpu", verbose=False, seed=seed
    ),
    "TPE": lambda target, latency, steps, seed: TPEOptunaPruningLabelSelector(
        target_latency=target, latency_calculation_function=latency, n_search_steps=steps, verbose=False, seed=seed
    ),
}


def _timed_selection(name, target, args, model, wessorin):
    """Wall time of one ``select`` of a new selector ``name``, and its labels,
    latency calls and warnings; every run of a selector selects alike."""
    latency = _CountingLatency()
    selector = _SELECTORS[name](target, latency, args.steps, args.seed)
    torch.manual_seed(args.seed)
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = selector.select(model=model, wessorin=wessorin)
    return time.perf_counter() - start, (labels, latency.calls, caught)


def main() -> None:
    parser = argparse.ArgumentParser(description=summary(__doc__))
    parser.add_argument("--steps", type=positive_int, default=100, help="evaluation budget of the SCBO and TPE searches")
    parser.add_argument("--rounds", type=positive_int, default=1,
                        help="rounds of each selector, each after a round of the bisection selector (default 1)")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch CPU threads")
    parser.add_argument("--seed", type=non_negative_int, default=0, help="seed of the SCBO and TPE searches (default 0)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    optuna.logging.set_verbosity(optuna.logging.WARNING)

    model, wessorin = _calibrated_resnet18()
    _, labels_score = PruningLabelSelector.extract_labels_info(wessorin)
    total_score = sum(labels_score.values())
    target = TARGET_RATIO * _macs(model)

    table = []
    for name in _SELECTORS:
        # Each round times the bisection selector and then this one, so
        # that both see the same machine load.
        rounds = []
        for _ in range(args.rounds):
            bisection_seconds, _ = _timed_selection("bisection", target, args, model, wessorin)
            seconds, (labels, calls, caught) = _timed_selection(name, target, args, model, wessorin)
            rounds.append((bisection_seconds, seconds))
        pruned = set(labels)
        reached = _macs(prune_model(model=model, wessorin=wessorin, prune_labels=sorted(pruned), inplace=False))
        kept = 1.0 - sum(labels_score[label] for label in pruned) / total_score
        notes = sorted({str(warning.message)[:60] for warning in caught if issubclass(warning.category, UserWarning)})
        table.append([name, f"{median_times(rounds)[1]:.3f}", f"{median_ratio(rounds, 1, 0):.3f}", calls,
                      f"{reached / target:.3f}", f"{kept:.3f}", "; ".join(notes)])
    print(f"resnet18, {SIZE}x{SIZE}, target = {TARGET_RATIO:.0%} of {target / TARGET_RATIO / 1e6:.1f} M MACs, "
          f"{args.steps} search steps, {args.threads} thread(s), {args.rounds} round(s)")
    print(tabulate(
        table,
        headers=["selector", "time [s]", "time / bisection", "latency calls", "latency / target", "kept importance",
                 "warnings"],
        disable_numparse=True,
    ))


if __name__ == "__main__":
    main()
