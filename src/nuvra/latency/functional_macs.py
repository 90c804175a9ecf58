"""Multiply-accumulate counts of the layers and products a forward calls as
functions, for the MAC counters whose library does not see such calls.

thop counts modules by class: a matrix product written in a forward
(``torch.matmul``, ``@``, ``torch.bmm``, ``torch.addmm``, ``torch.einsum``) or
a linear layer or convolution called as a function (``F.linear``,
``F.conv2d``, ``F.conv_transpose2d``) adds nothing to its count, and that is
how the prunable substitutes compute their attention and their grouped
convolutions. pthflops counts the nodes of a symbolic trace, which cannot
follow the substitutes' forwards, and counts no function but ``matmul`` (and
element-wise sums and products) nor any method call. ``FunctionalMacs`` is a torch function mode that counts these
calls as they run, each as the libraries count the module form of the work:
the MACs of the product, ``result.numel()`` times the contracted size; with
``bias_additions`` (pthflops' form) a linear layer or convolution with a bias
also counts the additions that pthflops counts for its layers.

Element-wise work (scaling, masks, the softmax, normalisations) is left out,
as in the attention counts of ``nuvra.latency.attention_macs``, with one
exception for fvcore, which counts the per-channel affine transform of a
normalisation into the normalisation operator (one operation per element):
the group-norm substitute normalises without an affine transform and then
scales and shifts in place, and its in-place products (``SCALING_IN_PLACE``)
count one MAC per element, so that it counts as the group norm it stands for.
"""

import math
from typing import Any, Callable, Dict, Mapping, Sequence

import torch
import torch.nn.functional as F
from torch.overrides import TorchFunctionMode

from nuvra.latency.attention_macs import attention_products_macs
from nuvra.utils.tensors import untraced

__all__ = ["FunctionalMacs", "PRODUCT_FUNCTIONS", "ATTENTION_FUNCTIONS", "SCALING_IN_PLACE"]

# A counting rule: (positional arguments, keyword arguments, result, whether
# biases count their additions) -> MACs.
_Rule = Callable[[Sequence[Any], Mapping[str, Any], Any, bool], int]


def _argument(args: Sequence[Any], kwargs: Mapping[str, Any], index: int, name: str) -> Any:
    return args[index] if len(args) > index else kwargs.get(name)


def _product(first: int, name: str) -> _Rule:
    # A matrix product whose left factor is argument ``first``: every result
    # element sums over the factor's last dimension.
    def count(args, kwargs, result, bias_additions):
        return result.numel() * _argument(args, kwargs, first, name).shape[-1]

    return count


def _linear(args, kwargs, result, bias_additions):
    weight = _argument(args, kwargs, 1, "weight")
    macs = result.numel() * weight.shape[-1]
    if bias_additions and _argument(args, kwargs, 2, "bias") is not None:
        # pthflops' count of a linear layer's bias: one addition per output feature.
        macs += weight.shape[0]
    return macs


def _convolution(args, kwargs, result, bias_additions):
    weight = _argument(args, kwargs, 1, "weight")
    macs = result.numel() * weight[0].numel()
    if bias_additions and _argument(args, kwargs, 2, "bias") is not None:
        macs += result.numel()
    return macs


def _transposed_convolution(args, kwargs, result, bias_additions):
    # Every input element is multiplied by the kernel of each output channel
    # of its group: weight ``(C_in, C_out / groups, k...)``.
    macs = _argument(args, kwargs, 0, "input").numel() * _argument(args, kwargs, 1, "weight")[0].numel()
    if bias_additions and _argument(args, kwargs, 2, "bias") is not None:
        macs += result.numel()
    return macs


