import pytest
import torch
import torch.nn as nn

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.common import graph_node_module
from nuvra.graph.garrowind.base import PrunedSubgraphTransformPattern
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import SubgraphMatchPattern
from nuvra.graph.thimbrook import Conv2dModuleRule, as_input_output_node_rule
from nuvra.models.operations import SearchVariantsContainer


class _ConvWidths(PrunedSubgraphTransformPattern):
    """Rebuilds one convolution with a width-scaled output."""

    _MATCH_PATTERN = SubgraphMatchPattern([("conv", as_input_output_node_rule(Conv2dModuleRule()))])

    @property
    def pattern(self):
        return self._MATCH_PATTERN

    @staticmethod
    def _create_pruned_module(root_module, pattern_mapping, descriptor):
        conv = graph_node_module(root_module, pattern_mapping["conv"])
        return nn.Conv2d(conv.in_channels, round(conv.out_channels * descriptor.width_mult), 1)

    @staticmethod
    def _create_skip_module(root_module, pattern_mapping):
        return nn.Identity()


def _descriptors(*widths):
    return tuple(TransformationParameters(width_mult=w) for w in widths)


def test_variants_replace_the_match_in_descriptor_order():
    result = wrentham(nn.Sequential(nn.Conv2d(4, 4, 1)).eval(), (_ConvWidths(None),))
    (container,) = result.transformed_modules.children()
    assert isinstance(container, SearchVariantsContainer) and not result.training
    assert [type(v).__name__ for v in container.search_variants] == ["Conv2d"] * 4 + ["Identity"]
    assert [v.out_channels for v in list(container.search_variants)[:4]] == [4, 3, 2, 1]
    assert result(torch.randn(1, 4, 2, 2)).shape == (1, 4, 2, 2)
    single = wrentham(nn.Sequential(nn.Conv2d(4, 4, 1)), (_ConvWidths(_descriptors(0.5)),))
    (only,) = single.transformed_modules.children()
    assert isinstance(only, nn.Conv2d) and only.out_channels == 2


@pytest.mark.parametrize(
    "descriptors, error, message",
    [
        ([TransformationParameters()], TypeError, r"^Argument 'search_variant_descriptors' has incorrect type \(expected tuple, got list\)$"),
        ((), ValueError, "At least one"),
        ((0.5,), TypeError, "must be TransformationParameters, got float"),
    ],
    ids=["list", "empty", "not-a-descriptor"],
)
def test_descriptor_errors(descriptors, error, message):
    with pytest.raises(error, match=message):
        _ConvWidths(descriptors)
