import contextlib
import io
import itertools

import numpy as np
import pytest
import torch
import torch.nn as nn

from nuvra.core import NasBlock, SearchOperationWithConstantLatency
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import ConvBN, IdentityOperation, SearchableOperationsContainer, SearchVariantsContainer

_SEARCH_MACHINERY = (NasBlock, SearchOperationWithConstantLatency, SearchableOperationsContainer)


def _conv(kernel_size):
    return ConvBN(8, 8, kernel_size, activation="relu")


def _model():
    """Stem, a choice of conv3/conv5, a choice of conv3/conv5/identity, head."""
    return nn.Sequential(
        ConvBN(3, 8, 3, stride=2),
        SearchVariantsContainer([_conv(3), _conv(5)]),
        SearchVariantsContainer([_conv(3), _conv(5), IdentityOperation(in_channels=8, out_channels=8)]),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(8, 4),
    )


def _with_running_statistics(model):
    for module in model.modules():
        if isinstance(module, nn.BatchNorm2d):
            module.running_mean.uniform_(-0.5, 0.5)
            module.running_var.uniform_(0.5, 1.5)
    return model


@pytest.fixture
def search_space():
    return SearchSpaceModel(_with_running_statistics(_model())).eval()


def test_blocks_and_architecture_parameters_follow_the_containers(search_space):
    containers = search_space.quorvennes
    blocks = search_space.search_blocks
    assert containers == [search_space.original_model[1], search_space.original_model[2]]
    assert blocks == [container.search_variants.base_search_block for container in containers]
    assert [len(block) for block in blocks] == [2, 3]
    parameters = list(search_space.architecture_parameters())
    assert len(parameters) == 2 and all(p is block._block_parameters for p, block in zip(parameters, blocks))


def test_every_architecture_runs_as_its_extracted_network(search_space):
    state = {name: tensor.clone() for name, tensor in search_space.state_dict().items()}
    x = torch.randn(2, 3, 16, 16)
    architectures = list(itertools.product(range(2), range(3)))
    for architecture in architectures:
        search_space.sample(list(architecture))
        network = search_space.get_network_by_indexes(list(architecture)).eval()
        assert torch.equal(search_space(x), network(x))
        assert not any(isinstance(module, _SEARCH_MACHINERY) for module in network.modules())
        chosen = [c.search_variants.get_op_by_index(i) for c, i in zip(search_space.quorvennes, architecture)]
        assert [type(container.search_variants) for container in network[1:3]] == [type(op) for op in chosen]
        plain = nn.Sequential(search_space.original_model[0], *chosen, *search_space.original_model[3:])
        assert sum(p.numel() for p in network.parameters()) == sum(p.numel() for p in plain.parameters())
    assert len(architectures) == 6
    assert search_space.state_dict().keys() == state.keys()
    assert all(torch.equal(search_space.state_dict()[name], tensor) for name, tensor in state.items())


def test_extraction_takes_numpy_integers_tuples_and_the_best_architecture(search_space):
    blocks = search_space.search_blocks
    with torch.no_grad():
        blocks[0]._block_parameters.copy_(torch.tensor([0.0, 1.0]))
        blocks[1]._block_parameters.copy_(torch.tensor([0.0, 0.0, 2.0]))
    argmax = [np.argmax(p.numpy()) for p in search_space.architecture_probabilities]
    assert search_space.best_architecture_int == [1, 2] and type(argmax[0]) is np.int64
    x = torch.randn(1, 3, 16, 16)
    networks = [
        search_space.get_network_by_indexes(argmax),
        search_space.get_network_by_indexes((1, 2)),
        search_space.get_network_by_indexes(torch.tensor([1, 2])),
        search_space.get_network_with_best_arch(),
    ]
    outputs = [network.eval()(x) for network in networks]
    assert all(torch.equal(outputs[0], output) for output in outputs[1:])
    assert isinstance(networks[0][2].search_variants, IdentityOperation)


