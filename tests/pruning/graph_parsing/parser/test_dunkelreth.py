import itertools
import logging

import pytest
import torch

from nuvra.pruning.graph_parsing.node_handlers import registry
from nuvra.pruning.graph_parsing.node_handlers.registry import register_node_handler
from nuvra.pruning.graph_parsing.parser.dunkelreth import (
    PruneGraphParser,
    PruneGraphParserOutput,
    _get_label_groups,
)
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.pruning.graph_parsing.tornquist.label_index import DictLabelIndex
from nuvra.tensor_trace.tracing import OpNode, ParameterNode, PlaceholderNode

_NAMES = itertools.count()
LOGGER_NAME = "nuvra.pruning.graph_parsing.parser.dunkelreth"


def _arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# Test-only operations: no handler module knows them.
def keep_first(*args):
    return args[0]


def tie_all(*args):
    return args[0]


def record_nothing(*args):
    return args[0]


@pytest.fixture(scope="module", autouse=True)
def _test_handlers():
    def keep_first_handler(pruning_state, node):
        pruning_state.node_keep_labels(node, node.collect_all_input_nodes()[0])

    def tie_all_handler(pruning_state, node):
        inputs = node.collect_all_input_nodes()
        merged = pruning_state.merge_label_groups([pruning_state.get_labels(n)[0] for n in inputs])
        pruning_state.add_node_output_info(node, [merged])

    def record_nothing_handler(pruning_state, node):
        return None

    handlers = {keep_first: keep_first_handler, tie_all: tie_all_handler, record_nothing: record_nothing_handler}
    uids = []
    for operation, handler in handlers.items():
        uid = OpNode(unique_name="probe", result_shape=None, operation=operation, args=(), kwargs={}).operation_uid
        register_node_handler([uid])(handler)
        uids.append(uid)
    yield
    for uid in uids:
        registry._NODE_HANDLERS.pop(uid)


def param(*shape):
    return ParameterNode(unique_name=f"param_{next(_NAMES)}", result_shape=torch.Size(shape), links_to_tensor_in_model=["p"])


def placeholder(shape):
    return PlaceholderNode(unique_name=f"input_{next(_NAMES)}", result_shape=None if shape is None else torch.Size(shape))


def op(operation, *inputs, shape=None, name=None, **kwargs):
    return OpNode(
        unique_name=name or f"op_{next(_NAMES)}",
        result_shape=shape,
        operation=operation,
        args=tuple(inputs),
        kwargs=kwargs,
    )


def ids(labels):
    return None if labels is None else [label.label for label in labels]


