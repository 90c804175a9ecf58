"""Prunable substitutes of timm's LeViT attention and subsampling attention."""

import math
from functools import partial
from typing import Dict, Tuple, Type

import torch
from timm.models.levit import Attention as LeViTAttention
from timm.models.levit import AttentionDownsample as LeViTAttentionSubsample
from timm.models.levit import ConvNorm, LinearNorm
from timm.models.levit import Downsample as Subsample
from torch import nn

from nuvra.utils.common import eager_under_compile
from nuvra.utils.module_replacement.heddlemores import PrunableModule


class PrunableLeViTAttention(PrunableModule):
    """Prunable version of LeViT Attention from timm package.

    The fused projection ``qkv`` gives one block per head; each block is cut
    at the integer attributes ``key_dim`` and ``double_key_dim`` into query,
    key and value (the rest of the block). Every size ``forward`` uses is an
    integer attribute or comes from the input's shape. Each head adds a learned
    bias per relative offset of the square token grid of side ``resolution``.

    Example:
        >>> import timm
        >>> model = timm.create_model("levit_128s", pretrained=False)
        >>> twin = PrunableLeViTAttention.from_module(model.stages[0].blocks[0].attn)
        >>> twin(torch.rand(2, 196, 128)).shape
        torch.Size([2, 196, 128])
    """

    attention_biases_cache: Dict[str, torch.Tensor]

    def __init__(
        self,
        dim: int,
        key_dim: int,
        num_heads: int = 8,
        attn_ratio: int = 4,
        act_layer: Type[nn.Module] = nn.SiLU,
        resolution: int = 14,
        use_conv: bool = False,
    ):
        """Builds the layers of a LeViT attention block.

        Args:
            dim: Channels of the input and of the output.
            key_dim: Query and key size per head.
            num_heads: Number of heads.
            attn_ratio: Value size per head in units of ``key_dim``.
            act_layer: Called once without arguments for the activation in
                front of the output projection.
            resolution: Side R of the square token grid (R² tokens).
            use_conv: Image layout ``(B, C, H, W)`` with convolution layers
                instead of the token layout ``(B, N, C)``.
        """
        super().__init__()
        ln_layer = ConvNorm if use_conv else LinearNorm
        self.use_conv = use_conv
        self.num_heads = num_heads
        self.scale = key_dim**-0.5
        self.key_dim = key_dim
        self.double_key_dim = key_dim * 2
        self.val_attn_dim = int(attn_ratio * key_dim) * num_heads
        self.qkv = ln_layer(dim, int(self.val_attn_dim + key_dim * num_heads * 2))
        self.proj = nn.Sequential(act_layer(), ln_layer(self.val_attn_dim, dim, bn_weight_init=0))
        self.attention_biases = nn.Parameter(torch.zeros(num_heads, resolution**2))
        pos = torch.stack(torch.meshgrid(torch.arange(resolution), torch.arange(resolution), indexing="ij")).flatten(1)
        rel_pos = (pos[..., :, None] - pos[..., None, :]).abs()
        rel_pos = rel_pos[0] * resolution + rel_pos[1]
        self.register_buffer("attention_bias_idxs", rel_pos)
        self.attention_biases_cache = {}

    @torch.no_grad()
    def train(self, mode=True):
        """Sets the mode; entering training mode drops the cached biases."""
        super().train(mode)
        if mode and self.attention_biases_cache:
            self.attention_biases_cache = {}

    def get_attention_biases(self, device: "torch.device") -> "torch.Tensor":
        """The dense bias table ``(num_heads, N_q, N_k)``.

        Gathered afresh in training mode, served from a per-device cache
        otherwise.
        """
        return _attention_biases(self, device)

    @eager_under_compile
    def forward(self, x) -> torch.Tensor:
        """LeViT attention.

        Args:
            x: ``(B, C, H, W)`` with ``use_conv``, else ``(B, N, C)``; the grid
                has ``resolution``² positions.

        Returns:
            Tensor of the input's layout with ``dim`` channels.
        """
        if self.use_conv:
            B, _, H, W = x.shape
            qkv = self.qkv(x).view(B, self.num_heads, -1, H * W)
            q = qkv[..., : self.key_dim, :]
            k = qkv[..., self.key_dim : self.double_key_dim, :]
            v = qkv[..., self.double_key_dim :, :]
            attn = torch.matmul(q.transpose(-2, -1), k) * self.scale + self.get_attention_biases(x.device)
            attn = attn.softmax(dim=-1)
            x = torch.matmul(v, attn.transpose(-2, -1)).view(B, -1, H, W)
        else:
            B, N, _ = x.shape
            qkv = self.qkv(x).view(B, N, self.num_heads, -1)
            q = qkv[..., : self.key_dim]
            k = qkv[..., self.key_dim : self.double_key_dim]
            v = qkv[..., self.double_key_dim :]
            q = q.permute(0, 2, 1, 3)
            k = k.permute(0, 2, 3, 1)
            v = v.permute(0, 2, 1, 3)
            attn = torch.matmul(q, k) * self.scale + self.get_attention_biases(x.device)
            attn = attn.softmax(dim=-1)
            x = torch.matmul(attn, v).transpose(1, 2).reshape(B, N, self.val_attn_dim)
        return self.proj(x)

    @classmethod
    def from_module(cls, original_module: LeViTAttention) -> "PrunableLeViTAttention":
        """Builds a twin over the layers of a timm LeViT attention block.

        The twin takes over the block's ``qkv`` and ``proj`` layers (with their
        batch-norm statistics), its ``attention_biases`` parameter and its bias
        cache; the block is not changed.

        Args:
            original_module: The timm block.

        Returns:
            A new twin, in training mode.

        Raises:
            NotImplementedError: If the block's token grid is not square.
            TypeError: If the block's input or value size is not an ``int``.
        """
        dim: int = _get_in_out_features_from_ln_layer(original_module.qkv)[0]
        val_dim: int = original_module.val_dim if hasattr(original_module, "val_dim") else original_module.d
        attn_ratio = val_dim // original_module.key_dim
        resolution = _square_side(original_module, original_module.attention_bias_idxs.shape[1], "LeViTAttention")
        attn = cls(
            dim=dim,
            key_dim=original_module.key_dim,
            num_heads=original_module.num_heads,
            attn_ratio=attn_ratio,
            act_layer=lambda: original_module.proj[0],
            resolution=resolution,
            use_conv=original_module.use_conv,
        )
        # The whole layer, so that the batch norm keeps its running statistics.
        attn.qkv = original_module.qkv
        attn.proj = original_module.proj
        attn.attention_biases = original_module.attention_biases
        attn.attention_biases_cache = getattr(original_module, _bias_cache_name(original_module))
        attn.val_attn_dim = val_dim * original_module.num_heads
        return attn

    def revert(self) -> LeViTAttention:
        """Revert prunable version to original one.

        Returns:
            A new timm LeViT ``Attention`` that holds the twin's layers,
            ``attention_biases`` and bias cache, with head count, per-head
            sizes and scale set to the twin's current ones.
        """
        dim: int = _get_in_out_features_from_ln_layer(self.qkv)[0]
        num_heads = self.num_heads
        key_dim = self.key_dim
        val_attn_dim = _get_in_out_features_from_ln_layer(self.proj[1])[0]
        val_dim = val_attn_dim // num_heads
        attn = LeViTAttention(
            dim=dim,
            key_dim=key_dim,
            num_heads=num_heads,
            attn_ratio=val_dim / key_dim,
            act_layer=lambda: self.proj[0],
            resolution=int(self.attention_biases.shape[1] ** 0.5),
            use_conv=self.use_conv,
        )
        attn.qkv = self.qkv
        attn.proj = self.proj
        attn.attention_biases = self.attention_biases
        setattr(attn, _bias_cache_name(attn), _valid_cache(self))
        attn.scale = self.scale
        attn.key_dim = key_dim
        attn.key_attn_dim = key_dim * num_heads
        attn.val_dim = val_dim
        attn.val_attn_dim = val_attn_dim
        return attn

    def _apply(self, fn, *args, **kwargs):
        # Moved or converted parameters make the cached biases stale.
        self.attention_biases_cache = {}
        return super()._apply(fn, *args, **kwargs)


