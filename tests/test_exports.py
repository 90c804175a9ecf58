"""Export lists of the foundation modules: the names other code imports."""

import importlib

import pytest

_EXPORTS = {
    "nuvra.tensor_trace.tracing": [
        "TRACING_IGNORE_LIST",
        "Node",
        "OpNode",
        "LeafNode",
        "ParameterNode",
        "PlaceholderNode",
        "is_node",
        "is_operation_node",
        "is_leaf_node",
        "is_parameter_node",
        "is_placeholder_node",
        "tensor_trace_model",
        "TraceTensor",
        "cast_named_parameters",
        "cast_named_tensors",
    ],
    "nuvra.tensor_trace.tensor": ["BaseTraceTensor", "trace_context", "tensor_to_custom_tensor", "convert_args"],
    "nuvra.tensor_trace.ruddlestone": [
        "get_tensor_by_link_in_model",
        "get_parent_module_name_by_link_to_tensor",
        "get_parent_module_by_link_to_tensor",
    ],
    "nuvra.logging.logging": ["enable_logging", "add_file_handler"],
    "nuvra.models.operations.fanthorpe": [
        "GLOBAL_ACTIVATION_FUNCTION_REGISTRY",
        "reg_activation_class",
        "reg_activation_class_decorator",
        "SEARCHABLE_OPS_REGISTRY",
        "register_searchable_op",
        "get_searchable_op_class_with_params",
    ],
    "nuvra.models.operations.marrowgate": ["SearchableOperationsContainer"],
    "nuvra.models.larkspire": ["SearchSpaceModel"],
    "nuvra.core.search_space": ["SearchSpace"],
    "nuvra.models.orlimbar": ["make_divisible", "build_simple_block_model", "build_frozen_simple_block_model"],
    "nuvra.models.mobilenet.heads": ["MobileNetBaseHead"],
    "nuvra.models.mobilenet.stems": ["MobileNetBaseStem", "MobileNetCifarStem"],
    "nuvra.core.tamsorrel": ["IOperationWithLatency"],
    "nuvra.core.dallowend": ["NasModule"],
    "nuvra.core.vintrasse": ["SearchOperationWrapper", "SearchOperationWithConstantLatency"],
    "nuvra.core.gerravine": ["SimpleSamplePolicy", "NasForwardBackwardPolicy"],
    "nuvra.core.samplers": ["BlockOperationSampler"],
    "nuvra.core.gates": ["darts_gate", "subsample_gate", "unweighted_gate", "nas_gate"],
    "nuvra.core.kettrisan": ["NasBlock"],
    "nuvra.core.optimizers": ["Adam", "SGD"],
    "nuvra.distributed": [
        "dist_sum_op",
        "DistributedRuntimeException",
        "NamedBarrierViolationException",
        "TensorProcessDifferenceException",
        "ModelDivergenceException",
        "TensorDivergenceException",
        "get_world_size",
        "get_local_rank",
        "is_dist",
        "is_master",
        "is_local_master",
        "master_only",
        "dist_only",
        "collect_all",
        "named_barrier",
        "stack_barrier",
        "average_tensor",
        "sync_tensor",
        "sync_optimizer",
        "sync_model_gradients",
        "sync_model",
        "check_tensor_same_over_processes",
        "check_tensor_same_or_raise",
        "restore_original_batch_ordering",
        "dist_batch_concat",
        "multigpu_batch_tensor_check",
        "multigpu_model_check",
        "save_checkpoint",
        "load_checkpoint",
        "synchronize_model_with_checkpoint",
        "extract_data_from_queue",
        "init_process_group",
        "init_torch",
        "shared_initializer",
        "ResultHandler",
        "check_distributed_states",
        "torch_save",
        "torch_load",
    ],
    "nuvra.core.pretrain_utils": [
        "PermutationSampler",
        "FairBNStrategyV2",
        "BatchNormAccumulator",
        "average_outer_gradients",
        "barrier_average_gradients",
        "barrier_average_tensor",
        "BatchNormUpdateStrategy",
        "BatchNormNoStrategy",
        "FairBatchNormStrategyByRunningStats",
        "FairBatchNormStrategyByMomentum",
    ],
    "nuvra.core.pretrain_utils.averaging": [
        "BatchNormAccumulator",
        "average_outer_gradients",
        "barrier_average_gradients",
        "barrier_average_tensor",
    ],
    "nuvra.core.pretrain_utils.korvanth": [
        "BatchNormUpdateStrategy",
        "BatchNormNoStrategy",
        "FairBatchNormStrategyByRunningStats",
        "FairBatchNormStrategyByMomentum",
    ],
    "nuvra.core.pretrain_utils.permutation_sampler": ["PermutationSampler"],
    "nuvra.optimize": ["PretrainOptimizer"],
    "nuvra.optimize.base": ["BaseSearchSpaceOptimizer"],
    "nuvra.optimize.pretrain": ["PretrainOptimizer"],
}

# Modules without an export list: every module-level name is importable.
_NO_EXPORT_LIST = {
    "nuvra.tensor_trace.galvorest": ["get_all_torch_methods", "ELEMENTWISE_OPS_UIDS", "TENSOR_INFO_OPS_UIDS"],
    "nuvra.tensor_trace.wollevan": ["TraceableInt", "named_ints", "traceble_int_context"],
    "nuvra.tensor_trace.vetterlin": ["named_values", "replace_named_value"],
    "nuvra.utils.ambleforth": ["SUPPORTED_CONTAINERS", "apply_to_types", "collect_instances"],
    "nuvra.utils.tirravo": ["get_argument"],
    "nuvra.core.kabbelow": ["NamedMixin", "NamedLatencyModule"],
    "nuvra.distributed.calmonte": ["dist_sum_op", "init_torch", "is_dist", "sync_model", "sync_model_gradients"],
}


@pytest.mark.parametrize("name", sorted(_EXPORTS))
def test_export_list(name):
    module = importlib.import_module(name)
    assert module.__all__ == _EXPORTS[name]
    assert all(hasattr(module, export) for export in module.__all__)


@pytest.mark.parametrize("name", sorted(_NO_EXPORT_LIST))
def test_modules_without_export_list(name):
    module = importlib.import_module(name)
    assert not hasattr(module, "__all__")
    assert all(hasattr(module, public) for public in _NO_EXPORT_LIST[name])

