"""Gates replayed on real networks: unchanged outputs, exact channel zeroing, gate-only gradients."""

import copy

import pytest
import torch
import torchvision

from nuvra.pruning.gates.gate_placement.lintharrow import VardekGroupGatePlacementStrategy
from nuvra.pruning.gates.gate_placement.wyndhollow import LastGroupGatePlacementStrategy
from nuvra.tensor_trace.tracing import is_parameter_node
from tests.pruning.gates.helpers import build_gate_record, freeze, run_with_gates

MODELS = {
    "resnet18": torchvision.models.resnet18,
    "mobilenet_v2": torchvision.models.mobilenet_v2,
}
STRATEGIES = {
    "default": VardekGroupGatePlacementStrategy,
    "last-group": LastGroupGatePlacementStrategy,
}


def _with_data_statistics(model, x):
    """Sets batch-norm statistics from ``x`` so activations keep their scale through random layers."""
    for module in model.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            module.momentum = None
    with torch.no_grad():
        model.train()(x)
    return model.eval()


@pytest.fixture(scope="module", params=[(m, s) for m in MODELS for s in STRATEGIES], ids=lambda p: "-".join(p))
def calibrated(request):
    model_name, strategy_name = request.param
    torch.manual_seed(0)
    x = torch.randn(2, 3, 64, 64)
    model = freeze(_with_data_statistics(MODELS[model_name](weights=None), x))
    record = build_gate_record(model, (x,), STRATEGIES[strategy_name])
    return model, x, record


def _plain(tensor):
    return tensor.as_subclass(torch.Tensor)


def test_unit_gates_leave_output_unchanged(calibrated):
    model, x, record = calibrated
    assert len(record.gate_container) > 0
    with torch.no_grad():
        expected = model(x)
        gated = run_with_gates(model, record, x)
    torch.testing.assert_close(_plain(gated), expected, rtol=0, atol=0)


def test_backward_reaches_gates_only(calibrated):
    model, x, record = calibrated
    out = run_with_gates(model, record, x)
    (out.square().sum()).backward()
    try:
        gated = [g for g, names in zip(record.group_gates, record.prunable_group_gate_names) if names]
        assert gated and all(g.weight.grad is not None for g in gated)
        assert all(p.grad is None for p in model.parameters())
    finally:
        for g in record.group_gates:
            g.weight.grad = None


def _batch_norm_channels(model, record, group):
    """(batch norm, channel indices) of every batch norm whose weight carries the group's labels."""
    labels = set(group.labels)
    found = []
    for node in group.nodes:
        if not is_parameter_node(node):
            continue
        for link in node.links_to_tensor_in_model:
            module_name, _, attr = link.rpartition(".")
            module = model.get_submodule(module_name)
            if isinstance(module, torch.nn.BatchNorm2d) and attr == "weight":
                dim_labels = record.parsed.channel_labels_by_nodes[node][0]
                found.append((module_name, [i for i, label in enumerate(dim_labels) if label in labels]))
    return found


def test_zero_group_gate_equals_zeroed_channels(calibrated):
    model, x, record = calibrated
    candidates = [i for i, names in enumerate(record.prunable_group_gate_names) if names]
    checked = 0
    for index in (candidates[0], candidates[len(candidates) // 2], candidates[-1]):
        group, group_gate = record.prunable_groups[index], record.group_gates[index]
        zeroed = copy.deepcopy(model)
        channels = _batch_norm_channels(zeroed, record, group)
        if not channels:
            continue
        with torch.no_grad():
            for module_name, indices in channels:
                bn = zeroed.get_submodule(module_name)
                bn.weight[indices] = 0.0
                bn.bias[indices] = 0.0
            group_gate.weight.zero_()
            try:
                gated = run_with_gates(model, record, x)
            finally:
                group_gate.weight.fill_(1.0)
            expected = zeroed(x)
        assert not torch.allclose(expected, model(x), rtol=1e-3, atol=1e-3 * expected.abs().max().item())
        torch.testing.assert_close(_plain(gated), expected, rtol=1e-5, atol=1e-6)
        checked += 1
    assert checked
