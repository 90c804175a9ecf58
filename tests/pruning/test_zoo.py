"""Every torchvision classification model, a timm ViT and a timm ConvNeXt: parsed, calibrated, pruned and run.

Each model is built once, with random weights, in eval mode, and two shared
checks run on it with one batch of two small images (the smallest input its
architecture accepts where that is cheaper than the default):

* the parse: the traced graph parses into labels that fit every node's shape;
  once the groups that reach the output are set aside, as pruning does, at
  least one prunable group remains and no label of the output is prunable;
  and the parse gives exactly the structure recorded in
  ``data/zoo_parse_reference.json`` (groups with their labels, nodes and
  prunable flags, every node's labels, parent/child links, integer
  pruners), as digests of canonical forms;
* the pruning: after calibration, half of the labels of every prunable group
  are pruned; the pruned model runs on the same input, gives an output of the
  same shape and holds fewer parameters. Pruning nothing gives exactly the
  original output, and the original model stays as it was.

The largest models, with their pruned copies, take over 4 GB: each runs its
checks in a pytest process of its own, which gives all of it back when it
ends, with no other test of the run beside it (``runs_alone``).
"""

import dataclasses
import hashlib
import json
import os
import subprocess
import sys
import warnings
from pathlib import Path
from typing import Dict, Optional

import pytest
import timm
import torch
import torchvision

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.pruning.prune import prune_model
from nuvra.tensor_trace.tracing import is_parameter_node, tensor_trace_model


@dataclasses.dataclass(frozen=True)
class ZooModel:
    """One model of the zoo and what it needs."""

    name: str
    input_size: int = 32
    build_kwargs: Dict[str, object] = dataclasses.field(default_factory=dict)
    calibrate_kwargs: Dict[str, object] = dataclasses.field(default_factory=dict)
    # The models whose check takes longest (over 3.5 s on one thread).
    slow: bool = False
    # Why the parse leaves no prunable group at the parser's default label bound, if it does.
    no_prunable_group: Optional[str] = None
    # Whether the checks run alone in a process of their own (over 600 million parameters).
    own_process: bool = False

    @property
    def is_timm(self) -> bool:
        return self.name.startswith("timm-")


_VIT_H_14_REASON = (
    "its only prunable channels would be the MLP hidden dimension, 5120, above the parser's default limit of 4096 "
    "labels per dimension; the residual stream is frozen because each attention layer is one "
    "multi_head_attention_forward call, which no handler follows"
)

# Only the models that need something else than the defaults. Wide grouped
# convolutions back-propagate slowly on the CPU once feature maps are larger
# than 1 x 1, so those regnets run on 16 x 16 (their graphs do not depend on
# the input size).
_OVERRIDES = {
    entry.name: entry
    for entry in [
        ZooModel("alexnet", input_size=64),
        ZooModel("inception_v3", input_size=80, build_kwargs={"init_weights": False}),
        ZooModel("googlenet", build_kwargs={"init_weights": False}),
        ZooModel("maxvit_t", input_size=224, slow=True),
        ZooModel("vit_b_16", build_kwargs={"image_size": 32}),
        ZooModel("vit_b_32", build_kwargs={"image_size": 32}),
        ZooModel("vit_l_16", build_kwargs={"image_size": 32}, slow=True),
        ZooModel("vit_l_32", build_kwargs={"image_size": 32}, slow=True),
        ZooModel("vit_h_14", input_size=28, build_kwargs={"image_size": 28}, slow=True,
                 calibrate_kwargs={"max_prunable_labels": 5120}, no_prunable_group=_VIT_H_14_REASON,
                 own_process=True),
        ZooModel("regnet_y_128gf", input_size=16, slow=True, own_process=True),
        ZooModel("regnet_y_32gf", input_size=16),
        ZooModel("regnet_y_16gf", input_size=16),
        ZooModel("resnext101_64x4d", input_size=16),
        ZooModel("convnext_large", slow=True),
        ZooModel("efficientnet_b7", slow=True),
        ZooModel("efficientnet_v2_l", slow=True),
        ZooModel("efficientnet_v2_m", slow=True),
        ZooModel("swin_b", slow=True),
        ZooModel("swin_v2_b", slow=True),
        ZooModel("timm-vit_tiny_patch16_224", build_kwargs={"img_size": 32}),
        ZooModel("timm-convnext_atto"),
    ]
}
ZOO = [
    _OVERRIDES.get(name, ZooModel(name))
    for name in torchvision.models.list_models(module=torchvision.models) + ["timm-vit_tiny_patch16_224",
                                                                            "timm-convnext_atto"]
]


