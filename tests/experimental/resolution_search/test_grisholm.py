import collections
import warnings

import numpy as np
import pytest
import torch

from nuvra.experimental.resolution_search import grisholm
from nuvra.experimental.resolution_search.grisholm import (
    ConstantResolutionStrategy,
    DefaultResizeStrategy,
    InterpolationUserWarning,
    PretrainResolutionStrategy,
    resolution_resize_keep_aspect_ratio,
    resolution_round,
)


@pytest.fixture
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InterpolationUserWarning)
        yield


def _loader(*shape, count=2, labels="labels"):
    return [(torch.rand(*shape), labels) for _ in range(count)]


@pytest.mark.parametrize(
    "input_shape, resolution, divisor, output_hw",
    [
        ((8, 3, 480, 640), 224, 1, (168, 224)),
        ((8, 3, 480, 640), 224, 32, (160, 224)),
        ((8, 3, 480, 640), (200, 300), 1, (200, 300)),
        ((8, 3, 300, 300), 224, 1, (224, 224)),
        ((8, 3, 480, 640), 224.0, 1, (224, 224)),  # not an int: used for both sides
        ((8, 3, 480, 640), np.int64(100), 1, (75, 100)),  # an integer of any kind is the longer side
        ((8, 3, 480, 640), torch.tensor(100), 1, (75, 100)),
        ((8, 3, 480, 640), (np.int64(200), np.int32(300)), 1, (200, 300)),
        ((2, 3, 1, 1000), 224, 1, (1, 224)),  # the short side rounds to 0, then up to one divisor
    ],
    ids=[
        "longer-side", "divisible-32", "pair", "square", "float", "numpy-int", "tensor-int", "numpy-pair", "elongated"
    ],
)
def test_constant_strategy_shapes(quiet, input_shape, resolution, divisor, output_hw):
    strategy = ConstantResolutionStrategy(resolution)
    loader = _loader(*input_shape)
    batches = list(strategy(loader, resolution_divisible_to=divisor))
    assert len(batches) == 2
    for images, labels in batches:
        assert tuple(images.shape) == input_shape[:2] + output_hw and labels == "labels"


def test_strategies_are_lazy_and_accept_lists_but_not_named_tuples(quiet):
    calls = []
    strategy = ConstantResolutionStrategy(8, resize_function=lambda data, resolution, *a, **k: calls.append(k) or data)
    generator = strategy([[1, 2], [3, 4]], flag=True)
    assert calls == []
    assert list(generator) == [(1, 2), (3, 4)] and calls == [{"flag": True}] * 2
    Sample = collections.namedtuple("Sample", "images labels")
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected tuple, got Sample\)$"):
        next(ConstantResolutionStrategy(8)([Sample(torch.rand(1, 3, 4, 4), 0)]))


def test_labels_resized_with_the_images(quiet):
    resize = DefaultResizeStrategy(method="nearest", resize_labels=True)
    images, labels = resize((torch.rand(8, 3, 480, 640), torch.rand(8, 1, 480, 640)), 224)
    assert tuple(images.shape) == (8, 3, 168, 224) and tuple(labels.shape) == (8, 1, 168, 224)


def test_pretrain_strategy(quiet):
    fixed = PretrainResolutionStrategy(128, 129)
    # The drawn side is the longer one, the aspect ratio kept as for a constant 128.
    assert [tuple(images.shape[2:]) for images, _ in fixed(_loader(2, 3, 64, 96, count=3))] == [(85, 128)] * 3
    drawn = []
    for randomize_both_sides in (False, True):
        strategy = PretrainResolutionStrategy(
            128,
            129,
            resize_function=lambda data, resolution: drawn.append(resolution),
            randomize_both_sides=randomize_both_sides,
        )
        list(strategy([(0, 0)]))
    assert drawn == [128, (128, 128)] and all(type(side) is int for side in [drawn[0], *drawn[1]])
    np.random.seed(0)
    both = PretrainResolutionStrategy(32, 64, randomize_both_sides=True)
    shapes = [tuple(images.shape[2:]) for images, _ in both(_loader(2, 3, 16, 16, count=4))]
    np.random.seed(0)
    expected = [tuple(np.random.randint(32, 64, size=2)) for _ in range(4)]
    assert shapes == expected and any(h != w for h, w in shapes)
    empty_range = PretrainResolutionStrategy(224, 224)
    with pytest.raises(ValueError):
        next(empty_range(_loader(1, 3, 8, 8)))