@pytest.mark.parametrize(
    "indices, error, message",
    [
        ([0], ValueError, "^Number of indexes must be equal to number of search variants containers$"),
        ([0, 3], IndexError, "^Operation index out of range for search block 1 with 3 operations, got: index=3$"),
        ([-1, 0], IndexError, "^Operation index out of range for search block 0 with 2 operations, got: index=-1$"),
        ([True, 0], TypeError, "^Argument 'index' has incorrect type \\(expected int, got bool\\)$"),
        ([0.0, 0], TypeError, "got float"),
        (np.array([0.0, 1.0]), TypeError, "got numpy.float64"),
        ([[0], 1], TypeError, "got list"),
    ],
    ids=["too-few", "out-of-range", "negative", "bool", "float", "float-array", "list-entry"],
)
def test_extraction_errors(search_space, indices, error, message):
    state = {name: tensor.clone() for name, tensor in search_space.state_dict().items()}
    with pytest.raises(error, match=message):
        search_space.get_network_by_indexes(indices)
    assert all(torch.equal(search_space.state_dict()[name], tensor) for name, tensor in state.items())
    if error is IndexError:
        # The architecture selection refuses the same indices.
        with pytest.raises(ValueError, match="^Operation index out of range for search block"):
            search_space.sample(indices)


def test_forward_latency_adds_the_constant_latency(search_space):
    with pytest.raises(RuntimeError, match="^Cannot calculate forward latency. Latency is not initialized.$"):
        search_space.forward_latency
    for b, block in enumerate(search_space.search_blocks):
        for o, operation in enumerate(block.operations):
            operation.reset_latency(10.0 * (b + 1) + o)
    search_space.latency_type = "cpu"
    search_space.constant_latency = 2.0
    search_space.sample([1, 0])
    latency = search_space.forward_latency
    assert isinstance(latency, torch.Tensor) and latency.item() == pytest.approx(2.0 + 11.0 + 20.0)
    search_space.latency_type = None
    with pytest.raises(RuntimeError):
        search_space.forward_latency


def _latencies(search_space):
    return [[operation.forward_latency.item() for operation in block.operations] for block in search_space.search_blocks]


@pytest.mark.parametrize(
    "convert, latency, message",
    [
        (lambda space: space.half(), 70000.0, r"torch\.float16: the latency 70000\.0 .* \(largest value 65504\.0\)$"),
        (
            lambda space: space.to(torch.float16),
            1e-9,
            r"torch\.float16: the latency 1e-09 .* \(smallest value above zero 5\.96046447753906\de-08\)$",
        ),
        (lambda space: space.to(torch.bfloat16), 1e39, r"torch\.bfloat16: the latency 1e\+39 .* \(largest value 3\.38"),
        (lambda space: space.float(), 1e39, r"torch\.float32: the latency 1e\+39 .* \(largest value 3\.40"),
        # Each latency fits float16; the slowest architecture, 1 + 2 + 65519, would add up to inf.
        (
            lambda space: space.half(),
            65519.0,
            r"torch\.float16: the latency of its slowest architecture, constant latency included, is 65522\.0, "
            r"which does not fit it \(largest value 65504\.0\)$",
        ),
    ],
    ids=[
        "half-beyond-range",
        "float16-below-smallest-value",
        "bfloat16-beyond-range",
        "float32-beyond-range",
        "half-slowest-architecture-beyond-range",
    ],
)
def test_a_conversion_the_latencies_do_not_fit_is_refused_before_anything_is_converted(convert, latency, message):
    search_space = SearchSpaceModel(_model()).double()
    search_space.constant_latency = 1.0
    for b, block in enumerate(search_space.search_blocks):
        for o, operation in enumerate(block.operations):
            operation.reset_latency(latency if (b, o) == (1, 2) else 1.0 + o)
    table = _latencies(search_space)
    with pytest.raises(ValueError, match="^Cannot convert the search space to " + message):
        convert(search_space)
    assert {tensor.dtype for tensor in search_space.state_dict().values() if tensor.is_floating_point()} == {torch.float64}
    assert _latencies(search_space) == table
    # Latencies that fit convert, and so does a move that keeps the dtype.
    search_space.search_blocks[1].operations[2].reset_latency(3.0)
    assert _latencies(convert(search_space.to("cpu"))) == [[1.0, 2.0], [1.0, 2.0, 3.0]]


def test_latency_settings(search_space):
    assert search_space.latency_type is None and search_space.constant_latency == 0.0
    search_space.constant_latency = 3
    assert type(search_space.constant_latency) is float and search_space.constant_latency == 3.0
    search_space.constant_latency = torch.tensor([1.5])
    assert search_space.constant_latency == 1.5
    with pytest.raises(TypeError):
        search_space.constant_latency = "fast"
    assert search_space.constant_latency == 1.5

    class Name(str):
        pass

    with pytest.raises(TypeError, match="^Argument 'latency_type' has incorrect type \\(expected str, got Name\\)$"):
        search_space.latency_type = Name("cpu")
    assert search_space.latency_type is None


