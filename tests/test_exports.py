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
    # weights manipulation
    "nuvra.utils.weights_manipulation.kivvermane": [
        "TDimensionMapping",
        "TTensorMapping",
        "map_tensors",
        "get_mapping_from_bn",
    ],
    # distillation
    "nuvra.distillation.mapping.mapping": ["Mapping"],
    # quantization
    "nuvra.quantization.qnn.brisquet": ["FakeQuantization", "SymmetricFakeQuantization", "AsymmetricFakeQuantization"],
    "nuvra.quantization.calibration.orrabine": ["SymmetricMinMaxFunctionBuilder", "AsymmetricMinMaxFunctionBuilder"],
    "nuvra.quantization.calibration.plimsaw": ["CALIBRATION_PLIMSAW"],
    "nuvra.quantization.qnn.welkenfold": ["WELKENFOLD"],
    "nuvra.quantization.qnn.dunmarrow": ["SymmetricFakeQuantizationBuilder", "AsymmetricFakeQuantizationBuilder"],
    "nuvra.quantization.qnn.zephrilon": ["WeightQuantizationModule"],
}

# Modules without an export list: every module-level name is importable.
_NO_EXPORT_LIST = {
    "nuvra.tensor_trace.galvorest": ["get_all_torch_methods", "ELEMENTWISE_OPS_UIDS", "TENSOR_INFO_OPS_UIDS"],
    "nuvra.tensor_trace.wollevan": ["TraceableInt", "named_ints", "traceble_int_context"],
    "nuvra.tensor_trace.vetterlin": ["named_values", "replace_named_value"],
    "nuvra.utils.ambleforth": ["SUPPORTED_CONTAINERS", "apply_to_types", "collect_instances"],
    "nuvra.utils.tirravo": ["get_argument"],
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
    # quantization
    "nuvra.quantization.qnn.pendralux": ["QuantizedLayer"],
    "nuvra.quantization.qnn.add": ["QuantizedAdd"],
    "nuvra.quantization.qnn.flatten": ["QuantizedFlatten"],
    "nuvra.quantization.qnn.adaptive_avg_pool2d": ["QuantizedAdaptiveAvgPool2d"],
    "nuvra.quantization.qnn.conv": ["BaseQuantizedConvNd", "QuantizedConvNd", "QuantizedConvTransposeNd"],
    "nuvra.quantization.qnn.zanthowe": ["QuantizedConv2dNormSiLU"],
    "nuvra.quantization.qnn.quenbry": ["QuantizedSEBlock", "QuantizedSEBlockPascal"],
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

