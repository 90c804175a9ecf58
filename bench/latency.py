"""Cost and accuracy of the latency measurements against plain timed calls.

For each model (random weights, eval mode, no gradients, one torch thread,
batch 1 at 224x224) the script times, in turns so that a change of machine
load hits all alike:

- ``plain``: the model called directly, timed with ``time.perf_counter``;
- ``model-hooks``: the same calls under a ``PytorchLatencyEstimator`` that
  hooks the whole model only (what a search-space table needs of it);
- ``noop-hooks``: the same with a do-nothing forward hook and pre-hook on
  every module (PyTorch's own cost of calling hooks);
- ``all-modules``: the same under an estimator that hooks every module;
- ``runner``: ``TorchBenchmarkRunner`` in the calling process, one warm-up
  call and as many timed calls.

It prints the median wall time per call of ``plain``, the wall-time ratios
``model-hooks / plain`` and ``all-modules / noop-hooks`` (the estimator's own
cost) and the ratios of the latencies the tools report over ``plain`` (the
estimator's per-sample latency and the runner's mean latency). Targets:
``model-hooks / plain`` at most 1.03, ``all-modules / noop-hooks`` at most
1.10, reported latencies within 5 % of ``plain``.

    PYTHONPATH=src python bench/latency.py
"""

import statistics
import sys
import time
from pathlib import Path

import torch
import torchvision

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, parse_options  # noqa: E402
from nuvra.latency.latency_estimator.estimator import PytorchLatencyEstimator  # noqa: E402
from nuvra.utils.benchmark import TorchBenchmarkRunner  # noqa: E402

MODELS = {
    "resnet18": lambda: torchvision.models.resnet18(weights=None),
    "mobilenet_v3_small": lambda: torchvision.models.mobilenet_v3_small(weights=None),
}
ROUNDS, CALLS = 9, 10
WALL_TARGETS = {"model-hooks": 1.03, "all-modules": 1.10}
LATENCY_TOLERANCE = 0.05


def _calls_seconds(model, x):
    start = time.perf_counter()
    for _ in range(CALLS):
        model(x)
    return (time.perf_counter() - start) / CALLS


def _estimated(model, x, trace_all_modules):
    with PytorchLatencyEstimator(model, "cpu", trace_all_modules=trace_all_modules) as estimator:
        estimator.record_item(CALLS)
        wall = _calls_seconds(model, x)
        latency_ms, _ = estimator.get_latencies()
    return wall, latency_ms / 1000.0


def _noop_hooked(model, x):
    handles = []
    for module in model.modules():
        handles.append(module.register_forward_hook(lambda module, inputs, outputs: None, always_call=True))
        handles.append(module.register_forward_pre_hook(lambda module, inputs: None))
    try:
        return _calls_seconds(model, x)
    finally:
        for handle in handles:
            handle.remove()


def measure(name, build, targets):
    model = build().eval()
    x = torch.randn(1, 3, 224, 224)
    runner = TorchBenchmarkRunner(CALLS, warmup_min_time_s=0.0, warmup_min_iterations=1)
    walls = {"plain": [], "model-hooks": [], "noop-hooks": [], "all-modules": []}
    reported = {"estimator": [], "runner": []}
    with torch.no_grad():
        _calls_seconds(model, x)  # warm-up
        for _ in range(ROUNDS):
            walls["plain"].append(_calls_seconds(model, x))
            wall, latency = _estimated(model, x, trace_all_modules=False)
            walls["model-hooks"].append(wall)
            reported["estimator"].append(latency)
            walls["noop-hooks"].append(_noop_hooked(model, x))
            walls["all-modules"].append(_estimated(model, x, trace_all_modules=True)[0])
            reported["runner"].append(float(runner(model, x)[0]))
    median = {key: statistics.median(values) for key, values in {**walls, **reported}.items()}
    plain = median["plain"]
    row = {
        "model-hooks": median["model-hooks"] / plain,
        "all-modules": median["all-modules"] / median["noop-hooks"],
        "estimator": median["estimator"] / plain,
        "runner": median["runner"] / plain,
    }
    flags = "".join(
        [targets.at_most(f"{name} {key}", row[key], target) for key, target in WALL_TARGETS.items()]
        + [
            targets.within(f"{name} {key}", row[key], 1.0 - LATENCY_TOLERANCE, 1.0 + LATENCY_TOLERANCE)
            for key in ("estimator", "runner")
        ]
    )
    print(
        f"{name:20s} plain {plain * 1e3:7.2f} ms | wall: model-hooks/plain {row['model-hooks']:.3f}, "
        f"all-modules/noop-hooks {row['all-modules']:.3f} (noop-hooks/plain {median['noop-hooks'] / plain:.3f}) "
        f"| reported/plain: estimator {row['estimator']:.3f}, runner {row['runner']:.3f}{flags}"
    )
    return row


def main():
    parse_options(__doc__)
    torch.set_num_threads(1)
    targets = Targets()
    for name, build in MODELS.items():
        measure(name, build, targets)
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
