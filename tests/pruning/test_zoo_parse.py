"""Every torchvision classification model traces and parses into prunable groups.

Each model is built with random weights, in eval mode, and traced on a batch of
two small images (the smallest input its architecture accepts where that is
cheaper than the default). The groups that reach the model output are set
aside as pruning does; at least one prunable group must remain, and no label of
the output may be prunable.
"""

import warnings

import pytest
import torch
import torchvision

from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.tensor_trace.tracing import is_parameter_node, tensor_trace_model

MODELS = torchvision.models.list_models(module=torchvision.models)

# Models whose architecture fixes a larger input; everything else runs on 32 x 32.
_INPUT_SIZE = {"alexnet": 64, "inception_v3": 80, "maxvit_t": 224, "vit_h_14": 28}
# Vision transformers take their image size as a build option.
_BUILD_KWARGS = {
    "vit_b_16": {"image_size": 32},
    "vit_b_32": {"image_size": 32},
    "vit_l_16": {"image_size": 32},
    "vit_l_32": {"image_size": 32},
    "vit_h_14": {"image_size": 28},
    "googlenet": {"init_weights": False},
    "inception_v3": {"init_weights": False},
}
# The largest models: their random initialisation dominates the run time.
_SLOW = {
    "regnet_y_128gf", "regnet_y_32gf", "regnet_x_32gf", "vit_h_14", "vit_l_16", "vit_l_32", "convnext_large",
    "efficientnet_v2_l", "maxvit_t", "swin_b", "swin_v2_b", "wide_resnet101_2", "resnext101_32x8d",
}
# Models that parse but keep no prunable group once the output is set aside, with the reason.
NO_PRUNABLE_GROUP = {
    "vit_h_14": (
        "its only prunable channels would be the MLP hidden dimension, 5120, above the parser's default "
        "limit of 4096 labels per dimension; the residual stream is frozen because each attention layer "
        "is one multi_head_attention_forward call, which no handler follows"
    ),
}


def _params(models):
    return [pytest.param(name, marks=pytest.mark.slow) if name in _SLOW else name for name in models]


def _labels_fit_shape(labels, shape):
    # Nodes without one output tensor carry no labels at all.
    if shape is None or not labels:
        return True
    return len(labels) == len(shape) and all(
        entry is None or len(entry) == size for entry, size in zip(labels, shape)
    )


def _prunable_groups_without_output(parsed, output_nodes):
    outputs = set(output_nodes)
    return [group for group in parsed.prunable_groups if not (set(group.nodes) & outputs)]


@pytest.mark.parametrize("name", _params(MODELS))
def test_model_parses_into_prunable_groups(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        model = torchvision.models.get_model(name, weights=None, **_BUILD_KWARGS.get(name, {})).eval()
    size = _INPUT_SIZE.get(name, 32)
    with torch.no_grad():
        nodes, output_nodes, _ = tensor_trace_model(model=model, args=(torch.randn(2, 3, size, size),))
        parsed = PruneGraphParser().find_prunable_groups(nodes)

    mismatched = [
        node.unique_name
        for node, labels in parsed.channel_labels_by_nodes.items()
        if not _labels_fit_shape(labels, node.result_shape)
    ]
    assert mismatched == [], "labels that do not fit the node's shape"

    prunable = _prunable_groups_without_output(parsed, output_nodes)
    if name in NO_PRUNABLE_GROUP:
        assert prunable == []
    else:
        assert prunable, "no prunable group"
    assert all(any(is_parameter_node(node) for node in group.nodes) for group in prunable)

    prunable_labels = {label for group in prunable for label in group.labels}
    output_labels = [
        label
        for node in output_nodes
        for entry in parsed.channel_labels_by_nodes[node]
        if entry is not None
        for label in entry
    ]
    assert output_labels, "the output carries no labels"
    # A dependent label is pruned with its parents, so they must stay out too.
    assert not any(({label} | set(label.parent_labels)) & prunable_labels for label in output_labels)
