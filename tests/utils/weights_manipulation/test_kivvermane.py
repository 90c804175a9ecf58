import re

import numpy as np
import pytest
import torch

from nuvra.utils.weights_manipulation.kivvermane import (
    _get_indices_from_mapping,
    _unpack_mapping,
    check_dimension_mapping,
    get_mapping_from_bn,
    make_indices_broadcastable,
    map_tensors,
)


def _grid(*shape):
    return torch.arange(float(torch.Size(shape).numel())).reshape(shape)


S = _grid(4, 3)


MAPPING_CASES = pytest.mark.parametrize(
    "src, dst_shape, mapping, expected",
    [
        (torch.tensor([1.0, 2.0, 3.0, 4.0]), (3,), [[(3, 0), (1, 2)]], torch.tensor([4.0, 0.0, 2.0])),
        (S, (2, 2), [[(2, 0), (0, 1)], [(1, 1), (2, 0)]], torch.tensor([[S[2, 2], S[2, 1]], [S[0, 2], S[0, 1]]])),
        (S, (2, 3), [[(2, 0), (0, 1)], None], S[[2, 0]]),
        (S, (2, 3), [[(2, 0), (0, 1)]], S[[2, 0]]),
        (_grid(4, 1), (2, 5), [[(2, 0), (0, 1)], None], torch.tensor([[2.0] * 5, [0.0] * 5])),
        (S, (4, 2), [None, [(1, 0), (1, 1)]], S[:, [1, 1]]),
        (S, (4, 3), [], S),
        (_grid(2, 3, 4), (2, 3, 2), [None, None, [(3, 1)]], torch.stack([torch.zeros(2, 3), _grid(2, 3, 4)[..., 3]], -1)),
        (_grid(3, 2, 4), (2, 2, 2), [[(2, 0), (0, 1)], None, [(1, 0), (3, 1)]], _grid(3, 2, 4)[[2, 0]][..., [1, 3]]),
        (torch.tensor([1.0, 2.0, 3.0, 4.0]), (3,), [[(np.int64(3), np.int32(0)), (torch.tensor(1), 2)]], torch.tensor([4.0, 0.0, 2.0])),
    ],
    ids=[
        "1d",
        "2d-outer-product",
        "rows-whole",
        "trailing-dims-unmapped",
        "broadcast-unit-extent",
        "repeated-source-index",
        "empty-mapping-copies-all",
        "only-last-dim",
        "mapped-dims-around-unmapped",
        "numpy-and-tensor-integers",
    ],
)


@MAPPING_CASES
@pytest.mark.parametrize("inplace", [False, True], ids=["new-tensor", "in-place"])
def test_map_tensors(src, dst_shape, mapping, expected, inplace):
    dst = torch.full(dst_shape, 7.0)
    result = map_tensors(src, dst, mapping, inplace=inplace)
    assert (result is dst) == inplace and torch.equal(result, expected)
    if not inplace:
        assert torch.equal(dst, torch.full(dst_shape, 7.0))


@MAPPING_CASES
def test_index_helpers_give_the_mapping_by_one_advanced_index_assignment(src, dst_shape, mapping, expected):
    src_index, dst_index = _get_indices_from_mapping(mapping, len(dst_shape))
    as_key = lambda index: tuple(index) if isinstance(index, list) else index
    result = torch.zeros(dst_shape)
    result[as_key(dst_index)] = src[as_key(src_index)]
    assert torch.equal(result, expected)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _get_indices_from_mapping([[(0, 0)]], True), TypeError, "n_dim"),
        (lambda: _get_indices_from_mapping([[(0, 0)]], np.int64(1)), TypeError, "n_dim"),
        (lambda: make_indices_broadcastable([0], 1.0), TypeError, "new_dims"),
        (lambda: make_indices_broadcastable((0, 1), 0), TypeError, "indices"),
        (lambda: _unpack_mapping([]), ValueError, "at least one pair"),
        (lambda: _unpack_mapping([(0, 1, 2)]), ValueError, "pairs"),
        (lambda: _unpack_mapping([(0, 1), (2, 1)]), RuntimeError, "^Destination indices must be unique$"),
        (lambda: _unpack_mapping([(0, 1), (2.0, 0)]), TypeError, r"^mapping: index 2\.0 of the pair \(2\.0, 0\) is a float"),
        (lambda: make_indices_broadcastable([0, 1.5], 0), TypeError, r"^indices: index 1\.5 at position 1 is a float"),
        (lambda: make_indices_broadcastable([False], 0), TypeError, "^indices: index False at position 0 is a bool"),
    ],
    ids=[
        "n-dim-bool",
        "n-dim-numpy",
        "new-dims-float",
        "indices-tuple",
        "empty",
        "triple",
        "repeated-destination",
        "float-index",
        "float-position",
        "bool-position",
    ],
)
def test_index_helper_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_map_tensors_in_place_from_a_view_of_the_destination():
    dst = _grid(3, 3)
    expected = dst.T[:, [2, 1, 0]].clone()
    assert torch.equal(map_tensors(dst.T, dst, [None, [(2, 0), (1, 1), (0, 2)]], inplace=True), expected)


