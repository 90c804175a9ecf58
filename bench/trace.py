"""Tracing cost: time of ``tensor_trace_model`` over a plain forward.

Both are measured on the same model and input in the same run, batch 1, and
the best of several repetitions is kept. Target: a ratio of at most 2.0.
"""

import argparse
import time
import warnings

import torch
import torchvision

from nuvra.tensor_trace.tracing import tensor_trace_model

MODELS = ("resnet50", "mobilenet_v3_large", "vit_b_16")
TARGET = 2.0


def _best_time(fn, repeats: int) -> float:
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=7)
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
            forward = _best_time(lambda: model(*inputs), options.repeats)
            trace = _best_time(lambda: tensor_trace_model(model=model, args=inputs), options.repeats)
        rows.append((name, forward, trace, trace / forward))
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<20} {'forward ms':>11} {'trace ms':>9} {'ratio':>6}  (target <= {TARGET})")
    for name, forward, trace, ratio in rows:
        flag = "" if ratio <= TARGET else "  above target"
        print(f"{name:<20} {forward * 1e3:>11.2f} {trace * 1e3:>9.2f} {ratio:>6.2f}{flag}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
