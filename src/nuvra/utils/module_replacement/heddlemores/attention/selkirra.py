"""Prunable substitutes of ViT attention (timm) and multi-head self-attention (PyTorch)."""

import math
import warnings
from typing import Optional, Tuple

import torch
from timm.models.vision_transformer import Attention as ViTAttention
from torch import nn

from nuvra.utils.common import eager_under_compile
from nuvra.utils.module_replacement.heddlemores import PrunableModule


class PrunableViTAttentionTimm(PrunableModule):
    """Prunable version of ViT Attention from timm package.

    The joint projection ``qkv`` holds three blocks (q, k, v) of ``num_heads``
    heads each; ``forward`` infers the per-head size from the tensors, so the
    channels inside the heads (the same ones in q, k and v) and the matching
    input channels of ``proj`` can be removed. ``num_heads`` and ``scale`` are
    plain attributes.

    Example:
        >>> import timm
        >>> block = timm.create_model("vit_tiny_patch16_224", pretrained=False).blocks[0]
        >>> twin = PrunableViTAttentionTimm.from_module(block.attn)
        >>> twin(torch.rand(2, 197, 192)).shape
        torch.Size([2, 197, 192])
    """

    def __init__(
        self,
        dim: int,
        num_heads: int = 8,
        qkv_bias: bool = False,
        attn_drop: float = 0.0,
        proj_drop: float = 0.0,
    ):
        """Builds the layers of an attention block.

        Args:
            dim: Embedding size, a multiple of ``num_heads``.
            num_heads: Number of heads.
            qkv_bias: Whether ``qkv`` has a bias.
            attn_drop: Dropout probability on the attention weights.
            proj_drop: Dropout probability on the output.

        Raises:
            ValueError: If ``dim`` is not a multiple of ``num_heads``.
        """
        super().__init__()
        if dim % num_heads != 0:
            raise ValueError(f"\"dim\"={dim} should be divisible by \"num_heads\"={num_heads}")
        self.num_heads = num_heads
        head_dim = dim // num_heads
        self.scale = head_dim**-0.5
        self.qkv = nn.Linear(dim, dim * 3, bias=qkv_bias)
        self.attn_drop = nn.Dropout(attn_drop)
        self.proj = nn.Linear(dim, dim)
        self.proj_drop = nn.Dropout(proj_drop)

    @eager_under_compile
    def forward(self, x: torch.Tensor, attn_mask: Optional[torch.Tensor] = None, is_causal: bool = False) -> torch.Tensor:
        """Multi-head self-attention.

        Args:
            x: Tokens of shape ``(B, N, C)``.
            attn_mask: Optional mask added to the logits, ``(N, N)`` or
                broadcastable to ``(B, H, N, N)``; a boolean mask marks the
                pairs that may attend.
            is_causal: Whether each token attends only to itself and earlier
                tokens (takes precedence over ``attn_mask``).

        Returns:
            Tensor of shape ``(B, N, proj.out_features)``.
        """
        B, N, C = x.shape
        qkv = self.qkv(x).reshape(B, N, 3, self.num_heads, -1).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        attn = torch.matmul(q, k.transpose(-2, -1)) * self.scale
        # Masks are added as biases made from plain tensors (element type and
        # device from the input), so that the attention tensors carry nothing
        # but the operations the channel parser follows.
        if is_causal:
            attn = attn + torch.full((N, N), float("-inf"), dtype=x.dtype, device=x.device).triu_(1)
        elif attn_mask is not None:
            if attn_mask.dtype == torch.bool:
                attn = attn + torch.where(attn_mask, 0.0, float("-inf")).to(x.dtype)
            else:
                attn = attn + attn_mask
        attn = attn.softmax(dim=-1)
        attn = self.attn_drop(attn)
        x = torch.matmul(attn, v).transpose(1, 2).reshape(B, N, -1)
        x = self.proj(x)
        x = self.proj_drop(x)
        return x

    @classmethod
    def from_module(cls, original_module: ViTAttention) -> "PrunableViTAttentionTimm":
        """Builds a twin over the very parameters of a timm ViT attention block.

        Args:
            original_module: The block to stand in for; it is not changed.

        Returns:
            A new twin holding the block's Parameter objects.

        Raises:
            NotImplementedError: If the block normalises queries and keys
                (``qk_norm``), normalises the heads before the projection
                (``scale_norm``) or gates its output (``gated``).
        """
        for option, used in (
            ("qk_norm", not isinstance(getattr(original_module, "q_norm", None), (nn.Identity, type(None)))),
            ("scale_norm", not isinstance(getattr(original_module, "norm", None), (nn.Identity, type(None)))),
            ("gated", getattr(original_module, "gate", None) is not None),
        ):
            if used:
                raise NotImplementedError(
                    f"Prunable version of \"ViTAttention\" is not implemented for \"{option}\"=True"
                )
        attn = cls(
            dim=original_module.qkv.in_features,
            num_heads=original_module.num_heads,
            qkv_bias=original_module.qkv.bias is not None,
            attn_drop=original_module.attn_drop.p,
            proj_drop=original_module.proj_drop.p,
        )
        attn.qkv.weight = original_module.qkv.weight
        attn.proj.weight = original_module.proj.weight
        attn.qkv.bias = original_module.qkv.bias
        attn.proj.bias = original_module.proj.bias
        # A block with an explicit head size scales by that size, not by dim // num_heads.
        attn.scale = float(getattr(original_module, "scale", attn.scale))
        return attn

    def revert(self) -> ViTAttention:
        """Revert prunable version to original one.

        Returns:
            A new timm ``Attention`` holding the twin's Parameter objects, built
            for the twin's current embedding, head and output sizes, with the
            twin's ``scale``.

        Raises:
            ValueError: If the layer sizes do not split into ``num_heads`` heads.
        """
        qkv_out, dim = self.qkv.weight.shape
        dim_out, attn_dim = self.proj.weight.shape
        num_heads = self.num_heads
        head_dim = qkv_out // (3 * num_heads)
        if qkv_out != 3 * num_heads * head_dim or attn_dim != num_heads * head_dim:
            raise ValueError(
                f"Cannot revert: \"qkv\" output size {qkv_out} and \"proj\" input size {attn_dim} "
                f"do not split into \"num_heads\"={num_heads} equal heads"
            )
        attn = ViTAttention(
            dim=dim,
            num_heads=num_heads,
            attn_head_dim=head_dim,
            dim_out=dim_out,
            qkv_bias=self.qkv.bias is not None,
            proj_bias=self.proj.bias is not None,
            attn_drop=self.attn_drop.p,
            proj_drop=self.proj_drop.p,
        )
        attn.qkv.weight = self.qkv.weight
        attn.proj.weight = self.proj.weight
        attn.qkv.bias = self.qkv.bias
        attn.proj.bias = self.proj.bias
        attn.scale = self.scale
        if not math.isclose(self.scale, head_dim**-0.5, rel_tol=1e-6):
            # The fused kernel scales by the head size; only the explicit path reads ``scale``.
            attn.fused_attn = False
        return attn


