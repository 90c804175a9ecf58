import pytest
import torch

from nuvra.utils.weights_manipulation.dervalith import get_dervalith


def _identity(n):
    return [(i, i) for i in range(n)]


def _window(start, size):
    return [(start + j, j) for j in range(size)]


def _kernel_with_norms(squared_norms):
    """A (2, 1, ...) weight whose squared norms summed over channels are ``squared_norms``."""
    squared_norms = torch.as_tensor(squared_norms, dtype=torch.float32)
    half = (squared_norms / 2).sqrt()
    return torch.stack([half, -half]).unsqueeze(1)


def _peak(size, *positions):
    norms = torch.zeros(size, size)
    for position in positions:
        norms[position] = 1.0
    return _kernel_with_norms(norms)


@pytest.mark.parametrize(
    "src, dst_shape, expected",
    [
        (torch.randn(4, 2, 3, 3), (8, 1, 3, 3), [_identity(3)] * 2),
        (torch.randn(4, 2, 3, 5), (4, 2, 3, 5), [_identity(3), _identity(5)]),
        (_kernel_with_norms([1.0, 4.0, 9.0, 4.0, 1.0]), (2, 1, 3), [_window(1, 3)]),
        (_peak(5, (2, 3), (3, 4), (1, 2)), (2, 1, 3, 3), [_window(1, 3), _window(2, 3)]),
        (torch.zeros(2, 2, 5, 5), (2, 2, 3, 3), [_window(0, 3)] * 2),
        (_peak(5, (4, 0), (0, 4)), (2, 1, 3, 3), [_window(0, 3), _window(2, 3)]),
        (_peak(3, (2, 1)), (2, 1, 1, 1), [[(2, 0)], [(1, 0)]]),
        (torch.randn(3, 1, 5, 5, 5), (3, 1, 3, 3, 3), None),
        (torch.randn(4, 4, 3, 3), (2, 8, 5, 5), [[(0, 1), (1, 2), (2, 3)]] * 2),
        (torch.randn(4, 4, 1, 1), (4, 4, 3, 3), [[(0, 1)]] * 2),
        (torch.randn(4, 4, 3, 3), (4, 4, 4, 4), [_identity(3)] * 2),
        (torch.randn(4, 4, 3, 3), (4, 4, 6, 6), [[(0, 1), (1, 2), (2, 3)]] * 2),
        (torch.randn(1, 1, 2, 2, 2, 2), (1, 1, 4, 4, 4, 4), [[(0, 1), (1, 2)]] * 4),
    ],
    ids=[
        "equal-kernels-other-channels",
        "equal-non-square",
        "1d-strongest-window",
        "2d-strongest-window",
        "zero-kernel-first-window",
        "tie-smaller-first-offset",
        "to-1x1",
        "3d-window",
        "grow-other-channels",
        "grow-1x1",
        "grow-odd-difference",
        "grow-to-6",
        "grow-4d-kernel",
    ],
)
def test_kernel_mappings(src, dst_shape, expected):
    mapping = get_dervalith(src, torch.empty(dst_shape))
    if expected is None:  # 3-D: check against a brute-force window search
        norms = src.square().sum(dim=(0, 1))
        best = max(
            ((i, j, k) for i in range(3) for j in range(3) for k in range(3)),
            key=lambda o: norms[o[0] : o[0] + 3, o[1] : o[1] + 3, o[2] : o[2] + 3].sum(),
        )
        expected = [_window(offset, 3) for offset in best]
    assert mapping == expected


@pytest.mark.parametrize(
    "src_shape, dst_shape, error, message",
    [
        ((2, 2, 3, 5), (2, 2, 3, 3), RuntimeError, "^Kernel pruning works only with square convolution kernels$"),
        ((2, 2, 3, 3), (2, 2, 2, 3), RuntimeError, "^Kernel pruning works only with square convolution kernels$"),
        (
            (4, 2, 5, 5),
            (2, 2, 3, 3),
            ValueError,
            r"^Have different number of channels\.Got src with shape: torch\.Size\(\[4, 2, 5, 5\]\), "
            r"dst with shape: torch\.Size\(\[2, 2, 3, 3\]\)$",
        ),
        ((1, 1, 3, 3, 3, 3), (1, 1, 1, 1, 1, 1), ValueError, "^Kernel pruning of 4-dimensional convolution is not supported$"),
        ((2, 2, 3, 3), (2, 2, 5), ValueError,
         r"^src and dst must be weights of as many dimensions: got shapes \(2, 2, 3, 3\) and \(2, 2, 5\)$"),
    ],
    ids=["source-not-square", "destination-not-square", "shrink-other-channels", "shrink-4d-kernel", "other-ranks"],
)
def test_kernel_mapping_errors(src_shape, dst_shape, error, message):
    with pytest.raises(error, match=message):
        get_dervalith(torch.randn(src_shape), torch.empty(dst_shape))