def test_constructor():
    assert PruneGraphParser.__init__.__defaults__ == (4096,)
    for value, got in [(True, "bool"), (4096.0, "float"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            PruneGraphParser(value)
        assert str(info.value) == _arg_error("max_prunable_labels", "int", got)
    with pytest.raises(TypeError) as info:
        PruneGraphParser().find_prunable_groups(())
    assert str(info.value) == _arg_error("nodes", "list", "tuple")


def test_graph_without_operations(caplog):
    caplog.set_level(logging.DEBUG)
    nodes = [param(3), placeholder((2,))]
    output = PruneGraphParser().find_prunable_groups(nodes)
    assert nodes == [] and caplog.messages == []
    assert output == PruneGraphParserOutput([], [], {}, {}, {}, {})


def test_leaves_get_labels_at_first_use_and_unused_nodes_go():
    weight, unused, x = param(4), param(6), placeholder((1, 4))
    first = op(keep_first, weight, shape=(4,))
    second = op(keep_first, x, weight, shape=(1, 4))
    nodes = [weight, unused, x, first, second]
    output = PruneGraphParser().find_prunable_groups(nodes)
    assert nodes == [weight, x, first, second]
    labels = output.channel_labels_by_nodes
    assert ids(labels[weight][0]) == [0, 1, 2, 3] and labels[x][0] is None and ids(labels[x][1]) == [4, 5, 6, 7]
    assert unused not in labels and labels[first] is labels[weight]
    assert [(ids(g.labels), g.nodes) for g in output.prunable_groups] == [([0, 1, 2, 3], {weight, first})]
    assert [(ids(g.labels), g.nodes) for g in output.unprunable_groups] == [([4, 5, 6, 7], {x, second})]
    assert output.node_users == {weight: [first, second], x: [second]}


def test_small_label_limit():
    weight = param(3, 8)
    node = op(keep_first, weight, shape=(3, 8))
    output = PruneGraphParser(4).find_prunable_groups([weight, node])
    assert [ids(entry) for entry in output.channel_labels_by_nodes[weight]] == [[0, 1, 2], None]


def test_empty_and_shapeless_inputs(caplog):
    empty, shapeless, scalar = param(8, 0, 4), placeholder(None), param()
    consumer = op(keep_first, empty, shapeless, scalar, shape=None)
    nodes = [empty, shapeless, scalar, consumer]
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    output = PruneGraphParser().find_prunable_groups(nodes)
    labels = output.channel_labels_by_nodes
    assert labels[empty] == [None, None, None] and labels[scalar] == [] and labels[shapeless] == []
    assert all(not group.labels[0].is_prunable for group in output.unprunable_groups)
    assert output.prunable_groups == []
    # The registered handler is bypassed for a shapeless input.
    assert "Handler was set to default_node_handler due to some input shapes are None" in caplog.messages
    assert 'Node handler: "default_node_handler"' in caplog.messages


@pytest.mark.parametrize("read_first", [False, True], ids=["native", "dictionaries"])
def test_an_emptied_input_keeps_its_place_in_node_sets(read_first):
    # ``a`` claims an empty shape, so the walk empties it before ``b``; its
    # former labels are later united into y's and take ``a`` along.
    y, x = placeholder((8,)), param(8)
    d = op(keep_first, y, shape=(8,))
    a = op(keep_first, x, shape=(8, 0))
    b = op(keep_first, a, shape=(8, 0))
    c = op(tie_all, x, y, shape=(8,))
    parser = PruneGraphParser()
    state = parser._state
    if read_first:
        state.nodes_by_channel_labels
    output = parser.find_prunable_groups([y, x, d, a, b, c])
    assert isinstance(state._index, DictLabelIndex) == read_first
    labels = output.channel_labels_by_nodes
    assert labels[a] == labels[b] == [None, None] and ids(labels[x][0]) == ids(labels[c][0]) == list(range(8))
    assert state.channel_label_positions_in_nodes[a] == {} and len(state.channel_label_positions_in_nodes[x]) == 8
    assert state.nodes_by_channel_labels[labels[x][0][0]] == {y, x, d, a, c}
    assert [(ids(g.labels), g.nodes) for g in output.unprunable_groups] == [(list(range(8)), {y, x, d, a, c})]


def test_debug_lines_of_one_node(caplog):
    x = placeholder((2, 3))
    node = op(keep_first, x, shape=(2, 3), name="operation_node_keep_first_1", alpha=2)
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    PruneGraphParser().find_prunable_groups([x, node])
    assert caplog.messages == [
        "Processing node #1 (\n  unique_name=operation_node_keep_first_1,\n  operation=keep_first,\n"
        "  n_args=1,\n  n_kwargs=1,\n  kwarg_keys=('alpha',),\n  result_shape=(2, 3)\n)",
        "Node inputs: ('#0',)",
        'Node handler: "keep_first_handler"',
        "Node output labels: ['[0-1]', '[2-4]']",
    ]


def test_no_debug_text_is_built_when_debug_is_off(caplog, monkeypatch):
    import nuvra.pruning.graph_parsing.parser.dunkelreth as dunkelreth

    def fail(*args, **kwargs):
        raise AssertionError("debug text built")

    monkeypatch.setattr(dunkelreth, "pretty_str_labels", fail)
    caplog.set_level(logging.INFO)
    x = placeholder((2,))
    PruneGraphParser().find_prunable_groups([x, op(keep_first, x, shape=(2,))])


@pytest.mark.parametrize(
    "make_nodes, error",
    [
        (lambda x: [x, op(record_nothing, x, shape=(2,))], KeyError),
        (lambda x: [op(keep_first, x, shape=(2,))], ValueError),
        (lambda x: (lambda a: [x, op(keep_first, a, shape=(2,)), a])(op(keep_first, x, shape=(2,))), KeyError),
    ],
    ids=["handler-records-nothing", "input-not-in-list", "input-after-consumer"],
)
def test_walk_failures(make_nodes, error):
    nodes = make_nodes(placeholder((2,)))
    before = list(nodes)
    with pytest.raises(error):
        PruneGraphParser().find_prunable_groups(nodes)
    assert nodes == before


def test_groups_and_parent_propagation():
    a, b = param(4), param(4)
    tied = op(tie_all, a, b, shape=(4,))
    nodes = [a, b, tied]
    parser = PruneGraphParser()
    output = parser.find_prunable_groups(nodes)
    ((group,),) = [output.prunable_groups]
    assert ids(group.labels) == [0, 1, 2, 3] and group.nodes == {a, b, tied}
    assert output.child_labels_by_parents == {}
    assert parser._state.next_ch_label == 0 and parser._state.channel_labels_by_nodes == {}

    # Children with a frozen member make their parent unprunable, nothing else.
    state = PruneGraphParserState()
    labels = state.generate_new_labels(3, True)
    labels[2].is_prunable = False
    holder = placeholder((3,))
    state.add_node_output_info(holder, [labels])
    parent_ok, parent_frozen = state.generate_new_parent_labels([[labels[0]], [labels[1], labels[2]]], True)
    state.add_virtual_node([parent_ok, parent_frozen])
    parser._state = state
    output = parser.find_prunable_groups([])
    assert output.child_labels_by_parents == {3: {0}, 4: {1, 2}}
    assert parent_ok.is_prunable and not parent_frozen.is_prunable and labels[1].is_prunable
    assert [ids(g.labels) for g in output.prunable_groups] == [[3]]
    assert [ids(g.labels) for g in output.unprunable_groups] == [[4]]


def test_groups_are_keyed_by_node_identity():
    state = PruneGraphParserState()
    a, b, c = state.generate_new_labels(3, True)
    state.add_virtual_node([a, b, a])
    state.add_virtual_node([a, c, a])
    first, second = state.channel_labels_by_nodes
    assert first.unique_name == second.unique_name == "virtual_node_0_0"
    prunable, unprunable = _get_label_groups(pruning_state=state)
    assert [(ids(g.labels), g.nodes) for g in prunable] == [([0], {first, second}), ([1], {first}), ([2], {second})]
    assert unprunable == []


def test_node_users_list_repeats():
    x = placeholder((2,))
    twice = op(tie_all, x, x, shape=(2,))
    output = PruneGraphParser().find_prunable_groups([x, twice])
    assert output.node_users == {x: [twice, twice]}


@pytest.mark.parametrize("fails", [False, True])
def test_garbage_collector_is_restored(fails):
    import gc

    x = placeholder((2,))
    nodes = [x, op(record_nothing if fails else keep_first, x, shape=(2,))]
    assert gc.isenabled()
    if fails:
        with pytest.raises(KeyError):
            PruneGraphParser().find_prunable_groups(nodes)
    else:
        PruneGraphParser().find_prunable_groups(nodes)
    assert gc.isenabled()
    gc.disable()
    try:
        PruneGraphParser().find_prunable_groups([])
        assert not gc.isenabled()
    finally:
        gc.enable()