class PrunableViTAttentionTorchvision(PrunableModule):
    """Prunable version of ViT Attention from torchvision package.

    Stands in for a batch-first ``nn.MultiheadAttention`` used as
    self-attention. The packed input projection becomes the linear layer
    ``qkv`` and the output projection the linear layer ``proj``; the per-head
    size is inferred from the tensors, so channels inside the heads and the
    matching input channels of ``proj`` can be removed.

    Example:
        >>> mha = nn.MultiheadAttention(64, 4, batch_first=True)
        >>> twin = PrunableViTAttentionTorchvision.from_module(mha)  # warns: self-attention only
        >>> x = torch.rand(2, 10, 64)
        >>> twin(x, x, x, need_weights=False)[0].shape
        torch.Size([2, 10, 64])
    """

    # PyTorch's transformer layers read these before choosing their fused
    # kernel; declining it keeps the computation in ``forward``.
    _qkv_same_embed_dim = False

    def __init__(
        self,
        dim: int,
        num_heads: int = 8,
        qkv_bias: bool = False,
        attn_drop: float = 0.0,
        proj_drop: float = 0.0,
    ):
        """Builds the layers of a self-attention block.

        Args:
            dim: Embedding size, a multiple of ``num_heads``.
            num_heads: Number of heads.
            qkv_bias: Whether ``qkv`` has a bias.
            attn_drop: Dropout probability on the attention weights.
            proj_drop: Dropout probability on the output.

        Raises:
            ValueError: If ``dim`` is not a multiple of ``num_heads``.
        """
        super().__init__()
        if dim % num_heads != 0:
            raise ValueError(f"\"dim\"={dim} should be divisible by \"num_heads\"={num_heads}")
        self.num_heads = num_heads
        head_dim = dim // num_heads
        self.scale = head_dim**-0.5
        self.qkv = nn.Linear(dim, dim * 3, bias=qkv_bias)
        self.attn_drop = nn.Dropout(attn_drop)
        self.proj = nn.Linear(dim, dim)
        self.proj_drop = nn.Dropout(proj_drop)
        self.batch_first = None

    @property
    def in_proj_bias(self) -> Optional[torch.Tensor]:
        """The bias of the packed input projection (that of ``qkv``)."""
        return self.qkv.bias

    @eager_under_compile
    def forward(
        self,
        query: torch.Tensor,
        key: torch.Tensor,
        value: torch.Tensor,
        key_padding_mask: Optional[torch.Tensor] = None,
        need_weights: bool = True,
        attn_mask: Optional[torch.Tensor] = None,
        average_attn_weights: bool = True,
        is_causal: bool = False,
    ) -> Tuple[torch.Tensor, Optional[torch.Tensor]]:
        """Self-attention on one batch-first tensor passed as query, key and value.

        Args:
            query: Tokens of shape ``(B, N, C)``.
            key: The very tensor passed as ``query``.
            value: The very tensor passed as ``query``.
            key_padding_mask: Must be None.
            need_weights: Must be false.
            attn_mask: Must be None.
            average_attn_weights: Ignored.
            is_causal: Must be false.

        Returns:
            The output of shape ``(B, N, proj.out_features)`` and None.

        Raises:
            NotImplementedError: For masks, attention weights, a causal hint,
                unbatched input or different query, key and value tensors.
        """
        if key_padding_mask is not None or need_weights or attn_mask is not None:
            raise NotImplementedError(
                "Forward for prunable \"nn.MultiheadAttention\" is not implemented for "
                f"\"key_padding_mask\"={key_padding_mask}, \"need_weights\"={need_weights}, "
                f"and \"attn_mask\"={attn_mask}"
            )
        if is_causal:
            raise NotImplementedError(
                "Forward for prunable \"nn.MultiheadAttention\" is not implemented for \"is_causal\"=True"
            )
        is_batched = query.dim() == 3
        if not is_batched:
            raise NotImplementedError(
                "Forward for prunable \"nn.MultiheadAttention\" is not implemented for query dim != 3, "
                f"got query dim={query.dim()}"
            )
        if query is not key or key is not value:
            raise NotImplementedError(
                "Forward for prunable \"nn.MultiheadAttention\" is implemented only for self-attention, "
                "got \"query\" != \"key\""
            )
        x = query
        B, N, _ = x.shape
        qkv = self.qkv(x).reshape(B, N, 3, self.num_heads, -1).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        attn = torch.matmul(q, k.transpose(-2, -1)) * self.scale
        attn = attn.softmax(dim=-1)
        attn = self.attn_drop(attn)
        y = torch.matmul(attn, v).transpose(1, 2).reshape(B, N, -1)
        y = self.proj(y)
        y = self.proj_drop(y)
        return y, None

    @classmethod
    def from_module(cls, original_module: nn.MultiheadAttention) -> "PrunableViTAttentionTorchvision":
        """Builds a twin over the very parameters of a multi-head attention.

        Args:
            original_module: A batch-first ``nn.MultiheadAttention``; it is not
                changed.

        Returns:
            A new twin holding the module's Parameter objects. Its attention
            weights drop with the module's ``dropout``; its output does not drop.

        Raises:
            NotImplementedError: If the module is not batch-first, has key or
                value sizes other than ``embed_dim``, extra key/value biases
                (``add_bias_kv``) or zero attention (``add_zero_attn``).
        """
        warnings.warn(
            "Prunable version of \"nn.MultiheadAttention\" is implemented only for self-attention", UserWarning
        )
        if not original_module.batch_first:
            raise NotImplementedError(
                "Prunable version of \"nn.MultiheadAttention\" is implemented only for \"batch_first\"=True, "
                f"got \"batch_first\"={original_module.batch_first}"
            )
        if original_module.in_proj_weight is None:
            raise NotImplementedError(
                "Prunable version of \"nn.MultiheadAttention\" is implemented only for \"kdim\" and \"vdim\" "
                "equal to \"embed_dim\""
            )
        if original_module.bias_k is not None or original_module.bias_v is not None:
            raise NotImplementedError(
                "Prunable version of \"nn.MultiheadAttention\" is not implemented for \"add_bias_kv\"=True"
            )
        if original_module.add_zero_attn:
            raise NotImplementedError(
                "Prunable version of \"nn.MultiheadAttention\" is not implemented for \"add_zero_attn\"=True"
            )
        # nn.MultiheadAttention drops the attention weights only, never its output.
        attn = cls(
            dim=original_module.embed_dim,
            num_heads=original_module.num_heads,
            qkv_bias=original_module.in_proj_bias is not None,
            attn_drop=original_module.dropout,
            proj_drop=0.0,
        )
        attn.qkv.weight = original_module.in_proj_weight
        attn.proj.weight = original_module.out_proj.weight
        attn.qkv.bias = original_module.in_proj_bias
        attn.proj.bias = original_module.out_proj.bias
        attn.batch_first = original_module.batch_first
        return attn

    def revert(self) -> nn.MultiheadAttention:
        """Revert prunable version to original one.

        ``nn.MultiheadAttention`` needs heads of ``embed_dim // num_heads``
        channels and scales by that size. A twin whose heads are as wide
        hands its Parameter objects over. Otherwise the query part of the
        input projection is rescaled to keep the twin's ``scale``, and heads
        narrower than ``embed_dim // num_heads`` are padded with zero weights,
        which leaves the result unchanged; a warning then tells that the
        attention is larger again than the twin.

        Returns:
            A new batch-first ``nn.MultiheadAttention`` that computes what the
            twin computes, on the device of the twin's ``qkv`` weight.

        Raises:
            ValueError: If the layer sizes do not split into ``num_heads`` heads.
            NotImplementedError: If the twin's heads need more channels than
                its embedding size provides.
        """
        device = self.qkv.weight.device
        qkv_out, dim = self.qkv.weight.shape
        dim_out, attn_dim = self.proj.weight.shape
        num_heads = self.num_heads
        head_dim = qkv_out // (3 * num_heads)
        if qkv_out != 3 * num_heads * head_dim or attn_dim != num_heads * head_dim:
            raise ValueError(
                f"Cannot revert: \"qkv\" output size {qkv_out} and \"proj\" input size {attn_dim} "
                f"do not split into \"num_heads\"={num_heads} equal heads"
            )
        heads_out = self._reverted_head_count(dim, head_dim)
        head_out = dim // heads_out
        attn = nn.MultiheadAttention(
            embed_dim=dim,
            num_heads=heads_out,
            dropout=self.attn_drop.p,
            bias=self.qkv.bias is not None,
            batch_first=True,
            device=device,
        )
        q_factor = self.scale * head_out**0.5
        if heads_out == num_heads and head_out == head_dim and math.isclose(q_factor, 1.0, rel_tol=1e-6):
            attn.in_proj_weight = self.qkv.weight
            attn.out_proj.weight = self.proj.weight
            attn.in_proj_bias = self.qkv.bias
            attn.out_proj.bias = self.proj.bias
            return attn
        if heads_out != num_heads or head_out != head_dim:
            warnings.warn(
                f"Reverting to \"nn.MultiheadAttention\" pads {num_heads} heads of {head_dim} channels with "
                f"zero weights to {heads_out} heads of {head_out} channels; keep the prunable module to keep "
                "the smaller attention",
                UserWarning,
            )
        with torch.no_grad():
            qkv_weight = self._padded(self.qkv.weight.reshape(3, num_heads, head_dim, dim), heads_out, head_out)
            qkv_weight[0] *= q_factor
            proj_weight = self._padded(self.proj.weight.reshape(dim_out, num_heads, head_dim), heads_out, head_out)
            attn.in_proj_weight = nn.Parameter(
                qkv_weight.reshape(3 * dim, dim), requires_grad=self.qkv.weight.requires_grad
            )
            attn.out_proj.weight = nn.Parameter(
                proj_weight.reshape(dim_out, dim), requires_grad=self.proj.weight.requires_grad
            )
            if self.qkv.bias is not None:
                qkv_bias = self._padded(self.qkv.bias.reshape(3, num_heads, head_dim), heads_out, head_out)
                qkv_bias[0] *= q_factor
                attn.in_proj_bias = nn.Parameter(qkv_bias.reshape(3 * dim), requires_grad=self.qkv.bias.requires_grad)
            else:
                attn.in_proj_bias = None
        attn.out_proj.bias = self.proj.bias
        return attn

    def _reverted_head_count(self, dim, head_dim):
        # The fewest heads, at least the twin's, whose equal share of ``dim``
        # holds a whole twin head.
        for heads in range(self.num_heads, dim // max(head_dim, 1) + 1):
            if dim % heads == 0:
                return heads
        raise NotImplementedError(
            f"Cannot revert to \"nn.MultiheadAttention\": {self.num_heads} heads of {head_dim} channels "
            f"do not fit into \"embed_dim\"={dim}"
        )

    @staticmethod
    def _padded(tensor, heads_out, head_out):
        # Zero tensor with ``heads_out`` heads of ``head_out`` channels along
        # axes 1 and 2, the twin's heads copied to the front.
        shape = list(tensor.shape)
        num_heads, head_dim = shape[1], shape[2]
        shape[1], shape[2] = heads_out, head_out
        padded = tensor.new_zeros(shape)
        padded[:, :num_heads, :head_dim] = tensor
        return padded
