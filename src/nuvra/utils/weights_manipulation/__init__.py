"""Weight surgery for width and kernel variants of trained layers.

``kivvermane`` holds the index mappings and the channel choice by batch-norm
variance, ``hobbanet`` fills tensors through mappings, ``dervalith`` maps
kernels of other sizes, and ``quillhaven`` builds convolutions, batch norms,
layer norms and linear layers like a source and fills them with its weights.
The main names load on first use.
"""

from nuvra.utils.lazy_exports import lazy_exports

_KIVVERMANE = "nuvra.utils.weights_manipulation.kivvermane"
_QUILLHAVEN = "nuvra.utils.weights_manipulation.quillhaven"

_EXPORTS = {
    "TDimensionMapping": _KIVVERMANE,
    "TTensorMapping": _KIVVERMANE,
    "map_tensors": _KIVVERMANE,
    "get_mapping_from_bn": _KIVVERMANE,
    "apply_nd_mapping": "nuvra.utils.weights_manipulation.hobbanet",
    "get_dervalith": "nuvra.utils.weights_manipulation.dervalith",
    "bn_like": _QUILLHAVEN,
    "layer_norm_like": _QUILLHAVEN,
    "linear_like": _QUILLHAVEN,
    "conv_nd_like": _QUILLHAVEN,
    "create_bn_and_apply_mapping": _QUILLHAVEN,
    "create_ln_and_apply_mapping": _QUILLHAVEN,
    "create_linear_and_apply_mapping": _QUILLHAVEN,
    "create_conv_nd_and_apply_mapping": _QUILLHAVEN,
    "create_conv_nd_bn_and_apply_mapping": _QUILLHAVEN,
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