def _nested_later():
    outer = SearchVariantsContainer([nn.Sequential(nn.ReLU()), nn.Identity()])
    outer.search_variants[0].append(SearchVariantsContainer([nn.ReLU(), nn.Tanh()]))
    return nn.Sequential(outer)


@pytest.mark.parametrize(
    "model, kwargs, error, message",
    [
        (nn.Sequential(nn.ReLU()), {}, ValueError, "^Cannot find SearchVariantsContainer modules$"),
        (_model(), {"foo": 1}, ValueError, "^Got unknown options \\{'foo': 1\\}$"),
        (
            nn.Sequential(SearchVariantsContainer([nn.ReLU(), nn.Tanh()]), SearchVariantsContainer([nn.ReLU()])),
            {},
            ValueError,
            "at least 2 to make choice during NAS, got: 1",
        ),
        (_nested_later(), {}, ValueError, "^SearchVariantsContainer cannot be nested in SearchVariantsContainer$"),
    ],
    ids=["no-container", "unknown-option", "one-candidate", "container-put-into-a-candidate"],
)
def test_failed_construction_leaves_the_model_as_it_was(model, kwargs, error, message):
    with pytest.raises(error, match=message):
        SearchSpaceModel(model, **kwargs)
    for container in model.modules():
        if isinstance(container, SearchVariantsContainer):
            assert type(container.search_variants) is nn.ModuleList


def test_retry_after_fixing_the_model_works():
    model = nn.Sequential(SearchVariantsContainer([nn.ReLU(), nn.Tanh()]), SearchVariantsContainer([nn.ReLU()]))
    with pytest.raises(ValueError):
        SearchSpaceModel(model)
    model[1].search_variants.append(nn.Sigmoid())
    search_space = SearchSpaceModel(model, arch_bw=2)
    assert [len(block) for block in search_space.search_blocks] == [2, 2]


def test_container_replaced_by_another_module():
    model = nn.Sequential(SearchVariantsContainer([nn.ReLU(), nn.Tanh()]))
    first, second = model[0].search_variants
    model[0].search_variants = nn.Sequential(first, second)
    with pytest.raises(RuntimeError, match="^Expected nn.ModuleList for SearchVariantsContainer.search_variants$"):
        SearchSpaceModel(model)
    search_space = SearchSpaceModel(model, disable_checks=True)
    assert [op.operation_instance for op in search_space.search_blocks[0].operations] == [first, second]


def test_checks_disabled_without_containers():
    model = nn.Sequential(nn.Linear(2, 2))
    search_space = SearchSpaceModel(model, disable_checks=True)
    assert search_space.quorvennes == []
    copied = search_space.get_network_by_indexes([])
    assert copied is not model and torch.equal(copied[0].weight, model[0].weight)


def test_forward_passes_arguments_through():
    class TwoInputs(nn.Module):
        def __init__(self):
            super().__init__()
            self.choice = SearchVariantsContainer([nn.Identity(), nn.Identity()])

        def forward(self, x, *, scale):
            return self.choice(x) * scale

    search_space = SearchSpaceModel(TwoInputs())
    search_space.sample([0])
    assert torch.equal(search_space(torch.ones(2), scale=3.0), torch.full((2,), 3.0))


# --- operations that cannot stand in for one another -----------------------------


def _widths_before_a_linear_layer():
    """A choice of 16 or 24 output channels before a head that takes 16."""
    choice = SearchVariantsContainer([ConvBN(16, 16, 3), ConvBN(16, 24, 3)])
    return nn.Sequential(nn.Identity(), choice, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))


@pytest.mark.parametrize("first_runs", [[], [[0]]], ids=["first-pass", "after-the-other-operation-ran"])
@pytest.mark.parametrize("train", [True, False], ids=["train", "eval"])
def test_an_operation_the_layers_after_cannot_take_is_named_with_the_block(first_runs, train):
    search_space = SearchSpaceModel(_widths_before_a_linear_layer()).train(train)
    x = torch.randn(2, 16, 5, 5)
    for architecture in first_runs:
        search_space.sample(architecture)
        assert search_space(x).shape == (2, 10)
    # Finding what operation 0 returns changes nothing of it, its batch-norm
    # statistics neither, and its hooks do not see it.
    other = {name: tensor.clone() for name, tensor in search_space.state_dict().items() if "_operations.0." in name}
    seen = []
    search_space.quorvennes[0].search_variants.get_op_by_index(0).register_forward_hook(lambda *_: seen.append(1))
    search_space.sample([1])
    with pytest.raises(RuntimeError) as caught:
        search_space(x)
    message = str(caught.value)
    assert message.startswith('The forward pass failed after search block #0 ("original_model.1") ran operation 1')
    assert "returns (2, 24, 5, 5) float32 where operation 0 (ConvBN) returns (2, 16, 5, 5) float32" in message
    assert message.endswith("mat1 and mat2 shapes cannot be multiplied (2x24 and 16x10)")
    assert isinstance(caught.value.__cause__, RuntimeError) and type(caught.value) is RuntimeError
    assert len(other) > 0
    assert all(torch.equal(search_space.state_dict()[name], tensor) for name, tensor in other.items())
    assert seen == []


