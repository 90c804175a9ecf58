import collections
import itertools
import warnings

import numpy as np
import pytest
import torch
from torch import nn

import nuvra.latency.brindlemoor as brindlemoor
from nuvra.latency.brannoch import LCALC_REGISTRY
from nuvra.latency.brindlemoor import (
    SEARCH_SPACE_LATENCY_CALC_REGISTRY,
    SearchSpaceCommonCalculator,
    SearchSpaceLatencyCalculator,
    SearchSpaceMacFvcoreCalculator,
    SearchSpaceMacThopCalculator,
    SearchSpacePytorchCpuLatencyCalculator,
    SearchSpacePytorchCudaLatencyCalculator,
    available_calculators,
    create_brannoch,
    initialize_latency,
    reset_latency,
)
from nuvra.latency.latency_estimator.ashcombe import CPUTimeEvent
from nuvra.latency.latency_estimator.estimator import PytorchLatencyEstimator
from nuvra.latency.roldharrow import extract_latency_container
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import SearchVariantsContainer
from nuvra.optimize import PretrainOptimizer
from nuvra.utils.search.drovessa import get_best_arch
from tests.conftest import requires_cuda
from tests.latency.helpers import arg_error, hook_count, toy_search_space

MAC_TYPES = ["mmac.thop", "mmac.pthflops", "mmac.fvcore"]
ALL_TYPES = MAC_TYPES + ["cpu", "cuda"]
# Few, short timed runs: the tests check what is measured, not how well.
FAST_TIMING = {"warmup_iterations": 1, "run_iterations": 2}


@pytest.fixture(autouse=True)
def _quiet_counters():
    # fvcore reports the operators it cannot count (the search blocks' gates).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def _flat(container):
    return [container.constant_latency] + sum(container.operations_latencies, [])


def _state_of(search_space):
    return (
        [module.training for module in search_space.modules()],
        hook_count(search_space),
        search_space.forward_architecture_int,
        [block.normal_forward for block in search_space.search_blocks],
    )


def _mixed_flags(search_space):
    search_space.train()
    for position, module in enumerate(search_space.modules()):
        module.training = position % 2 == 0
    return search_space


# --- registry and entry functions ----------------------------------------------------------


def test_registered_calculators():
    lines = available_calculators().split("\n")
    assert list(SEARCH_SPACE_LATENCY_CALC_REGISTRY) == ALL_TYPES
    assert lines == [f'{SEARCH_SPACE_LATENCY_CALC_REGISTRY[key]}: "{key}"' for key in ALL_TYPES]
    assert lines[0] == "<class 'nuvra.latency.brindlemoor.SearchSpaceMacThopCalculator'>: \"mmac.thop\""
    with pytest.raises(TypeError):
        SearchSpaceLatencyCalculator(toy_search_space())


@pytest.mark.parametrize("latency_type", ["gpu", "mmac"])
def test_an_unknown_latency_type_lists_the_registered_ones(latency_type):
    search_space = toy_search_space()
    assert not search_space.has_valid_arch()
    before = search_space.forward_architecture_int
    with pytest.raises(ValueError) as info:
        initialize_latency(latency_type, search_space, (torch.randn(1, 3, 4, 4),))
    assert str(info.value) == (
        f"SearchSpaceLatencyCalculator for latency_type '{latency_type}' not found, try to use one of registered "
        "calculators/latency types: ['mmac.thop', 'mmac.pthflops', 'mmac.fvcore', 'cpu', 'cuda']"
    )
    assert isinstance(info.value.__cause__, KeyError)
    # The random architecture drawn before the lookup is dropped again.
    assert not search_space.has_valid_arch() and search_space.forward_architecture_int == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ss: create_brannoch(None, ss), arg_error("latency_type", "str", "NoneType")),
        (lambda ss: initialize_latency("cpu", ss, [torch.ones(1, 3, 4, 4)]), arg_error("inputs", "tuple", "list")),
        (
            lambda ss: initialize_latency("cpu", ss, (torch.ones(1, 3, 4, 4),), collections.OrderedDict()),
            arg_error("keyword_inputs", "dict", "collections.OrderedDict"),
        ),
        (lambda ss: SearchSpaceMacThopCalculator(ss).compute([torch.ones(1, 3, 4, 4)]), arg_error("inputs", "tuple", "list")),
    ],
    ids=["latency-type", "inputs", "keyword-inputs", "compute-inputs"],
)
def test_argument_types_are_checked_before_anything_runs(call, message):
    search_space = toy_search_space()
    with pytest.raises(TypeError, match=message):
        call(search_space)
    assert not search_space.has_valid_arch()


