"""Operation lookup across the torch namespaces and the operation category
tables read by the graph handlers and gate placement."""

import operator
from typing import Any, Callable, List

import torch
import torch.nn.functional as F

from nuvra.utils.common import TensorBase, TorchLinalg, TorchSpecial, torch_ops_uids


def _add_not_exists(module: Any, fn_name: str, functions: List[Callable]) -> None:
    """Append ``module.<fn_name>`` to ``functions`` unless it is missing or an
    equal object is already listed."""
    try:
        getattr(module, fn_name)
    except Exception:
        return None
    fn = getattr(module, fn_name)
    if fn in functions:
        return None
    functions.append(fn)
    return None


def get_tensor_methods(fn_name: str) -> List[Callable]:
    """Objects named ``fn_name`` on ``torch.Tensor`` and its native base.

    >>> get_tensor_methods("relu") == [torch.Tensor.relu]
    True
    """
    functions = []
    _add_not_exists(module=torch.Tensor, fn_name=fn_name, functions=functions)
    _add_not_exists(module=TensorBase, fn_name=fn_name, functions=functions)
    return functions


def get_torch_and_tensor_methods(fn_name: str) -> List[Callable]:
    """``get_tensor_methods`` followed by the ``torch`` namespace."""
    functions = get_tensor_methods(fn_name)
    _add_not_exists(module=torch, fn_name=fn_name, functions=functions)
    return functions


def get_all_torch_methods(fn_name: str) -> List[Callable]:
    """``get_torch_and_tensor_methods`` followed by ``torch.nn.functional``,
    ``torch.functional``, ``torch.linalg``, ``torch.special`` and their native
    namespaces."""
    functions = get_torch_and_tensor_methods(fn_name)
    for module in (F, torch.functional, torch.linalg, torch.special, TorchSpecial, TorchLinalg):
        _add_not_exists(module=module, fn_name=fn_name, functions=functions)
    return functions


def _lookup_all(names: List[str], lookup: Callable[[str], List[Callable]]) -> List[Callable]:
    found = []
    for name in names:
        found.extend(lookup(name))
    return found


_ELEMENTWISE_NAMES = [
    "where",
    # activations and gating
    "celu", "elu", "elu_", "gelu", "glu", "hardshrink", "hardsigmoid", "hardswish", "hardtanh",
    "hardtanh_", "leaky_relu", "leaky_relu_", "prelu", "logsigmoid", "log_softmax", "mish", "relu",
    "relu_", "relu6", "rrelu", "rrelu_", "selu", "sign", "sign_", "expit", "sigmoid", "sigmoid_",
    "silu", "softmax", "softmin", "softplus", "softshrink", "softsign", "tanh", "tanh_", "tanhshrink",
    # unary arithmetic
    "abs", "abs_", "absolute", "absolute_", "ceil", "ceil_", "clamp", "clamp_", "clip", "clip_",
    "erf", "erf_", "exp", "exp_", "exp2", "exp2_", "floor", "floor_", "log", "log_", "log10",
    "log10_", "log1p", "log1p_", "log2", "log2_", "logit", "logit_", "neg", "neg_", "negative",
    "negative_", "normalize", "pow", "pow_", "__rpow__", "round", "round_", "rsqrt", "rsqrt_",
    "sqrt", "sqrt_", "square", "square_",
    # element types
    "float", "float32", "double", "float64", "half", "float16", "bfloat16", "complex64",
    "complex128", "cdouble", "uint8", "int8", "short", "int16", "int", "int32", "long", "int64",
    "bool", "quint8", "qint8", "quint4x2",
]  # fmt: skip

_ULLOMAR_NAMES = [
    "add", "add_", "sub", "sub_", "__rsub__", "__sub__", "subtract", "subtract_", "mul", "mul_",
    "multiply", "multiply_", "div", "div_", "__rdiv__", "divide", "divide_", "true_divide",
    "true_divide_",
]  # fmt: skip

_UNARY_REDUCE_NAMES = ["amax", "amin", "logsumexp", "mean", "nanmean", "norm", "nansum", "prod", "std", "sum", "var"]

ELEMENTWISE_OPS_UIDS = torch_ops_uids(*_lookup_all(_ELEMENTWISE_NAMES, get_all_torch_methods))

CHANNELWISE_OPS_UIDS = torch_ops_uids(
    F.adaptive_avg_pool1d,
    F.adaptive_max_pool1d,
    F.adaptive_avg_pool2d,
    F.adaptive_max_pool2d,
    F.adaptive_avg_pool3d,
    F.adaptive_max_pool3d,
    F.avg_pool1d,
    F.max_pool1d,
    F.avg_pool2d,
    F.max_pool2d,
    F.avg_pool3d,
    F.max_pool3d,
    F.upsample,
    F.upsample_nearest,
    F.upsample_bilinear,
    F.max_unpool1d,
    F.max_unpool2d,
    F.max_unpool3d,
    F.interpolate,
    F.pad,
    F.grid_sample,
)

ULLOMAR_OPS = [operator.add, operator.sub, operator.mul, operator.truediv]
for _name in _ULLOMAR_NAMES:
    ULLOMAR_OPS.extend(get_torch_and_tensor_methods(_name))
del _name

ULLOMAR_OPS_UIDS = torch_ops_uids(*ULLOMAR_OPS)

UNARY_REDUCE_OPS_UIDS = torch_ops_uids(
    *[
        fn
        for name in _UNARY_REDUCE_NAMES
        for fn in (get_all_torch_methods(name) if name == "norm" else get_torch_and_tensor_methods(name))
    ]
)

DROPOUT_TRAIN_DEFAULT_OPS_UIDS = torch_ops_uids(F.dropout, F.dropout2d, F.dropout3d)

DROPOUT_OPS_UIDS = DROPOUT_TRAIN_DEFAULT_OPS_UIDS + torch_ops_uids(F.alpha_dropout, F.feature_alpha_dropout)

MATMUL_OPS = [
    torch.matmul,
    torch.Tensor.matmul,
    torch.linalg.matmul,
    torch.Tensor.__matmul__,
    torch.mm,
    torch.Tensor.mm,
    torch.bmm,
    torch.Tensor.bmm,
]

MATMUL_OPS_UIDS = torch_ops_uids(*MATMUL_OPS)

ADDMM_OPS_UIDS = torch_ops_uids(torch.addmm, torch.Tensor.addmm)

RESHAPE_LIKE_OPS_UIDS = torch_ops_uids(
    torch.reshape,
    torch.Tensor.reshape,
    torch.Tensor.reshape_as,
    torch.Tensor.view,
    torch.Tensor.view_as,
    torch.flatten,
    torch.Tensor.flatten,
    torch.unsqueeze,
    torch.Tensor.unsqueeze,
)

TENSOR_INFO_OPS_UIDS = torch_ops_uids(*get_all_torch_methods("type")) + ["__get__", "__hash__"]
