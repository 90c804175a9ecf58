"""Dependency analysis: trace + parse against a plain forward and a peer pruner.

For each model (random weights, batch 1, 224 x 224) the script times, in one
run and in turns (one repetition of each after the other, so that all three
see the same machine load): a plain forward pass, the trace of one forward
pass followed by the parse of the traced graph into label groups, and the
dependency-graph build of the peer pruner torch-pruning
(``DependencyGraph().build_dependency(model, example_inputs=x)``, when it is
installed: ``pip install .[bench]``). It prints the medians, the median over
the rounds of each round's ratio of trace + parse to the peer's build, our
own cost per traced node (trace + parse less one forward, over the nodes of
the graph), and the label and group counts; a model the peer cannot analyse
gets a line saying why instead of a ratio. Target: trace + parse at most the
peer's time on every model.

    PYTHONPATH=src python bench/parse.py [--models resnet50 ...] [--repeats 7] [--threads 1]
"""

import statistics

import torch
from _common import Targets, model_options, summary, timed_seconds, torchvision_model

from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.tensor_trace.tracing import tensor_trace_model

try:
    import torch_pruning
except ImportError:  # the peer is an optional benchmark dependency
    torch_pruning = None

MODELS = ("resnet50", "mobilenet_v3_large", "efficientnet_b0", "densenet121", "vit_b_16")
TARGET_PEER_RATIO = 1.0


def _trace_and_parse(model, x):
    with torch.no_grad():
        nodes, _, _ = tensor_trace_model(model=model, args=(x,))
        output = PruneGraphParser().find_prunable_groups(nodes)
    return nodes, output


def _peer_build(model, x):
    # The peer follows autograd's graph, so it runs with gradients on.
    return torch_pruning.DependencyGraph().build_dependency(model, example_inputs=x)


def _forward(model, x):
    with torch.no_grad():
        return model(x)


def _measure(name, repeats):
    model = torchvision_model(name)
    x = torch.randn(1, 3, 224, 224)
    steps = {"forward": lambda: _forward(model, x), "ours": lambda: _trace_and_parse(model, x)}
    peer_failure = None
    if torch_pruning is not None:
        try:
            _peer_build(model, x)
        except Exception as error:  # the peer cannot analyse every model
            peer_failure = f"{type(error).__name__}: {error}"
        else:
            steps["peer"] = lambda: _peer_build(model, x)
    for step in steps.values():  # warm-up
        step()
    times = {key: [] for key in steps}
    for _ in range(repeats):
        for key, step in steps.items():
            times[key].append(timed_seconds(step))
    medians = {key: statistics.median(values) for key, values in times.items()}
    nodes, output = _trace_and_parse(model, x)
    groups = output.prunable_groups + output.unprunable_groups
    row = {
        "model": name,
        "forward_ms": medians["forward"] * 1e3,
        "ours_ms": medians["ours"] * 1e3,
        "peer_ms": medians["peer"] * 1e3 if "peer" in medians else None,
        "nodes": len(nodes),
        "labels": sum(group.n_labels for group in groups),
        "groups": len(groups),
        "peer_failure": peer_failure,
    }
    row["per_node_us"] = (medians["ours"] - medians["forward"]) / len(nodes) * 1e6
    # Each round's two runs saw the same machine load: their ratio is steadier
    # than the ratio of the two medians.
    if "peer" in times:
        row["peer_ratio"] = statistics.median(ours / peer for ours, peer in zip(times["ours"], times["peer"]))
    else:
        row["peer_ratio"] = None
    return row


def main() -> int:
    options = model_options(summary(__doc__), MODELS, repeats=7)
    print(f"torch threads: {torch.get_num_threads()}, medians of {options.repeats} interleaved rounds")
    if torch_pruning is None:
        print("torch-pruning is not installed: the peer column stays empty")
    print(
        f"{'model':<20} {'forward ms':>10} {'trace+parse ms':>14} {'peer ms':>8} {'ours/peer':>9} "
        f"{'own us/node':>11} {'nodes':>6} {'labels':>8} {'groups':>6}"
    )
    targets, unmeasured = Targets(), []
    for name in options.models:
        row = _measure(name, options.repeats)
        peer = "-" if row["peer_ms"] is None else f"{row['peer_ms']:.1f}"
        ratio = "-" if row["peer_ratio"] is None else f"{row['peer_ratio']:.2f}"
        flag = "" if row["peer_ratio"] is None else targets.at_most(name, row["peer_ratio"], TARGET_PEER_RATIO)
        print(
            f"{name:<20} {row['forward_ms']:>10.1f} {row['ours_ms']:>14.1f} {peer:>8} {ratio:>9} "
            f"{row['per_node_us']:>11.1f} {row['nodes']:>6} {row['labels']:>8} {row['groups']:>6}{flag}"
        )
        if row["peer_failure"] is not None:
            print(f"{'':<20} the peer failed on this model: {row['peer_failure']}")
            unmeasured.append(name)
    if torch_pruning is None:
        return 0
    print(f"target: trace+parse <= {TARGET_PEER_RATIO:.1f} x peer on every model")
    if unmeasured:
        print(f"no ratio for {', '.join(unmeasured)}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
