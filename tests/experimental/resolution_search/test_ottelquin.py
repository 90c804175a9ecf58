import copy
import math

import numpy as np
import pytest
import torch
import torch.nn as nn

from nuvra.experimental.resolution_search.grisholm import ConstantResolutionStrategy, InterpolationUserWarning
from nuvra.experimental.resolution_search.ottelquin import ResolutionSearcherWithFixedLatencyIterator
from nuvra.latency import extract_latency_container, initialize_latency, min_latency
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import ConvBN, SearchVariantsContainer
from nuvra.optimize.search import FixedLatencySearchOptimizer
from nuvra.utils.trembask import default_sample_to_model_inputs

pytestmark = pytest.mark.filterwarnings("ignore::nuvra.experimental.resolution_search.grisholm.InterpolationUserWarning")


def _space():
    """Stem and two choice points of convolutions (kernel 1, 3, 5): MACs grow with the square of the resolution."""
    model = nn.Sequential(
        ConvBN(3, 4, 3, activation="relu"),
        SearchVariantsContainer([ConvBN(4, 4, k, activation="relu") for k in (1, 3, 5)]),
        SearchVariantsContainer([ConvBN(4, 4, k, activation="relu") for k in (1, 3, 5)]),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(4, 2),
    )
    return SearchSpaceModel(model).train()


def _loader(count=2, size=64):
    generator = torch.Generator().manual_seed(0)
    return [(torch.rand(4, 3, size, size, generator=generator), torch.randint(0, 2, (4,), generator=generator)) for _ in range(count)]


def _fastest(space, resolution):
    return min_latency(initialize_latency("mmac.thop", space, (torch.zeros(1, 3, resolution, resolution),)))


def _optimizer(space, budget, **options):
    return FixedLatencySearchOptimizer(space, torch.optim.Adam(space.architecture_parameters(), lr=0.05), budget, **options)


class _Recorder:
    """A strategy constructor that records the resolution of every strategy it builds."""

    def __init__(self):
        self.resolutions = []

    def __call__(self, resolution):
        self.resolutions.append(resolution)
        return ConstantResolutionStrategy(resolution)


@pytest.mark.parametrize(
    "budget_between, expected_range, probes",
    [
        ((199, 200), (64, 199), [256, 160, 208, 184, 196, 202, 199, 201, 200]),
        ((256, 257), (64, 256), [256]),
        # A budget equal to the fastest architecture's latency is met, as the
        # search optimiser's selection takes it.
        ((200, 200), (64, 200), [256, 160, 208, 184, 196, 202, 199, 201, 200]),
        ((256, 256), (64, 256), [256]),
    ],
    ids=["corrected", "unchanged", "budget-at-the-fastest-inside", "budget-at-the-fastest-at-the-top"],
)
def test_range_correction(budget_between, expected_range, probes):
    space = _space()
    low, high = budget_between
    budget = (_fastest(space, low) + _fastest(space, high)) / 2
    recorder = _Recorder()
    searcher = ResolutionSearcherWithFixedLatencyIterator(
        _optimizer(space, budget), _loader(1), "mmac.thop", 64, 256, grisholm_constructor=recorder
    )
    iterator = searcher._resolution_iterator
    assert (iterator.min_resolution, iterator.max_resolution, iterator.tol) == expected_range + (16,)
    assert recorder.resolutions == probes


def _state(space):
    """Everything a measurement may touch: the latency table (set or not), the forward architecture and the tensors."""
    latencies = [[float(operation.forward_latency) for operation in block.operations] for block in space.search_blocks]
    return (
        (space.latency_type, space.constant_latency, latencies),
        space.forward_architecture_int,
        {name: tensor.clone() for name, tensor in space.state_dict().items()},
    )


def _assert_state(space, before):
    table, architecture, tensors = _state(space)
    assert (table, architecture) == before[:2]
    assert tensors.keys() == before[2].keys() and all(torch.equal(tensors[name], before[2][name]) for name in tensors)


