"""Building pruned models: removed channels, kept tensor kinds, rewritten integers, untouched inputs."""

import copy
import threading

import pytest
import torch
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from tests.conftest import requires_cuda
from tests.roads.model_checks import assert_failure_changes_nothing


def _calibrate(model, x):
    return calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 1
    )


def _labels_of(wessorin, link, dim):
    (node,) = [node for node in wessorin.get_parameter_nodes() if link in node.links_to_tensor_in_model]
    return wessorin.channel_labels_by_nodes[node][dim]


def _conv_bn_relu_conv():
    model = nn.Sequential(nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 4, 3))
    with torch.no_grad():
        model[1].running_mean.uniform_(-1, 1)
        model[1].running_var.uniform_(0.5, 2)
        model[1].weight.uniform_(0.5, 2)
        model[1].bias.uniform_(-1, 1)
    return model.eval()


class _Groups(nn.Module):
    """A linear layer whose outputs are split into groups by integer attributes."""

    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(6, 12)
        self.n_groups = 3
        self.group_size = 4
        self.fc2 = nn.Linear(4, 5)

    def forward(self, x):
        y = self.fc1(x).relu().reshape(x.shape[0], self.n_groups, self.group_size)
        return self.fc2(y).sum(1)


@pytest.fixture
def chain():
    model = _conv_bn_relu_conv()
    x = torch.randn(2, 3, 10, 10)
    return model, x, _calibrate(model, x)


@pytest.mark.parametrize("positions", [[], [3], [0, 5, 7], [0, 1, 2, 3, 4, 5, 6]], ids=["none", "one", "three", "all-but-one"])
def test_pruning_equals_zeroing_the_channels_after_the_activation(chain, positions):
    model, x, wessorin = chain
    channel_labels = _labels_of(wessorin, "0.weight", 0)
    (group,) = wessorin.prunable_groups
    assert set(group.labels) == set(channel_labels)

    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=[channel_labels[i] for i in positions])

    def zero_channels(module, inputs, output):
        output = output.clone()
        output[:, positions] = 0
        return output

    handle = model[2].register_forward_hook(zero_channels)
    try:
        with torch.no_grad():
            expected = model(x)
    finally:
        handle.remove()
    with torch.no_grad():
        torch.testing.assert_close(pruned(x), expected)
    kept = 8 - len(positions)
    assert (pruned[0].out_channels, pruned[1].num_features, pruned[3].in_channels) == (kept, kept, kept)
    assert pruned[1].running_mean.shape == (kept,)


def test_given_model_and_record_stay_as_they_were(chain):
    model, x, wessorin = chain
    state = copy.deepcopy(model.state_dict())
    text = wessorin.summary(2)
    label_lengths = {node: [None if d is None else len(d) for d in labels] for node, labels in wessorin.channel_labels_by_nodes.items()}

    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=wessorin.prunable_groups[0].labels[:3])

    assert pruned is not model and pruned[0].weight is not model[0].weight
    assert model[0].out_channels == 8 and model[0].weight.shape[0] == 8
    assert all(torch.equal(state[key], value) for key, value in model.state_dict().items())
    assert wessorin.summary(2) == text
    assert {node: [None if d is None else len(d) for d in labels] for node, labels in wessorin.channel_labels_by_nodes.items()} == label_lengths


def test_inplace_prunes_the_given_model(chain):
    model, x, wessorin = chain
    labels = wessorin.prunable_groups[0].labels[:3]
    expected = prune_model(model=model, wessorin=wessorin, prune_labels=labels)
    result = prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=True)
    assert result is model and model[0].weight.shape[0] == 5
    with torch.no_grad():
        torch.testing.assert_close(model(x), expected(x))


def test_repeated_labels_count_once(chain):
    model, x, wessorin = chain
    labels = wessorin.prunable_groups[0].labels[:2]
    once = prune_model(model=model, wessorin=wessorin, prune_labels=labels)
    twice = prune_model(model=model, wessorin=wessorin, prune_labels=tuple(labels) + tuple(reversed(labels)))
    assert twice[0].out_channels == once[0].out_channels == 6
    with torch.no_grad():
        torch.testing.assert_close(twice(x), once(x))


@pytest.mark.parametrize(
    "device, dtype, memory_format",
    [
        ("cpu", torch.float64, torch.contiguous_format),
        ("cpu", torch.bfloat16, torch.channels_last),
        pytest.param("cuda", torch.float16, torch.contiguous_format, marks=requires_cuda),
    ],
    ids=["cpu-double", "cpu-bfloat16-channels-last", "cuda-half"],
)
def test_tensors_keep_kind_device_dtype_layout_and_gradient_flags(device, dtype, memory_format):
    model = _conv_bn_relu_conv().to(device=device, dtype=dtype, memory_format=memory_format)
    model[3].weight.requires_grad_(False)
    x = torch.randn(2, 3, 10, 10, device=device, dtype=dtype).contiguous(memory_format=memory_format)
    wessorin = _calibrate(model, x)
    gate_weights = [gate.weight for g in wessorin.gate_container.values() for gate in g.channel_group_gates]
    assert gate_weights and all(w.device == x.device and w.dtype == dtype for w in gate_weights)
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=wessorin.prunable_groups[0].labels[:4])

    assert [name for name, _ in pruned.named_parameters()] == [name for name, _ in model.named_parameters()]
    assert [name for name, _ in pruned.named_buffers()] == [name for name, _ in model.named_buffers()]
    for (name, original), (_, new) in zip(model.named_parameters(), pruned.named_parameters()):
        assert type(new) is nn.Parameter and new.requires_grad == original.requires_grad, name
    floating = [tensor for tensor in pruned.state_dict().values() if tensor.is_floating_point()]
    assert all(tensor.dtype == dtype and tensor.device == x.device for tensor in floating)
    kernels = [tensor for tensor in floating if tensor.dim() == 4]
    assert kernels and all(tensor.is_contiguous(memory_format=memory_format) for tensor in kernels)
    with torch.no_grad():
        output = pruned(x)
    assert output.dtype == dtype and output.device == x.device


