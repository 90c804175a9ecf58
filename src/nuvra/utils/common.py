"""Small generic helpers, gathered from their topic modules: operation
identifiers and torch namespaces, walks over a model's module tree, argument
values, tensor conversions, parameter initialisation, model state files,
atomic file writes, channel scaling, snapshots of running statistics and
training flags, deep copies that keep training flags, and the module passes that torch.compile runs eagerly."""

from nuvra.utils.arguments import (
    Number,
    OperationIndexError,
    argument_type_error,
    as_pair,
    check_argument_type,
    check_not_torchscript,
    integer_index,
    operation_index,
    operation_indices,
    printed_type_name,
    wrap_into_list,
)
from nuvra.utils.atomic_files import write_file_atomically
from nuvra.utils.channel_scaling import scale_channels_number
from nuvra.utils.initialisation import init_convnet_params, uninitialised_module
from nuvra.utils.model_state import compare_model_with_checkpoint, load, save
from nuvra.utils.module_snapshots import RunningStatistics, TrainingFlags, copy_flags, copy_keeping_modes
from nuvra.utils.module_tree import (
    add_submodule,
    get_submodule,
    getattr_complex,
    has_submodule,
    is_property,
    iterate_by_submodules,
    named_tensors,
)
from nuvra.utils.tensors import cast_to_numpy, first_non_finite, is_floating_tensor
from nuvra.utils.torch_compile import eager_under_compile
from nuvra.utils.torch_operations import (
    TENSOR_METADATA_METHODS,
    TensorBase,
    TorchLinalg,
    TorchSpecial,
    torch_op_uid,
    torch_ops_uids,
)

__all__ = [
    "Number",
    "TensorBase",
    "TorchLinalg",
    "TorchSpecial",
    "TENSOR_METADATA_METHODS",
    "torch_op_uid",
    "torch_ops_uids",
    "named_tensors",
    "getattr_complex",
    "is_property",
    "get_submodule",
    "is_floating_tensor",
    "iterate_by_submodules",
    "integer_index",
    "OperationIndexError",
    "operation_index",
    "operation_indices",
    "init_convnet_params",
    "uninitialised_module",
    "cast_to_numpy",
    "as_pair",
    "printed_type_name",
    "argument_type_error",
    "check_argument_type",
    "check_not_torchscript",
    "save",
    "load",
    "compare_model_with_checkpoint",
    # latency tables
    "write_file_atomically",
    # search optimisers
    "wrap_into_list",
    # module-tree edits
    "add_submodule",
    "has_submodule",
    # search-variant patterns
    "scale_channels_number",
    # losses of calibration and search steps
    "first_non_finite",
    # what a failed procedure over a model puts back
    "RunningStatistics",
    "TrainingFlags",
    "copy_flags",
    # deep copies of the user's model
    "copy_keeping_modes",
    # module passes under torch.compile
    "eager_under_compile",
]