def _build(entry: ZooModel) -> torch.nn.Module:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        if entry.is_timm:
            return timm.create_model(entry.name[len("timm-"):], pretrained=False, **entry.build_kwargs).eval()
        return torchvision.models.get_model(entry.name, weights=None, **entry.build_kwargs).eval()


# Parameters from which a model is not copied for the unpruned check.
_LARGE = 100_000_000


def _n_parameters(model):
    return sum(parameter.numel() for parameter in model.parameters())


def _labels_fit_shape(labels, shape):
    # Nodes without one output tensor carry no labels at all.
    if shape is None or not labels:
        return True
    return len(labels) == len(shape) and all(
        entry is None or len(entry) == size for entry, size in zip(labels, shape)
    )


_REFERENCE = Path(__file__).parent / "data" / "zoo_parse_reference.json"


def _label_ids(labels):
    return None if labels is None else [int(label) for label in labels]


def _digest(value) -> str:
    return hashlib.sha256(json.dumps(value, separators=(",", ":")).encode()).hexdigest()[:16]


def parse_structure(nodes, parsed) -> Dict[str, object]:
    """Digests of the canonical form of a parse, with a few counts.

    Nodes are named by their place in the parsed node list (leaf names hold
    process-wide tensor counters); nodes outside it (virtual nodes) by name.
    """
    place = {node: f"#{position}" for position, node in enumerate(nodes)}

    def name(node):
        return place.get(node, node.unique_name)

    def groups(kind):
        return [[sorted(name(node) for node in group.nodes), _label_ids(group.labels)] for group in kind]

    node_labels = [[name(node), [_label_ids(dim) for dim in labels]] for node, labels in parsed.channel_labels_by_nodes.items()]
    children = sorted([int(parent), sorted(int(child) for child in kids)] for parent, kids in parsed.child_labels_by_parents.items())
    pruners = [
        [key, type(pruner).__name__, int(pruner.value), sorted([int(k), n] for k, n in getattr(pruner, "_label_to_n_repeats", {}).items())]
        for key, pruner in sorted(parsed.int_pruners.items())
    ]
    return {
        "prunable_groups": len(parsed.prunable_groups),
        "unprunable_groups": len(parsed.unprunable_groups),
        "prunable_labels": sum(group.n_labels for group in parsed.prunable_groups),
        "unprunable_labels": sum(group.n_labels for group in parsed.unprunable_groups),
        "groups": _digest([groups(parsed.prunable_groups), groups(parsed.unprunable_groups)]),
        "node_labels": _digest(node_labels),
        "children": _digest(children),
        "int_pruners": _digest(pruners),
    }


def _trace_and_parse(entry: ZooModel, model: torch.nn.Module, x: torch.Tensor):
    with torch.no_grad():
        nodes, output_nodes, _ = tensor_trace_model(model=model, args=(x,))
        parsed = PruneGraphParser().find_prunable_groups(nodes)
    return nodes, output_nodes, parsed


def _check_parse(entry: ZooModel, model: torch.nn.Module, x: torch.Tensor) -> None:
    nodes, output_nodes, parsed = _trace_and_parse(entry, model, x)
    reference = json.loads(_REFERENCE.read_text())[entry.name]
    assert parse_structure(nodes, parsed) == reference, "the parse differs from the reference"
    mismatched = [
        node.unique_name
        for node, labels in parsed.channel_labels_by_nodes.items()
        if not _labels_fit_shape(labels, node.result_shape)
    ]
    assert mismatched == [], "labels that do not fit the node's shape"

    outputs = set(output_nodes)
    prunable = [group for group in parsed.prunable_groups if not (set(group.nodes) & outputs)]
    if entry.no_prunable_group:
        assert prunable == []
    else:
        assert prunable, "no prunable group"
    assert all(any(is_parameter_node(node) for node in group.nodes) for group in prunable)

    prunable_labels = {label for group in prunable for label in group.labels}
    output_labels = [
        label
        for node in output_nodes
        for labels in parsed.channel_labels_by_nodes[node]
        if labels is not None
        for label in labels
    ]
    assert output_labels, "the output carries no labels"
    # A dependent label is pruned with its parents, so they must stay out too.
    assert not any(({label} | set(label.parent_labels)) & prunable_labels for label in output_labels)


