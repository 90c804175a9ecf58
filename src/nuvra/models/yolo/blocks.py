"""YOLOv5 and YOLOv6 building blocks assembled from ready-made layers.

Every block only stores the layers it is given under fixed attribute names and
wires them together in its forward pass; kernel sizes, strides, batch-norm
settings and activations are those of the layers passed in. The attribute
names fix the blocks' state-dictionary names, which graph patterns match
against:

- ``ConvBNActivation``: ``conv``, ``bn``, ``act``;
- ``Bottleneck``: ``cv1``, ``cv2`` (skip flag ``add``);
- ``BottleNecksSequence``: ``body``;
- ``C3``: ``cv1``, ``cv2``, ``cv3``, ``bottle``;
- ``RepVGGBlock``: ``nonlinearity``, ``rbr_identity``, ``rbr_dense``, ``rbr_1x1``;
- ``BepC3``: ``cv1``, ``cv2``, ``cv3``, ``m``;
- ``BottleRepVgg``: ``cv1``, ``cv2``.
"""

from typing import List, Optional, Union

import torch
import torch.nn as nn

from nuvra.utils.common import check_argument_type, eager_under_compile

__all__ = [
    "ConvBNActivation",
    "Bottleneck",
    "BottleNecksSequence",
    "C3",
    "RepVGGBlock",
    "BepC3",
    "BottleRepVgg",
]


class ConvBNActivation(nn.Module):
    """Convolution, batch norm and an optional activation.

    Args:
        conv: The 2-d convolution.
        bn: The batch norm that follows it.
        act: The activation, or None for none (then ``act`` is a plain
            attribute, not a child).

    >>> block = ConvBNActivation(nn.Conv2d(3, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8), nn.ReLU())
    >>> block(torch.ones(1, 3, 4, 4)).shape
    torch.Size([1, 8, 4, 4])
    >>> list(block.state_dict())[:2]
    ['conv.weight', 'bn.weight']
    """

    def __init__(self, conv: torch.nn.Conv2d, bn: torch.nn.BatchNorm2d, act: Optional[torch.nn.Module] = None):
        super().__init__()
        self.conv = conv
        self.bn = bn
        self.act = act

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """``act(bn(conv(x)))``, or ``bn(conv(x))`` without activation.

        Args:
            x: Input of shape ``(N, C_in, H, W)``.

        Returns:
            Output of shape ``(N, C_out, H_out, W_out)``.
        """
        x = self.bn(self.conv(x))
        if self.act is None:
            return x
        return self.act(x)

    @eager_under_compile
    def forward_fuse(self, x):
        """The pass once the batch norm is folded into the convolution.

        The batch norm is never applied: returns ``act(conv(x))``, or
        ``conv(x)`` when the block has no activation (``act`` is None or has
        been removed).
        """
        act = getattr(self, "act", None)
        x = self.conv(x)
        if act is None:
            return x
        return act(x)


class Bottleneck(nn.Module):
    """Two convolution blocks with an optional residual sum.

    Args:
        conv1: The first convolution block, stored as ``cv1``.
        conv2: The second convolution block, stored as ``cv2``.
        skip: Adds the input to the result when true; stored as ``add``
            unchanged.
    """

    def __init__(self, conv1: ConvBNActivation, conv2: ConvBNActivation, skip: bool):
        super().__init__()
        self.cv1 = conv1
        self.cv2 = conv2
        self.add = skip

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """``x + cv2(cv1(x))`` when ``add`` is true, else ``cv2(cv1(x))``.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of shape ``(N, C_out, H_out, W_out)``.
        """
        y = self.cv2(self.cv1(x))
        if self.add:
            return x + y
        return y


class BottleNecksSequence(nn.Module):
    """A chain of bottlenecks standing as one module.

    The chain is taken to be uniform: the width expansion and the
    construction arguments come from the first bottleneck, once.

    Args:
        bottlenecks: A sequence of ``Bottleneck`` blocks or an
            ``nn.Sequential`` of them; they are kept, not copied, as the
            children of ``body`` named ``0``, ``1``, ...

    Raises:
        IndexError: ``bottlenecks`` is empty.

    >>> def conv(c_in, c_out):
    ...     return ConvBNActivation(nn.Conv2d(c_in, c_out, 1, bias=False), nn.BatchNorm2d(c_out))
    >>> sequence = BottleNecksSequence([Bottleneck(conv(8, 4), conv(4, 8), True) for _ in range(2)])
    >>> sequence.bottlenecks_count, sequence.width_expansion, sequence.args
    (2, 0.5, {'in_channels': 8, 'skip': True})
    """

    def __init__(self, bottlenecks: Union[nn.Sequential, List[Bottleneck]]):
        super().__init__()
        first = bottlenecks[0]
        in_channels = first.cv1.conv.in_channels
        c_inner = first.cv1.conv.out_channels
        self._width_expansion = c_inner / in_channels
        self._bottlenecks_count = len(bottlenecks)
        skip = first.add
        self._args = {"in_channels": in_channels, "skip": skip}
        self.body = nn.Sequential(*bottlenecks)

    @property
    def bottlenecks_count(self) -> int:
        """The number of bottlenecks given at construction."""
        return self._bottlenecks_count

    @property
    def width_expansion(self) -> float:
        """Inner width over input width of the first bottleneck."""
        return self._width_expansion

    @property
    def args(self):
        """The dictionary with the keys "in_channels" and "skip" (the stored
        object itself)."""
        return self._args

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """The bottlenecks applied one after another.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of the last bottleneck.
        """
        return self.body(x)


