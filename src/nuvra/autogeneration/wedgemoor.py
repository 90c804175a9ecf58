"""Generating a model with search variants from an ordinary model.

Recognised blocks (YOLOv6 ER blocks and RepVGG chains, YOLOv5 C3 blocks,
ResNet blocks and bottlenecks, MobileNetV2 inverted bottlenecks and
EfficientNetV2-S inverted-residual blocks) are each replaced by pruned
variants at several widths (and, for the MobileNet and EfficientNet blocks,
depthwise kernel sizes), whose weights come from the source block. The result
is meant for ``SearchSpaceModel``.
"""

import copy
import functools
import itertools
from typing import Any, Dict, List, Optional, Tuple, Type, Union

import torch
import torch.fx as fx

from nuvra.autogeneration.wrentham import PatternsNotFoundError, apply_patterns, trace_for_patterns
from nuvra.graph.common import OUT_OF_PLACE_OPERATORS, inherit_flags, is_in_place_name
from nuvra.graph.garrowind.base import DEFAULT_WIDTH_MULTIPLIERS, TRANSFORMED_MODULES, free_name
from nuvra.graph.garrowind.efficientnetv2s import (
    EfficientNetV2SInvertedResidualSCTransformPattern,
    EfficientNetV2SInvertedResidualTransformPattern,
)
from nuvra.graph.garrowind.mobilenet import MobileNetBlockSCTransformPattern, MobileNetBlockTransformPattern
from nuvra.graph.garrowind.resnet import (
    ResNetBlockDownsampleSCTransformPattern,
    ResNetBlockSCTransformPattern,
    ResNetBlockTransformPattern,
    ResNetBottleneckDownsampleSCTransformPattern,
    ResNetBottleneckSCTransformPattern,
    ResNetBottleneckTransformPattern,
)
from nuvra.graph.garrowind.yolo import YoloBottleNeckBlockFusePattern, YoloC3BlockTransformPattern
from nuvra.graph.garrowind.yolo_v6 import Yolov6ERBepC3TransformPattern, Yolov6REPVGGBlockPattern
from nuvra.graph.mode_following import ModeFollowingCall
from nuvra.graph.quarvelle import ModelIntermediateRepresentation
from nuvra.graph.quollixane import TransformationParameters
from nuvra.utils.common import copy_keeping_modes
from nuvra.utils.tensors import trainable_tensors

__all__ = ["generate_pruned_search_variants_model"]

DEFAULT_SPEED_UP_SEARCH_SPACE = tuple(
    TransformationParameters(width_mult=width_mult, kernel_size=None) for width_mult in DEFAULT_WIDTH_MULTIPLIERS
)

# Search-variant pattern factories, highest priority first: blocks that hold
# other blocks, longer chains and skip-connection forms come first.
GARROWIND = tuple(functools.partial(Yolov6ERBepC3TransformPattern, n_repeats=n) for n in range(13, 0, -1))
GARROWIND += tuple(functools.partial(Yolov6REPVGGBlockPattern, n_repeats=n) for n in range(12, 1, -1))
GARROWIND += (
    functools.partial(YoloC3BlockTransformPattern, match_zero_conv=True),
    functools.partial(YoloC3BlockTransformPattern, match_zero_conv=False),
    ResNetBottleneckDownsampleSCTransformPattern,
    ResNetBottleneckSCTransformPattern,
    MobileNetBlockSCTransformPattern,
    MobileNetBlockTransformPattern,
    ResNetBottleneckTransformPattern,
    ResNetBlockDownsampleSCTransformPattern,
    ResNetBlockSCTransformPattern,
    ResNetBlockTransformPattern,
    EfficientNetV2SInvertedResidualSCTransformPattern,
    EfficientNetV2SInvertedResidualTransformPattern,
)

# The block kinds GARROWIND recognises, for the message of a model without any.
_RECOGNISED_BLOCKS = (
    "YOLOv6 ER blocks with BepC3, chains of 2 to 12 YOLOv6 RepVGG blocks, YOLOv5 C3 blocks, "
    "ResNet basic blocks and bottlenecks, MobileNetV2 inverted bottlenecks and "
    "EfficientNetV2-S inverted residual blocks"
)

FUSE_PATTERNS = [
    YoloBottleNeckBlockFusePattern(match_sc=match_sc, num_bottlenecks=n)
    for n in range(13, 0, -1)
    for match_sc in (True, False)
]


