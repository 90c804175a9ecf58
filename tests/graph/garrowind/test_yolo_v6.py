import collections

import pytest
import torch
import torch.nn as nn

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.garrowind import yolo_v6
from nuvra.graph.garrowind.yolo_v6 import Yolov6ERBepC3TransformPattern, Yolov6REPVGGBlockPattern
from nuvra.graph.quarvelle import ModelIntermediateRepresentation, find_pattern
from nuvra.graph.quollixane import TransformationParameters
from nuvra.models.operations import SearchVariantsContainer
from tests.graph.garrowind.toys import dropped_channels, randomise_batch_norms, repvgg, silence, yolo_v6_toy

_WIDTHS = (1.0, 0.5, 0.0)
_DESCRIPTORS = tuple(TransformationParameters(width_mult=w) for w in _WIDTHS)


def _transform(model, descriptors=_DESCRIPTORS):
    patterns = (Yolov6ERBepC3TransformPattern(descriptors, 1), Yolov6REPVGGBlockPattern(descriptors, 4))
    return wrentham(model, patterns)


@pytest.fixture(scope="module")
def toy():
    torch.manual_seed(0)
    model = yolo_v6_toy()
    return model, _transform(model)


def _containers(result):
    return list(result.transformed_modules.children())


def test_every_block_becomes_width_variants_that_keep_its_shape(toy):
    model, result = toy
    x = torch.randn(2, 3, 32, 32)
    stem = model[0](x)
    blocks = [(model[1], stem), (model[2], model[1](stem))]
    containers = _containers(result)
    assert len(containers) == 2 and all(isinstance(c, SearchVariantsContainer) for c in containers)
    with torch.no_grad():
        for container, (block, block_input) in zip(containers, blocks):
            expected = block(block_input)
            full, half, skip = container.search_variants
            torch.testing.assert_close(full(block_input), expected, rtol=1e-5, atol=1e-5)
            assert half(block_input).shape == skip(block_input).shape == expected.shape
            projection, _ = skip
            assert projection.stride == (2, 2) and projection.kernel_size == (1, 1)
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)


def test_half_width_structure(toy):
    _, result = toy
    er, chain = (container.search_variants[1] for container in _containers(result))
    rep_vgg, bep = er
    assert rep_vgg.rbr_identity is None and rep_vgg.rbr_dense.conv.out_channels == 16
    assert bep.cv1.conv.in_channels == bep.cv2.conv.in_channels == 16
    assert bep.cv3.conv.in_channels == 16 and bep.cv3.conv.out_channels == 32 and len(bep.m) == 2
    assert [block.rbr_dense.conv.out_channels for block in chain] == [32, 32, 32, 64]
    assert chain[0].rbr_identity is None and all(block.rbr_identity is not None for block in chain[1:])
    assert chain[3].rbr_identity(torch.randn(1, 32, 2, 2)).shape == (1, 64, 2, 2)


def _silence_repvgg_output(block, channels):
    for bn in (block.rbr_dense.bn, block.rbr_1x1.bn, block.rbr_identity):
        if bn is not None:
            silence(bn, channels)


def test_pruned_variant_is_exact_when_the_dropped_channels_carry_nothing():
    torch.manual_seed(1)
    model = yolo_v6_toy()
    er_rep_vgg, bep = model[1]
    chain = model[2]
    # Every tensor inside a block is narrowed by one channel choice: silencing
    # the channels that choice drops makes the narrow variant exact, whatever
    # the other batch norms' statistics say.
    _silence_repvgg_output(er_rep_vgg, dropped_channels(er_rep_vgg.rbr_dense.bn, 0.5))
    stream = dropped_channels(bep.cv1.bn, 0.5)
    silence(bep.cv1.bn, stream)
    for unit in bep.m:
        _silence_repvgg_output(unit.cv1, stream)
        _silence_repvgg_output(unit.cv2, stream)
    silence(bep.cv2.bn, dropped_channels(bep.cv2.bn, 0.5))
    between = dropped_channels(chain[0].rbr_dense.bn, 0.5)
    for block in chain[:3]:
        _silence_repvgg_output(block, between)
    silence(chain[3].rbr_identity, between)
    result = _transform(model, (TransformationParameters(width_mult=0.5),))
    x = torch.randn(2, 3, 32, 32)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)
    er_variant, chain_variant = _containers(result)
    assert isinstance(er_variant, nn.Sequential) and len(chain_variant) == 4


