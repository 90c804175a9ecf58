import warnings

import pytest
import torch.nn.functional as F

from nuvra.pruning.graph_parsing.node_handlers.dropout import dropout_node_handler

_WARNING = "For proper pruning of model with dropout, dropout should be in eval mode"


@pytest.mark.parametrize(
    "operation, extra_args, kwargs, warns",
    [
        (F.dropout, (0.5, True), {}, True),
        (F.dropout, (0.5, False), {}, False),
        (F.dropout, (), {"training": False}, False),
        (F.dropout, (0.5, False), {"training": True}, False),
        (F.dropout, (), {}, True),
        (F.dropout2d, (), {}, True),
        (F.dropout3d, (), {}, True),
        (F.alpha_dropout, (), {}, False),
        (F.feature_alpha_dropout, (), {}, False),
        (F.alpha_dropout, (0.5, 1), {}, True),
        (F.dropout, (0.5, 0), {}, False),
        (F.dropout, (0.5, None), {}, False),
    ],
    ids=[
        "training", "eval", "keyword-eval", "positional-wins", "dropout-default", "dropout2d-default",
        "dropout3d-default", "alpha-default", "feature-alpha-default", "truthy-int", "falsy-int", "none",
    ],
)
def test_training_flag_decides_the_warning(graph, operation, extra_args, kwargs, warns):
    x = graph.leaf((2, 8))
    node = graph.op(operation, (x, *extra_args), (2, 8), kwargs)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dropout_node_handler(graph.state, node)
    assert [(w.category, str(w.message)) for w in caught] == ([(UserWarning, _WARNING)] if warns else [])
    assert graph.labels(node) is graph.labels(x)


def test_keyword_input_warns_then_raises(graph):
    x = graph.leaf((2, 8))
    node = graph.op(F.dropout, (), (2, 8), {"input": x})
    with pytest.warns(UserWarning, match=_WARNING), pytest.raises(NotImplementedError):
        dropout_node_handler(graph.state, node)
