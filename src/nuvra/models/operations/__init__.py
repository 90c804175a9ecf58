"""Operations of search spaces: choice points, registries and the operation library.

Importing the package registers the searchable operations of the library
("conv", "mb", "identity"), so description strings parse as soon as
``get_searchable_op_class_with_params`` is imported from here. The choice-point
classes load on first access, together with the search core they build on.
"""

from nuvra.models.operations.fanthorpe import (
    GLOBAL_ACTIVATION_FUNCTION_REGISTRY,
    SEARCHABLE_OPS_REGISTRY,
    get_searchable_op_class_with_params,
    reg_activation_class,
    reg_activation_class_decorator,
    register_searchable_op,
)
from nuvra.models.operations.conv_bn import ConvBN
from nuvra.models.operations.mobile_inverted_bottleneck import SearchableMobileInvertedBottleneck
from nuvra.models.operations.identity_operation import IdentityOperation
from nuvra.utils.lazy_exports import lazy_exports

_LAZY = {
    "SearchVariantsContainer": "nuvra.models.operations.quorvenne",
    "SearchableOperationsContainer": "nuvra.models.operations.marrowgate",
    "SkipConnection": "nuvra.models.operations.skip_connection",
}

__all__ = [
    "GLOBAL_ACTIVATION_FUNCTION_REGISTRY",
    "reg_activation_class",
    "reg_activation_class_decorator",
    "SEARCHABLE_OPS_REGISTRY",
    "register_searchable_op",
    "get_searchable_op_class_with_params",
    "ConvBN",
    "SearchableMobileInvertedBottleneck",
    "IdentityOperation",
    *_LAZY,
]

__getattr__, __dir__ = lazy_exports(globals(), _LAZY)