@pytest.mark.parametrize("n_repeats", [1, 2])
def test_short_chains_keep_their_ends(n_repeats):
    blocks = [repvgg(8, 8) for _ in range(n_repeats)]
    blocks[0].rbr_identity = None
    model = nn.Sequential(*blocks)
    randomise_batch_norms(model)
    model.eval()
    pattern = Yolov6REPVGGBlockPattern((TransformationParameters(width_mult=1.0),), n_repeats)
    ir = ModelIntermediateRepresentation(model)
    (mapping,) = find_pattern(ir, pattern.pattern)
    narrow = pattern._create_pruned_module(ir.graph_module, mapping, TransformationParameters(width_mult=0.25))
    assert [block.rbr_dense.conv.in_channels for block in narrow] == [8, 2][:n_repeats]
    assert narrow[-1].rbr_1x1.conv.out_channels == 8
    assert (narrow[-1].rbr_identity is not None) == (n_repeats == 2)
    x = torch.randn(1, 8, 5, 5)
    full = pattern._create_pruned_module(ir.graph_module, mapping, TransformationParameters(width_mult=1.0))
    with torch.no_grad():
        torch.testing.assert_close(full(x), model(x))
    assert isinstance(pattern._create_skip_module(ir.graph_module, mapping), nn.Identity)
    with pytest.raises(ValueError, match=r"^Number of destination channels must be > 0$"):
        pattern._create_pruned_module(ir.graph_module, mapping, TransformationParameters(width_mult=0.0))


def test_batch_norm_without_statistics_is_refused():
    model = nn.Sequential(repvgg(8, 16, 2), repvgg(16, 16))
    model[0].rbr_1x1.bn = nn.BatchNorm2d(16, track_running_stats=False)
    model.eval()
    with pytest.raises(ValueError) as info:
        wrentham(model, (Yolov6REPVGGBlockPattern((TransformationParameters(width_mult=0.5),), 2),))
    assert str(info.value) == "Batch norm's track_running_stats argument must be set to True to use pruning"
    assert "'0.rbr_1x1.bn'" in info.value.__notes__[0]


@pytest.mark.parametrize("pattern_class", [Yolov6REPVGGBlockPattern, Yolov6ERBepC3TransformPattern])
def test_argument_types(pattern_class):
    with pytest.raises(TypeError) as info:
        pattern_class([], 3)
    assert str(info.value) == "Argument 'search_variant_descriptors' has incorrect type (expected tuple, got list)"
    with pytest.raises(TypeError) as info:
        pattern_class((), True)
    assert str(info.value) == "Argument 'n_repeats' has incorrect type (expected int, got bool)"
    pattern = pattern_class(None, 3)
    assert pattern.pattern is pattern.pattern and len(pattern.search_variant_descriptors) == 5
    with pytest.raises(TypeError, match="pattern_mapping"):
        pattern._create_skip_module(None, collections.OrderedDict())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: yolo_v6._prune_bep(None, [], None, None, None, 1), "'pattern_mapping' has incorrect type (expected dict, got list)"),
        (lambda: yolo_v6._prune_bep(None, {}, None, None, None, True), "'n_repeats' has incorrect type (expected int, got bool)"),
        (lambda: yolo_v6._prune_m(None, {}, None, 1, [], ()), "'prev_dst_in_num' has incorrect type (expected tuple, got list)"),
        (lambda: yolo_v6._prune_bottle_rep(None, {}, None, (), None, ""), "'prev_dst_in_mapping' has incorrect type (expected tuple, got NoneType)"),
        (lambda: yolo_v6._get_conv_variants(None, {}, 1, None, None, init_w_const=0), "'init_w_const' has incorrect type (expected float, got int)"),
    ],
    ids=["bep-mapping", "bep-repeats", "m-counts", "unit-mappings", "conv-init"],
)
def test_builder_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == "Argument " + message