def _fuse(
    model: torch.nn.Module,
    excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]],
    concrete_args: Optional[Dict[str, Any]],
    keep_debug_names: bool,
) -> Tuple[torch.nn.Module, List[torch.nn.Module], Optional[ModelIntermediateRepresentation]]:
    """Fuse every chain of YOLOv5 bottlenecks into one module.

    Returns:
        ``(model, fused modules, representation)``: the graph module with
        fused chains, the list of the fused modules and None; or, when there
        is nothing to fuse, the model itself, an empty list and its traced
        and cleaned representation, which is what the next pass would trace
        again (same leaves).
    """
    excluded = [] if excluded_modules is None else excluded_modules
    representation = trace_for_patterns(model, None, excluded, concrete_args, False)
    try:
        fused = apply_patterns(model, representation, tuple(FUSE_PATTERNS), excluded, keep_debug_names, True)
    except PatternsNotFoundError:
        return model, [], representation
    return fused, list(getattr(fused, TRANSFORMED_MODULES).children()), None


def _copy_with_exclusions(
    model: torch.nn.Module, excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]]
) -> Tuple[torch.nn.Module, Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]]]:
    """A deep copy of the model, with the training flags and trainable flags
    of the model, and the exclusion list with every excluded instance of the
    model replaced by its copy."""
    memo: Dict[int, Any] = {}
    copied = copy_keeping_modes(model, memo)
    if excluded_modules is None:
        return copied, None
    return copied, [memo.get(id(excluded), excluded) for excluded in excluded_modules]


def _is_transformed_module_call(node: Any) -> bool:
    return isinstance(node, fx.Node) and node.op == "call_module" and node.target.split(".")[0] == TRANSFORMED_MODULES


def _run_readers_of_variants_out_of_place(generated: fx.GraphModule, source: torch.nn.Module) -> None:
    """Make in-place operations on the output of a replaced block work out of place.

    A skipped block passes its input on as its output, so an in-place
    operation behind it (torchvision's ReLU after a residual sum) would
    overwrite the block's input, which backward or other readers still need.
    Only operations that are the output's one reader are changed, so nothing
    else could see the difference: a parameterless in-place module is called
    as an out-of-place copy registered beside it (never on a module of
    ``source``), a call with ``inplace=True`` gets ``inplace=False``, an
    in-place tensor method or operator becomes its out-of-place form; a call
    that follows the training mode (``ModeFollowingCall``) is changed alike,
    an in-place one as a copy registered beside it.
    """
    own = {id(module) for module in source.modules()}
    changed = False
    for node in list(generated.graph.nodes):
        if not node.args or not _is_transformed_module_call(node.args[0]) or len(node.args[0].users) != 1:
            continue
        following = node.op == "call_module" and isinstance(generated.get_submodule(node.target), ModeFollowingCall)
        if (node.op in ("call_function", "call_method") or following) and node.kwargs.get("inplace") is True:
            node.kwargs = {**node.kwargs, "inplace": False}
        elif node.op == "call_function" and node.target in OUT_OF_PLACE_OPERATORS:
            node.target = OUT_OF_PLACE_OPERATORS[node.target]
        elif node.op == "call_method" and _is_in_place_method(node.target):
            node.target = node.target[:-1]
        elif following:
            # A call that follows the mode: the call it makes, out of place,
            # in a copy registered beside it.
            call = generated.get_submodule(node.target)
            out_of_place = _out_of_place(call.function)
            if out_of_place is None:
                continue
            parent, _, name = node.target.rpartition(".")
            holder = generated.get_submodule(parent)
            copied = inherit_flags(ModeFollowingCall(out_of_place, call.values), call)
            copy_name = free_name(holder, name + "_out_of_place")
            holder.add_module(copy_name, copied)
            node.target = f"{parent}.{copy_name}" if parent else copy_name
        elif node.op == "call_module":
            module = generated.get_submodule(node.target)
            parent, _, name = node.target.rpartition(".")
            holder = generated.get_submodule(parent)
            parameterless = next(itertools.chain(module.parameters(), module.buffers()), None) is None
            if getattr(module, "inplace", False) is not True or not parameterless or id(holder) in own:
                continue
            out_of_place = copy.deepcopy(module)
            out_of_place.inplace = False
            copy_name = free_name(holder, name + "_out_of_place")
            holder.add_module(copy_name, out_of_place)
            node.target = f"{parent}.{copy_name}" if parent else copy_name
        else:
            continue
        changed = True
    if changed:
        generated.recompile()


