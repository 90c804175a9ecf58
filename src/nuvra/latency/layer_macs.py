"""Multiply-accumulate counts of layers and operators that a counting library
counts as nothing, or otherwise than the other libraries, in each library's
own extension form.

- Recurrent layers and cells (``nn.RNN``, ``nn.GRU``, ``nn.LSTM`` and their
  cells): pthflops has no rule for them and fvcore none for the operators of
  the layers, so both count them as nothing; thop's own rules add the gates'
  element-wise work, leave a projection (``proj_size``) out and take the
  batch size of an unbatched sequence from its features. Every weight matrix
  multiplies every row of every step once, in each layer and direction: the
  count is the number of rows times the summed sizes of the weight matrices,
  the rows being all positions of the input but its features (``N × L``,
  the ``L`` steps of an unbatched sequence, the rows of a packed sequence).
- Transposed convolution layers: thop and pthflops count them as
  convolutions over their output, a whole kernel at every output position,
  as if the zeros between the spread-out inputs were multiplied too. Every
  input element is multiplied by the kernel of each output channel of its
  group, as fvcore and the functional counts
  (``nuvra.latency.functional_macs``) count it.
- fvcore operators: a convolution whose padding is given as text ("same",
  "valid") runs as ``aten::_convolution_mode`` and ``torch.baddbmm`` as
  ``aten::baddbmm``, neither of which fvcore counts; its own matrix-product
  count reads the leading dimensions of the first factor only, so that a
  second factor broadcast over a batch counts once and a vector fails.

Biases count nothing, as in thop's and fvcore's counts of linear layers; in
pthflops' form (``bias_additions``) each bias vector counts its additions,
as pthflops counts those of a linear layer.
"""

import math
from typing import Any, Callable, Dict, List, Optional, Sequence

import torch
from torch import nn
from torch.nn.modules.conv import _ConvTransposeNd
from torch.nn.utils.rnn import PackedSequence

__all__ = [
    "recurrent_macs",
    "transposed_convolution_macs",
    "thop_layer_rules",
    "pthflops_layer_rule",
    "FVCORE_HANDLES",
]

_RECURRENT = (nn.RNNBase, nn.RNNCellBase)


def _rows(sequence: Any) -> int:
    # Every position of a recurrent input but its features.
    data = sequence.data if isinstance(sequence, PackedSequence) else sequence
    return math.prod(data.shape[:-1])


def recurrent_macs(module: nn.Module, inputs: Sequence[Any], bias_additions: bool = False) -> int:
    """MACs of one call of a recurrent layer or cell.

    Args:
        module: An ``nn.RNN``, ``nn.GRU``, ``nn.LSTM`` or one of their cells.
        inputs: The call's positional arguments: first the sequence,
            ``(N, L, H_in)`` or ``(L, N, H_in)``, ``(L, H_in)`` unbatched or
            packed (a cell's ``(N, H_in)`` or ``(H_in,)``).
        bias_additions: Whether each bias vector counts its additions.

    Returns:
        The count for the whole batch.

    >>> recurrent_macs(nn.LSTM(8, 16, batch_first=True), (torch.zeros(2, 5, 8),))
    15360
    """
    weights = biases = 0
    for parameter in module.parameters(recurse=False):
        if parameter.dim() == 2:
            weights += parameter.numel()
        else:
            biases += parameter.numel()
    return _rows(inputs[0]) * weights + (biases if bias_additions else 0)


def transposed_convolution_macs(
    module: _ConvTransposeNd, inputs: Sequence[Any], output: torch.Tensor, bias_additions: bool = False
) -> int:
    """MACs of one call of a transposed convolution layer.

    Args:
        module: An ``nn.ConvTranspose1d``, ``2d`` or ``3d``, weight
            ``(C_in, C_out / groups, k...)``.
        inputs: The call's positional arguments: first ``(N, C_in, ...)``
            or ``(C_in, ...)``.
        output: The call's result.
        bias_additions: Whether the bias counts one addition per output
            element.

    Returns:
        The count for the whole batch.

    >>> convolution = nn.ConvTranspose2d(3, 8, 3, stride=2)
    >>> x = torch.zeros(1, 3, 5, 5)
    >>> transposed_convolution_macs(convolution, (x,), convolution(x))
    5400
    """
    macs = inputs[0].numel() * module.weight[0].numel()
    if bias_additions and module.bias is not None:
        macs += output.numel()
    return macs


