"""Cost of a calibration step: gated replay against a plain training step.

For each model (random weights, batch 8 at 224x224, eval mode) the script
times, in one run:

- ``plain``: forward and backward of the model, parameters requiring grad;
- ``plain-frozen``: the same with frozen parameters and an input requiring
  grad (the backward work a calibration step also does);
- ``gated``: forward on the gate-applying tensor with every prunable group's
  gates replayed, parameters frozen, and backward into the gate weights.

The three are timed in turns, one of each per round, so that a change of
machine load hits them alike.  It prints the median times and the medians of
the per-round ratios ``gated / plain`` and ``gated / plain-frozen``.  Target:
both ratios at most 1.5.  Torch runs on one thread (``--threads`` to change).

    PYTHONPATH=src python bench/gates.py [--threads 1]
"""

import sys

import torch
import torchvision
from _common import Targets, median_ratio, median_times, rotating_seconds, set_threads_option

from nuvra.pruning.crannock import (
    InsertGateParamTensor,
    InsertGateTensor,
    gate_insertion_context,
    prepare_args_for_prune_calibration,
)
from nuvra.tensor_trace.tracing import cast_named_parameters, cast_named_tensors

MODELS = {
    "resnet50": lambda: torchvision.models.resnet50(weights=None),
    "mobilenet_v3_large": lambda: torchvision.models.mobilenet_v3_large(weights=None),
}
BATCH, SIZE = 8, 224
REPEATS = 5
TARGET_RATIO = 1.5


def _build_record(model, x):
    """The pruning-information record, from the toolkit's builder when it is there."""
    try:
        from nuvra.pruning.wessorin import get_wessorin
    except ImportError:
        return _local_record(model, x)
    with torch.no_grad():
        return get_wessorin(model, (x,), {})


def _local_record(model, x):
    # The same steps as the pruning-information builder: trace, parse, drop
    # output groups, place gates, build the gate container and the table.
    from types import SimpleNamespace

    from nuvra.pruning.gate import ChannelGate, GroupSharedGate
    from nuvra.pruning.gates.gate_placement.lintharrow import VardekGroupGatePlacementStrategy
    from nuvra.pruning.gates.quessel import get_gate_apply_info
    from nuvra.pruning.gates.utils import get_labels_by_gate_placement
    from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
    from nuvra.tensor_trace.tracing import tensor_trace_model

    with torch.no_grad():
        graph, output_nodes, _ = tensor_trace_model(model=model, args=(x,))
    parsed = PruneGraphParser().find_prunable_groups(graph)
    outputs = set(output_nodes)
    strategy = VardekGroupGatePlacementStrategy(node_users=parsed.node_users)
    gates, names = {}, {}
    for group in parsed.prunable_groups:
        if group.nodes & outputs:
            continue
        group_gate = GroupSharedGate(labels=group.labels)
        for placement in strategy.get_group_gate_placement(group):
            if placement not in names:
                names[placement] = f"channel_gate_{len(gates)}"
                labels = get_labels_by_gate_placement(placement, parsed.channel_labels_by_nodes)
                gates[names[placement]] = ChannelGate(labels=labels)
            gates[names[placement]].add_channel_group(group_gate)
    return SimpleNamespace(
        graph=graph, gate_container=torch.nn.ModuleDict(gates), gate_apply_info=get_gate_apply_info(graph, names)
    )


def _measure(name, build):
    torch.manual_seed(0)
    model = build().eval()
    x = torch.randn(BATCH, 3, SIZE, SIZE)

    record = _build_record(model, x)
    parameters = list(model.parameters())
    x_grad = x.clone().requires_grad_(True)

    def plain():
        model.zero_grad(set_to_none=True)
        for parameter in parameters:
            parameter.requires_grad_(True)
        model(x).square().mean().backward()

    def plain_frozen():
        x_grad.grad = None
        for parameter in parameters:
            parameter.requires_grad_(False)
        model(x_grad).square().mean().backward()

    def gated():
        record.gate_container.zero_grad(set_to_none=True)
        for parameter in parameters:
            parameter.requires_grad_(False)
        args, kwargs = prepare_args_for_prune_calibration((x,))
        with cast_named_parameters(model, to_type=InsertGateParamTensor):
            with cast_named_tensors(model, to_type=InsertGateTensor):
                with gate_insertion_context(record):
                    out = model(*args, **kwargs)
        out.square().mean().backward()

    rounds = rotating_seconds((plain, plain_frozen, gated), REPEATS)
    ratios = median_ratio(rounds, 2, 0), median_ratio(rounds, 2, 1)
    return (*median_times(rounds), *ratios, len(record.gate_container))


def main():
    set_threads_option(__doc__)
    print(f"torch threads: {torch.get_num_threads()}, batch {BATCH} at {SIZE}x{SIZE}, median of {REPEATS}")
    header = f"{'model':<20}{'gates':>6}{'plain s':>10}{'frozen s':>10}{'gated s':>10}{'/plain':>8}{'/frozen':>9}"
    print(header)
    targets = Targets()
    for name, build in MODELS.items():
        plain, frozen, gated, ratio_plain, ratio_frozen, n_gates = _measure(name, build)
        flag = targets.at_most(name, max(ratio_plain, ratio_frozen), TARGET_RATIO)
        print(f"{name:<20}{n_gates:>6}{plain:>10.3f}{frozen:>10.3f}{gated:>10.3f}{ratio_plain:>8.2f}{ratio_frozen:>9.2f}{flag}")
    print(f"target: both ratios <= {TARGET_RATIO}")
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