def _is_in_place_method(name: str) -> bool:
    return is_in_place_name(name) and callable(getattr(torch.Tensor, name[:-1], None))


def _out_of_place(function: Any) -> Any:
    """The out-of-place form of an in-place operator or tensor method name, or None."""
    if isinstance(function, str):
        return function[:-1] if _is_in_place_method(function) else None
    return OUT_OF_PLACE_OPERATORS.get(function)


def generate_pruned_search_variants_model(
    model: torch.nn.Module,
    search_variant_descriptors: Optional[Tuple[TransformationParameters, ...]] = DEFAULT_SPEED_UP_SEARCH_SPACE,
    excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None,
    concrete_args: Optional[Dict[str, Any]] = None,
    keep_debug_names: bool = False,
    inplace: bool = False,
) -> fx.GraphModule:
    """Replace every recognised block of a model by pruned variants of it.

    Each block becomes a ``SearchVariantsContainer`` with one variant per
    descriptor (or, for a single descriptor, that variant itself): the block
    rebuilt at the descriptor's width (and depthwise kernel size, for
    MobileNet and EfficientNet blocks) with the weights of the channels it
    keeps, or, at width 0.0, a module of the block's output shape standing
    for the block skipped. Runs of YOLOv5 bottlenecks are first fused into
    one module each, so that C3 blocks are recognised.

    Args:
        model: The source model (eval or training mode; the result keeps it).
        search_variant_descriptors: One ``TransformationParameters`` per
            variant, or None for the default widths.
        excluded_modules: Module classes or instances of ``model`` kept as
            they are.
        concrete_args: Forward parameters bound to values while tracing.
        keep_debug_names: Keep the generated names of the new modules.
        inplace: Build on the model itself: modules that no pattern replaces
            are then shared with the result. By default a deep copy is used
            and the source model stays untouched.

    Returns:
        The generated graph module; its new modules are children of
        ``transformed_modules``.

    Raises:
        TypeError: An argument is of the wrong type.
        PatternsNotFoundError: The model holds no recognised block; the
            message lists the block kinds looked for.
        TypeError, torch.fx.proxy.TraceError: The model cannot be traced
            symbolically: an error of the trace's own type, naming the
            model's class and the module whose trace failed.

    >>> from torchvision.models.mobilenetv2 import InvertedResidual
    >>> model = torch.nn.Sequential(InvertedResidual(8, 8, stride=1, expand_ratio=6)).eval()
    >>> generated = generate_pruned_search_variants_model(model)
    >>> [len(container.search_variants) for container in generated.transformed_modules.children()]
    [5]
    """
    # The result is made to be trained.
    with trainable_tensors():
        return _generate(model, search_variant_descriptors, excluded_modules, concrete_args, keep_debug_names, inplace)


def _generate(
    model: torch.nn.Module,
    search_variant_descriptors: Optional[Tuple[TransformationParameters, ...]],
    excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]],
    concrete_args: Optional[Dict[str, Any]],
    keep_debug_names: Any,
    inplace: Any,
) -> fx.GraphModule:
    model_name = type(model).__name__
    if not inplace:
        model, excluded_modules = _copy_with_exclusions(model, excluded_modules)
    model, leaf_modules, representation = _fuse(model, excluded_modules, concrete_args, keep_debug_names)
    garrowind = tuple(factory(search_variant_descriptors=search_variant_descriptors) for factory in GARROWIND)
    excluded = [] if excluded_modules is None else excluded_modules
    if representation is None:
        representation = trace_for_patterns(model, leaf_modules, excluded, concrete_args, False)
    try:
        generated = apply_patterns(model, representation, garrowind, excluded, keep_debug_names, True)
    except PatternsNotFoundError as e:
        raise PatternsNotFoundError(
            f"No block of the model ({model_name}) was recognised, so no search variant was generated; "
            f"the generator looks for {_RECOGNISED_BLOCKS} (excluded modules take no part)"
        ) from e
    _run_readers_of_variants_out_of_place(generated, model)
    return generated