def test_labels_with_children_prune_through_reshapes_and_rewrite_integers():
    model = _Groups().eval()
    x = torch.randn(2, 6)
    wessorin = _calibrate(model, x)
    by_size = {len(group.labels): group for group in wessorin.prunable_groups}
    assert sorted(by_size) == [3, 4] and wessorin.child_labels_by_parents

    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=[by_size[3].labels[0], by_size[4].labels[1]])

    assert (pruned.n_groups, pruned.group_size) == (2, 3)
    assert (pruned.fc1.out_features, pruned.fc2.in_features) == (6, 3)
    assert (model.n_groups, model.group_size, model.fc1.out_features) == (3, 4, 12)
    assert pruned(x).shape == (2, 5)


def test_concurrent_calls_give_the_sequential_results(chain):
    model, x, wessorin = chain
    labels = wessorin.prunable_groups[0].labels
    choices = [labels[i:i + 3] for i in range(6)] * 2
    with torch.no_grad():
        expected = [prune_model(model=model, wessorin=wessorin, prune_labels=c)(x) for c in choices]
    results = [None] * len(choices)
    errors = []

    def work(i):
        try:
            with torch.no_grad():
                results[i] = prune_model(model=model, wessorin=wessorin, prune_labels=choices[i])(x)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(choices))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for result, reference in zip(results, expected):
        assert torch.equal(result, reference)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"model": "model"}, TypeError, "Expected model to be of type torch.nn.Module"),
        ({"wessorin": object()}, TypeError, "Expected wessorin to be of type ModelPruningInfo"),
        ({"prune_labels": 3}, TypeError, "prune_labels must be a list, tuple or set of labels"),
        ({"prune_labels": [1, 2]}, TypeError, "prune_labels must hold Label objects, got int"),
        ({"prune_labels": [Label(10**6)]}, ValueError, "no prunable group of wessorin has: 1000000"),
    ],
    ids=["model", "record", "not-a-collection", "plain-ints", "unknown-label"],
)
def test_bad_arguments(chain, kwargs, error, message):
    model, _, wessorin = chain
    arguments = {"model": model, "wessorin": wessorin, "prune_labels": [], **kwargs}
    with pytest.raises(error, match=message):
        prune_model(**arguments)


def test_labels_of_unprunable_groups_are_refused(chain):
    model, _, wessorin = chain
    frozen = next(label for group in wessorin.unprunable_groups for label in group.labels)
    with pytest.raises(ValueError, match="no prunable group"):
        prune_model(model=model, wessorin=wessorin, prune_labels=[frozen])


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda m: setattr(m[0], "weight", nn.Parameter(torch.randn(9, 3, 3, 3))),
         'Tensor "0.weight" does not have the shape recorded in the pruning information'),
        (lambda m: delattr(m[1], "running_mean"), 'The model has no tensor "1.running_mean" of the pruning information'),
    ],
    ids=["other-shape", "missing-tensor"],
)
def test_a_model_that_no_longer_matches_the_record_is_refused(chain, change, message):
    model, _, wessorin = chain
    change(model)
    with pytest.raises(RuntimeError) as info:
        prune_model(model=model, wessorin=wessorin, prune_labels=wessorin.prunable_groups[0].labels[:1])
    assert str(info.value) == message


class _GroupSizes(nn.Module):
    """The group sizes of ``_Groups`` kept by a module without tensors."""

    def __init__(self):
        super().__init__()
        self.n_groups, self.group_size = 3, 4


class _HeldGroups(_Groups):
    def __init__(self):
        super().__init__()
        self.sizes = _GroupSizes()

    def forward(self, x):
        y = self.fc1(x).relu().reshape(x.shape[0], self.sizes.n_groups, self.sizes.group_size)
        return self.fc2(y).sum(1)


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "inplace"])
def test_a_model_without_an_integer_of_the_record_is_refused_unchanged(inplace):
    model, x = _HeldGroups(), torch.randn(2, 6)
    wessorin = _calibrate(model, x)
    del model.sizes
    labels = [group.labels[0] for group in wessorin.prunable_groups]
    assert_failure_changes_nothing(
        model, lambda: prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=inplace),
        RuntimeError, match='The model has no integer "sizes.n_groups" of the pruning information',
    )
