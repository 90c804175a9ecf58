import pytest

from tests.pruning.graph_parsing.node_handlers.helpers import GraphBuilder


@pytest.fixture
def graph():
    return GraphBuilder()
