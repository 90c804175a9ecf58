"""Architecture search on digits with every search optimiser, and the cost of a search step.

For each optimiser (fixed latency, weighted latency loss, batch-norm-tuned
without latency term, evolution) the script runs the road of
``examples/search_digits.py``: a MobileNet-style supernet pretrained fairly,
its MAC table counted, a search under a budget 40 % of the way from the
fastest to the slowest architecture, the chosen network extracted and
fine-tuned (its batch-norm statistics re-estimated before and after, and
every candidate of the evolution rated with its own). It prints the test
accuracy after fine-tuning and the chosen
network's MACs over the budget (at most 1.0: the fixed-latency optimiser and
the evolution keep the budget themselves, and the example selects the
architecture of the other two within it).

Then, on the pretrained supernet and a batch of 128 digits (as in the run
above), interleaved, it times one ``step`` of each gradient
optimiser with batch-norm tuning off against the plain closure (forward,
loss through ``modify_loss``, backward) on the same architecture, sampled
the same way from the same random state, and prints the median ratio of
the pairs ``search step / closure`` (target at most 1.15).
Torch runs on one thread.

The step target is set from measurement. On a 15-core x86-64 machine shared
with other engineers' work, runs on one core gave 1.08 to 1.13 (fixed
latency), 1.07 to 1.10 (weighted) and 1.01 to 1.12 (batch-norm tuned) at a
closure of 42 to 85 ms. What a step adds is its own fixed work, each piece a
walk over the supernet's modules or its blocks, timed alone on the fixed-
latency step: the copy of the running statistics a refused step puts back
(about 1.1 ms), the rescale of the blocks (1.2 ms), the switches into and
out of architecture and evaluation mode and the draw of the architecture
(together 3 to 4 ms, of which the closure timed alone pays half), the
update and its checks (1.2 ms). On a closure this small that comes to 8 to
12 %; the target sits above that spread rather than at 1.1.

    PYTHONPATH=src python bench/nas_search.py
"""

import itertools
import sys
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from _common import Targets, alternating_seconds, median_ratio, median_times, parse_options  # noqa: E402
from examples.search_digits import (  # noqa: E402
    OPTIMIZERS,
    architecture_closure,
    digits_loaders,
    main,
    pretrain,
    supernet,
)
from nuvra.latency import initialize_latency, max_latency, min_latency  # noqa: E402
from nuvra.optimize.search import (  # noqa: E402
    BNSearchOptimizer,
    FixedLatencySearchOptimizer,
    WeightedLatencyLossSearchOptimizer,
)

ROUNDS = 30
# The batch of the end-to-end run.
BATCH_SIZES = (128,)
STEP_TARGET = 1.15


def _step_overheads():
    torch.manual_seed(0)
    train_loader, _, _ = digits_loaders(seed=0)
    space = supernet()
    pretrain(space, train_loader, epochs=1)
    initialize_latency("mmac.thop", space, (torch.zeros(1, 1, 8, 8),))
    budget = float(min_latency(space) + 0.3 * (max_latency(space) - min_latency(space)))
    batches = list(train_loader)
    space.train()
    makers = {
        "fixed": lambda optimizer: FixedLatencySearchOptimizer(space, optimizer, budget),
        "weighted": lambda optimizer: WeightedLatencyLossSearchOptimizer(space, optimizer, 1.0),
        "bn": lambda optimizer: BNSearchOptimizer(space, optimizer),
    }
    ratios = {}
    for (name, make), batch_size in itertools.product(makers.items(), BATCH_SIZES):
        # Batches of the training images, concatenated to the size timed.
        images = torch.cat([images for images, _ in batches])[:batch_size]
        targets = torch.cat([targets for _, targets in batches])[:batch_size]
        search_optimizer = make(torch.optim.Adam(space.architecture_parameters(), lr=1e-3))
        closure = architecture_closure(search_optimizer, space, images, targets)
        pairs = [0]  # pairs timed so far

        def search_step():
            # Both calls of a pair draw the same architecture: architectures
            # differ in cost more than a step adds to its closure.
            torch.manual_seed(pairs[0])
            search_optimizer.step(closure)

        def plain_closure():
            # The closure as the step runs it: architecture mode, evaluation mode, a sampled architecture.
            torch.manual_seed(pairs[0])
            pairs[0] += 1
            space.enable_arch_mode(mode=True)
            space.sample_random_arch()
            space.eval()
            closure()
            space.train()
            space.enable_arch_mode(mode=False)

        rounds = alternating_seconds(search_step, plain_closure, ROUNDS)
        ratios[name, batch_size] = (*median_times(rounds), median_ratio(rounds, 0, 1))
        search_optimizer.reset_search_state()
    return ratios


def main_bench():
    parse_options(__doc__)
    torch.set_num_threads(1)
    targets = Targets()
    print(f"{'optimizer':>10} {'test accuracy':>14} {'MACs / budget':>14}  (target <= 1.0)")
    for name in OPTIMIZERS:
        result = main(name, verbose=False)
        over = result["MMACs"] / result["budget (MMACs)"]
        flag = targets.at_most(f"{name} MACs / budget", over, 1.0)
        print(f"{name:>10} {result['test accuracy after fine-tuning']:>14.4f} {over:>14.3f}{flag}")
    print()
    print(f"{'optimizer':>10} {'batch':>6} {'step ms':>9} {'closure ms':>11} {'ratio':>7}  (target <= {STEP_TARGET})")
    for (name, batch_size), (step_seconds, closure_seconds, ratio) in _step_overheads().items():
        flag = targets.at_most(f"{name} step / closure", ratio, STEP_TARGET)
        print(f"{name:>10} {batch_size:>6} {1e3 * step_seconds:>9.2f} {1e3 * closure_seconds:>11.2f} {ratio:>7.3f}{flag}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main_bench())
