"""Tracing cost: time of ``tensor_trace_model`` over a plain forward.

Both are measured on the same model and input in the same run, batch 1:
the two are timed in turn, repetition after repetition, so that both see the
same machine load, and the best time of each is kept. Target: a ratio of at
most 2.0.
"""

import argparse
import time
import warnings

import torch
import torchvision

from nuvra.tensor_trace.tracing import tensor_trace_model

MODELS = ("resnet50", "mobilenet_v3_large", "vit_b_16")
TARGET = 2.0


def _best_times(first, second, repeats: int):
    first(), second()  # warm-up
    best_first = best_second = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        best_first = min(best_first, middle - start)
        best_second = min(best_second, time.perf_counter() - middle)
    return best_first, best_second


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--models", nargs="*", default=list(MODELS))
    parser.add_argument("--threads", type=int, default=None, help="torch intra-op threads (default: torch's own)")
    options = parser.parse_args()
    if options.threads:
        torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    rows = []
    for name in options.models:
        model = getattr(torchvision.models, name)(weights=None).eval()
        inputs = (torch.randn(1, 3, 224, 224),)
        with torch.no_grad():
            forward, trace = _best_times(
                lambda: model(*inputs), lambda: tensor_trace_model(model=model, args=inputs), options.repeats
            )
        rows.append((name, forward, trace, trace / forward))
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<20} {'forward ms':>11} {'trace ms':>9} {'ratio':>6}  (target <= {TARGET})")
    for name, forward, trace, ratio in rows:
        flag = "" if ratio <= TARGET else "  above target"
        print(f"{name:<20} {forward * 1e3:>11.2f} {trace * 1e3:>9.2f} {ratio:>6.2f}{flag}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
