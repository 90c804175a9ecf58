"""Model transformation cost: ``wrentham`` (tracing, clean-ups and a
convolution - batch norm - activation fusion pattern) over one
``torch.fx.symbolic_trace`` of the same model.

Both are timed in turn, repetition after repetition, on one torch thread, and
the best time of each is kept. Target: a ratio of at most 4.0.
"""

import argparse
import warnings

import torch
import torchvision

from _common import best_alternating_seconds
from nuvra.autogeneration.wrentham import wrentham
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
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--models", nargs="*", default=list(MODELS))
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    rows = []
    for name in options.models:
        model = getattr(torchvision.models, name)(weights=None).eval()
        patterns = (ConvBNActivationFusion(),)
        fused = wrentham(model, patterns)
        count = len(list(fused.transformed_modules.children()))
        trace, transform = best_alternating_seconds(
            lambda: torch.fx.symbolic_trace(model), lambda: wrentham(model, patterns), options.repeats
        )
        rows.append((name, count, trace, transform, transform / trace))
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<14} {'fused':>5} {'fx trace ms':>12} {'wrentham ms':>12} {'ratio':>6}  (target <= {TARGET})")
    for name, count, trace, transform, ratio in rows:
        flag = "" if ratio <= TARGET else "  above target"
        print(f"{name:<14} {count:>5} {trace * 1e3:>12.2f} {transform * 1e3:>12.2f} {ratio:>6.2f}{flag}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
