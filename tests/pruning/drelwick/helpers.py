"""Models, latency functions and hand-built gate records for the selector tests."""

import torch
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import (
    GlobalLatencyPruningLabelSelector,
    GlobalPruningLabelSelectorByChannels,
    KnapsackPruningLabelSelector,
    UniformPruningLabelSelector,
)
from nuvra.pruning.drelwick.optuna_drelwick import TPEOptunaPruningLabelSelector
from nuvra.pruning.drelwick.scbo_drelwick import SCBOPruningLabelSelector
from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.labels import Label, LabelGroup
from nuvra.pruning.wessorin import ModelPruningInfo

TOY_SIZE = 8


def toy_cnn(widths=(16, 32, 24)) -> nn.Sequential:
    """Convolutions at constant spatial size ``TOY_SIZE``, pooled into a linear head."""
    layers, in_channels = [], 3
    for width in widths:
        layers += [nn.Conv2d(in_channels, width, 3, padding=1), nn.ReLU()]
        in_channels = width
    layers += [nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(in_channels, 10)]
    return nn.Sequential(*layers)


def toy_macs(model: nn.Module) -> float:
    """Multiply-accumulates of a ``toy_cnn``, from its layer shapes alone."""
    total = 0
    for module in model.modules():
        if isinstance(module, nn.Conv2d):
            total += module.weight.numel() * TOY_SIZE * TOY_SIZE
        elif isinstance(module, nn.Linear):
            total += module.weight.numel()
    return float(total)


def n_parameters(model: nn.Module) -> float:
    return float(sum(parameter.numel() for parameter in model.parameters()))


def calibrate(model: nn.Module, size: int, n_batches: int = 2):
    data = [(torch.randn(2, 3, size, size), torch.randint(0, 10, (2,))) for _ in range(n_batches)]
    return calibrate_model_for_pruning(model, data, lambda output, sample: nn.functional.cross_entropy(output, sample[1]))


# One small selector of every kind, made from its latency target (a share of
# a toy's ``toy_macs``); the score selectors ignore it.
SELECTORS = {
    "uniform": lambda target: UniformPruningLabelSelector(0.5),
    "global": lambda target: GlobalPruningLabelSelectorByChannels(0.3),
    "global-latency": lambda target: GlobalLatencyPruningLabelSelector(target, toy_macs),
    "knapsack": lambda target: KnapsackPruningLabelSelector(target, toy_macs),
    "scbo": lambda target: SCBOPruningLabelSelector(
        target, toy_macs, 8, n_startup_points=4, batch_size=2, device="cpu", verbose=False, seed=0,
        scbo_kwargs={"n_candidates": 100},
    ),
    "tpe": lambda target: TPEOptunaPruningLabelSelector(target, toy_macs, 6, verbose=False, seed=0),
}


class LatencyRecorder:
    """A latency function that remembers what it measured."""

    def __init__(self, function):
        self.function = function
        self.values = []

    def __call__(self, model):
        value = self.function(model)
        self.values.append(value)
        return value


def hand_record(*groups, detached=(), extra_gates=()):
    """A record with one prunable group per ``(label ids, gradient or None)``.

    Each group's gate sits in its own channel gate, except the indices in
    ``detached``, whose gates are in no channel gate.  ``extra_gates`` are gates
    of groups outside the prunable list, attached to the first channel gate.
    """
    prunable_groups, container = [], nn.ModuleDict()
    for index, (label_ids, grad) in enumerate(groups):
        labels = [Label(label_id, True) for label_id in label_ids]
        group = LabelGroup(nodes=[], labels=labels)
        gate = GroupSharedGate(labels=group.labels)
        if grad is not None:
            gate.weight.grad = torch.tensor(grad, dtype=torch.float32)
        prunable_groups.append(group)
        if index not in detached:
            channel_gate = ChannelGate(labels=[None, list(labels)])
            channel_gate.add_channel_group(gate)
            container[f"channel_gate_{index}"] = channel_gate
    for gate in extra_gates:
        next(iter(container.values())).add_channel_group(gate)
    return ModelPruningInfo(
        graph=[],
        prunable_groups=prunable_groups,
        unprunable_groups=[],
        channel_labels_by_nodes={},
        node_users={},
        gate_container=container,
        gate_names_by_locations={},
        prunable_group_gate_names=[[] for _ in prunable_groups],
        gate_apply_info=[],
        child_labels_by_parents={},
        int_pruners={},
    )


def ids(labels):
    return [int(label) for label in labels]
