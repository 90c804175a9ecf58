import pytest
import torch

from nuvra.utils.weights_manipulation.hobbanet import (
    apply_mapping_1d,
    apply_mapping_2d,
    apply_mapping_4d,
    apply_nd_mapping,
)


def test_apply_mapping_1d_rewrites_whole_destination():
    dst = torch.full((3,), 9.0)
    assert apply_mapping_1d(torch.tensor([1.0, 2.0, 3.0, 4.0]), dst, [(3, 0), (0, 2)]) is None
    assert dst.tolist() == [4.0, 0.0, 1.0]


def test_apply_mapping_2d_copies_kernels_whole():
    src = torch.randn(8, 4, 3, 3)
    dst = torch.nn.Parameter(torch.zeros(4, 2, 3, 3))
    before = dst
    with torch.no_grad():
        apply_mapping_2d(src, dst, [(1, 0), (5, 1), (6, 2), (7, 3)], [(0, 0), (3, 1)])
    assert dst is before
    assert torch.equal(dst, src[[1, 5, 6, 7]][:, [0, 3]])
    with pytest.raises(RuntimeError):
        apply_mapping_2d(src, torch.zeros(4, 2, 5, 5), [(1, 0), (5, 1), (6, 2), (7, 3)], [(0, 0), (3, 1)])


def test_apply_mapping_4d_kernel_window():
    src = torch.randn(2, 3, 3, 3)
    dst = torch.zeros(2, 3, 2, 2)
    apply_mapping_4d(src, dst, None, None, [(1, 0), (2, 1)], [(1, 0), (2, 1)])
    assert torch.equal(dst, src[:, :, 1:, 1:])


@pytest.mark.parametrize(
    "src, dst, apply",
    [
        (torch.randn(2, 3), torch.zeros(2, 3), lambda s, d: apply_nd_mapping(s, d, None)),
        (torch.tensor([5.0]), torch.zeros(3), lambda s, d: apply_mapping_1d(s, d, None)),
        (torch.randn(2, 3, dtype=torch.float64), torch.zeros(2, 3), lambda s, d: apply_mapping_2d(s, d, None, None)),
    ],
    ids=["nd-none", "1d-broadcast", "float64-into-float32"],
)
def test_whole_copies(src, dst, apply):
    apply(src, dst)
    assert dst.dtype == torch.float32
    assert torch.equal(dst, src.to(torch.float32).expand_as(dst))


def test_repeated_destination_leaves_destination():
    dst = torch.full((3,), 9.0)
    with pytest.raises(RuntimeError, match="^Destination indices must be unique$"):
        apply_mapping_1d(torch.arange(4.0), dst, [(0, 1), (2, 1)])
    assert dst.tolist() == [9.0] * 3
