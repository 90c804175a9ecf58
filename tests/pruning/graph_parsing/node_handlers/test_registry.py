import pytest

from nuvra.pruning.graph_parsing.node_handlers import registry
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler, register_node_handler


class _Node:
    def __init__(self, uid):
        self.operation_uid = uid


@pytest.fixture
def uids():
    names = ["test.registry.first", "test.registry.second"]
    yield names
    for name in names:
        registry._NODE_HANDLERS.pop(name, None)


def _handler(pruning_state, node):
    return None


def _other_handler(pruning_state, node):
    return None


def test_registration_returns_the_handler(uids):
    decorated = register_node_handler(uids + uids[:1])(_handler)
    assert decorated is _handler
    assert [get_node_handler(_Node(uid)) for uid in uids] == [_handler, _handler]
    # The same handler may be registered again under the same identifiers.
    register_node_handler(uids)(_handler)


def test_unknown_identifier_gives_the_default():
    assert get_node_handler(_Node("test.registry.unknown"), default_handler=_other_handler) is _other_handler
    assert get_node_handler(_Node("test.registry.unknown")) is None


def test_duplicate_identifier_is_refused_without_partial_registration(uids):
    register_node_handler(uids[1:])(_handler)
    with pytest.raises(ValueError, match="already registered for operation 'test.registry.second'"):
        register_node_handler(uids)(_other_handler)
    assert get_node_handler(_Node(uids[0])) is None
    assert get_node_handler(_Node(uids[1])) is _handler
