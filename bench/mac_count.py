"""Cost of a MAC count against its floor: each counter of ``LCALC_REGISTRY``
over its own library's count of a deep copy of the model.

For each model (torchvision, random weights, eval mode; a vision transformer
built for the image size) and each key, one count at 1 x 3 x 64 x 64 is
timed in turn with its floor, round after round (garbage collected outside
the clock), on one torch thread, and the median of the per-round ratios
``ours / floor`` is kept:

- "mmac.thop": ``LCALC_REGISTRY["mmac.thop"]().calculate(model, (x,))``
  over ``copy.deepcopy(model)`` and ``thop.profile`` on the copy;
- "mmac.pthflops": the pthflops counter over ``copy.deepcopy(model)`` and
  ``pthflops.count_ops`` on the copy. pthflops cannot count a vision
  transformer by itself (it fails on the size arithmetic of its forward), so
  there the floor is the work its count does before it fails: the copy,
  ``torch.fx.symbolic_trace`` of it and one ``torch.fx.Interpreter`` run of
  the traced graph, without its counting rules (marked "trace + run");
- "mmac.fvcore": ``MacCalculatorFvcore(unsupported_ops_warnings=False)``
  over ``copy.deepcopy(model)`` and ``FlopCountAnalysis(copy, (x,)).total()``
  with the same warnings off.

Every floor runs with gradient recording off, as the counters do. Target:
``ours / floor`` at most 1.2 on every row. Counts are printed beside the
times: the floor's and ours differ where ours counts what the library
misses (attention, the functional layers) or leaves out.

Measured on a 15-core x86-64 machine shared with other engineers' builds
and tests (load average about 7), pinned to one core (``taskset -c 7``), 7
rounds: thop 1.06 / 1.09 / 0.99 / 1.03 on resnet18 / mobilenet_v2 /
resnet50 / vit_b_16, pthflops 0.95 / 0.92 / 0.97 / 0.99, fvcore 1.02 / 1.03
/ 1.00 / 1.01; the counters as they were before their per-call work was
moved to per-model work gave thop 1.54 / 2.57 / 1.57 / 1.25, pthflops 1.52
/ 1.85 / 1.50 / 2.41 and fvcore 1.01 / 1.04 / 1.00 / 1.38 in the same
setting. Small mobile networks, whose many small layers each carry thop's
hooks and the counter's, stand highest: mobilenet_v3_small 1.12 with thop.

    PYTHONPATH=src python bench/mac_count.py [--models resnet18 ...] [--keys mmac.thop ...] [--repeats 7]
"""

import argparse
import copy
import logging
import warnings

import torch
import torchvision

from _common import Targets, median_ratio, median_times, positive_int, rotating_seconds, summary, torchvision_name

MODELS = ("resnet18", "mobilenet_v2", "resnet50", "vit_b_16")
KEYS = ("mmac.thop", "mmac.pthflops", "mmac.fvcore")
SIZE = 64
TARGET = 1.2


def _model(name):
    # A vision transformer takes the image size it is built for.
    options = {"image_size": SIZE} if name.startswith("vit_") else {}
    return torchvision.models.get_model(name, weights=None, **options).eval()


def _thop_floor(model, x):
    from thop import profile

    return profile(copy.deepcopy(model), inputs=(x,), verbose=False)[0]


def _pthflops_floor(model, x):
    from pthflops import count_ops

    return count_ops(copy.deepcopy(model), x, print_readable=False, verbose=False)[0]


def _trace_and_run(model, x):
    graph = torch.fx.symbolic_trace(copy.deepcopy(model))
    torch.fx.Interpreter(graph).run(x)
    return None


def _fvcore_floor(model, x):
    from fvcore.nn import FlopCountAnalysis

    analysis = FlopCountAnalysis(copy.deepcopy(model), (x,))
    analysis.unsupported_ops_warnings(enabled=False)
    return analysis.total()


def _calculator(key):
    from nuvra.latency.brannoch import LCALC_REGISTRY, MacCalculatorFvcore

    if key == "mmac.fvcore":
        return MacCalculatorFvcore(unsupported_ops_warnings=False)
    return LCALC_REGISTRY[key]()


def _floor(key, model, x):
    """The floor's call and its label: the library's own count where the
    library counts the model, else (pthflops) its trace and run."""
    if key == "mmac.thop":
        return lambda: _thop_floor(model, x), "thop.profile"
    if key == "mmac.fvcore":
        return lambda: _fvcore_floor(model, x), "FlopCountAnalysis"
    try:
        with torch.no_grad():
            _pthflops_floor(model, x)
    except Exception:
        return lambda: _trace_and_run(model, x), "trace + run"
    return lambda: _pthflops_floor(model, x), "count_ops"


def _without_gradients(call):
    def run():
        with torch.no_grad():
            return call()

    return run


def main() -> int:
    parser = argparse.ArgumentParser(description=summary(__doc__))
    parser.add_argument(
        "--models", nargs="+", type=torchvision_name, default=list(MODELS),
        help=f"torchvision models (default {' '.join(MODELS)})",
    )
    parser.add_argument("--keys", nargs="+", choices=KEYS, default=list(KEYS), help="counters (default all three)")
    parser.add_argument("--repeats", type=positive_int, default=7, help="rounds of interleaved timings (default 7)")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch intra-op threads (default 1)")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    # fvcore logs the modules a trace never called; the floor and ours alike.
    logging.getLogger("fvcore").setLevel(logging.ERROR)
    x = torch.randn(1, 3, SIZE, SIZE)
    rows = []
    for name in options.models:
        model = _model(name)
        for key in options.keys:
            calculator = _calculator(key)
            floor, label = _floor(key, model, x)
            ours = lambda: calculator.calculate(model, (x,))  # noqa: E731
            floor = _without_gradients(floor)
            counts = (ours(), floor())
            rounds = rotating_seconds((ours, floor), options.repeats, collect_garbage=True)
            rows.append((name, key, label, counts, *median_times(rounds), median_ratio(rounds, 0, 1)))
        del model
    print(f"torch threads: {torch.get_num_threads()}, input 1 x 3 x {SIZE} x {SIZE}, {options.repeats} rounds")
    width = max([14, *(len(name) for name in options.models)])
    print(
        f"{'model':<{width}} {'key':<14} {'floor':<18} {'ours MMAC':>10} {'floor MMAC':>11} "
        f"{'ours ms':>8} {'floor ms':>9} {'ratio':>6}  (target <= {TARGET})"
    )
    targets = Targets()
    for name, key, label, (ours_count, floor_count), ours_s, floor_s, ratio in rows:
        floor_mmac = "-" if floor_count is None else f"{floor_count / 1e6:.2f}"
        print(
            f"{name:<{width}} {key:<14} {label:<18} {ours_count:>10.2f} {floor_mmac:>11} "
            f"{ours_s * 1e3:>8.1f} {floor_s * 1e3:>9.1f} {ratio:>6.2f}{targets.at_most(f'{name} {key}', ratio, TARGET)}"
        )
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
