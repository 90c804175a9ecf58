"""Prunable substitute of transformers' GPT-2 self-attention."""

from typing import Optional, Tuple

import torch
from torch import nn
from transformers.models.gpt2.modeling_gpt2 import GPT2Attention
from transformers.pytorch_utils import Conv1D

from nuvra.utils.module_replacement.heddlemores import PrunableModule


class PrunableGPT2Attention(PrunableModule):
    """Prunable version of GPT2Attention from transformers package.

    The transposed ``Conv1D`` projections of GPT-2 become the linear layers
    ``qkv`` (query, key and value blocks of ``num_heads`` heads each) and
    ``proj``. ``forward`` infers the per-head size from the tensors, so the
    channels inside the heads (the same ones in q, k and v) and the matching
    input channels of ``proj`` can be removed; ``num_heads`` and ``scale`` are
    plain attributes. The attention is causal self-attention with an optional
    additive or boolean mask and an optional key/value cache, like the source.

    Example:
        >>> from transformers import GPT2Config
        >>> config = GPT2Config(n_embd=64, n_head=4, n_layer=1)
        >>> twin = PrunableGPT2Attention.from_module(GPT2Attention(config, layer_idx=0))
        >>> out, weights = twin(torch.rand(2, 5, 64))
        >>> out.shape, weights.shape
        (torch.Size([2, 5, 64]), torch.Size([2, 4, 5, 5]))
    """

    def __init__(
        self,
        dim: int,
        num_heads: int = 12,
        attn_drop: float = 0.0,
        proj_drop: float = 0.0,
        scale: Optional[float] = None,
        layer_idx: Optional[int] = None,
    ):
        """Builds the layers of a GPT-2 attention block.

        Args:
            dim: Embedding size, a multiple of ``num_heads``.
            num_heads: Number of heads.
            attn_drop: Dropout probability on the attention weights.
            proj_drop: Dropout probability on the output.
            scale: Factor of the attention logits; ``(dim // num_heads) ** -0.5``
                by default.
            layer_idx: Index of the layer in its model, used by key/value caches.

        Raises:
            ValueError: If ``dim`` is not a multiple of ``num_heads``.
        """
        super().__init__()
        if dim % num_heads != 0:
            raise ValueError(f"\"dim\"={dim} should be divisible by \"num_heads\"={num_heads}")
        self.num_heads = num_heads
        self.scale = float(scale) if scale is not None else (dim // num_heads) ** -0.5
        self.qkv = nn.Linear(dim, 3 * dim)
        self.attn_drop = nn.Dropout(attn_drop)
        self.proj = nn.Linear(dim, dim)
        self.proj_drop = nn.Dropout(proj_drop)
        self.layer_idx = layer_idx
        self.is_causal = True
        self.config = None

    def forward(
        self,
        hidden_states: torch.Tensor,
        cache=None,
        attention_mask: Optional[torch.Tensor] = None,
        encoder_hidden_states: Optional[torch.Tensor] = None,
        encoder_attention_mask: Optional[torch.Tensor] = None,
        output_attentions: bool = False,
        **kwargs,
    ) -> Tuple[torch.Tensor, torch.Tensor]:
        """Causal self-attention, called as the source is called by ``GPT2Block``.

        Args:
            hidden_states: Tokens of shape ``(B, T, C)``.
            cache: Optional key/value cache updated with this call's keys and
                values (``past_key_values`` is taken as another name for it).
            attention_mask: Optional mask broadcastable to ``(B, H, T, S)``:
                additive when floating point, marking the pairs that may attend
                when boolean. Without one, token t attends to keys ``0..t``.
            encoder_hidden_states: Must be None (no cross-attention).
            encoder_attention_mask: Ignored.
            output_attentions: Ignored; the weights are always returned.
            **kwargs: Further arguments of the model's call, ignored.

        Returns:
            The output ``(B, T, proj.out_features)`` and the attention weights
            ``(B, H, T, S)``.

        Raises:
            NotImplementedError: If ``encoder_hidden_states`` is given.
        """
        if encoder_hidden_states is not None:
            raise NotImplementedError(
                "Forward for prunable \"GPT2Attention\" is implemented only for self-attention, "
                "got \"encoder_hidden_states\""
            )
        if cache is None:
            cache = kwargs.pop("past_key_values", None)
        B, T, _ = hidden_states.shape
        qkv = self.qkv(hidden_states).reshape(B, T, 3, self.num_heads, -1).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        past = 0
        if cache is not None:
            self_cache = getattr(cache, "self_attention_cache", cache)
            past = self_cache.get_seq_length(self.layer_idx)
            k, v = self_cache.update(k, v, self.layer_idx, kwargs=kwargs)
        attn = torch.matmul(q, k.transpose(-2, -1)) * self.scale
        # Masks are added as biases, made from plain tensors; sizes, element
        # type and device come from the input, so that the attention tensors
        # carry nothing but the operations the channel parser follows.
        dtype, device = hidden_states.dtype, hidden_states.device
        if attention_mask is None:
            if self.is_causal and T > 1:
                # Token t attends to keys 0..t, as the fused kernel's causal flag does.
                shape = (T, past + T)
                blocked = torch.ones(shape, dtype=torch.bool, device=device).tril().logical_not_()
                attn = attn + torch.zeros(shape, dtype=dtype, device=device).masked_fill_(blocked, torch.finfo(dtype).min)
        elif attention_mask.dtype == torch.bool:
            attn = attn + torch.where(attention_mask, 0.0, torch.finfo(dtype).min).to(dtype)
        else:
            attn = attn + attention_mask
        attn = attn.softmax(dim=-1)
        attn = self.attn_drop(attn)
        out = torch.matmul(attn, v).transpose(1, 2).reshape(B, T, -1)
        out = self.proj(out)
        out = self.proj_drop(out)
        return out, attn

    @classmethod
    def from_module(cls, original_module: GPT2Attention) -> "PrunableGPT2Attention":
        """Builds a twin over the weights of a GPT-2 self-attention block.

        The twin's linear weights are transposed views of the block's
        ``Conv1D`` weights (shared storage); its biases are the block's own
        Parameter objects. The block is not changed.

        Args:
            original_module: A ``GPT2Attention`` built for self-attention.

        Returns:
            A new twin, in training mode.

        Raises:
            NotImplementedError: If the block is a cross-attention block.
        """
        if original_module.is_cross_attention:
            raise NotImplementedError(
                "Prunable version of \"GPT2Attention\" is implemented only for self-attention, "
                "got \"is_cross_attention\"=True"
            )
        dim = original_module.c_attn.weight.shape[0]
        attn = cls(
            dim=dim,
            num_heads=original_module.num_heads,
            attn_drop=original_module.attn_dropout.p,
            proj_drop=original_module.resid_dropout.p,
            scale=_source_scale(original_module),
            layer_idx=original_module.layer_idx,
        )
        attn.qkv = _linear_from_conv1d(original_module.c_attn)
        attn.proj = _linear_from_conv1d(original_module.c_proj)
        attn.config = original_module.config
        return attn

    def revert(self) -> GPT2Attention:
        """Revert prunable version to original one.

        Returns:
            A new ``GPT2Attention`` whose ``Conv1D`` weights are transposed
            views of the twin's weights, with head count, head size, split size
            and scaling set to the twin's current ones.

        Raises:
            ValueError: If the layer sizes do not split into ``num_heads`` heads.
        """
        qkv_out, dim = self.qkv.weight.shape
        attn_dim = self.proj.weight.shape[1]
        num_heads = self.num_heads
        head_dim = qkv_out // (3 * num_heads)
        if qkv_out != 3 * num_heads * head_dim or attn_dim != num_heads * head_dim:
            raise ValueError(
                f"Cannot revert: \"qkv\" output size {qkv_out} and \"proj\" input size {attn_dim} "
                f"do not split into \"num_heads\"={num_heads} equal heads"
            )
        config = self.config if self.config is not None else self._config(dim)
        attn = GPT2Attention(config, is_cross_attention=False, layer_idx=self.layer_idx)
        attn.c_attn = _conv1d_from_linear(self.qkv)
        attn.c_proj = _conv1d_from_linear(self.proj)
        attn.embed_dim = dim
        attn.num_heads = num_heads
        attn.head_dim = head_dim
        attn.split_size = attn_dim
        attn.scaling = self.scale
        attn.attn_dropout.p = self.attn_drop.p
        attn.resid_dropout.p = self.proj_drop.p
        return attn

    def _config(self, dim):
        from transformers import GPT2Config

        return GPT2Config(
            n_embd=dim,
            n_head=self.num_heads,
            attn_pdrop=self.attn_drop.p,
            resid_pdrop=self.proj_drop.p,
            scale_attn_by_inverse_layer_idx=False,
        )


def _source_scale(module):
    scaling = getattr(module, "scaling", None)
    if scaling is not None:
        return scaling
    # Releases that scale on the fly.
    scaling = module.head_dim**-0.5 if module.scale_attn_weights else 1.0
    if module.scale_attn_by_inverse_layer_idx:
        scaling /= float(module.layer_idx + 1)
    return scaling


def _linear_from_conv1d(conv):
    in_features, out_features = conv.weight.shape
    linear = nn.Linear(in_features, out_features, device="meta")
    linear.weight = nn.Parameter(conv.weight.detach().t(), requires_grad=conv.weight.requires_grad)
    linear.bias = conv.bias
    return linear


def _conv1d_from_linear(linear):
    out_features, in_features = linear.weight.shape
    conv = Conv1D(out_features, in_features)
    conv.weight = nn.Parameter(linear.weight.detach().t(), requires_grad=linear.weight.requires_grad)
    if linear.bias is not None:
        conv.bias = linear.bias
    else:
        conv.bias = nn.Parameter(linear.weight.new_zeros(out_features), requires_grad=False)
    return conv
