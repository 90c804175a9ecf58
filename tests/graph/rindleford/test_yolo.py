import pytest
import torch
import torch.nn as nn

from nuvra.graph.quarvelle import ModelIntermediateRepresentation, find_pattern
from nuvra.graph.rindleford import (
    ERBlockWithBEPC3BlockMatchPattern,
    YoloC3BlockMatchPattern,
    YoloNBottlenecksMatchPattern,
    YoloV6BepC3VggBlockMatchPattern,
    YoloV6BottleRepBlockMatchPattern,
    YoloV6BottleRepVGGBlockMatchPattern,
    YoloV6RepVGGBlockMatchPattern,
)
from nuvra.graph.thimbrook import AnyActivationRule
from nuvra.models.yolo.blocks import Bottleneck, BottleNecksSequence, C3, ConvBNActivation


def _labels(pairs):
    return [label for label, _ in pairs]


def _flags(rule):
    return (rule.ignore_pred, rule.ignore_succ, rule.is_anchor)


_REPVGG_IN = ["0_conv_1", "0_conv_2"]
_CAT, _IN_CAT = {"cat"}, {"in", "cat"}


@pytest.mark.parametrize(
    "build, n_nodes, n_edges, inputs, outputs, anchors",
    [
        (lambda: YoloV6RepVGGBlockMatchPattern(1), 6, 5, _REPVGG_IN, ["0_activation"], set()),
        (lambda: YoloV6RepVGGBlockMatchPattern(1, first_bn=True), 8, 7, _REPVGG_IN + ["0_bn_1"], ["0_activation"], set()),
        (lambda: YoloV6RepVGGBlockMatchPattern(3), 22, 25, _REPVGG_IN, ["2_activation"], set()),
        (lambda: YoloV6RepVGGBlockMatchPattern(2, first_bn=True), 16, 17, _REPVGG_IN + ["0_bn_1"], ["1_activation"], set()),
        (lambda: YoloV6RepVGGBlockMatchPattern(0), 0, 0, [], [], set()),
        (lambda: YoloNBottlenecksMatchPattern(False), 7, 6, ["b0_cv1_conv"], [], _CAT),
        (lambda: YoloNBottlenecksMatchPattern(True), 9, 9, [], [], _IN_CAT),
        (lambda: YoloNBottlenecksMatchPattern(False, 2), 13, 12, ["b0_cv1_conv"], [], _CAT),
        (lambda: YoloNBottlenecksMatchPattern("yes", 2), 16, 17, [], [], _IN_CAT),
        (lambda: YoloNBottlenecksMatchPattern(True, 0), 2, 1, [], [], _IN_CAT),
        (lambda: YoloC3BlockMatchPattern(False), 11, 10, ["conv_1", "conv_2"], ["conv_3_a"], set()),
        (lambda: YoloC3BlockMatchPattern(1), 14, 14, ["conv_2", "conv_0"], ["conv_3_a"], set()),
        (lambda: YoloV6BepC3VggBlockMatchPattern(1), 44, 53, ["bep_conv_1", "bep_conv_2"], ["bep_conv_3_a"], set()),
        (lambda: YoloV6BepC3VggBlockMatchPattern(-1), 27, 31, ["bep_conv_1", "bep_conv_2"], ["bep_conv_3_a"], set()),
        (
            lambda: ERBlockWithBEPC3BlockMatchPattern(1),
            50,
            60,
            ["input_rep_vgg_0_conv_1", "input_rep_vgg_0_conv_2"],
            ["bep_conv_3_a"],
            set(),
        ),
    ],
    ids=[
        "repvgg-1",
        "repvgg-1-first-bn",
        "repvgg-3",
        "repvgg-2-first-bn",
        "repvgg-0",
        "bottlenecks-1",
        "bottlenecks-1-sc",
        "bottlenecks-2",
        "bottlenecks-2-truthy-sc",
        "bottlenecks-0-sc",
        "c3",
        "conv-c3",
        "bepc3-1",
        "bepc3-negative",
        "er-1",
    ],
)
def test_pattern_sizes_and_ends(build, n_nodes, n_edges, inputs, outputs, anchors):
    pattern = build()
    assert (len(pattern.graph.nodes), len(pattern.graph.edges)) == (n_nodes, n_edges)
    assert set(_labels(pattern.get_input_nodes())) == set(inputs)
    assert _labels(pattern.get_output_nodes()) == outputs
    assert {label for label, rule in pattern.graph.nodes(data="rule") if rule.is_anchor} == anchors


def test_repvgg_chain_links_each_activation_to_the_three_inputs_of_the_next_block():
    pattern = YoloV6RepVGGBlockMatchPattern(3)
    graph = pattern.graph
    for block in (0, 1):
        assert set(graph.successors(f"{block}_activation")) == {f"{block + 1}_{s}" for s in ("conv_1", "conv_2", "bn_1")}
    assert set(graph.predecessors("1_add_2")) == {"1_add_1", "1_bn_1"} and "0_bn_1" not in graph
    assert pattern.n_repeats == 3
    named = YoloV6RepVGGBlockMatchPattern(11, prefix="input_rep_vgg_")
    assert "input_rep_vgg_10_activation" in named.graph and "input_rep_vgg_0_conv_1" in named.graph