def test_map_tensors_in_place_converts_to_destination_dtype():
    src = torch.tensor([1.5, 2.5, 3.5], dtype=torch.float64)
    dst = torch.full((3,), 9.0)
    assert map_tensors(src, dst, [[(2, 0)]], inplace=True) is dst
    assert dst.dtype == torch.float32 and dst.tolist() == [3.5, 0.0, 0.0]
    assert map_tensors(src, dst, [[(2, 0)]]).dtype == torch.float64


@pytest.mark.parametrize("inplace", [False, True], ids=["new-tensor", "in-place"])
def test_map_tensors_without_mapping(inplace):
    src, dst = torch.tensor([2.0], dtype=torch.float64), torch.zeros(3)
    result = map_tensors(src, dst, None, inplace=inplace)
    assert (result is dst) == inplace
    assert result.tolist() == [2.0, 2.0, 2.0]
    # Without inplace the caller's destination is never written.
    assert dst.tolist() == ([2.0] * 3 if inplace else [0.0] * 3)


@pytest.mark.parametrize(
    "mapping, error, message",
    [
        ([[(0, 1), (2, 1)]], RuntimeError, "Destination indices must be unique"),
        ([[]], ValueError, "at least one pair"),
        ([[(0, 1, 2)]], ValueError, "pairs"),
        ([[0, 1]], ValueError, "pairs"),
        ([[(5, 0)]], IndexError, "out of bounds"),
        ([[(1.5, 0)]], TypeError, r"^mapping\[0\]: index 1\.5 of the pair \(1\.5, 0\) is a float, not an integer$"),
        ([[(0, 0), (1, True)]], TypeError, r"^mapping\[0\]: index True of the pair \(1, True\) is a bool"),
        ([[(torch.tensor(2.0), 0)]], TypeError, r"^mapping\[0\]: index tensor\(2\.\) .* is a Tensor"),
    ],
    ids=[
        "repeated-destination",
        "empty-dimension",
        "triple",
        "not-pairs",
        "index-out-of-range",
        "float-index",
        "bool-index",
        "float-tensor-index",
    ],
)
@pytest.mark.parametrize("inplace", [False, True], ids=["new-tensor", "in-place"])
def test_map_tensors_errors_leave_destination(mapping, error, message, inplace):
    dst = torch.full((3,), 7.0)
    with pytest.raises(error, match=message):
        map_tensors(torch.arange(4.0), dst, mapping, inplace=inplace)
    assert dst.tolist() == [7.0] * 3


@pytest.mark.parametrize(
    "mapping, change",
    [
        ([(0, 0), (1, 1)], lambda mapping: mapping.__setitem__(0, (2, 0))),
        ([(0, 0), (1, 1)], lambda mapping: mapping.append((0, 2))),
        ([[0, 0], [1, 1]], lambda mapping: mapping[1].__setitem__(0, 3)),
    ],
    ids=["pair-replaced", "pair-added", "list-pair-changed"],
)
def test_map_tensors_follows_a_mapping_changed_in_place(mapping, change):
    src = torch.tensor([1.0, 2.0, 3.0, 4.0])
    assert map_tensors(src, torch.zeros(3), [mapping]).tolist() == [1.0, 2.0, 0.0]
    change(mapping)
    expected = torch.zeros(3)
    for source, destination in mapping:
        expected[destination] = src[source]
    assert torch.equal(map_tensors(src, torch.zeros(3), [mapping]), expected)


@pytest.mark.parametrize(
    "make",
    [np.array, lambda pairs: [np.array(pair) for pair in pairs], torch.tensor],
    ids=["array", "list-of-arrays", "tensor"],
)
def test_map_tensors_takes_a_mapping_held_in_arrays_call_after_call(make):
    # The layer builders copy weight, bias and statistics through one mapping.
    src, mapping = torch.tensor([1.0, 2.0, 3.0, 4.0]), make([(3, 0), (1, 2)])
    for _ in range(2):
        assert map_tensors(src, torch.zeros(3), [mapping]).tolist() == [4.0, 0.0, 2.0]
    mapping[0][0] = 0
    assert map_tensors(src, torch.zeros(3), [mapping]).tolist() == [1.0, 0.0, 2.0]


def test_map_tensors_refuses_a_pair_changed_in_place_to_an_equal_float():
    # 1.0 == 1: the pairs still equal those of the earlier call.
    mapping = [(1, 0)]
    assert map_tensors(torch.arange(4.0), torch.zeros(1), [mapping]).tolist() == [1.0]
    mapping[0] = (1.0, 0)
    with pytest.raises(TypeError, match="is a float, not an integer"):
        map_tensors(torch.arange(4.0), torch.zeros(1), [mapping])