def _check_prune(entry: ZooModel, model: torch.nn.Module, x: torch.Tensor) -> None:
    with torch.no_grad():
        expected = model(x)
    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2,
        **entry.calibrate_kwargs,
    )
    assert wessorin.prunable_groups, "no prunable group"
    half = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]

    # One copy at a time: the largest models take gigabytes each.
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=half, inplace=False)
    with torch.no_grad():
        assert pruned(x).shape == expected.shape
    assert _n_parameters(pruned) < _n_parameters(model)
    del pruned

    # The largest models prune nothing in place, which spares a copy of gigabytes.
    unpruned = prune_model(model=model, wessorin=wessorin, prune_labels=[], inplace=_n_parameters(model) > _LARGE)
    with torch.no_grad():
        assert torch.equal(unpruned(x), expected)
    del unpruned
    with torch.no_grad():
        assert torch.equal(model(x), expected)


# Set, to the model's name, in the process that runs one model's checks for its parent test.
_OWN_PROCESS_VARIABLE = "NUVRA_ZOO_OWN_PROCESS"


def _check_in_own_process(entry: ZooModel, request, tmp_path_factory) -> None:
    # The child runs this very test, in one process: no worker settings, no options added to every run.
    environment = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("PYTEST_XDIST") and name != "PYTEST_ADDOPTS"
    }
    environment[_OWN_PROCESS_VARIABLE] = entry.name
    basetemp = tmp_path_factory.mktemp(entry.name)
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--basetemp={basetemp}",
               request.node.nodeid]
    done = subprocess.run(command, cwd=request.config.rootpath, env=environment, capture_output=True, text=True)
    assert done.returncode == 0, f"the checks failed in their own process:\n{done.stdout}\n{done.stderr}"


def _check_here(entry: ZooModel) -> None:
    # One build per model serves both checks: building dominates for the large ones.
    model = _build(entry)
    x = _input(entry)
    _check_parse(entry, model, x)
    _check_prune(entry, model, x)


def _marks(entry: ZooModel):
    marks = [pytest.mark.slow] if entry.slow else []
    return marks + ([pytest.mark.runs_alone] if entry.own_process else [])


@pytest.mark.parametrize("entry", [pytest.param(entry, id=entry.name, marks=_marks(entry)) for entry in ZOO])
def test_model_parses_prunes_and_runs(entry, request, tmp_path_factory):
    if entry.own_process and os.environ.get(_OWN_PROCESS_VARIABLE) != entry.name:
        _check_in_own_process(entry, request, tmp_path_factory)
    else:
        _check_here(entry)


def _input(entry: ZooModel) -> torch.Tensor:
    return torch.randn(2, 3, entry.input_size, entry.input_size)


def _write_reference(names) -> None:
    """Records the parse structure of the named zoo models (all when none
    are named) in the reference file, keeping the other entries."""
    reference = json.loads(_REFERENCE.read_text()) if _REFERENCE.is_file() else {}
    for entry in ZOO:
        if names and entry.name not in names:
            continue
        model = _build(entry)
        nodes, _, parsed = _trace_and_parse(entry, model, _input(entry))
        reference[entry.name] = parse_structure(nodes, parsed)
        del model, nodes, parsed
        print(entry.name, reference[entry.name]["groups"], flush=True)
    _REFERENCE.parent.mkdir(exist_ok=True)
    _REFERENCE.write_text(json.dumps(dict(sorted(reference.items())), indent=1) + "\n")


if __name__ == "__main__":
    # PYTHONPATH=src:. python tests/pruning/test_zoo.py [model ...]
    torch.set_num_threads(1)
    _write_reference(sys.argv[1:])