def _thop_rule(count: Callable[[nn.Module, Sequence[Any], Any], int]) -> Callable[[nn.Module, Sequence[Any], Any], None]:
    def rule(m: nn.Module, x: Sequence[Any], y: Any) -> None:
        m.total_ops += torch.DoubleTensor([int(count(m, x, y))])

    return rule


def thop_layer_rules() -> Dict[type, Callable[[nn.Module, Sequence[Any], Any], None]]:
    """thop counting functions (``m, x, y``) of the recurrent layers and
    cells and the transposed convolution layers, by class, as thop's
    ``custom_ops`` take them."""
    recurrent = _thop_rule(lambda m, x, y: recurrent_macs(m, x))
    transposed = _thop_rule(lambda m, x, y: transposed_convolution_macs(m, x, y))
    rules = {module_class: recurrent for module_class in (nn.RNN, nn.GRU, nn.LSTM, nn.RNNCell, nn.GRUCell, nn.LSTMCell)}
    rules.update({module_class: transposed for module_class in (nn.ConvTranspose1d, nn.ConvTranspose2d, nn.ConvTranspose3d)})
    return rules


def pthflops_layer_rule(module: nn.Module) -> Optional[Callable[[nn.Module, Any, Sequence[Any], Dict[str, Any]], int]]:
    """pthflops' counting-function form (``module, output, args, kwargs``)
    for a recurrent layer or cell or a transposed convolution layer; None
    for any other module."""
    if isinstance(module, _RECURRENT):
        return lambda module, output, args, kwargs: recurrent_macs(module, args, bias_additions=True)
    if isinstance(module, _ConvTransposeNd):
        return lambda module, output, args, kwargs: transposed_convolution_macs(module, args, output, True)
    return None


# fvcore's operator handles: (input values, output values) of one operator
# of its traced graph -> count.


def _shape(value: Any) -> List[int]:
    from fvcore.nn.jit_handles import get_shape

    return get_shape(value)


def _product_handle(first: int) -> Callable[[List[Any], List[Any]], int]:
    # A matrix product whose left factor is input ``first``: every result
    # element sums over the factor's last dimension.
    def handle(inputs: List[Any], outputs: List[Any]) -> int:
        return math.prod(_shape(outputs[0])) * _shape(inputs[first])[-1]

    return handle


def _convolution_mode_handle(inputs: List[Any], outputs: List[Any]) -> int:
    # aten::_convolution_mode(input, weight, bias, stride, padding, dilation,
    # groups): never transposed; weight (C_out, C_in / groups, k...).
    return math.prod(_shape(outputs[0])) * math.prod(_shape(inputs[1])[1:])


def _recurrent_handle(inputs: List[Any], outputs: List[Any]) -> int:
    # aten::lstm, gru, rnn_tanh and rnn_relu take the sequence (or the rows
    # of a packed one) first and the list of weights and biases as their last
    # list argument (after the list of initial states, for an LSTM).
    lists = [value for value in inputs if value.type().kind() == "ListType"]
    weights = sum(
        math.prod(shape) for shape in (_shape(value) for value in lists[-1].node().inputs()) if len(shape) == 2
    )
    return math.prod(_shape(inputs[0])[:-1]) * weights


FVCORE_HANDLES: Dict[str, Callable[[List[Any], List[Any]], int]] = {
    "aten::matmul": _product_handle(0),
    "aten::baddbmm": _product_handle(1),
    "aten::_convolution_mode": _convolution_mode_handle,
    **{f"aten::{name}": _recurrent_handle for name in ("lstm", "gru", "rnn_tanh", "rnn_relu")},
}
