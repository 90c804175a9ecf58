import pytest

from nuvra.graph.rindleford import (
    EfficientNetV2SInvertedResidualMatchPattern,
    EfficientNetV2SInvertedResidualSCMatchPattern,
    MobileNetBlockMatchPattern,
    MobileNetBlockSCMatchPattern,
    ResNetBlockDownsampleSCMatchPattern,
    ResNetBlockMatchPattern,
    ResNetBottleneckSCMatchPattern,
)


def _flagged(pattern, flag):
    return {label for label, rule in pattern.graph.nodes(data="rule") if getattr(rule, flag)}


@pytest.mark.parametrize(
    "pattern_class, n_nodes, n_edges, inputs, outputs, anchors",
    [
        (EfficientNetV2SInvertedResidualMatchPattern, 14, 14, {"conv_0"}, {"conv_1_bn"}, set()),
        (EfficientNetV2SInvertedResidualSCMatchPattern, 16, 17, set(), {"add"}, {"in"}),
        (MobileNetBlockMatchPattern, 8, 7, {"conv_0"}, {"conv_1_bn"}, set()),
        (MobileNetBlockSCMatchPattern, 10, 10, set(), {"add"}, {"in"}),
        (ResNetBlockMatchPattern, 5, 4, {"conv_0"}, {"conv_1_bn"}, set()),
        (ResNetBottleneckSCMatchPattern, 10, 10, set(), {"add"}, {"in"}),
        (ResNetBlockDownsampleSCMatchPattern, 9, 9, set(), {"add"}, {"in"}),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else None,
)
def test_block_patterns(pattern_class, n_nodes, n_edges, inputs, outputs, anchors):
    pattern = pattern_class()
    assert (len(pattern.graph.nodes), len(pattern.graph.edges)) == (n_nodes, n_edges)
    assert _flagged(pattern, "ignore_pred") == inputs and _flagged(pattern, "ignore_succ") == outputs
    assert _flagged(pattern, "is_anchor") == anchors


def test_skip_connection_pattern_leaves_the_plain_one_alone():
    plain = EfficientNetV2SInvertedResidualMatchPattern()
    EfficientNetV2SInvertedResidualSCMatchPattern()
    assert _flagged(plain, "ignore_pred") == {"conv_0"} and _flagged(plain, "ignore_succ") == {"conv_1_bn"}
    assert set(plain.graph.predecessors("mul")) == {"dws_a", "se_gate"}