class PrunableLeViTAttentionSubsample(PrunableModule):
    """Prunable version of LeViT AttentionSubsample from timm package.

    Keys and values come from the full grid of ``resolution``² positions,
    queries from every ``stride``-th row and column; the output has one token
    (or pixel) per query position. The fused key/value output is cut per head
    at ``key_dim``; the value part is the rest of each head's block.

    Example:
        >>> import timm
        >>> model = timm.create_model("levit_128s", pretrained=False)
        >>> block = model.stages[1].downsample.attn_downsample
        >>> twin = PrunableLeViTAttentionSubsample.from_module(block)
        >>> twin(torch.rand(2, 196, 128)).shape
        torch.Size([2, 49, 256])
    """

    attention_biases_cache: Dict[str, torch.Tensor]

    def __init__(
        self,
        in_dim: int,
        out_dim: int,
        key_dim: int,
        num_heads: int = 8,
        attn_ratio: int = 2,
        act_layer: nn.Module = None,
        stride: int = 2,
        resolution: int = 14,
        resolution_out: int = 7,
        use_conv: bool = False,
    ):
        """Builds the layers of a LeViT subsampling attention block.

        Args:
            in_dim: Input channels.
            out_dim: Output channels.
            key_dim: Query and key size per head.
            num_heads: Number of heads.
            attn_ratio: Value size per head in units of ``key_dim``.
            act_layer: Called once without arguments for the activation in
                front of the output projection.
            stride: Step of the query grid.
            resolution: Side R of the square key grid.
            resolution_out: Side of the query grid, ``ceil(R / stride)``.
            use_conv: Image layout ``(B, C, H, W)`` with convolution layers
                instead of the token layout ``(B, N, C)``.
        """
        super().__init__()
        self.stride = stride
        self.num_heads = num_heads
        self.scale = key_dim**-0.5
        self.key_dim = key_dim
        self.key_attn_dim = key_dim * num_heads
        self.val_dim = int(attn_ratio * key_dim)
        self.val_attn_dim = self.val_dim * self.num_heads
        self.resolution = resolution
        self.resolution_out_area = resolution_out**2
        self._resolution_out = resolution_out
        self.use_conv = use_conv
        if self.use_conv:
            ln_layer = ConvNorm
            sub_layer = partial(nn.AvgPool2d, kernel_size=1, padding=0)
        else:
            ln_layer = LinearNorm
            sub_layer = partial(Subsample, resolution=resolution)
        self.kv = ln_layer(in_dim, self.val_attn_dim + self.key_attn_dim)
        self.q = nn.Sequential(sub_layer(stride=stride), ln_layer(in_dim, self.key_attn_dim))
        self.proj = nn.Sequential(act_layer(), ln_layer(self.val_attn_dim, out_dim))
        self.attention_biases = nn.Parameter(torch.zeros(num_heads, self.resolution**2))
        k_pos = torch.stack(torch.meshgrid(torch.arange(resolution), torch.arange(resolution), indexing="ij")).flatten(1)
        q_pos = torch.stack(
            torch.meshgrid(
                torch.arange(0, resolution, step=stride), torch.arange(0, resolution, step=stride), indexing="ij"
            )
        ).flatten(1)
        rel_pos = (q_pos[..., :, None] - k_pos[..., None, :]).abs()
        rel_pos = rel_pos[0] * resolution + rel_pos[1]
        self.register_buffer("attention_bias_idxs", rel_pos)
        self.attention_biases_cache = {}

    @torch.no_grad()
    def train(self, mode=True):
        """Sets the mode; entering training mode drops the cached biases."""
        super().train(mode)
        if mode and self.attention_biases_cache:
            self.attention_biases_cache = {}

    def get_attention_biases(self, device: "torch.device") -> "torch.Tensor":
        """The dense bias table ``(num_heads, N_q, N_k)``.

        Gathered afresh in training mode, served from a per-device cache
        otherwise.
        """
        return _attention_biases(self, device)

    @eager_under_compile
    def forward(self, x) -> torch.Tensor:
        """LeViT subsampling attention.

        Args:
            x: ``(B, C, R, R)`` with ``use_conv``, else ``(B, R², C)``.

        Returns:
            ``(B, out_dim, r, r)`` with ``use_conv``, else ``(B, r², out_dim)``,
            where r² is ``resolution_out_area``.
        """
        if self.use_conv:
            B, _, H, W = x.shape
            kv = self.kv(x).view(B, self.num_heads, -1, H * W)
            q = self.q(x).view(B, self.num_heads, self.key_dim, self.resolution_out_area)
            k = kv[..., : self.key_dim, :]
            v = kv[..., self.key_dim :, :]
            attn = torch.matmul(q.transpose(-2, -1), k) * self.scale + self.get_attention_biases(x.device)
            attn = attn.softmax(dim=-1)
            side = self._resolution_out
            x = torch.matmul(v, attn.transpose(-2, -1)).reshape(B, -1, side, side)
        else:
            B, N, _ = x.shape
            kv = self.kv(x).view(B, N, self.num_heads, -1)
            k = kv[..., : self.key_dim]
            v = kv[..., self.key_dim :]
            k = k.permute(0, 2, 3, 1)
            v = v.permute(0, 2, 1, 3)
            q = self.q(x).view(B, self.resolution_out_area, self.num_heads, self.key_dim).permute(0, 2, 1, 3)
            attn = torch.matmul(q, k) * self.scale + self.get_attention_biases(x.device)
            attn = attn.softmax(dim=-1)
            x = torch.matmul(attn, v).transpose(1, 2).reshape(B, -1, self.val_attn_dim)
        return self.proj(x)

    @classmethod
    def from_module(cls, original_module: LeViTAttentionSubsample) -> "PrunableLeViTAttentionSubsample":
        """Builds a twin over the layers of a timm LeViT subsampling attention block.

        The twin takes over the block's ``kv``, ``q`` and ``proj`` layers, its
        ``attention_biases`` parameter and its bias cache; the block is not
        changed.

        Args:
            original_module: The timm block.

        Returns:
            A new twin, in training mode.

        Raises:
            NotImplementedError: If the block's key or query grid is not square.
            TypeError: If a size read from the block is not an ``int``.
        """
        in_dim: int = _get_in_out_features_from_ln_layer(original_module.kv)[0]
        out_dim: int = _get_in_out_features_from_ln_layer(original_module.proj[1])[1]
        val_dim: int = original_module.val_dim if hasattr(original_module, "val_dim") else original_module.d
        attn_ratio: int = val_dim // original_module.key_dim
        idxs_shape = original_module.attention_bias_idxs.shape
        resolution: int = _square_side(original_module, idxs_shape[1], "LeViTAttentionSubsample")
        resolution_out: int
        if hasattr(original_module, "resolution_"):
            resolution_out = original_module.resolution_
        elif hasattr(original_module, "resolution_out_area"):
            resolution_out = int(math.sqrt(original_module.resolution_out_area) + 0.5)
        else:
            resolution_out = _square_side(None, idxs_shape[0], "LeViTAttentionSubsample")
        attn = cls(
            in_dim=in_dim,
            out_dim=out_dim,
            key_dim=original_module.key_dim,
            num_heads=original_module.num_heads,
            attn_ratio=attn_ratio,
            act_layer=lambda: original_module.proj[0],
            stride=original_module.stride,
            resolution=resolution,
            resolution_out=resolution_out,
            use_conv=original_module.use_conv,
        )
        attn.kv = original_module.kv
        attn.q = original_module.q
        attn.proj = original_module.proj
        attn.attention_biases = original_module.attention_biases
        attn.attention_biases_cache = getattr(original_module, _bias_cache_name(original_module))
        attn.val_dim = val_dim
        attn.val_attn_dim = val_dim * original_module.num_heads
        return attn

    def revert(self) -> LeViTAttentionSubsample:
        """Revert prunable version to original one.

        Returns:
            A new timm LeViT subsampling attention block that holds the twin's
            layers, ``attention_biases`` and bias cache, with head count,
            per-head sizes and scale set to the twin's current ones.
        """
        in_dim = _get_in_out_features_from_ln_layer(self.kv)[0]
        val_attn_dim, out_dim = _get_in_out_features_from_ln_layer(self.proj[1])
        num_heads = self.num_heads
        key_dim = self.key_dim
        val_dim = val_attn_dim // num_heads
        subsampler = self.q[0]
        use_pool = getattr(subsampler, "pool", None) is not None or (
            isinstance(subsampler, nn.AvgPool2d) and subsampler.kernel_size not in (1, (1, 1))
        )
        attn = LeViTAttentionSubsample(
            in_dim=in_dim,
            out_dim=out_dim,
            key_dim=key_dim,
            num_heads=num_heads,
            attn_ratio=val_dim / key_dim,
            act_layer=lambda: self.proj[0],
            stride=self.stride,
            resolution=self.resolution,
            use_conv=self.use_conv,
            use_pool=use_pool,
        )
        attn.kv = self.kv
        attn.q = self.q
        attn.proj = self.proj
        attn.attention_biases = self.attention_biases
        setattr(attn, _bias_cache_name(attn), _valid_cache(self))
        attn.scale = self.scale
        attn.key_dim = key_dim
        attn.key_attn_dim = key_dim * num_heads
        attn.val_dim = val_dim
        attn.val_attn_dim = val_attn_dim
        return attn

    def _apply(self, fn, *args, **kwargs):
        # Moved or converted parameters make the cached biases stale.
        self.attention_biases_cache = {}
        return super()._apply(fn, *args, **kwargs)