class C3(nn.Module):
    """The YOLOv5 C3 block: a bottleneck branch and a parallel convolution
    concatenated along the channels.

    Args:
        cv1: Input convolution block feeding the bottlenecks.
        cv2: Parallel input convolution block.
        cv3: Output convolution block over the concatenation.
        bottlenecks: The bottleneck chain, stored as ``bottle``.
    """

    def __init__(
        self,
        cv1: ConvBNActivation,
        cv2: ConvBNActivation,
        cv3: ConvBNActivation,
        bottlenecks: BottleNecksSequence,
    ):
        super().__init__()
        self.cv1 = cv1
        self.cv2 = cv2
        self.cv3 = cv3
        self.bottle = bottlenecks

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """``cv3(cat((bottle(cv1(x)), cv2(x)), dim=1))``.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of ``cv3``.
        """
        x1 = self.bottle(self.cv1(x))
        x2 = self.cv2(x)
        return self.cv3(torch.cat((x1, x2), dim=1))


class RepVGGBlock(nn.Module):
    """RepVGG block: dense, 1x1 and optional identity branches summed, then
    an activation. The branches are always evaluated separately.

    Args:
        skip_bn: Batch norm of the identity branch, or None for no identity
            branch; stored as ``rbr_identity``.
        rbr_dense: The dense branch.
        rbr_1x1: The 1x1 branch.
        activation: Applied to the sum; stored as ``nonlinearity``.
    """

    def __init__(
        self,
        skip_bn: nn.BatchNorm2d,
        rbr_dense: ConvBNActivation,
        rbr_1x1: ConvBNActivation,
        activation: nn.Module,
    ):
        super().__init__()
        self.nonlinearity = activation
        self.rbr_identity = skip_bn
        self.rbr_dense = rbr_dense
        self.rbr_1x1 = rbr_1x1

    @eager_under_compile
    def forward(self, inputs: torch.Tensor) -> torch.Tensor:
        """``nonlinearity(rbr_dense(inputs) + rbr_1x1(inputs) [+ rbr_identity(inputs)])``.

        Args:
            inputs: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of the activation.
        """
        s = self.rbr_dense(inputs) + self.rbr_1x1(inputs)
        if self.rbr_identity is not None:
            s = s + self.rbr_identity(inputs)
        return self.nonlinearity(s)


class BepC3(nn.Module):
    """The YOLOv6 BepC3 block.

    Args:
        cv1: Input module feeding ``m``.
        cv2: Parallel input module, run only in the concatenating form.
        cv3: Output module.
        m: Inner module.
        concat: True for ``cv3(cat((m(cv1(x)), cv2(x)), dim=1))``, False for
            ``cv3(m(cv1(x)))``.

    Raises:
        TypeError: ``concat`` is not a ``bool``.
    """

    def __init__(self, cv1: nn.Module, cv2: nn.Module, cv3: nn.Module, m: nn.Module, concat: bool = True):
        super().__init__()
        check_argument_type("concat", concat, bool)
        self.cv1 = cv1
        self.cv2 = cv2
        self.cv3 = cv3
        self.concat = concat
        self.m = m

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """The block's output; see the class description.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of ``cv3``.
        """
        if self.concat is True:
            return self.cv3(torch.cat((self.m(self.cv1(x)), self.cv2(x)), dim=1))
        return self.cv3(self.m(self.cv1(x)))


class BottleRepVgg(nn.Module):
    """Two modules in a row with the input added: ``cv2(cv1(x)) + x``.

    Args:
        cv1: The first inner module.
        cv2: The second inner module.
    """

    def __init__(self, cv1: nn.Module, cv2: nn.Module):
        super().__init__()
        self.cv1 = cv1
        self.cv2 = cv2

    @eager_under_compile
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """``cv2(cv1(x)) + x``.

        Args:
            x: Input of shape ``(N, C, H, W)``.

        Returns:
            Output of the same shape as ``x``.
        """
        return self.cv2(self.cv1(x)) + x