class _Fails(nn.Module):
    def forward(self, x):
        raise ValueError("the candidate's own failure")


@pytest.mark.parametrize(
    "model",
    [
        lambda: nn.Sequential(SearchVariantsContainer([nn.Identity(), _Fails()])),
        lambda: nn.Sequential(SearchVariantsContainer([nn.Conv2d(4, 4, 1), nn.Conv2d(4, 4, 3, padding=1)]), _Fails()),
    ],
    ids=["inside-an-operation", "after-operations-that-agree"],
)
def test_other_failures_pass_through_unchanged(model):
    search_space = SearchSpaceModel(model())
    search_space.sample([1])
    with pytest.raises(ValueError, match="^the candidate's own failure$") as caught:
        search_space(torch.randn(1, 4, 3, 3))
    assert caught.value.__cause__ is None


def test_a_search_space_running_an_identity_operation_exports_to_onnx():
    onnxruntime = pytest.importorskip("onnxruntime")
    choice = SearchVariantsContainer([nn.Conv2d(4, 4, 3, padding=1), nn.Identity()])
    search_space = SearchSpaceModel(nn.Sequential(nn.Conv2d(3, 4, 1), choice, nn.ReLU(inplace=True))).eval()
    search_space.sample([1])
    x = torch.randn(1, 3, 5, 5)
    stream = io.BytesIO()
    torch.onnx.export(search_space, (x,), stream, dynamo=False)
    session = onnxruntime.InferenceSession(stream.getvalue())
    (output,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    assert np.allclose(output, search_space(x).detach().numpy(), atol=1e-6)


def test_operations_of_another_resolution_stand_in_where_the_layers_after_take_them():
    choice = SearchVariantsContainer([nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 8, 3, stride=2, padding=1)])
    search_space = SearchSpaceModel(nn.Sequential(choice, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2)))
    x = torch.randn(1, 8, 7, 7)
    for index in range(2):
        search_space.sample([index])
        assert torch.equal(search_space(x), search_space.get_network_by_indexes([index])(x))


class _Pair(nn.Module):
    def forward(self, x):
        return x, x


@pytest.mark.parametrize(
    "operations, message",
    [
        (
            [nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 8, 3, stride=2, padding=1)],
            r"^In search block #0 \(\"original_model.0\"\): Architecture gradients need operations whose outputs have "
            r"one shape: operation 1 \(Conv2d\) returns \(1, 8, 4, 4\) float32 where the gate's output is "
            r"\(1, 8, 7, 7\) float32$",
        ),
        (
            [nn.Conv2d(8, 8, 3, padding=1), _Pair()],
            r"^In search block #0 \(\"original_model.0\"\): Architecture gradients need operations that return "
            r"tensors: operation 1 \(_Pair\) returns tuple\(\(1, 8, 7, 7\) float32, \(1, 8, 7, 7\) float32\) where",
        ),
    ],
    ids=["another-shape", "a-tuple"],
)
def test_an_architecture_step_its_gate_cannot_weigh_is_refused_before_any_backward_pass(operations, message):
    choice = SearchVariantsContainer(operations)
    search_space = SearchSpaceModel(nn.Sequential(choice, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2)))
    search_space.enable_arch_mode()
    block = search_space.search_blocks[0]
    x = torch.randn(1, 8, 7, 7)
    # The second pass refuses from what the first one's probe found.
    for context in (contextlib.nullcontext, contextlib.nullcontext, lambda: torch.autocast("cpu", torch.bfloat16)):
        block.sample(forward_indices=[0], backward_indices=[0, 1])
        with pytest.raises(ValueError, match=message.replace("float32", "(float32|bfloat16)")), context():
            search_space(x)
    assert block._block_parameters.grad is None
    # A pass whose weights get no gradients needs none.
    with torch.no_grad():
        assert search_space(x).shape == (1, 2)