def test_calculator_options():
    search_space = toy_search_space()
    assert create_brannoch("cpu", search_space, warmup_iterations=3)._warmup_iterations == 3
    counted = create_brannoch("cpu", search_space, warmup_iterations=np.int64(0), run_iterations=np.uint8(2))
    assert (counted._warmup_iterations, counted._run_iterations) == (0, 2)
    fvcore = create_brannoch("mmac.fvcore", search_space, unsupported_ops_warnings=False)
    assert type(fvcore) is SearchSpaceMacFvcoreCalculator
    with pytest.raises(ValueError, match=r"^Got unexpected keyword arguments: \['colour'\]$"):
        SearchSpaceMacFvcoreCalculator(search_space, colour=1)
    with pytest.raises(ValueError, match="^run_iterations must be at least 1, got 0$"):
        SearchSpacePytorchCpuLatencyCalculator(search_space, run_iterations=0)


_NO_OPTIONS = " got unknown options {'verbose': True}; it takes no options"
_COUNT_TYPE = "Argument '{}' has incorrect type (expected int, got {})"


@pytest.mark.parametrize(
    "latency_type, options, architecture, error, message",
    [
        ("mmac.thop", {"verbose": True}, [0, 1], ValueError, "SearchSpaceMacThopCalculator" + _NO_OPTIONS),
        ("mmac.pthflops", {"verbose": True}, [[], []], ValueError, "SearchSpaceMacPthflopsCalculator" + _NO_OPTIONS),
        (
            "cpu",
            {"warmup_iterations": 1, "warmup": 3},
            [[], 1],
            ValueError,
            "SearchSpacePytorchCpuLatencyCalculator got unknown options {'warmup': 3}; "
            "accepted options: ['warmup_iterations', 'run_iterations', 'get_base_samples']",
        ),
        ("cpu", {"run_iterations": 2.0}, [[], []], TypeError, _COUNT_TYPE.format("run_iterations", "float")),
        ("cpu", {"warmup_iterations": True}, [[], []], TypeError, _COUNT_TYPE.format("warmup_iterations", "bool")),
    ],
    ids=["thop", "pthflops-nothing-selected", "cpu-misspelt-one-block-selected", "float-count", "bool-count"],
)
def test_unknown_options_are_refused_before_anything_is_measured(latency_type, options, architecture, error, message):
    search_space = toy_search_space()
    search_space.sample(architecture)
    with pytest.raises(error) as info:
        initialize_latency(latency_type, search_space, (torch.randn(1, 3, 8, 8),), **options)
    assert str(info.value) == message
    assert search_space.latency_type is None and search_space.forward_architecture_int == architecture
    with pytest.raises(ValueError) as info:
        SearchSpaceCommonCalculator(search_space, verbose=True)
    assert str(info.value) == "SearchSpaceCommonCalculator" + _NO_OPTIONS


def test_timing_noise_never_makes_the_constant_latency_negative(monkeypatch):
    # The hook cost taken off the constant latency can exceed it when
    # nearly all of a pass runs inside the search blocks.
    monkeypatch.setattr(brindlemoor, "_hook_cost", lambda *args: 1e9)
    table = initialize_latency("cpu", toy_search_space((3, 3)), (torch.randn(1, 3, 8, 8),), **FAST_TIMING)
    assert table.constant_latency == 0.0


