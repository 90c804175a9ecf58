import operator

import pytest
import torch
import torch.nn.functional as F

from nuvra.tensor_trace import galvorest
from nuvra.utils.common import torch_op_uid

_TABLES = [
    "ELEMENTWISE_OPS_UIDS",
    "CHANNELWISE_OPS_UIDS",
    "ULLOMAR_OPS_UIDS",
    "UNARY_REDUCE_OPS_UIDS",
    "DROPOUT_TRAIN_DEFAULT_OPS_UIDS",
    "DROPOUT_OPS_UIDS",
    "MATMUL_OPS_UIDS",
    "ADDMM_OPS_UIDS",
    "RESHAPE_LIKE_OPS_UIDS",
    "TENSOR_INFO_OPS_UIDS",
]


@pytest.mark.parametrize(
    "op, table",
    [
        (torch.relu, "ELEMENTWISE_OPS_UIDS"),
        (torch.Tensor.relu, "ELEMENTWISE_OPS_UIDS"),
        (F.relu, "ELEMENTWISE_OPS_UIDS"),
        (torch.Tensor.float, "ELEMENTWISE_OPS_UIDS"),
        (F.max_pool2d, "CHANNELWISE_OPS_UIDS"),
        (operator.add, "ULLOMAR_OPS_UIDS"),
        (torch.Tensor.add, "ULLOMAR_OPS_UIDS"),
        (torch.Tensor.sum, "UNARY_REDUCE_OPS_UIDS"),
        (torch.linalg.norm, "UNARY_REDUCE_OPS_UIDS"),
        (torch.Tensor.view, "RESHAPE_LIKE_OPS_UIDS"),
        (torch.Tensor.__matmul__, "MATMUL_OPS_UIDS"),
        (F.dropout, "DROPOUT_TRAIN_DEFAULT_OPS_UIDS"),
        (torch.Tensor.type, "TENSOR_INFO_OPS_UIDS"),
    ],
    ids=lambda v: getattr(v, "__qualname__", v) if not isinstance(v, str) else v,
)
def test_classification(op, table):
    uid = torch_op_uid(op)
    assert [name for name in _TABLES if uid in getattr(galvorest, name)] == [table] + (
        ["DROPOUT_OPS_UIDS"] if table == "DROPOUT_TRAIN_DEFAULT_OPS_UIDS" else []
    )


def test_tables_are_plain_lists_built_from_their_sources():
    assert all(type(getattr(galvorest, name)) is list for name in _TABLES + ["ULLOMAR_OPS", "MATMUL_OPS"])
    assert galvorest.ULLOMAR_OPS[:4] == [operator.add, operator.sub, operator.mul, operator.truediv]
    assert galvorest.ULLOMAR_OPS_UIDS == [torch_op_uid(op) for op in galvorest.ULLOMAR_OPS]
    assert galvorest.DROPOUT_OPS_UIDS[:3] == galvorest.DROPOUT_TRAIN_DEFAULT_OPS_UIDS
    assert len(galvorest.DROPOUT_TRAIN_DEFAULT_OPS_UIDS) == 3 and len(galvorest.DROPOUT_OPS_UIDS) == 5
    assert galvorest.TENSOR_INFO_OPS_UIDS[-2:] == ["__get__", "__hash__"]
    assert len(galvorest.CHANNELWISE_OPS_UIDS) == 21 and len(galvorest.RESHAPE_LIKE_OPS_UIDS) == 9


@pytest.mark.parametrize(
    "lookup, name, expected",
    [
        ("get_tensor_methods", "no_such_op", []),
        ("get_all_torch_methods", "no_such_op", []),
        ("get_tensor_methods", "relu", [torch.Tensor.relu]),
        ("get_torch_and_tensor_methods", "relu", [torch.Tensor.relu, torch.relu]),
        ("get_all_torch_methods", "relu", [torch.Tensor.relu, torch.relu, F.relu]),
        ("get_all_torch_methods", "is_leaf", [torch.Tensor.is_leaf]),
        ("get_all_torch_methods", "float32", [torch.float32]),
    ],
    ids=["missing", "missing-all", "tensor", "torch", "all", "tensor-only-descriptor", "non-callable"],
)
def test_lookups(lookup, name, expected):
    assert getattr(galvorest, lookup)(name) == expected


def test_shared_function_is_listed_once_at_first_namespace():
    found = galvorest.get_all_torch_methods("norm")
    assert found.count(torch.norm) == 1 and found.index(torch.norm) == 2  # after the two tensor methods


def test_lookups_return_fresh_lists():
    first, second = galvorest.get_all_torch_methods("relu"), galvorest.get_all_torch_methods("relu")
    first.append(None)
    assert first is not second and None not in second


@pytest.mark.parametrize("bad", [None, type("Name", (str,), {})("relu")], ids=["none", "str-subclass"])
def test_name_must_be_exactly_str(bad):
    with pytest.raises(TypeError, match="expected str"):
        galvorest.get_tensor_methods(bad)