def test_an_architecture_step_over_outputs_that_broadcast_together_trains_every_weight():
    choice = SearchVariantsContainer([nn.Conv2d(8, 8, 3, padding=1), nn.AdaptiveAvgPool2d(1)])
    search_space = SearchSpaceModel(nn.Sequential(choice, nn.Flatten(), nn.Linear(72, 2)))
    search_space.enable_arch_mode()
    search_space.search_blocks[0].sample(forward_indices=[0], backward_indices=[0, 1])
    search_space(torch.randn(1, 8, 3, 3)).sum().backward()
    assert search_space.search_blocks[0]._block_parameters.grad.abs().min() > 0


# --- output distribution optimisation -----------------------------------------


def _bn_candidates_model():
    def candidate(kernel_size):
        return nn.Sequential(nn.Conv2d(4, 4, kernel_size, padding=kernel_size // 2), nn.BatchNorm2d(4), nn.ReLU())

    model = nn.Sequential(
        nn.Conv2d(3, 4, 1),
        SearchVariantsContainer([candidate(1), candidate(3), candidate(5)]),
        SearchVariantsContainer([candidate(3), candidate(5)]),
    )
    return model


def test_output_distribution_optimisation_shares_last_batch_norms():
    search_space = SearchSpaceModel(_bn_candidates_model()).train()
    search_space.original_model[0].eval()  # a sub-module in evaluation mode stays so
    flags = [module.training for module in search_space.modules()]
    assert not search_space.output_distribution_optimization_enabled
    search_space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert search_space.output_distribution_optimization_enabled
    for container in search_space.quorvennes:
        norms = [container.search_variants.get_op_by_index(i)[1] for i in range(len(container.search_variants.base_search_block))]
        assert all(bn.weight is norms[0].weight and bn.bias is norms[0].bias for bn in norms)
    assert not any(module._forward_pre_hooks for module in search_space.modules())
    assert [module.training for module in search_space.modules()] == flags
    assert search_space.has_valid_arch()
    with pytest.raises(RuntimeError, match='^"output distribution" optimization is already enabled$'):
        search_space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))


class _FailsOnce(nn.Module):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        if self.calls == 1:
            raise RuntimeError("a layer after the first choice point failed")
        return x


@pytest.mark.parametrize("selected", [None, [2, 1]], ids=["nothing-selected", "selected"])
def test_output_distribution_optimisation_that_fails_after_a_choice_point_leaves_the_space_as_it_was(selected):
    stem, first, second = _bn_candidates_model()
    search_space = SearchSpaceModel(nn.Sequential(stem, first, _FailsOnce(), second))
    if selected is not None:
        search_space.sample(selected)
    before = search_space.forward_architecture_int
    parameters = [id(parameter) for parameter in search_space.parameters()]
    with pytest.raises(RuntimeError, match="a layer after the first choice point failed"):
        search_space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert [id(parameter) for parameter in search_space.parameters()] == parameters
    assert search_space.forward_architecture_int == before
    search_space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert search_space.output_distribution_optimization_enabled and len(list(search_space.parameters())) < len(parameters)


def test_output_distribution_optimisation_keeps_a_selected_architecture_and_survives_a_failed_forward():
    search_space = SearchSpaceModel(_bn_candidates_model()).train()
    search_space.sample([2, 1])
    with pytest.raises(RuntimeError):
        search_space.initialize_output_distribution_optimization(torch.randn(2, 5, 8, 8))  # wrong channel count
    assert not search_space.output_distribution_optimization_enabled
    assert not any(module._forward_pre_hooks for module in search_space.modules())
    assert search_space.training
    search_space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert search_space.output_distribution_optimization_enabled and search_space.forward_architecture_int == [2, 1]


@pytest.mark.parametrize("extracted", [True, False], ids=["extracted-network", "search-space"])
def test_scripting_is_refused_naming_trace_and_export_which_take_the_network(search_space, extracted):
    model = search_space.get_network_by_indexes([1, 2]) if extracted else search_space
    modules = dict(model.named_modules())
    with pytest.raises(TypeError, match=r"torch\.jit\.script cannot compile .*torch\.jit\.trace.*torch\.export"):
        torch.jit.script(model)
    assert dict(model.named_modules()) == modules
    if extracted:
        x = torch.randn(2, 3, 16, 16)
        for turned in (torch.jit.trace(model, (x,)), torch.export.export(model, (x,)).module()):
            assert torch.equal(turned(x), model(x))
