import pytest
import torch
import torch.nn as nn

from nuvra.quantization.qnn.adaptive_avg_pool2d import QuantizedAdaptiveAvgPool2d
from nuvra.quantization.qnn.add import QuantizedAdd
from nuvra.quantization.qnn.flatten import QuantizedFlatten
from nuvra.quantization.qnn.matmul import QuantizedMatmul
from nuvra.quantization.qnn.pendralux import QuantizedLayer


@pytest.mark.parametrize(
    "build, reference, inputs",
    [
        (QuantizedAdd, torch.add, [(2, 3, 4, 4), (2, 3, 1, 1)]),
        (QuantizedMatmul, torch.matmul, [(2, 3, 4), (4, 5)]),
        (lambda: QuantizedFlatten(flatten=nn.Flatten(0, -1)), nn.Flatten(0, -1), [(2, 3, 4)]),
        (lambda: QuantizedFlatten(flatten=nn.Flatten()), nn.Flatten(), [(2, 3, 4)]),
        (lambda: QuantizedAdaptiveAvgPool2d(pool=nn.AdaptiveAvgPool2d((None, 2))), nn.AdaptiveAvgPool2d((None, 2)), [(2, 3, 5, 4)]),
        (lambda: QuantizedAdaptiveAvgPool2d(pool=nn.AdaptiveAvgPool2d(3)), nn.AdaptiveAvgPool2d(3), [(2, 3, 6, 6)]),
    ],
    ids=["add-broadcast", "matmul", "flatten-all", "flatten-default", "pool-none", "pool-int"],
)
def test_simple_layers_compute_what_they_replace(build, reference, inputs):
    layer = build()
    values = [torch.randn(shape) for shape in inputs]
    assert isinstance(layer, QuantizedLayer) and isinstance(layer, nn.Module)
    assert not list(layer.parameters()) and not list(layer.buffers()) and not layer.state_dict()
    assert torch.equal(layer(*values), reference(*values))


def test_marker_is_a_plain_class():
    assert QuantizedLayer.__bases__ == (object,) and not isinstance(QuantizedLayer(), nn.Module)
    assert not isinstance(nn.Flatten(), QuantizedLayer) and not isinstance(nn.AdaptiveAvgPool2d(1), QuantizedLayer)
