import pytest
import torch
import torch.nn.functional as F
from torch.nn.attention import SDPBackend, sdpa_kernel
from torch.utils.flop_counter import FlopCounterMode

from nuvra.latency.functional_macs import ATTENTION_FUNCTIONS, PRODUCT_FUNCTIONS, SCALING_IN_PLACE, FunctionalMacs


def _t(*shape):
    return torch.randn(*shape)


# id: (call, bias additions pthflops counts on top of the MACs)
CALLS = {
    "matmul-broadcast": (lambda: torch.matmul(_t(2, 3, 4), _t(4, 5)), 0),
    "operator-batched": (lambda: _t(2, 3, 4) @ _t(2, 4, 5), 0),
    "method-broadcast-batches": (lambda: _t(2, 1, 3, 4).matmul(_t(5, 4, 2)), 0),
    "mm": (lambda: torch.mm(_t(3, 4), _t(4, 5)), 0),
    "bmm-method": (lambda: _t(2, 3, 4).bmm(_t(2, 4, 5)), 0),
    "addmm": (lambda: torch.addmm(_t(5), _t(3, 4), _t(4, 5)), 0),
    "baddbmm-keywords": (lambda: torch.baddbmm(_t(2, 3, 5), batch1=_t(2, 3, 4), batch2=_t(2, 4, 5)), 0),
    "linear-with-bias": (lambda: F.linear(_t(2, 5, 4), _t(6, 4), _t(6)), 6),
    "linear-without-bias": (lambda: F.linear(_t(5, 4), _t(6, 4)), 0),
    "grouped-conv2d": (lambda: F.conv2d(_t(1, 8, 6, 6), _t(16, 2, 3, 3), _t(16), groups=4), 16 * 4 * 4),
    "strided-conv1d": (lambda: F.conv1d(_t(2, 3, 9), _t(4, 3, 3), stride=2), 0),
    "conv3d": (lambda: F.conv3d(_t(1, 2, 4, 4, 4), _t(3, 2, 2, 2, 2), _t(3)), 3 * 27),
    "attention": (lambda: F.scaled_dot_product_attention(_t(1, 2, 5, 8), _t(1, 2, 7, 8), _t(1, 2, 7, 4)), 0),
}


def _torch_macs(call):
    with sdpa_kernel(SDPBackend.MATH), FlopCounterMode(display=False) as counter:
        call()
    return counter.get_total_flops() // 2


@pytest.mark.parametrize("bias_additions", [False, True], ids=["macs", "with-bias-additions"])
@pytest.mark.parametrize("name", CALLS)
def test_a_call_counts_the_macs_torch_counts(name, bias_additions):
    call, additions = CALLS[name]
    expected = _torch_macs(call) + (additions if bias_additions else 0)
    with FunctionalMacs({**PRODUCT_FUNCTIONS, **ATTENTION_FUNCTIONS}, lambda: True, bias_additions) as counted:
        call()
    assert counted.macs == expected > 0


def test_calls_are_counted_only_where_the_caller_says_and_scaling_per_element():
    calls = []
    with FunctionalMacs(PRODUCT_FUNCTIONS, lambda: calls.append(1) and False) as counted:
        torch.matmul(_t(3, 4), _t(4, 5))
        torch.relu(_t(3))
    assert (counted.macs, len(calls)) == (0, 1)
    with FunctionalMacs(SCALING_IN_PLACE, lambda: True) as counted:
        _t(2, 3, 4).mul_(2.0)
        _t(2, 3, 4).mul(2.0)
    assert counted.macs == 24
