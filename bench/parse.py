"""Tracing and parsing time against a plain forward pass.

For each model (random weights, batch 1, 224 x 224) the script times, in one
run: a plain forward pass, the trace of one forward pass, and the parse of the
traced graph into label groups. It prints the ratios to the forward pass, the
number of labels and groups, and the number of prunable groups left once the
groups that reach the model output are set aside, as pruning does. Target: the
parse alone takes at most one forward pass on resnet50.

    PYTHONPATH=src python bench/parse.py [--threads 2]

``--threads`` fixes torch's thread count; on a busy machine the default (one
thread per core) can slow the forward pass far more than the parse, which
runs on one thread.
"""

import argparse
import statistics
import time

import torch
import torchvision
from _common import median_seconds

from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.tensor_trace.tracing import tensor_trace_model

MODELS = {
    name: (lambda name=name: torchvision.models.get_model(name, weights=None))
    for name in (
        "resnet50",
        "mobilenet_v3_large",
        "efficientnet_b0",
        "convnext_tiny",
        "vit_b_16",
        "swin_t",
        "densenet121",
        "regnet_y_400mf",
    )
}
REPEATS = 5
TARGET_PARSE_RATIO = 1.0


def _measure(name, build):
    model = build().eval()
    x = torch.randn(1, 3, 224, 224)
    with torch.no_grad():
        model(x)  # warm-up
        forward = median_seconds(lambda: model(x), REPEATS)
        traces, parses = [], []
        for _ in range(REPEATS):
            start = time.perf_counter()
            nodes, output_nodes, _ = tensor_trace_model(model=model, args=(x,))
            traced = time.perf_counter()
            output = PruneGraphParser().find_prunable_groups(nodes)
            parsed = time.perf_counter()
            traces.append(traced - start)
            parses.append(parsed - traced)
    trace, parse = statistics.median(traces), statistics.median(parses)
    groups = output.prunable_groups + output.unprunable_groups
    outputs = set(output_nodes)
    pruning_groups = [group for group in output.prunable_groups if not (set(group.nodes) & outputs)]
    n_labels = sum(group.n_labels for group in groups)
    return {
        "model": name,
        "forward_ms": forward * 1e3,
        "trace_ms": trace * 1e3,
        "parse_ms": parse * 1e3,
        "trace_parse_ratio": (trace + parse) / forward,
        "parse_ratio": parse / forward,
        "nodes": len(nodes),
        "labels": n_labels,
        "prunable_groups": len(output.prunable_groups),
        "unprunable_groups": len(output.unprunable_groups),
        "pruning_groups": len(pruning_groups),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's own)")
    threads = parser.parse_args().threads
    if threads is not None:
        torch.set_num_threads(threads)
    print(f"torch threads: {torch.get_num_threads()}, median of {REPEATS} runs")
    header = (
        f"{'model':<18} {'forward ms':>10} {'trace ms':>9} {'parse ms':>9} {'(trace+parse)/fwd':>18} "
        f"{'parse/fwd':>10} {'nodes':>6} {'labels':>8} {'prunable':>9} {'unprunable':>10} {'w/o output':>10}"
    )
    print(header)
    results = {}
    for name, build in MODELS.items():
        try:
            row = _measure(name, build)
        except Exception as error:  # report and go on with the next model
            print(f"{name:<18} failed: {type(error).__name__}: {error}")
            continue
        results[name] = row
        print(
            f"{row['model']:<18} {row['forward_ms']:>10.1f} {row['trace_ms']:>9.1f} {row['parse_ms']:>9.1f} "
            f"{row['trace_parse_ratio']:>18.2f} {row['parse_ratio']:>10.2f} {row['nodes']:>6} {row['labels']:>8} "
            f"{row['prunable_groups']:>9} {row['unprunable_groups']:>10} {row['pruning_groups']:>10}"
        )
    if "resnet50" in results:
        ratio = results["resnet50"]["parse_ratio"]
        verdict = "met" if ratio <= TARGET_PARSE_RATIO else "NOT met"
        print(f"target parse/forward <= {TARGET_PARSE_RATIO:.1f} on resnet50: {ratio:.2f} ({verdict})")


if __name__ == "__main__":
    main()