def _failing_after(calls, function):
    """``function`` for the first ``calls`` calls, a RuntimeError from then on."""
    made = []

    def call(*args):
        made.append(None)
        if len(made) > calls:
            raise RuntimeError("callback failed")
        return function(*args)

    return call


def _budget(budget):
    # A pair of resolutions: a budget that the fastest architecture meets
    # exactly below the second one.
    if isinstance(budget, tuple):
        return (_fastest(_space(), budget[0]) + _fastest(_space(), budget[1])) / 2
    return budget


_DICT_SAMPLES = [{"image": torch.rand(4, 3, 64, 64), "label": torch.zeros(4)}]


def _case(case_id, error, message, arguments=(64, 256), options=None, loader=None, budget=(199, 200), measured_at=32):
    """One failing construction; ``measured_at``: the resolution of the table the space holds before, or None."""
    return pytest.param(arguments, options or {}, loader, budget, measured_at, error, message, id=case_id)


_NOT_MET = r"^The latency budget 1e-06 is not met at any resolution from 64 to 256"
_FAILED = "^callback failed$"
_NO_FIX = {"do_fix_resolution": False}


@pytest.mark.parametrize(
    "arguments, options, loader, budget, measured_at, error, message",
    [
        _case("unreachable-budget", ValueError, _NOT_MET, budget=1e-6),
        _case("unreachable-budget-no-table-before", ValueError, _NOT_MET, budget=1e-6, measured_at=None),
        _case(
            "corrected-into-tolerance",
            ValueError,
            r"^Resolution range from 64 to 69 is not longer than the resolution tolerance 16$",
            budget=(69, 70),
        ),
        _case("corrected-empty-range", ValueError, "^min_resolution must be < max_resolution$", (224, 224), budget=1e6),
        _case(
            "inputs-callback-fails-mid-way",
            RuntimeError,
            _FAILED,
            options={"sample_to_model_inputs": lambda: _failing_after(2, default_sample_to_model_inputs)},
        ),
        _case(
            "strategy-callback-fails-mid-way-no-table-before",
            RuntimeError,
            _FAILED,
            options={"grisholm_constructor": lambda: _failing_after(3, ConstantResolutionStrategy)},
            measured_at=None,
        ),
        _case("empty-loader", ValueError, "^dataloader yielded no batch through the resolution strategy", loader=[]),
        _case(
            "dict-samples",
            TypeError,
            r"^Argument 'data' has incorrect type \(expected tuple, got dict\)$",
            loader=_DICT_SAMPLES,
        ),
        _case(
            "unknown-latency-type",
            ValueError,
            "^SearchSpaceLatencyCalculator for latency_type 'unknown' not found",
            options={"latency_type": "unknown"},
        ),
        _case(
            "range-within-tolerance",
            ValueError,
            "is not longer than the resolution tolerance 16$",
            (100, 110),
            options=_NO_FIX,
        ),
        _case("reversed-range", ValueError, "^min_resolution must be < max_resolution$", (256, 64), options=_NO_FIX),
        _case(
            "unknown-option",
            ValueError,
            r"""^Got unknown kwargs "\{'unknown': 1\}"$""",
            options={**_NO_FIX, "unknown": 1},
        ),
        _case(
            "bool-resolution",
            TypeError,
            r"^Argument 'min_resolution' has incorrect type \(expected int, got bool\)$",
            (True, 256),
        ),
        _case(
            "numpy-resolution",
            TypeError,
            r"^Argument 'min_resolution' has incorrect type \(expected int, got numpy.int64\)$",
            (np.int64(64), 256),
        ),
    ],
)
def test_construction_errors_change_nothing(arguments, options, loader, budget, measured_at, error, message):
    space = _space()
    if measured_at is not None:
        initialize_latency("mmac.thop", space, (torch.zeros(1, 3, measured_at, measured_at),))
    optimizer = _optimizer(space, _budget(budget))
    before, optimizer_before = _state(space), copy.deepcopy(optimizer.state_dict())
    options = {name: value() if callable(value) else value for name, value in options.items()}
    latency_type = options.pop("latency_type", "mmac.thop")
    with pytest.raises(error, match=message):
        ResolutionSearcherWithFixedLatencyIterator(
            optimizer, _loader(1) if loader is None else loader, latency_type, *arguments, **options
        )
    _assert_state(space, before)
    assert optimizer.state_dict() == optimizer_before


