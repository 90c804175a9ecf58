import pytest

from nuvra.graph.rindleford import MergedMatchPattern, SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.thimbrook import AnyRule, TargetOpNameRule, as_anchor_node_rule, as_input_output_node_rule


def _flags(rule):
    return (rule.ignore_pred, rule.ignore_succ, rule.is_anchor)


def test_chains_and_plain_patterns():
    single = [("only", AnyRule())]
    assert connect_nodes_sequentially(single, mark_in_out=True) == []
    assert _flags(single[0][1]) == (True, True, False)
    first, last = as_anchor_node_rule(AnyRule()), as_input_output_node_rule(AnyRule())
    nodes = [("a", first), ("b", AnyRule()), ("c", last)]
    assert connect_nodes_sequentially(nodes, mark_in_out=False) == [("a", "b"), ("b", "c")]
    assert _flags(first) == (False, False, True) and _flags(last) == (True, True, False)
    shared = TargetOpNameRule("relu")
    for edges in (None, []):
        pattern = SubgraphMatchPattern([("x", shared), ("y", shared)], edges)
        assert list(pattern.graph.nodes) == ["x", "y"] and list(pattern.graph.edges) == []
        assert pattern.graph.nodes["x"]["rule"] is pattern.graph.nodes["y"]["rule"] is shared
    with pytest.raises(ValueError, match="unknown labels"):
        SubgraphMatchPattern([("x", shared)], [("x", "z")])


def test_update_adds_to_what_the_pattern_holds():
    nodes = [("conv", AnyRule()), ("act", AnyRule())]
    pattern = SubgraphMatchPattern(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))
    pattern._update(nodes=[("in", as_anchor_node_rule(AnyRule()))], edges=[("in", "conv")])
    assert list(pattern.graph.edges) == [("conv", "act"), ("in", "conv")]
    assert [label for label, _ in pattern.nodes] == ["conv", "act", "in"]
    assert [label for label, _ in pattern.get_input_nodes()] == ["conv"]
    assert [label for label, _ in pattern.get_output_nodes()] == ["act"]


def _chain(*labels):
    nodes = [(label, AnyRule()) for label in labels]
    return SubgraphMatchPattern(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))


def test_merge_chains_parts_and_keeps_their_rules():
    first, second = _chain("a1", "a2"), _chain("b1", "b2")
    merged = MergedMatchPattern(first, second)
    assert merged.edges == [("a1", "a2"), ("b1", "b2"), ("a2", "b1")]
    assert set(merged.graph.edges) == set(merged.edges)
    assert merged.get_input_nodes() == [first.nodes[0]] and merged.get_output_nodes() == [second.nodes[1]]
    assert merged.get_output_nodes()[0][1] is second.nodes[1][1]
    assert _flags(first.nodes[1][1]) == (False, False, False) and _flags(second.nodes[0][1]) == (False, False, False)


def test_merge_joins_a_repeated_label_without_an_edge():
    first = _chain("u", "out")
    repeated = AnyRule()
    second = SubgraphMatchPattern([("out", repeated), ("add", AnyRule())], [("out", "add")])
    second.graph.nodes["add"]["rule"].ignore_succ = True
    third_input = _chain("v1", "v2")
    merged = MergedMatchPattern(first, second, third_input)
    assert merged.graph.nodes["out"]["rule"] is repeated
    assert ("out", "out") not in merged.graph.edges
    assert [label for label, _ in merged.get_output_nodes()] == ["v2"]
    assert ("add", "v1") in merged.graph.edges
    with pytest.raises(ValueError):
        MergedMatchPattern()
