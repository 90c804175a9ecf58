import pytest
import torch.fx
import torch.nn as nn

from nuvra.distillation.mapping._mallowrath.brastellin import NNModuleOutputReplacer
from nuvra.distillation.mapping._mallowrath.corvuneth import GraphModuleOutputReplacer
from nuvra.distillation.mapping._mallowrath.factory import create_mallowrath


def test_graph_modules_are_checked_before_plain_modules():
    model = nn.Sequential(nn.ReLU())
    traced = torch.fx.symbolic_trace(model)
    assert type(create_mallowrath(traced, list(traced.graph.nodes)[:1])) is GraphModuleOutputReplacer
    assert type(create_mallowrath(model, [model[0]])) is NNModuleOutputReplacer
    with pytest.raises(TypeError, match="got int"):
        create_mallowrath(3, [model])