class _Switch:
    """Callbacks and a loader that work until the switch is turned on."""

    def __init__(self):
        self.on = False
        self.loader = _loader(1)
        self.samples = list(self.loader)

    def sample_to_model_inputs(self, sample):
        if self.on:
            raise RuntimeError("callback failed")
        return default_sample_to_model_inputs(sample)

    def grisholm_constructor(self, resolution):
        if self.on:
            raise RuntimeError("callback failed")
        return ConstantResolutionStrategy(resolution)

    def empty_loader(self, on):
        self.loader[:] = [] if on else self.samples


@pytest.mark.parametrize(
    "breaks, error, message",
    [
        ("sample_to_model_inputs", RuntimeError, "^callback failed$"),
        ("grisholm_constructor", RuntimeError, "^callback failed$"),
        ("loader", ValueError, "^dataloader yielded no batch through the resolution strategy"),
    ],
    ids=["inputs-callback-fails", "strategy-callback-fails", "loader-runs-dry"],
)
def test_failed_step_changes_nothing_and_can_be_retried(breaks, error, message):
    space = _space()
    switch = _Switch()
    options = {} if breaks == "loader" else {breaks: getattr(switch, breaks)}
    optimizer = _optimizer(space, 1e6)
    searcher = ResolutionSearcherWithFixedLatencyIterator(
        optimizer, switch.loader, "mmac.thop", 64, 256, do_fix_resolution=False, **options
    )
    assert next(searcher)[0] == 183
    searcher.set_resolution_target_metric(1.0)
    with torch.no_grad():
        for parameter in space.architecture_parameters():
            parameter.fill_(0.5)  # what a search leaves behind, which a reset would zero
    before, optimizer_before = _state(space), copy.deepcopy(optimizer.state_dict())
    switch.on = True
    switch.empty_loader(breaks == "loader")
    with pytest.raises(error, match=message):
        next(searcher)
    _assert_state(space, before)
    assert optimizer.state_dict() == optimizer_before
    with pytest.raises(RuntimeError, match="was executed before calling__next__ method"):
        searcher.set_resolution_target_metric(1.0)  # no step was started
    switch.on = False
    switch.empty_loader(False)
    resolution, _ = next(searcher)
    assert resolution == 137 and extract_latency_container(space).operations_latencies == _measured_at(137)


@pytest.mark.parametrize(
    "metric, error, message",
    [
        (math.nan, ValueError, r"^Argument 'metric' must not be NaN, got nan$"),
        (torch.tensor(math.nan), ValueError, r"^Argument 'metric' must not be NaN, got tensor\(nan\)$"),
        (None, TypeError, r"^Argument 'metric' must be a number, got None$"),
        ("0.9", TypeError, r"^Argument 'metric' must be a number, got '0\.9'$"),
        (torch.tensor([0.9, 0.1]), TypeError, r"^Argument 'metric' must be a number"),
    ],
    ids=["nan", "tensor-nan", "none", "string", "tensor-of-two"],
)
def test_refused_report_changes_nothing(metric, error, message):
    space = _space()
    searcher = ResolutionSearcherWithFixedLatencyIterator(
        _optimizer(space, 1e6), _loader(1), "mmac.thop", 64, 256, do_fix_resolution=False
    )
    next(searcher)
    searcher.set_resolution_target_metric(0.5)
    next(searcher)
    best = (searcher.best_resolution, searcher.best_architecture, searcher._best_metric)
    iterator_before, space_before = copy.deepcopy(vars(searcher._resolution_iterator)), _state(space)
    with pytest.raises(error, match=message):
        searcher.set_resolution_target_metric(metric)
    assert vars(searcher._resolution_iterator) == iterator_before
    assert (searcher.best_resolution, searcher.best_architecture, searcher._best_metric) == best
    _assert_state(space, space_before)
    with pytest.raises(RuntimeError, match="was not executed at the end of"):
        next(searcher)  # the report is still due
    searcher.set_resolution_target_metric(0.9)
    assert searcher.best_resolution == 137


