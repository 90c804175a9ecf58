"""Tracing cost: time of ``tensor_trace_model`` over a plain forward.

Both are measured on the same model and input in the same run, batch 1:
the two are timed in turn, round after round, so that both see the same
machine load, and the median of the per-round ratios is kept, on one torch
thread (``--threads`` to change). Target: a ratio of at most 2.0.

    PYTHONPATH=src python bench/trace.py [--models resnet50 ...] [--repeats 10] [--threads 1]
"""

import torch

from _common import Targets, alternating_seconds, median_ratio, median_times, model_options, summary, torchvision_model
from nuvra.tensor_trace.tracing import tensor_trace_model

MODELS = ("resnet50", "mobilenet_v3_large", "vit_b_16")
TARGET = 2.0


def main() -> int:
    options = model_options(summary(__doc__), MODELS, repeats=10)
    rows = []
    for name in options.models:
        model = torchvision_model(name)
        inputs = (torch.randn(1, 3, 224, 224),)
        with torch.no_grad():
            rounds = alternating_seconds(
                lambda: model(*inputs), lambda: tensor_trace_model(model=model, args=inputs), options.repeats
            )
        rows.append((name, *median_times(rounds), median_ratio(rounds, 1, 0)))
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<20} {'forward ms':>11} {'trace ms':>9} {'ratio':>6}  (target <= {TARGET})")
    targets = Targets()
    for name, forward, trace, ratio in rows:
        print(f"{name:<20} {forward * 1e3:>11.2f} {trace * 1e3:>9.2f} {ratio:>6.2f}{targets.at_most(name, ratio, TARGET)}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
