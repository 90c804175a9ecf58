import math
import warnings

import pytest
import torch
import torch.nn as nn

from nuvra.experimental.resolution_search.grisholm import ConstantResolutionStrategy, InterpolationUserWarning
from nuvra.experimental.resolution_search.ottelquin import ResolutionSearcherWithFixedLatencyIterator
from nuvra.latency import extract_latency_container, initialize_latency, min_latency
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import ConvBN, SearchVariantsContainer
from nuvra.optimize.search import FixedLatencySearchOptimizer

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
    ],
    ids=["corrected", "unchanged"],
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


@pytest.mark.parametrize(
    "arguments, options, error, message",
    [
        ((64, 256), {}, ValueError, r"^The latency budget 1e-06 is not met at any resolution from 64 to 256"),
        ((100, 110), {"do_fix_resolution": False}, ValueError, "is not longer than the resolution tolerance 16$"),
        ((256, 64), {"do_fix_resolution": False}, ValueError, "^min_resolution must be < max_resolution$"),
        ((64, 256), {"do_fix_resolution": False, "unknown": 1}, ValueError, r"""^Got unknown kwargs "\{'unknown': 1\}"$"""),
        ((True, 256), {}, TypeError, r"^Argument 'min_resolution' has incorrect type \(expected int, got bool\)$"),
    ],
    ids=["unreachable-budget", "range-within-tolerance", "reversed-range", "unknown-option", "bool-resolution"],
)
def test_construction_errors(arguments, options, error, message):
    space = _space()
    with pytest.raises(error, match=message):
        ResolutionSearcherWithFixedLatencyIterator(_optimizer(space, 1e-6), _loader(1), "mmac.thop", *arguments, **options)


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
        with pytest.raises(ValueError, match="^Target metric must not be NaN$"):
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
