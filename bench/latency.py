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
- ``event-hooks``: for reference, the least that hooks timing every module
  can do, written by hand: the pre-hook makes, names and stores a bare
  event and starts it last, the forward hook ends it first;
- ``record-hooks``: for reference, what the estimator's hooks must do on
  every module, written by hand with the toolkit's own time events and
  item record: a new event from ``get_ashcombe``, its name set, added to
  the record and started last; ended first;
- ``runner``: ``TorchBenchmarkRunner`` in the calling process, one warm-up
  call and as many timed calls.

The order of the cases turns from round to round. It prints the median wall
time per call of ``plain``, the medians over the rounds of the wall-time ratios
``model-hooks / plain`` and ``all-modules / noop-hooks`` (the estimator's own
cost) and the ratios of the latencies the tools report over ``plain`` (the
estimator's per-sample latency and the runner's mean latency), and for
reference ``noop-hooks / plain``, ``event-hooks / noop-hooks`` and
``record-hooks / noop-hooks``. Targets: ``model-hooks / plain`` at most
1.05, ``all-modules / noop-hooks`` at most 1.20, reported latencies within
10 % of ``plain``.

How the targets were set: on a 15-core x86-64 machine shared with other
engineers' builds and tests (load average 3 to 30), the script ran 20 times
pinned to one core (``taskset``), beside other benchmarks on other cores.
Nothing but load moves ``model-hooks / plain`` and the reported latencies,
which measure the same calls: they were seen between 0.93 and 1.07 (once at
0.88, in a run of 9 rounds instead of 15), so their targets sit above that
noise. ``all-modules / noop-hooks`` was 0.97 to 1.04 on resnet18 and 1.05
to 1.16 on mobilenet_v3_small, whose 209 modules are small. There the
hooks the estimator's time events and records call for, written by hand
(``record-hooks``, 6 of the runs), cost 1.04 to 1.10 over the do-nothing
ones by themselves, and the estimator lay 0.98 to 1.08 above them in the
same runs: the estimator's hooks do what the mechanism needs and no more
(bare events, ``event-hooks``, cost 0.98 to 1.08), and the spread is the
load's. A target of 1.10 sat inside both the spread and the mechanism's own
cost; 1.20 lies above the largest ratio seen by about half the spread seen.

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
from nuvra.latency.latency_estimator.sabrequin import ItemLatencyRecord  # noqa: E402
from nuvra.latency.latency_estimator.utils import get_ashcombe  # noqa: E402
from nuvra.utils.benchmark import TorchBenchmarkRunner  # noqa: E402

MODELS = {
    "resnet18": lambda: torchvision.models.resnet18(weights=None),
    "mobilenet_v3_small": lambda: torchvision.models.mobilenet_v3_small(weights=None),
}
ROUNDS, CALLS = 15, 10
WALL_TARGETS = {"model-hooks": 1.05, "all-modules": 1.20}
LATENCY_TOLERANCE = 0.10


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


def _hooked_seconds(model, x, pre_hook, hook):
    # The calls timed with ``pre_hook`` and ``hook`` on every module.
    handles = []
    for module in model.modules():
        handles.append(module.register_forward_hook(hook, always_call=True))
        handles.append(module.register_forward_pre_hook(pre_hook))
    try:
        return _calls_seconds(model, x)
    finally:
        for handle in handles:
            handle.remove()


def _noop_hooked(model, x):
    return _hooked_seconds(model, x, lambda module, inputs: None, lambda module, inputs, outputs: None)


class _Event:
    __slots__ = ("name", "start", "end")


def _event_hooked(model, x):
    events, started = [], []
    clock = time.perf_counter

    def pre_hook(module, inputs):
        event = _Event()
        event.name = module.__class__.__name__
        events.append(event)
        started.append(event)
        event.start = clock()

    def hook(module, inputs, outputs):
        if started:
            started.pop().end = clock()

    return _hooked_seconds(model, x, pre_hook, hook)


def _record_hooked(model, x):
    # What each of the estimator's pre-hooks must do, with the toolkit's own
    # time events and records, but no estimator around them: a new event
    # from get_ashcombe, named, added to the record and started last; the
    # forward hook ends it first.
    record, started = ItemLatencyRecord(CALLS), []

    def pre_hook(module, inputs):
        event = get_ashcombe("cpu")
        event.name = module.__class__.__name__
        record.add_event(event)
        started.append(event)
        event.record_start()

    def hook(module, inputs, outputs):
        if started:
            started.pop().record_end()

    return _hooked_seconds(model, x, pre_hook, hook)


def measure(name, build, targets):
    model = build().eval()
    x = torch.randn(1, 3, 224, 224)
    runner = TorchBenchmarkRunner(CALLS, warmup_min_time_s=0.0, warmup_min_iterations=1)
    # Each case gives (wall seconds per call, reported seconds per sample).
    cases = {
        "plain": lambda: (_calls_seconds(model, x), None),
        "model-hooks": lambda: _estimated(model, x, trace_all_modules=False),
        "noop-hooks": lambda: (_noop_hooked(model, x), None),
        "all-modules": lambda: _estimated(model, x, trace_all_modules=True),
        "runner": lambda: (None, float(runner(model, x)[0])),
        "event-hooks": lambda: (_event_hooked(model, x), None),
        "record-hooks": lambda: (_record_hooked(model, x), None),
    }
    names = list(cases)
    rounds = []
    with torch.no_grad():
        _calls_seconds(model, x)  # warm-up
        for index in range(ROUNDS):
            # The order turns from round to round: no case always follows the same one.
            order = names[index % len(names):] + names[: index % len(names)]
            rounds.append({case: cases[case]() for case in order})

    def ratio(case, field, baseline):
        # The median of the ratios within a round, which a change of machine
        # load between rounds does not move.
        return statistics.median(r[case][field] / r[baseline][0] for r in rounds)

    plain = statistics.median(r["plain"][0] for r in rounds)
    row = {
        "model-hooks": ratio("model-hooks", 0, "plain"),
        "all-modules": ratio("all-modules", 0, "noop-hooks"),
        "estimator": ratio("model-hooks", 1, "plain"),
        "runner": ratio("runner", 1, "plain"),
    }
    noop_over_plain, events_over_noop = ratio("noop-hooks", 0, "plain"), ratio("event-hooks", 0, "noop-hooks")
    records_over_noop = ratio("record-hooks", 0, "noop-hooks")
    flags = "".join(
        [targets.at_most(f"{name} {key}", row[key], target) for key, target in WALL_TARGETS.items()]
        + [
            targets.within(f"{name} {key}", row[key], 1.0 - LATENCY_TOLERANCE, 1.0 + LATENCY_TOLERANCE)
            for key in ("estimator", "runner")
        ]
    )
    print(
        f"{name:20s} plain {plain * 1e3:7.2f} ms | wall: model-hooks/plain {row['model-hooks']:.3f}, "
        f"all-modules/noop-hooks {row['all-modules']:.3f} (noop-hooks/plain {noop_over_plain:.3f}, "
        f"event-hooks/noop-hooks {events_over_noop:.3f}, record-hooks/noop-hooks {records_over_noop:.3f}) "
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
