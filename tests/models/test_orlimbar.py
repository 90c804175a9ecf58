import itertools
import math

import pytest
import torch
import torch.nn as nn

from nuvra.models import SearchSpaceModel
from nuvra.models.mobilenet import MobileNetBaseHead, MobileNetCifarStem
from nuvra.models.operations import SearchVariantsContainer
from nuvra.models.orlimbar import (
    _build_blocks_params,
    build_frozen_simple_block_model,
    build_simple_block_model,
    make_divisible,
)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 8), 8), ((3, 8), 8), ((4, 8), 8), ((5, 8), 8), ((8, 8), 8), ((9, 8), 16), ((10, 8), 16),
        ((11, 8), 16), ((12, 8), 16), ((19, 8), 24), ((35, 8), 32), ((36, 8), 40), ((100, 8), 104),
        ((1280, 8), 1280), ((-5, 8), 8), ((20, 16), 32), ((3, 8, 1), 9),
    ],
)
def test_make_divisible(args, expected):
    result = make_divisible(*args)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("args, got", [((True, 8), "bool"), ((3.0, 8), "float"), ((3, 8, 1.0), "float")])
def test_make_divisible_takes_exact_ints(args, got):
    with pytest.raises(TypeError, match=f"expected int, got {got}"):
        make_divisible(*args)


def _layers(params):
    return [(p["in_channels"], p["out_channels"], p["stride"]) for p in params]


@pytest.mark.parametrize(
    "args, layers",
    [
        ((16, [24, 40], [2, 1], [2, 2], 1.0, 8), [(16, 24, 2), (24, 24, 1), (24, 40, 2)]),
        ((16, [24, 40], [2, 1], [2, 2], 0.5, 8), [(8, 16, 2), (16, 16, 1), (16, 24, 2)]),
        ((3, [16], [1], [1], 1.0, 8), [(8, 16, 1)]),
        ((32, [16, 24, 32], [1, 0, 2], [1, 2, 2], 1.0, 8), [(32, 16, 1), (16, 32, 2), (32, 32, 1)]),
        ((32, [16, 24], [1, 2], [1, 2], 0.75, 16), [(32, 16, 1), (16, 32, 2), (32, 32, 1)]),
        ((16, [24], [2], [(2, 1)], 1.0, 8), [(16, 24, (2, 1)), (24, 24, 1)]),
        ((16, [24], [1], [1], -1.0, 8), [(8, 8, 1)]),
    ],
    ids=["plain", "half-width", "input-rounded", "empty-block", "min-channels-divisor", "pair-stride", "negative-width"],
)
def test_layer_parameters(args, layers):
    assert _layers(_build_blocks_params(*args)) == layers


_STRINGS = ["conv_k=3", "mb_k=5_e=3", "conv_k=5_act=hardswish"]


def _frozen(**overrides):
    kwargs = dict(
        in_channels=16,
        blocks_op_name=_STRINGS,
        blocks_out_channels=[24, 32],
        blocks_count=[2, 1],
        blocks_stride=[2, 2],
        stem=MobileNetCifarStem(),
        head=MobileNetBaseHead(32, last_channels=64, num_classes=10),
    )
    kwargs.update(overrides)
    return build_frozen_simple_block_model(**kwargs)


def test_frozen_model_runs_and_names_its_state_like_an_extracted_network():
    model = _frozen()
    assert model(torch.randn(4, 3, 32, 32)).shape == (4, 10)
    assert [type(child).__name__ for child in model] == ["MobileNetBaseStem"] + ["SearchVariantsContainer"] * 3 + ["MobileNetBaseHead"]
    keys = model.state_dict().keys()
    for expected in [
        "0.stem.0.conv.weight",
        "0.stem.1.layers.depthwise.conv.weight",
        "1.search_variants.conv.weight",
        "2.search_variants.layers.expand.bn.running_mean",
        "3.search_variants.conv.weight",
        "4.head.0.conv.weight",
        "4.head.3.weight",
    ]:
        assert expected in keys
    assert model[3].search_variants.conv.stride == (2, 2) and model[2].search_variants.layers.depthwise.conv.stride == (1, 1)


def test_weights_are_initialised_only_on_request():
    torch.manual_seed(0)
    initialised = _frozen()
    torch.manual_seed(0)
    untouched = _frozen(init_weights_kn=False)
    head_weights = [m[-1].head[3].weight for m in (initialised, untouched)]
    assert head_weights[0].std() < 0.02 < head_weights[1].std()
    assert torch.all(initialised[1].search_variants.bn.weight == 1)


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        ({"blocks_op_name": _STRINGS[:2]}, ValueError, "^All block parameters lists must have the same length$"),
        ({"blocks_stride": [2]}, ValueError, "^All block parameters lists must have the same length$"),
        ({"blocks_count": (2, 1)}, TypeError, "^Argument 'blocks_count' has incorrect type \\(expected list, got tuple\\)$"),
        ({"blocks_op_name": tuple(_STRINGS)}, TypeError, "'blocks_op_name'.*expected list, got tuple"),
        ({"in_channels": 16.0}, TypeError, "'in_channels'.*expected int, got float"),
        ({"blocks_op_name": ["conv_q=1", *_STRINGS[1:]]}, KeyError, "q"),
        ({"blocks_op_name": [*_STRINGS[:2], "mb_k=4_e=3"]}, ValueError, '^Expected an odd kernel size, which keeps the spatial size, got "4"$'),
        ({"width_multiplier": math.nan}, ValueError, "^width_multiplier must be a finite number, got nan$"),
        ({"width_multiplier": -math.inf}, ValueError, "^width_multiplier must be a finite number, got -inf$"),
        ({"min_channels": 0}, ValueError, "^min_channels must be at least 1, got 0$"),
    ],
    ids=["strings-per-layer", "block-lists", "count-tuple", "strings-tuple", "float-channels", "unknown-parameter", "even-kernel",
         "nan-width", "infinite-width", "no-rounding-step"],
)
def test_frozen_builder_errors(overrides, error, message):
    with pytest.raises(error, match=message):
        _frozen(**overrides)


@pytest.fixture(scope="module")
def searchable():
    torch.manual_seed(0)
    return build_simple_block_model(
        in_channels=16,
        search_ops=["conv_k=3", "mb_k=5_e=3"],
        blocks_out_channels=[24, 32],
        blocks_count=[2, 1],
        blocks_stride=[2, 2],
        stem=MobileNetCifarStem(),
        head=MobileNetBaseHead(32, last_channels=64, num_classes=10),
    )


def test_searchable_model_has_fresh_candidates_per_layer(searchable):
    layers = list(searchable)[1:-1]
    assert all(isinstance(layer, SearchVariantsContainer) and len(layer.search_variants) == 2 for layer in layers)
    candidates = [op for layer in layers for op in layer.search_variants]
    assert len({id(op) for op in candidates}) == 6
    assert [layer.search_variants[0].conv.in_channels for layer in layers] == [16, 24, 24]


def test_every_architecture_of_the_searchable_model_runs(searchable):
    search_space = SearchSpaceModel(searchable).eval()
    x = torch.randn(1, 3, 224, 224)
    with torch.no_grad():
        for architecture in itertools.product(range(2), repeat=3):
            search_space.sample(list(architecture))
            assert search_space(x).shape == (1, 10)


def test_searchable_builder_without_operations():
    with pytest.raises(ValueError, match="^SearchVariantsContainer should contain at least one search option$"):
        build_simple_block_model(16, [], [24], [1], [1])
    assert len(build_simple_block_model(16, [], [], [], [], stem=nn.ReLU())) == 1