def test_interpolation_advice():
    for method, start in [("bilinear", 'Using "bilinear" interpolation method for resolution search. To resize'),
                          ("bicubic", 'Using "bicubic" interpolation method for resolution search. This can be')]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            DefaultResizeStrategy(method)
        assert [w.category for w in caught] == [InterpolationUserWarning] and str(caught[0].message).startswith(start)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ConstantResolutionStrategy(224)  # the implicit default resize function warns too
        with pytest.raises(ValueError, match="^Invalid interpolation method$"):
            DefaultResizeStrategy("area")
    assert len(caught) == 1


@pytest.mark.parametrize(
    "value, divisor, expected",
    [(225, 32, 224), (240, 32, 256), (208, 32, 192), (48, 32, 64), (16, 32, 32), (0, 32, 32), (100, 3, 99)],
)
def test_make_divisible(value, divisor, expected):
    assert grisholm._make_divisible(value, divisor) == expected


def test_resolution_arithmetic():
    assert resolution_resize_keep_aspect_ratio((640, 480), 224) == (224, 168)
    assert resolution_resize_keep_aspect_ratio((1, 4), 10) == (2, 10)
    assert resolution_resize_keep_aspect_ratio((3, 4), 10) == (8, 10)
    assert resolution_round(224.9) == 224 and resolution_round((225, 240), 32) == (224, 256)
    with pytest.raises(TypeError, match=r"^Argument 'factor' has incorrect type \(expected int, got float\)$"):
        resolution_round((225, 240), 32.0)


def _images(height=480, width=640):
    return torch.rand(2, 3, height, width)


@pytest.mark.parametrize(
    "sample, resize_labels, expected",
    [
        (lambda: (_images(), "labels"), False, lambda images: (images, "labels")),
        (lambda: [_images(), "labels"], False, lambda images: (images, "labels")),
        (lambda: _images(), False, lambda images: (images,)),
        (lambda: [_images()], False, lambda images: (images,)),
        (lambda: (_images(), "labels", ["a.png"]), False, lambda images: (images, "labels", ["a.png"])),
        (lambda: (_images(), _images(), "paths"), True, lambda images: (images, images, "paths")),
    ],
    ids=["pair", "list-pair", "bare-tensor", "images-only-list", "extra-items-pass", "labels-resized-extra-pass"],
)
def test_default_resize_sample_forms(quiet, sample, resize_labels, expected):
    strategy = ConstantResolutionStrategy(224, resize_function=DefaultResizeStrategy(resize_labels=resize_labels))
    (resized,) = list(strategy([sample()]))
    shapes = [tuple(item.shape) if isinstance(item, torch.Tensor) else item for item in resized]
    assert type(resized) is tuple and shapes == list(expected((2, 3, 168, 224)))


@pytest.mark.parametrize(
    "sample, error, message",
    [
        (
            {"image": torch.rand(2, 3, 8, 8), "label": 0},
            TypeError,
            r"^Argument 'data' has incorrect type \(expected tuple, got dict\)$",
        ),
        ((), ValueError, r"^Argument 'data' must hold the images first, got an empty tuple$"),
        (
            ("images", "labels"),
            TypeError,
            r"^The images, the first item of a sample, must be a tensor of shape \(N, C, H, W\), got str$",
        ),
        (
            (torch.rand(3, 8, 8), 0),
            IndexError,
            r"^The images must be a tensor of shape \(N, C, H, W\), got shape \(3, 8, 8\)$",
        ),
    ],
    ids=["dict", "empty", "images-not-a-tensor", "images-without-batch"],
)
def test_default_resize_refused_samples(quiet, sample, error, message):
    with pytest.raises(error, match=message):
        next(ConstantResolutionStrategy(224)([sample]))


def test_mapping_samples_reach_the_resize_function_whole(quiet):
    sample = {"image": torch.rand(2, 3, 8, 8), "label": 0}
    assert next(ConstantResolutionStrategy(4, resize_function=lambda data, resolution: data)([sample])) is sample


@pytest.mark.parametrize(
    "resolution, error, message",
    [
        (True, TypeError, r"^Argument 'resize_to' has incorrect type \(expected int, got bool\)$"),
        (
            [200, 300],
            TypeError,
            r"^Argument 'resolution' must be an int or a \(height, width\) tuple, got \[200, 300\]$",
        ),
        ("224", TypeError, r"got '224'$"),
        ((224,), TypeError, r"got \(224,\)$"),
        ((224, "300"), TypeError, r"got \(224, '300'\)$"),
    ],
    ids=["bool", "list-pair", "string", "one-side-tuple", "string-side"],
)
def test_refused_resolutions(quiet, resolution, error, message):
    with pytest.raises(error, match=message):
        next(ConstantResolutionStrategy(resolution)(_loader(1, 3, 8, 8, count=1)))
