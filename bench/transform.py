"""Model transformation cost: ``wrentham`` (tracing, clean-ups and a
convolution - batch norm - activation fusion pattern) over one
``torch.fx.symbolic_trace`` of the same model.

Both are timed in turn, round after round, on one torch thread, with
garbage collected outside the clock, and the median of the per-round ratios
is kept. Target: a ratio of at most 4.0. A model of ``--models`` without a
convolution - batch norm - activation chain is refused before anything is
timed.

    PYTHONPATH=src python bench/transform.py [--models resnet50 ...] [--repeats 5] [--threads 1]
"""

import torch

from _common import UnsuitableModel, compare_with_fx_trace
from nuvra.autogeneration.wrentham import PatternsNotFoundError, wrentham
from nuvra.graph.common import graph_node_as_activation, graph_node_module
from nuvra.graph.garrowind.base import SimpleSubgraphTransformPattern
from nuvra.graph.rindleford import SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.thimbrook import AnyActivationRule, BatchNormNdModuleRule, Conv2dModuleRule

MODELS = ("resnet50", "mobilenet_v2")
TARGET = 4.0


class ConvBNActivationFusion(SimpleSubgraphTransformPattern):
    """Puts a convolution, its batch norm and its activation into one module."""

    def __init__(self):
        nodes = [("conv", Conv2dModuleRule()), ("bn", BatchNormNdModuleRule()), ("act", AnyActivationRule())]
        self._pattern = SubgraphMatchPattern(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))

    @property
    def pattern(self):
        return self._pattern

    def _create_replacement_module(self, root_module, pattern_mapping):
        return torch.nn.Sequential(
            graph_node_module(root_module, pattern_mapping["conv"]),
            graph_node_module(root_module, pattern_mapping["bn"]),
            graph_node_as_activation(root_module, pattern_mapping["act"]),
        )


def main() -> int:
    def prepare(model):
        patterns = (ConvBNActivationFusion(),)
        try:
            fused = wrentham(model, patterns)
        except PatternsNotFoundError as error:
            raise UnsuitableModel("has no convolution - batch norm - activation chain to fuse") from error
        return len(list(fused.transformed_modules.children())), lambda: wrentham(model, patterns)

    return compare_with_fx_trace(__doc__, MODELS, TARGET, "fused", "wrentham ms", prepare)


if __name__ == "__main__":
    raise SystemExit(main())