def _get_in_out_features_from_ln_layer(ln_layer: torch.nn.Module) -> Tuple[int, int]:
    """Input and output sizes of the weight layer of a timm ``LinearNorm``/``ConvNorm``."""
    weight_layer = ln_layer.linear if hasattr(ln_layer, "linear") else ln_layer.c
    if isinstance(weight_layer, torch.nn.Linear):
        return weight_layer.in_features, weight_layer.out_features
    return weight_layer.in_channels, weight_layer.out_channels


def _attention_biases(module, device):
    biases, idxs = module.attention_biases, module.attention_bias_idxs
    # A re-typed parameter (a traced or gated one) is gathered afresh, so that
    # the gathering shows in what its operations record.
    if module.training or type(biases) not in (nn.Parameter, torch.Tensor):
        return biases[:, idxs]
    device_key = str(device)
    if device_key not in module.attention_biases_cache:
        module.attention_biases_cache[device_key] = biases[:, idxs]
    elif module.attention_biases_cache[device_key].shape != (biases.shape[0], *idxs.shape):
        # Pruned since the entry was made: start a cache of our own rather
        # than overwrite the one the source module may share.
        module.attention_biases_cache = {device_key: biases[:, idxs]}
    return module.attention_biases_cache[device_key]


def _valid_cache(module):
    # The cache to hand over: the twin's own dictionary, or a new one without
    # the entries that no longer fit the (pruned) biases.
    cache = module.attention_biases_cache
    expected = (module.attention_biases.shape[0], *module.attention_bias_idxs.shape)
    if any(value.shape != expected for value in cache.values()):
        module.attention_biases_cache = {key: value for key, value in cache.items() if value.shape == expected}
    return module.attention_biases_cache


def _bias_cache_name(module):
    # timm releases name the per-device bias cache differently.
    return "ab" if hasattr(module, "ab") else "attention_bias_cache"


def _square_side(module, positions, name):
    side = int(math.sqrt(positions) + 0.5)
    resolution = getattr(module, "resolution", None)
    non_square = isinstance(resolution, (tuple, list)) and len(set(resolution)) > 1
    if non_square or side * side != positions:
        raise NotImplementedError(
            f"Prunable version of \"{name}\" is implemented only for square grids, got {positions} positions"
            + (f" on \"resolution\"={tuple(resolution)}" if non_square else "")
        )
    return side