def _einsum(args, kwargs, result, bias_additions):
    # One MAC per output element and per combination of the summed-over
    # subscripts; a product that sums over nothing (an outer or element-wise
    # product of several operands) multiplies once per output element, and
    # a single operand only rearranged costs nothing.
    equation, *operands = args
    if len(operands) == 1 and isinstance(operands[0], (list, tuple)):
        operands = list(operands[0])
    inputs, arrow, output = equation.replace(" ", "").partition("->")
    terms = inputs.split(",")
    sizes: Dict[str, int] = {}
    for term, operand in zip(terms, operands):
        # The subscripts before an ellipsis name the leading dimensions, those
        # after it the trailing ones; a dimension of size 1 broadcasts.
        before, _, after = term.partition("...")
        dims = list(operand.shape)
        named = list(zip(before, dims)) + list(zip(reversed(after), reversed(dims[len(before) :])))
        for letter, size in named:
            sizes[letter] = max(sizes.get(letter, 1), size)
    if not arrow:
        # Implicit output: the subscripts that occur once.
        letters = "".join(terms)
        output = "".join(letter for letter in sizes if letters.count(letter) == 1)
    summed = [size for letter, size in sizes.items() if letter not in output]
    if summed:
        return result.numel() * math.prod(summed)
    return result.numel() if len(operands) > 1 else 0


def _attention(args, kwargs, result, bias_additions):
    query, key, value = (_argument(args, kwargs, index, name) for index, name in enumerate(("query", "key", "value")))
    return attention_products_macs(query.shape, key.shape, value.shape)


def _per_element(args, kwargs, result, bias_additions):
    return result.numel()


# Matrix products and layers called as functions, for every library that does
# not see them.
PRODUCT_FUNCTIONS: Dict[Callable, _Rule] = {
    **{function: _product(0, "input") for function in (torch.matmul, torch.mm, torch.bmm)},
    **{
        method: _product(0, "self")
        for method in (torch.Tensor.matmul, torch.Tensor.__matmul__, torch.Tensor.mm, torch.Tensor.bmm)
    },
    torch.addmm: _product(1, "mat1"),
    torch.Tensor.addmm: _product(1, "mat1"),
    torch.baddbmm: _product(1, "batch1"),
    torch.Tensor.baddbmm: _product(1, "batch1"),
    torch.einsum: _einsum,
    F.linear: _linear,
    **{function: _convolution for function in (F.conv1d, F.conv2d, F.conv3d)},
    **{function: _transposed_convolution for function in (F.conv_transpose1d, F.conv_transpose2d, F.conv_transpose3d)},
}

# The fused attention function, whose two products a library may not see.
ATTENTION_FUNCTIONS: Dict[Callable, _Rule] = {F.scaled_dot_product_attention: _attention}

# In-place products: the multiply-accumulate of an affine transform applied
# after a normalisation, one per element.
SCALING_IN_PLACE: Dict[Callable, _Rule] = {torch.Tensor.mul_: _per_element}


class FunctionalMacs(TorchFunctionMode):
    """Counts the MACs of the calls of ``rules`` made while it is active.

    Args:
        rules: The counting rule of each function counted.
        counts_here: Called at each such call, in the caller's frames; the
            call is counted when it returns true (false where the library
            counts the call itself, or where the caller leaves it out).
        bias_additions: Whether a linear layer or a convolution with a bias
            also counts its bias additions, as pthflops counts its layers.

    >>> with FunctionalMacs(PRODUCT_FUNCTIONS, lambda: True) as counted:
    ...     _ = torch.ones(2, 3, 4) @ torch.ones(4, 5)
    >>> counted.macs
    120
    """

    def __init__(self, rules: Mapping[Callable, _Rule], counts_here: Callable[[], bool], bias_additions: bool = False):
        super().__init__()
        self._rules = rules
        self._counts_here = counts_here
        self._bias_additions = bias_additions
        self.macs = 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        result = func(*args, **kwargs)
        rule = self._rules.get(func)
        if rule is not None and isinstance(result, torch.Tensor) and self._counts_here():
            # Under a JIT trace (fvcore's) sizes are traced tensors: the
            # counts are read as plain integers, adding nothing to the trace.
            with untraced():
                self.macs += rule(args, kwargs, result, self._bias_additions)
        return result
