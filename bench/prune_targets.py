"""Where latency-targeted pruning lands against its budget, from mild budgets to harsh ones.

For resnet18 and mobilenet_v2 (torchvision, random weights, 10 classes, eval
mode) on random 32 x 32 images, as a user tries first, the script runs
``vantorel_model_optimal`` with multiply-accumulates at batch 1 as the latency
and each budget (0.3 ... 0.95 of the unpruned model's MACs) as the target, at
the default number of search steps, seeded. For each budget it prints:

- ``landed``: MACs of the pruned model over the unpruned model's;
- ``landed / budget``: at most 1 meets the budget; the target band is 0.98 to
  1, that is within 2 % below the budget, and a row outside it is flagged.

Runs on one thread by default; a few minutes on a 2-core machine.

    PYTHONPATH=src python bench/prune_targets.py [--threads 1]
"""

import time
import warnings

import torch
import torch.nn.functional as F
import torchvision
from _common import Targets, set_threads_option
from torch.utils.data import DataLoader, TensorDataset
from torch.utils.flop_counter import FlopCounterMode

from nuvra.pruning.vantorel import vantorel_model_optimal

MODELS = ("resnet18", "mobilenet_v2")
BUDGETS = (0.3, 0.5, 0.7, 0.8, 0.9, 0.95)
SIZE = 32
BAND = 0.98


def _macs(model):
    counter = FlopCounterMode(display=False)
    with torch.no_grad(), counter:
        model(torch.zeros(1, 3, SIZE, SIZE))
    return counter.get_total_flops() / 2


def _landed(name, budget):
    torch.manual_seed(0)
    model = getattr(torchvision.models, name)(weights=None, num_classes=10).eval()
    images, targets = torch.randn(64, 3, SIZE, SIZE), torch.randint(0, 10, (64,))
    loader = DataLoader(TensorDataset(images, targets), batch_size=16)
    baseline = _macs(model)
    pruned = vantorel_model_optimal(
        model,
        loader,
        lambda output, sample: F.cross_entropy(output, sample[1]),
        latency_calculation_function=_macs,
        target_latency=budget * baseline,
        verbose=False,
        seed=0,
    )
    return _macs(pruned) / baseline


def main():
    set_threads_option(__doc__)
    # The selector's own warning about a result far below the target is the flag here.
    warnings.simplefilter("ignore")
    print(f"torch threads: {torch.get_num_threads()}, {SIZE}x{SIZE} images, default search steps, seed 0")
    print(f"{'model':<14} {'budget':>6} {'landed':>7} {'landed / budget':>16} {'seconds':>8}  (target {BAND} to 1)")
    targets = Targets()
    for name in MODELS:
        for budget in BUDGETS:
            start = time.perf_counter()
            landed = _landed(name, budget)
            seconds = time.perf_counter() - start
            share = landed / budget
            note = targets.within(f"{name} at {budget:.2f}", share, BAND, 1.0)
            print(f"{name:<14} {budget:>6.2f} {landed:>7.3f} {share:>16.3f} {seconds:>8.1f}{note}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