def test_bottle_rep_units_and_chain_shortcuts():
    plain = YoloV6BottleRepBlockMatchPattern(
        YoloV6RepVGGBlockMatchPattern(1, first_bn=True, prefix="u_cv1_"),
        YoloV6RepVGGBlockMatchPattern(1, first_bn=True, prefix="u_cv2_"),
    )
    assert _labels(plain.get_output_nodes()) == ["u_cv2_0_activation"] and "u_add" not in plain.graph
    given = ("bep_conv_1_a", AnyActivationRule())
    given[1].ignore_succ = True
    chain = YoloV6BottleRepVGGBlockMatchPattern(2, prefix="m_", input_node=given)
    assert chain.n_repeats == 2 and _flags(given[1]) == (False, True, False)
    assert _flags(chain.graph.nodes["bep_conv_1_a"]["rule"]) == (False, False, False)
    shortcuts = [("bep_conv_1_a", "m_conv_1_bottlerep_add"), ("m_conv_1_bottlerep_add", "m_block_0_bottlerep_add")]
    shortcuts.append(("m_block_0_bottlerep_add", "m_block_1_bottlerep_add"))
    assert all(edge in chain.graph.edges for edge in shortcuts)
    assert _labels(chain.get_output_nodes()) == ["m_block_1_bottlerep_add"]
    assert not any(label.startswith("m_block_2") for label in chain.graph)
    no_input = YoloV6BottleRepVGGBlockMatchPattern(1, prefix="m_")
    assert ("m_conv_1_bottlerep_cv2_0_activation", "m_block_0_bottlerep_add") in no_input.graph.edges
    assert "m_conv_1_bottlerep_add" not in no_input.graph


def test_bepc3_and_er_inner_chain_is_regular_and_joined():
    pattern = YoloV6BepC3VggBlockMatchPattern(1)
    graph = pattern.graph
    assert set(graph.successors("bep_conv_1_a")) == {
        "m_conv_1_bottlerep_cv1_0_conv_1",
        "m_conv_1_bottlerep_cv1_0_conv_2",
        "m_conv_1_bottlerep_cv1_0_bn_1",
        "m_conv_1_bottlerep_add",
    }
    assert set(graph.predecessors("bep_cat")) == {"m_block_0_bottlerep_add", "bep_conv_2_a"}
    for label in ("m_conv_1_bottlerep_cv1_0_conv_1", "m_block_0_bottlerep_add", "bep_conv_1_a"):
        assert _flags(graph.nodes[label]["rule"]) == (False, False, False)
    er = ERBlockWithBEPC3BlockMatchPattern(0)
    assert {"input_rep_vgg_0_bn_1", "input_rep_vgg_0_add_2"}.isdisjoint(er.graph)
    assert not any(label.startswith("m_block_") for label in er.graph)
    assert set(er.graph.successors("input_rep_vgg_0_activation")) == {"bep_conv_1", "bep_conv_2"}


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: YoloV6RepVGGBlockMatchPattern(True), "Argument 'n_repeats' has incorrect type (expected int, got bool)"),
        (lambda: YoloV6RepVGGBlockMatchPattern(1, prefix=None), "Argument 'prefix' has incorrect type (expected str, got NoneType)"),
        (lambda: YoloV6BottleRepVGGBlockMatchPattern(2.0), "Argument 'n_repeats' has incorrect type (expected int, got float)"),
        (
            lambda: YoloV6BottleRepBlockMatchPattern(None, None, input_node=["a", AnyActivationRule()]),
            "Argument 'input_node' has incorrect type (expected tuple, got list)",
        ),
        (lambda: YoloV6BepC3VggBlockMatchPattern(True), "Argument 'n_repeats' has incorrect type (expected int, got bool)"),
        (lambda: ERBlockWithBEPC3BlockMatchPattern(None), "Argument 'n_repeats' has incorrect type (expected int, got NoneType)"),
        (lambda: YoloNBottlenecksMatchPattern(False, True), "Argument 'n_repeats' has incorrect type (expected int, got bool)"),
    ],
    ids=["repvgg-bool", "repvgg-prefix", "chain-float", "unit-list", "bepc3-bool", "er-none", "bottlenecks-bool"],
)
def test_argument_types(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == message


def test_bottlenecks_without_skip_need_one_bottleneck():
    with pytest.raises(IndexError):
        YoloNBottlenecksMatchPattern(False, 0)
    pattern = YoloNBottlenecksMatchPattern(1, 3)
    assert pattern.match_sc == 1 and pattern.n_repeats == 3
    assert set(pattern.graph.successors("add_1")) == {"b2_cv1_conv", "add_2"}


def _conv(c_in, c_out):
    return ConvBNActivation(nn.Conv2d(c_in, c_out, 1, bias=False), nn.BatchNorm2d(c_out), nn.SiLU())


@pytest.mark.parametrize("skip", [True, False])
def test_bottlenecks_and_c3_patterns_find_a_c3_block(skip):
    bottlenecks = BottleNecksSequence([Bottleneck(_conv(8, 8), _conv(8, 8), skip) for _ in range(2)])
    model = nn.Sequential(_conv(4, 16), C3(_conv(16, 8), _conv(16, 8), _conv(16, 16), bottlenecks))
    traced = ModelIntermediateRepresentation(model)
    matches = list(find_pattern(traced, YoloNBottlenecksMatchPattern(skip, 2)))
    assert len(matches) == 1
    assert {"in", "cat"}.isdisjoint(matches[0]) and ("add_1" in matches[0]) == skip
    assert list(find_pattern(traced, YoloNBottlenecksMatchPattern(skip, 3))) == []
    fused = ModelIntermediateRepresentation(model, leaf_modules=[BottleNecksSequence])
    for zero_conv in (False, True):
        (match,) = find_pattern(fused, YoloC3BlockMatchPattern(zero_conv))
        assert ("conv_0" in match) == zero_conv and match["bottlenecks"].op == "call_module"
