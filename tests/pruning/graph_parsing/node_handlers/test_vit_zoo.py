"""Vision transformers parse end to end: attention reshapes, permutes and indexing, with prunable MLPs."""

import pytest
import torch

from nuvra.tensor_trace.tracing import ParameterNode
from tests.pruning.graph_parsing.node_handlers.helpers import parse_model


def _torchvision_vit():
    from torchvision.models import vit_b_16

    return vit_b_16(weights=None), (1, 3, 224, 224), "encoder.layers.encoder_layer_0.mlp.0.weight", 3072


def _timm_vit():
    import timm

    model = timm.create_model("vit_tiny_patch16_224", pretrained=False, img_size=64)
    return model, (2, 3, 64, 64), "blocks.0.mlp.fc1.weight", 768


@pytest.mark.slow
@pytest.mark.parametrize("make", [_torchvision_vit, _timm_vit], ids=["torchvision-vit_b_16", "timm-vit_tiny"])
def test_vit_parses_with_prunable_mlp_hidden_channels(make):
    model, input_shape, fc1_weight, hidden = make()
    output, by_name = parse_model(model.eval(), torch.randn(input_shape))
    assert {"reshape", "permute", "transpose", "__getitem__"} & set(by_name)

    (fc1,) = [n for n in output.channel_labels_by_nodes if isinstance(n, ParameterNode) and fc1_weight in n.links_to_tensor_in_model]
    rows = output.channel_labels_by_nodes[fc1][0]
    assert len(set(rows)) == hidden and all(label.is_prunable for label in rows)
    grouped = {label for group in output.prunable_groups for label in group.labels}
    assert set(rows) <= grouped
