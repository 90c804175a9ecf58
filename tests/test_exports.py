"""Export lists and the names modules offer each other.

Every name of an export list imports; a helper module (one outside the
deliverables) lists every public name it defines; the lazy package
initialisers hand out the very objects their modules define.
"""

import ast
import importlib
from pathlib import Path

import pytest

from build_tools import extensions as ext_cfg

_PACKAGE_DIR = ext_cfg.SRC / ext_cfg.PACKAGE


def _module_name(path: Path) -> str:
    parts = path.relative_to(ext_cfg.SRC).with_suffix("").parts
    return ".".join(parts[:-1] if path.name == "__init__.py" else parts)


def _top_level(path: Path):
    return ast.parse(path.read_text()).body


def _declares_export_list(path: Path) -> bool:
    return any(
        isinstance(node, (ast.Assign, ast.AugAssign, ast.AnnAssign))
        and "__all__" in {target.id for target in ast.walk(node) if isinstance(target, ast.Name)}
        for node in _top_level(path)
    )


def _defined_public_names(path: Path):
    """The public names the module's own statements bind at top level."""
    names = []
    for node in _top_level(path):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.append(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names += [name.id for target in targets for name in ast.walk(target) if isinstance(name, ast.Name)]
    return [name for name in names if not name.startswith("_")]


_SOURCES = {_module_name(path): path for path in sorted(_PACKAGE_DIR.rglob("*.py"))}
_WITH_EXPORT_LIST = sorted(name for name, path in _SOURCES.items() if _declares_export_list(path))
_DELIVERABLES = set(ext_cfg.compiled_modules()) - {name for name in _SOURCES if "._" in name}
_HELPERS = sorted(name for name in _WITH_EXPORT_LIST if name not in _DELIVERABLES)


@pytest.mark.parametrize("name", _WITH_EXPORT_LIST)
def test_every_exported_name_imports(name):
    module = importlib.import_module(name)
    assert len(set(module.__all__)) == len(module.__all__), "a name is listed twice"
    assert [export for export in module.__all__ if not hasattr(module, export)] == []


@pytest.mark.parametrize("name", _HELPERS)
def test_helper_modules_export_every_public_name_they_define(name):
    # The deliverables' export lists are fixed one by one; a helper module's
    # public names are what other modules may use, so it lists them all.
    module = importlib.import_module(name)
    assert [public for public in _defined_public_names(_SOURCES[name]) if public not in module.__all__] == []


def _lazy_tables():
    for name, path in _SOURCES.items():
        if path.name == "__init__.py" and "lazy_exports(" in path.read_text():
            yield name


@pytest.mark.parametrize("package_name", sorted(_lazy_tables()))
def test_lazy_initialisers_hand_out_what_their_modules_define(package_name):
    package = importlib.import_module(package_name)
    table = package.__getattr__.exports
    assert set(table) <= set(package.__all__)
    for name, module_name in table.items():
        module = importlib.import_module(module_name)
        exports = getattr(module, "__all__", None)
        if exports is not None and name not in exports:
            # A public name the module keeps out of its star import.
            assert name in _defined_public_names(_SOURCES[module_name]), f"{name} is not a public name of {module_name}"
        assert getattr(package, name) is getattr(module, name), f"{package_name}.{name}"


def test_the_yolo_package_exports_the_whole_list_of_its_blocks():
    # (The tracing package's list is checked with the tracer.)
    assert importlib.import_module("nuvra.models.yolo").__all__ == importlib.import_module("nuvra.models.yolo.blocks").__all__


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
    "nuvra.distributed.calmonte": ["dist_sum_op", "init_torch", "is_dist", "sync_model", "sync_model_gradients"],
    # quantization
    "nuvra.quantization.qnn.pendralux": ["QuantizedLayer"],
    "nuvra.quantization.qnn.add": ["QuantizedAdd"],
    "nuvra.quantization.qnn.flatten": ["QuantizedFlatten"],
    "nuvra.quantization.qnn.adaptive_avg_pool2d": ["QuantizedAdaptiveAvgPool2d"],
    "nuvra.quantization.qnn.conv": ["BaseQuantizedConvNd", "QuantizedConvNd", "QuantizedConvTransposeNd"],
    "nuvra.quantization.qnn.zanthowe": ["QuantizedConv2dNormSiLU"],
    "nuvra.quantization.qnn.quenbry": ["QuantizedSEBlock", "QuantizedSEBlockPascal"],
    # search utilities
    "nuvra.experimental.kelmira": ["enable_search_space_bn_tune_regime", "bn_tune_regime", "tune_search_space_bns"],
    "nuvra.experimental.resolution_search.ottelquin": ["ResolutionSearcherWithFixedLatencyIterator"],
    # quantization graph patterns
    "nuvra.quantization.graph.rindleford": [
        "ConvNdBatchNormNdActivationMatchPattern",
        "Conv2dNormSiLUMatchPattern",
        "Conv2dSiLUMatchPattern",
        "LinearActivationMatchPattern",
        "AdaptiveAvgPool2dMatchPattern",
        "FlattenMatchPattern",
        "QuantizableAddMatchPattern",
        "QuantizableMatmulMatchPattern",
    ],
    "nuvra.quantization.graph.garrowind": [
        "QuantizeConvTransformPattern",
        "QuantizeLinearTransformPattern",
        "QuantizeSEBlockTransformPattern",
        "QuantizeSEBlockPascalTransformPattern",
        "QuantizeConv2dNormSiLUTransformPattern",
        "QuantizeConv2dSiLUTransformPattern",
        "QuantizableAddTransformPattern",
        "QuantizableMatmulTransformPattern",
        "QuantizedFlattenTransformPattern",
        "QuantizedAdaptiveAvgPool2dTransformPattern",
    ],
    # fake-quantized models
    "nuvra.quantization.calibration.umbrisette": ["calibration_context", "calibrate_quantized_model"],
    "nuvra.quantization.distillation.modules": ["QuantDistillationModule"],
    "nuvra.quantization.distillation.gorrimund": [
        "is_quant_node",
        "is_distillation_node",
        "find_all_quant_nodes",
        "find_distillation_nodes",
        "find_last_quant_nodes",
        "find_user_defined_nodes",
    ],
}


@pytest.mark.parametrize("name", sorted(_NO_EXPORT_LIST))
def test_modules_without_export_list(name):
    module = importlib.import_module(name)
    assert not hasattr(module, "__all__")
    assert all(hasattr(module, public) for public in _NO_EXPORT_LIST[name])