def test_reset_then_initialize_again():
    search_space = toy_search_space((3, 3))
    x = torch.randn(2, 3, 8, 8)
    initialize_latency("mmac.thop", search_space, (x,))
    reset_latency(search_space)
    assert (search_space.latency_type, search_space.constant_latency) == (None, 0.0)
    assert all(op.forward_latency.item() == -1.0 for block in search_space.search_blocks for op in block.operations)
    with pytest.raises(ValueError, match="latency type must not be None"):
        extract_latency_container(search_space)
    table = initialize_latency("cpu", search_space, (x,), **FAST_TIMING)
    assert _flat(extract_latency_container(search_space)) == pytest.approx(_flat(table))
    assert search_space.latency_type == "cpu"
    with pytest.raises(ValueError, match=r"equal numbers of operations, got \[3, 2\]$"):
        initialize_latency("cpu", toy_search_space((3, 2)), (x,), **FAST_TIMING)


# --- cost-counting calculators ---------------------------------------------------------------


@pytest.mark.parametrize("latency_type", MAC_TYPES)
def test_mac_table_of_two_blocks_of_three_convolutions(latency_type):
    channels, side = 4, 8
    search_space = _mixed_flags(toy_search_space((3, 3), channels=channels))
    search_space.sample([1, 2])
    before = _state_of(search_space)
    x = torch.randn(2, 3, side, side)
    table = initialize_latency(latency_type, search_space, (x,))

    kernel_sizes = [1, 3, 5]
    expected_row = [k * k * channels * channels * side * side / 1e6 for k in kernel_sizes]
    assert table.latency_type == search_space.latency_type == "mmac"
    assert table.operations_latencies == [pytest.approx(expected_row)] * 2
    layers = search_space.original_model
    stem_and_head = nn.Sequential(layers[0], *layers[3:])
    assert table.constant_latency == pytest.approx(LCALC_REGISTRY[latency_type]().calculate(stem_and_head, (x,)))
    assert _state_of(search_space) == before
    assert extract_latency_container(search_space).latency_type == "mmac"
    assert _flat(extract_latency_container(search_space)) == pytest.approx(_flat(table))


def test_mac_rows_follow_the_blocks_and_repeated_computes_do_not_share_rows():
    search_space = toy_search_space((3, 2))
    search_space.sample([0, 0])
    calculator = create_brannoch("mmac.thop", search_space)
    x = torch.randn(1, 3, 4, 4)
    first = calculator.compute((x,))
    second = calculator.compute((x,), {})
    assert [len(row) for row in first.operations_latencies] == [3, 2]
    assert first.operations_latencies == second.operations_latencies
    assert first.operations_latencies is not second.operations_latencies


# Search spaces whose choices change the output's shape: every architecture's
# latency in a MAC table must be what its extracted network counts.


def _stride_choice(channels=8):
    return SearchVariantsContainer(
        [nn.Conv2d(channels, channels, 3, padding=1), nn.Conv2d(channels, channels, 3, stride=2, padding=1)]
    )