def test_default_resolutions_and_calls_out_of_turn():
    space = _space()
    searcher = ResolutionSearcherWithFixedLatencyIterator(_optimizer(space, 1e6), _loader(1), "mmac.thop", 64, 256, do_fix_resolution=False)
    assert space.latency_type is None  # nothing measured at construction
    with pytest.raises(RuntimeError, match=r"set_resolution_target_metric was executed before calling__next__ method"):
        searcher.set_resolution_target_metric(1.0)
    resolutions = []
    for resolution, strategy in searcher:
        resolutions.append(resolution)
        assert isinstance(strategy, ConstantResolutionStrategy) and strategy._resolution == resolution
        assert extract_latency_container(space).operations_latencies == _measured_at(resolution)
        with pytest.raises(ValueError, match="^Argument 'metric' must not be NaN, got nan$"):
            searcher.set_resolution_target_metric(math.nan)
        searcher.set_resolution_target_metric(float(resolution))
        with pytest.raises(RuntimeError, match=r"called twice in a row between two __next__ method calls"):
            searcher.set_resolution_target_metric(1.0)
    assert resolutions == [183, 137, 211, 228, 239, 245, 249] and searcher.best_resolution == 249
    with pytest.raises(RuntimeError, match=r"was not executed at the end ofthe resolution search step$"):
        next(searcher)
    with pytest.raises(RuntimeError, match=r"was executed after the resolution search finished$"):
        searcher.set_resolution_target_metric(1000.0)


def _measured_at(resolution):
    # Square 64 x 64 images resized to the longer side stay square.
    space = _space()
    initialize_latency("mmac.thop", space, (torch.zeros(1, 3, resolution, resolution),))
    return extract_latency_container(space).operations_latencies


class _RecordingResize:
    """Resizes like the default strategy and records the resolution of every batch."""

    def __init__(self):
        self.resolutions = []

    def __call__(self, data, resolution, *args, **kwargs):
        self.resolutions.append(resolution)
        images, labels = data
        return nn.functional.interpolate(images, size=(resolution, resolution), mode="bilinear"), labels


def test_search_ends_at_the_best_resolution_with_its_state_restored():
    space = _space()
    budget = _fastest(space, 120) * 1.5
    train_loader = _loader(count=3)
    resize = _RecordingResize()
    optimizer = _optimizer(space, budget, bn_tune_dataloader=train_loader, bn_tune_batches=0, bn_validation_tune_batches=2)
    searcher = ResolutionSearcherWithFixedLatencyIterator(
        optimizer,
        _loader(1),
        "mmac.thop",
        48,
        160,
        grisholm_constructor=lambda resolution: ConstantResolutionStrategy(resolution, resize_function=resize),
    )
    kept = {}
    for resolution, strategy in searcher:
        for images, targets in strategy(train_loader):

            def closure():
                optimizer.zero_grad()
                loss = optimizer.modify_loss(nn.functional.cross_entropy(space(images), targets))
                loss.backward()
                return loss

            optimizer.step(closure)
        metric = -abs(resolution - 100)  # best near 100, not at the last resolution
        searcher.set_resolution_target_metric(metric)
        if searcher.best_resolution == resolution:
            kept[resolution] = (
                [p.detach().clone() for p in space.architecture_parameters()],
                extract_latency_container(space).operations_latencies,
                searcher.best_architecture,
            )
        resize.resolutions.clear()
    best = searcher.best_resolution
    parameters, latencies, architecture = kept[best]
    assert best != resolution and abs(best - 100) == min(abs(r - 100) for r in kept)
    assert all(torch.equal(p, k) for p, k in zip(space.architecture_parameters(), parameters))
    assert extract_latency_container(space).operations_latencies == latencies
    assert searcher.best_architecture == architecture and space.forward_architecture_int == architecture
    # The restore re-estimated the batch norms on batches resized to the best resolution.
    assert resize.resolutions == [best, best]