@pytest.mark.parametrize(
    "mapping, change, error, message",
    [
        ([(0, 0), (1, 1)], lambda mapping: mapping.__setitem__(1, (1.0, 1)), TypeError, "is a float"),
        ([(0, 0), (1, 1)], lambda mapping: mapping.__setitem__(0, (np.bool_(True), 0)), TypeError, "is a bool"),
        ([(0, 0), (1, 1)], lambda mapping: mapping.append((2, 2, 2)), ValueError, "pairs"),
        ([(0, 0), (1, 1)], lambda mapping: mapping.clear(), ValueError, "at least one pair"),
        ([[0, 0], [1, 1]], lambda mapping: mapping[0].__setitem__(1, 0.5), TypeError, "is a float"),
    ],
    ids=["pair-made-float", "pair-made-bool", "triple-appended", "emptied", "list-pair-made-float"],
)
def test_check_dimension_mapping_looks_again_at_a_mapping_changed_after_it_passed(mapping, change, error, message):
    for _ in range(2):
        check_dimension_mapping(mapping, "out_mapping")
    change(mapping)
    with pytest.raises(error, match=message):
        check_dimension_mapping(mapping, "out_mapping")


def test_map_tensors_unpacks_an_equal_mapping_for_its_own_extents():
    # Equal pairs over another source extent: -1 names another position.
    assert map_tensors(torch.arange(4.0), torch.zeros(1), [[(-1, 0)]]).tolist() == [3.0]
    assert map_tensors(torch.arange(5.0), torch.zeros(1), [[(-1, 0)]]).tolist() == [4.0]
    assert map_tensors(torch.arange(5.0), torch.zeros(2), [[(-1, 1)]]).tolist() == [0.0, 4.0]


def test_map_tensors_shape_error_of_unmapped_dimension():
    with pytest.raises(RuntimeError):
        map_tensors(S, torch.zeros(2, 5), [[(2, 0), (0, 1)], None])


def _bn(variances, dtype=torch.float32, track_running_stats=True):
    bn = torch.nn.BatchNorm2d(len(variances), track_running_stats=track_running_stats).to(dtype)
    if track_running_stats:
        bn.running_var = torch.tensor(variances, dtype=dtype)
    return bn


@pytest.mark.parametrize(
    "dst_channels, dtype, expected",
    [
        (2, torch.float32, [(1, 0), (3, 1)]),
        (3, torch.float32, [(1, 0), (2, 1), (3, 2)]),
        (4, torch.float32, [(0, 0), (1, 1), (2, 2), (3, 3)]),
        (10, torch.float32, [(0, 0), (1, 1), (2, 2), (3, 3)]),
        (2, torch.float16, [(1, 0), (3, 1)]),
        (2, torch.bfloat16, [(1, 0), (3, 1)]),
    ],
    ids=["two-largest", "three-largest", "all", "more-than-all", "half", "bfloat16"],
)
def test_get_mapping_from_bn(dst_channels, dtype, expected):
    assert get_mapping_from_bn(_bn([0.5, 2.0, 1.0, 3.0], dtype), dst_channels) == expected


def test_get_mapping_from_bn_keeps_lower_channel_on_ties():
    assert get_mapping_from_bn(_bn([1.0, 2.0, 2.0, 2.0]), 2) == [(1, 0), (2, 1)]


@pytest.mark.parametrize(
    "dst_channels, track_running_stats, error, message",
    [
        (0, True, ValueError, "Number of destination channels must be > 0"),
        (-1, False, ValueError, "Number of destination channels must be > 0"),
        (2, False, ValueError, "Batch norm's track_running_stats argument must be set to True to use pruning"),
        (True, True, TypeError, "Argument 'dst_channels' has incorrect type (expected int, got bool)"),
    ],
    ids=["zero", "negative-reported-first", "no-running-stats", "bool"],
)
def test_get_mapping_from_bn_errors(dst_channels, track_running_stats, error, message):
    bn = _bn([0.5, 2.0, 1.0, 3.0], track_running_stats=track_running_stats)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        get_mapping_from_bn(bn, dst_channels)


@pytest.mark.parametrize("value", [float("nan"), float("inf")], ids=["nan", "inf"])
def test_get_mapping_from_bn_refuses_a_variance_that_cannot_rank(value):
    bn = _bn([0.5, value, 1.0, 3.0])
    with pytest.raises(ValueError, match=f"^Batch norm's running variance holds {value}: it cannot rank the channels$"):
        get_mapping_from_bn(bn, 2)
    # Nothing to rank when every channel is kept.
    assert get_mapping_from_bn(bn, 4) == [(0, 0), (1, 1), (2, 2), (3, 3)]