def _kernel_choice(channels=8):
    return SearchVariantsContainer([nn.Conv2d(channels, channels, k, padding=k // 2) for k in (1, 3, 5)])


class _Branches(nn.Module):
    """A stem, then choices side by side on its output, merged."""

    def __init__(self, choices, merge):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 1)
        self.choices = nn.ModuleList(choices)
        self.merge = merge
        self.head = nn.Conv2d(8, 4, 3, padding=1)

    def forward(self, x):
        x = self.stem(x)
        outputs = [choice(x) for choice in self.choices]
        if self.merge == "pooled":
            return torch.cat([output.mean(dim=(2, 3)) for output in outputs], dim=1)
        return self.head(sum(outputs))


def _pooled_choice(sizes):
    return SearchVariantsContainer([nn.AdaptiveAvgPool2d(size) for size in sizes])


class _Recurrent(nn.Module):
    """A choice of an LSTM or a GRU, whose outputs differ in structure, before a head on the last step."""

    def __init__(self):
        super().__init__()
        self.rnn = SearchVariantsContainer([nn.LSTM(4, 6, batch_first=True), nn.GRU(4, 6, batch_first=True)])
        self.head = nn.Linear(6, 2)

    def forward(self, x):
        return self.head(self.rnn(x)[0][:, -1])


_IMAGE = (1, 3, 8, 8)
_SHAPE_CHANGING_SPACES = {
    "stride-then-convolutions": (
        lambda: nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), _stride_choice(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU()
        ),
        _IMAGE,
    ),
    "kernels-stride-then-pooled-head": (
        lambda: nn.Sequential(
            nn.Conv2d(3, 8, 1), _kernel_choice(), _stride_choice(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
            nn.Linear(8, 2),
        ),
        _IMAGE,
    ),
    "stride-choices-side-by-side": (
        lambda: _Branches([nn.Sequential(_stride_choice(), nn.Conv2d(8, 8, 3, padding=1)), _stride_choice()], "pooled"),
        _IMAGE,
    ),
    "one-shape-every-choice": (lambda: nn.Sequential(nn.Conv2d(3, 8, 1), _kernel_choice(), _kernel_choice()), _IMAGE),
    "lstm-or-gru": (_Recurrent, (1, 5, 4)),
}


@pytest.mark.parametrize("latency_type", MAC_TYPES)
@pytest.mark.parametrize("space", list(_SHAPE_CHANGING_SPACES))
def test_every_architecture_costs_in_the_table_what_its_extracted_network_counts(space, latency_type):
    model, input_shape = _SHAPE_CHANGING_SPACES[space]
    search_space = SearchSpaceModel(model())
    architectures = list(itertools.product(*(range(len(block)) for block in search_space.search_blocks)))
    search_space.sample(list(architectures[-1]))
    x = torch.randn(*input_shape)
    table = initialize_latency(latency_type, search_space, (x,))
    counter = LCALC_REGISTRY[latency_type]()
    for architecture in architectures:
        extracted = counter.calculate(search_space.get_network_by_indexes(list(architecture)), (x,))
        predicted = table.constant_latency + sum(row[i] for row, i in zip(table.operations_latencies, architecture))
        assert predicted == pytest.approx(extracted, rel=1e-9), architecture
    assert min(_flat(table)) >= 0.0 and search_space.forward_architecture_int == list(architectures[-1])


def test_best_architecture_under_a_budget_keeps_it_when_a_choice_changes_the_resolution():
    search_space = SearchSpaceModel(_SHAPE_CHANGING_SPACES["stride-then-convolutions"][0]())
    search_space.sample([1])
    x = torch.randn(1, 3, 16, 16)
    initialize_latency("mmac.thop", search_space, (x,))
    search_space.search_blocks[0].set_block_parameters(torch.tensor([2.0, 0.0]))
    counts = [LCALC_REGISTRY["mmac.thop"]().calculate(search_space.get_network_by_indexes([i]), (x,)) for i in (0, 1)]
    budget = (counts[0] + counts[1]) / 2
    assert counts[1] < budget < counts[0] and get_best_arch(search_space, budget) == [1]


_REFUSED_SPACES = [
    (
        lambda: nn.Sequential(nn.Conv2d(3, 8, 1), _stride_choice(), _kernel_choice()),
        r"^The operations of a search block return outputs that differ \(search block #0: operation 0 returns "
        r"\(1, 8, 8, 8\) float32, operation 1 returns \(1, 8, 4, 4\) float32\), and operation 1 of search "
        r"block #0 changes the inputs of search block #1 from tuple\(\(1, 8, 8, 8\) float32\) to "
        r"tuple\(\(1, 8, 4, 4\) float32\): a latency table holds one latency per operation and cannot cost "
        r"search block #1's operations for each of those inputs$",
    ),
    (
        lambda: _Branches([_pooled_choice([8, 1]), _pooled_choice([8, 1])], "summed"),
        r"^The operations of a search block return outputs that differ \(search block #0: .*; search block #1: "
        r".*\), and the cost of the layers after them depends on their choices together: a latency table holds "
        r"one latency per operation and cannot hold it$",
    ),
    (
        lambda: _Branches([_pooled_choice(range(1, 6)) for _ in range(3)], "pooled"),
        r"the cost of the layers after them would need 125 architectures counted, more than 64; a latency table "
        r"holds one latency per operation and cannot hold it$",
    ),
]


@pytest.mark.parametrize("latency_type", ["mmac.thop", "mmac.fvcore"])
@pytest.mark.parametrize(
    "model, message", _REFUSED_SPACES, ids=["choice-after-a-stride-choice", "choices-summed", "too-many-to-count"]
)
def test_a_table_that_cannot_hold_what_the_layers_after_cost_is_refused(model, message, latency_type):
    search_space = SearchSpaceModel(model())
    search_space.sample([0] * len(search_space.search_blocks))
    before = _state_of(search_space)
    with pytest.raises(ValueError, match=message):
        initialize_latency(latency_type, search_space, (torch.randn(1, 3, 8, 8),))
    assert _state_of(search_space) == before and search_space.latency_type is None


class _SelfAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.attention = nn.MultiheadAttention(32, 4, batch_first=True)

    def forward(self, x):
        return self.attention(x, x, x, need_weights=False)[0]


@pytest.mark.parametrize("latency_type", MAC_TYPES)
def test_an_attention_candidate_is_counted_in_evaluation_mode(latency_type):
    model = nn.Sequential(nn.Linear(32, 32, bias=False), SearchVariantsContainer([_SelfAttention(), nn.Identity()]))
    table = initialize_latency(latency_type, SearchSpaceModel(model), (torch.randn(2, 10, 32),))
    # Four projections of 10 tokens, then two products of 10 x 10 tokens.
    assert table.operations_latencies == [pytest.approx([(4 * 10 * 32 * 32 + 2 * 10 * 10 * 32) / 1e6, 0.0])]
    assert table.constant_latency == pytest.approx(10 * 32 * 32 / 1e6)


class _RunsBlocksInReverse(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = SearchVariantsContainer([nn.Conv2d(3, 3, 1, bias=False), nn.Identity()])
        self.second = SearchVariantsContainer([nn.Conv2d(3, 3, 3, padding=1, bias=False)] * 3)

    def forward(self, x):
        return self.first(self.second(x))


def test_mac_rows_belong_to_their_blocks_whatever_order_the_blocks_run_in():
    search_space = SearchSpaceModel(_RunsBlocksInReverse())
    table = initialize_latency("mmac.thop", search_space, (torch.randn(1, 3, 4, 4),))
    conv3 = 9 * 3 * 3 * 16 / 1e6
    assert table.operations_latencies == [pytest.approx([3 * 3 * 16 / 1e6, 0.0]), pytest.approx([conv3] * 3)]


class _Repeats(nn.Module):
    """Runs its first choice ``first_runs`` times, then the second."""

    def __init__(self, first_runs):
        super().__init__()
        self.first_runs = first_runs
        self.first = SearchVariantsContainer([nn.Conv2d(3, 3, 1), nn.Conv2d(3, 3, 3, padding=1)])
        self.second = SearchVariantsContainer([nn.Conv2d(3, 3, 1), nn.Identity()])

    def forward(self, x):
        for _ in range(self.first_runs):
            x = self.first(x)
        return self.second(x)


_TWICE = "^Search block #0 ran more than once in one forward pass"
_NOT_AT_ALL = "^Search block #0 did not run in the forward pass"


@pytest.mark.parametrize(
    "latency_type, options, first_runs, architecture, message",
    [
        ("mmac.thop", {}, 2, [1, 0], _TWICE),
        ("mmac.thop", {}, 0, [1, 0], _NOT_AT_ALL),
        ("mmac.thop", {}, 2, [[], []], _TWICE),  # the random architecture drawn for the measurement is dropped
        ("cpu", FAST_TIMING, 2, [1, 0], _TWICE),  # found in the warm-up passes
        ("cpu", FAST_TIMING, 0, [1, 0], _NOT_AT_ALL),
        ("cpu", {**FAST_TIMING, "warmup_iterations": 0}, 0, [1, 0], _NOT_AT_ALL),  # found in the timed passes
    ],
    ids=["mac-twice", "mac-not-at-all", "mac-twice-nothing-selected", "cpu-twice", "cpu-not-at-all",
         "cpu-not-at-all-without-warm-up"],
)
def test_a_block_must_run_exactly_once(latency_type, options, first_runs, architecture, message):
    search_space = _mixed_flags(SearchSpaceModel(_Repeats(first_runs)))
    search_space.sample(architecture)
    before = _state_of(search_space)
    reset_latency(search_space)
    with pytest.raises(RuntimeError, match=message):
        initialize_latency(latency_type, search_space, (torch.randn(1, 3, 4, 4),), **options)
    assert _state_of(search_space) == before and search_space.latency_type is None


def test_the_common_calculator_alone_has_no_cost_calculator():
    search_space = _mixed_flags(toy_search_space())
    search_space.sample([0, 0])
    before = _state_of(search_space)
    with pytest.raises(RuntimeError) as info:
        SearchSpaceCommonCalculator(search_space).compute((torch.randn(1, 3, 4, 4),))
    assert str(info.value).startswith("No latency calculator provided for unsupported modules.")
    assert str(info.value).endswith("Available calculators: " + available_calculators())
    assert _state_of(search_space) == before


# --- timing calculators ----------------------------------------------------------------------


class _WithKeyword(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Linear(4, 4)
        self.choice = SearchVariantsContainer([nn.Linear(4, 4), nn.Identity()])
        self.head = nn.Sequential(nn.BatchNorm1d(4), nn.Linear(4, 2))
        self.scales = []

    def forward(self, x, scale=1.0):
        self.scales.append(scale)
        return self.head(self.choice(self.stem(x) * scale))


def test_cpu_table_passes_the_keyword_inputs_and_counts_samples_as_told(monkeypatch):
    # A clock that moves at every reading: every timed operation takes time.
    readings = itertools.count(step=0.001)
    monkeypatch.setattr(CPUTimeEvent, "measure_time", staticmethod(lambda: next(readings)))
    search_space = SearchSpaceModel(_WithKeyword()).train()
    samples = []

    def count_samples(inputs, keyword_inputs):
        samples.append(keyword_inputs)
        return 1

    x = torch.randn(1, 4)  # one sample: a batch norm in training mode would refuse it
    table = initialize_latency("cpu", search_space, (x,), {"scale": 2.0}, get_base_samples=count_samples, run_iterations=3)
    assert samples == [{"scale": 2.0}] * 3 and set(search_space.original_model.scales) == {2.0}
    assert table.latency_type == "cpu" and [len(row) for row in table.operations_latencies] == [2]
    assert all(latency > 0.0 for latency in table.operations_latencies[0])
    assert search_space.training and hook_count(search_space) == 0

    create_brannoch("cpu", search_space, get_base_samples=count_samples, **FAST_TIMING).compute((x,))
    assert samples[-1] == {}


def _pretrained_search_space():
    model = nn.Sequential(
        nn.Conv2d(3, 4, 3, padding=1),
        nn.BatchNorm2d(4),
        SearchVariantsContainer(
            [nn.Sequential(nn.Conv2d(4, 4, k, padding=k // 2), nn.BatchNorm2d(4), nn.ReLU()) for k in (1, 3, 5)]
        ),
        SearchVariantsContainer([nn.Sequential(nn.Conv2d(4, 4, k, padding=k // 2), nn.BatchNorm2d(4)) for k in (1, 3, 5)]),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(4, 2),
    )
    search_space = SearchSpaceModel(model).train()
    optimizer = PretrainOptimizer(
        search_space, torch.optim.SGD(search_space.model_parameters(), lr=0.1), check_recommended_optimizations=False
    )
    x, y = torch.randn(8, 3, 6, 6), torch.randint(0, 2, (8,))

    def closure():
        optimizer.zero_grad()
        loss = nn.functional.cross_entropy(search_space(x), y)
        loss.backward()
        return loss

    for _ in range(2):
        optimizer.step(closure)
    return search_space


def test_cpu_table_after_pretraining_keeps_the_batch_norm_statistics_and_the_architecture():
    search_space = _pretrained_search_space()
    search_space.sample([2, 1])
    buffers = {name: buffer.clone() for name, buffer in search_space.named_buffers() if "running" in name}
    assert any(not torch.equal(buffer, torch.zeros_like(buffer)) for buffer in buffers.values())
    before = _state_of(search_space)

    table = initialize_latency("cpu", search_space, (torch.randn(2, 3, 6, 6),), **FAST_TIMING)

    assert all(torch.equal(buffer, dict(search_space.named_buffers())[name]) for name, buffer in buffers.items())
    assert _state_of(search_space) == before
    assert [len(row) for row in table.operations_latencies] == [3, 3]
    assert _flat(extract_latency_container(search_space)) == pytest.approx(_flat(table))
    # The hooks are gone: later passes are not timed into anything.
    search_space(torch.randn(2, 3, 6, 6))
    assert hook_count(search_space) == before[1]


class _Clock:
    """A clock that moves only when told to sleep: timings that no machine
    load can change."""

    def __init__(self):
        self.now = 0.0

    def read(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class _Work(nn.Module):
    """An operation that takes ``milliseconds`` of the clock."""

    def __init__(self, clock, milliseconds):
        super().__init__()
        self.clock, self.milliseconds = clock, milliseconds

    def forward(self, x):
        self.clock.sleep(self.milliseconds / 1000.0)
        return x


class _SlowHookEstimator(PytorchLatencyEstimator):
    """The estimator, with hooks that take 20 ms of ``clock`` before every
    operation."""

    clock = _Clock()

    def __init__(self, model, latency_type, **options):
        self._slow = [
            operation.register_forward_pre_hook(lambda module, inputs: self.clock.sleep(0.02))
            for block in model.search_blocks
            for operation in block.operations
        ]
        super().__init__(model, latency_type, **options)

    def remove_hooks(self):
        super().remove_hooks()
        for handle in self._slow:
            handle.remove()


def test_the_estimators_own_hook_cost_is_kept_out_of_the_constant_latency(monkeypatch):
    # The hooks' 40 ms per pass (two blocks) would land in the constant part;
    # the passes without hooks show that the operations are all the work.
    clock = _Clock()
    monkeypatch.setattr(_SlowHookEstimator, "clock", clock)
    monkeypatch.setattr(CPUTimeEvent, "measure_time", staticmethod(clock.read))
    monkeypatch.setattr(brindlemoor, "PytorchLatencyEstimator", _SlowHookEstimator)
    blocks = [SearchVariantsContainer([_Work(clock, ms) for ms in (1.0, 2.0, 3.0)]) for _ in range(2)]
    search_space = SearchSpaceModel(nn.Sequential(*blocks))
    table = initialize_latency("cpu", search_space, (torch.randn(1, 3),), **FAST_TIMING)
    assert table.operations_latencies == [pytest.approx([1.0, 2.0, 3.0])] * 2
    assert table.constant_latency == pytest.approx(0.0, abs=1e-9)
    assert hook_count(search_space) == 0


@requires_cuda
def test_cuda_table():
    search_space = toy_search_space().cuda()
    with pytest.raises(RuntimeError, match="^Search space should be on cpu$"):
        create_brannoch("cpu", search_space)
    table = initialize_latency("cuda", search_space, (torch.randn(2, 3, 8, 8, device="cuda"),), **FAST_TIMING)
    assert table.latency_type == "cuda"


def test_the_cuda_calculator_refuses_a_search_space_on_the_cpu():
    with pytest.raises(RuntimeError, match="^Search space should be on gpu$"):
        SearchSpacePytorchCudaLatencyCalculator(toy_search_space())


# Timing needs blocks of equal numbers of operations.
_TIMED_SPACES = {
    "kernels-then-stride": (
        lambda: nn.Sequential(
            nn.Conv2d(3, 8, 1), SearchVariantsContainer([nn.Conv2d(8, 8, 1), nn.Conv2d(8, 8, 3, padding=1)]),
            _stride_choice(), nn.Conv2d(8, 2, 1),
        ),
        _IMAGE,
    ),
}


@pytest.mark.parametrize(
    "space, message",
    [
        (
            "stride-then-convolutions",
            r"^The operations of a search block return outputs that differ \(search block #0: operation 0 returns "
            r"\(1, 8, 8, 8\) float32, operation 1 returns \(1, 8, 4, 4\) float32\): a timed latency table holds one "
            r"constant latency for the layers outside the search blocks and cannot time the layers after a search "
            r"block for each of its operations' outputs; a MAC table \(\"mmac.thop\", \"mmac.pthflops\" or "
            r"\"mmac.fvcore\"\) costs them for each$",
        ),
        ("kernels-then-stride", r"^[^#]*\(search block #1: operation 0 returns \(1, 8, 8, 8\) float32, "),
        ("lstm-or-gru", r"^[^#]*\(search block #0: operation 0 returns tuple\(\(1, 5, 6\) float32, tuple\("),
    ],
    ids=["stride", "second-block", "structure"],
)
def test_a_timed_table_refuses_a_block_whose_operations_return_outputs_that_differ(space, message):
    model, input_shape = _TIMED_SPACES.get(space) or _SHAPE_CHANGING_SPACES[space]
    search_space = _mixed_flags(SearchSpaceModel(model()))
    passes = []
    search_space.original_model.register_forward_pre_hook(lambda module, inputs: passes.append(len(passes)))
    search_space.sample([0] * len(search_space.search_blocks))
    before = _state_of(search_space)
    with pytest.raises(ValueError, match=message):
        initialize_latency("cpu", search_space, (torch.randn(*input_shape),), **FAST_TIMING)
    # Refused after the one untimed pass that found the outputs.
    assert _state_of(search_space) == before and search_space.latency_type is None and passes == [0]


def test_a_timed_table_of_choices_whose_outputs_agree_still_builds():
    model, input_shape = _SHAPE_CHANGING_SPACES["one-shape-every-choice"]
    search_space = SearchSpaceModel(model())
    table = initialize_latency("cpu", search_space, (torch.randn(*input_shape),), **FAST_TIMING)
    assert table.latency_type == "cpu" and [len(row) for row in table.operations_latencies] == [3, 3]
    assert min(_flat(table)) >= 0.0 and search_space.latency_type == "cpu"


@pytest.mark.parametrize("latency_type", ["mmac.thop", "cpu"])
def test_a_compiled_search_space_gets_the_table_of_the_one_it_compiles(latency_type):
    search_space = toy_search_space((2, 2))
    search_space.sample([0, 1])
    options = FAST_TIMING if latency_type == "cpu" else {}
    compiled = torch.compile(search_space, backend="eager")
    table = initialize_latency(latency_type, compiled, (torch.randn(1, 3, 4, 4),), **options)
    assert search_space.latency_type == table.latency_type and search_space.forward_architecture_int == [0, 1]
    assert [len(row) for row in table.operations_latencies] == [2, 2] and min(_flat(table)) >= 0.0
