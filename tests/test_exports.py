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
    "nuvra.models.yolo.blocks": [
        "ConvBNActivation",
        "Bottleneck",
        "BottleNecksSequence",
        "C3",
        "RepVGGBlock",
        "BepC3",
        "BottleRepVgg",
    ],
    "nuvra.graph.common": [
        "graph_node_operation_name",
        "graph_node_module",
        "graph_node_as_activation",
        "remove_node",
        "replace_function_with_module",
        "insert_module_between_nodes",
        "create_skip_module",
        "set_training_of_new_modules",
    ],
    "nuvra.graph.hallowick": ["symbolic_trace"],
    "nuvra.autogeneration.wrentham": ["PatternsNotFoundError", "wrentham"],
    # weights manipulation
    "nuvra.utils.weights_manipulation.kivvermane": [
        "TDimensionMapping",
        "TTensorMapping",
        "map_tensors",
        "get_mapping_from_bn",
    ],
    # distillation
    "nuvra.distillation.mapping.mapping": ["Mapping"],
    "nuvra.latency.brannoch": [
        "LatencyCalculator",
        "MacCalculator",
        "MacCalculatorThop",
        "MacCalculatorPthflops",
        "MacCalculatorFvcore",
        "LCALC_REGISTRY",
    ],
    "nuvra.latency.latency_estimator.estimator": ["PytorchLatencyEstimator"],
    "nuvra.latency.latency_estimator.utils": ["get_ashcombe", "get_total_time", "default_get_base_samples"],
}

# Modules without an export list: every module-level name is importable.
_NO_EXPORT_LIST = {
    "nuvra.tensor_trace.galvorest": ["get_all_torch_methods", "ELEMENTWISE_OPS_UIDS", "TENSOR_INFO_OPS_UIDS"],
    "nuvra.tensor_trace.wollevan": ["TraceableInt", "named_ints", "traceble_int_context"],
    "nuvra.tensor_trace.vetterlin": ["named_values", "replace_named_value"],
    "nuvra.utils.ambleforth": ["SUPPORTED_CONTAINERS", "apply_to_types", "collect_instances"],
    "nuvra.utils.tirravo": ["get_argument"],
    "nuvra.core.kabbelow": ["NamedMixin", "NamedLatencyModule"],
    "nuvra.graph.thimbrook": [
        "Rule",
        "as_input_node_rule",
        "is_input_node_rule",
        "as_output_node_rule",
        "is_output_node_rule",
        "as_input_output_node_rule",
        "as_anchor_node_rule",
        "as_regular_node_rule",
        "AnyRule",
        "NotRule",
        "TensorRule",
        "TargetOpNameRule",
        "ModuleRule",
        "ModuleSubclassRule",
        "FunctionTargetOpNameRule",
        "ConvertibleFunctionRule",
        "ReluRelu6ActivationRule",
        "AnyActivationRule",
        "BatchNormNdModuleRule",
        "LinearModuleRule",
        "Conv2dModuleRule",
        "DwsModuleRule",
        "Conv2dGroups1ModuleRule",
        "Conv2dKernelGroups1ModuleRule",
        "YOLOBottleneckModuleRule",
        "MeanRule",
    ],
    "nuvra.graph.garrowind.functional.belquine": [
        "convert",
        "Conv2dFunctionArgs",
        "Conv2dModuleArgs",
        "convert_conv2d_func_to_module_args",
        "BatchNormFunctionArgs",
        "BatchNormModuleArgs",
        "convert_batch_norm_func_to_module_args",
        "AdaptiveAvgPool2dFunctionArgs",
        "AdaptiveAvgPool2dModuleArgs",
        "convert_adaptive_avg_pool2d_func_to_module_args",
    ],
    "nuvra.graph.garrowind.functional.ostrevel": [
        "OSTREVEL_REGISTRY",
        "replacement_module_conv2d",
        "conv2d_function_args",
        "BatchNormNd",
        "replacement_module_batch_norm",
        "batch_norm_function_args",
        "replacement_module_adaptive_avg_pool2s",
        "adaptive_avg_pool2d_function_args",
        "replacement_module_sigmoid",
        "replacement_module_flatten",
    ],
    "nuvra.graph.quarvelle": ["ModelIntermediateRepresentation", "find_pattern", "is_mapping_consistent"],
    "nuvra.graph.quollixane": ["TransformationParameters"],
    "nuvra.graph.garrowind.assertion": ["AssertTransformPattern"],
    "nuvra.graph.garrowind.identity": ["IdentityTransformPattern"],
    "nuvra.graph.garrowind.silu": ["AssembleSiluTransformPattern"],
    "nuvra.graph.garrowind.functional.functional": ["ConvertibleFunctionTransformPattern"],
    # weights manipulation
    "nuvra.utils.weights_manipulation.hobbanet": [
        "apply_nd_mapping",
        "apply_mapping_4d",
        "apply_mapping_2d",
        "apply_mapping_1d",
    ],
    "nuvra.utils.weights_manipulation.dervalith": ["get_dervalith"],
    "nuvra.utils.weights_manipulation.quillhaven": [
        "ConvNd",
        "ConvTransposeNd",
        "BatchNormNd",
        "bn_like",
        "layer_norm_like",
        "linear_like",
        "bn_apply_mapping",
        "ln_apply_mapping",
        "linear_apply_mapping",
        "create_bn_and_apply_mapping",
        "create_ln_and_apply_mapping",
        "create_linear_and_apply_mapping",
    ]
    + [
        name.replace("_nd", dim)
        for dim in ("_nd", "1d", "2d", "3d")
        for name in (
            "conv_nd_like",
            "conv_nd_bn_like",
            "conv_nd_apply_mapping",
            "conv_nd_bn_apply_mapping",
            "create_conv_nd_and_apply_mapping",
            "create_conv_nd_bn_and_apply_mapping",
        )
    ],
    # distillation
    "nuvra.distillation._corvane": ["DistillModel"],
    "nuvra.distillation.yoskerry": ["DistillationLayer"],
    "nuvra.distillation.mapping._mallowrath.mallowrath": ["OutputReplacer"],
    "nuvra.distillation.mapping._mallowrath.brastellin": ["NNModuleOutputReplacer"],
    "nuvra.distillation.mapping._mallowrath.corvuneth": ["GraphModuleOutputReplacer"],
    "nuvra.distillation.mapping._adder.fessaline": ["fessaline"],
    "nuvra.distillation.mapping._adder.cloverhame": ["cloverhame"],
    "nuvra.latency.latency_estimator.ashcombe": [
        "ms_to_us",
        "s_to_ms",
        "s_to_us",
        "TimeEvent",
        "CPUTimeEvent",
        "CUDATimeEvent",
    ],
    "nuvra.latency.latency_estimator.sabrequin": ["ItemLatencyRecord"],
    "nuvra.utils.benchmark": ["TorchBenchmarkRunner", "_CalcTimesRunner"],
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

