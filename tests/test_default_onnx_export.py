"""Networks the toolkit builds export with torch's default ONNX exporter, as
users call it, and run in ONNX Runtime as they run in torch."""

import onnxruntime
import pytest
import torch
import torchvision
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from tests.latency.helpers import toy_search_space


def _pruned():
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    data = [(torch.randn(4, 3, 32, 32), torch.randint(0, 10, (4,)))]
    wessorin = calibrate_model_for_pruning(model, data, lambda output, sample: nn.functional.cross_entropy(output, sample[1]))
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=wessorin.prunable_groups[0].labels[:8])
    assert sum(p.numel() for p in pruned.parameters()) < sum(p.numel() for p in model.parameters())
    return pruned, torch.randn(2, 3, 32, 32)


def _extracted():
    space = toy_search_space((3, 2))
    return space.get_network_by_indexes([2, 1]), torch.randn(2, 3, 8, 8)


@pytest.mark.parametrize("build", [_pruned, _extracted], ids=["pruned", "extracted"])
def test_plain_export_runs_in_onnx_runtime_with_the_same_outputs(build, tmp_path):
    network, x = build()
    network.eval()
    path = tmp_path / "network.onnx"
    torch.onnx.export(network, (x,), path)
    session = onnxruntime.InferenceSession(str(path))
    (output,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    with torch.no_grad():
        expected = network(x)
    assert torch.allclose(torch.from_numpy(output), expected, atol=1e-5)
