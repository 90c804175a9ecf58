"""Transform patterns of the quantization rewrite.

Each pattern replaces one match of its match pattern with a quantized layer:
convolution and linear chains become quantized convolutions and linear layers
with the batch norm folded and the activation taken over; squeeze-and-
excitation blocks and Conv2d-SiLU chains become their quantized blocks;
flatten and adaptive pooling calls become their quantized markers; additions
fed by a quantized layer and matrix products of two computed tensors become
calls of quantized add and matmul modules. The quantization descriptions are
handed to the layers unchanged.
"""

import inspect
import operator
import weakref
from collections import Counter
from typing import Any, Callable, Dict, Optional, Set, Tuple

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_as_activation, graph_node_module
from nuvra.graph.garrowind.base import (
    TRANSFORMED_MODULES,
    SimpleSubgraphTransformPattern,
    SubgraphTransformPattern,
    hooked_modules,
)
from nuvra.graph.rindleford import SEBlockMatchPattern, SubgraphMatchPattern
from nuvra.graph.rindleford.se_block import se_block_mean_module
from nuvra.graph.thimbrook import Rule
from nuvra.quantization.graph.rindleford import (
    AdaptiveAvgPool2dMatchPattern,
    Conv2dNormSiLUMatchPattern,
    Conv2dSiLUMatchPattern,
    ConvNdBatchNormNdActivationMatchPattern,
    FlattenMatchPattern,
    LinearActivationMatchPattern,
    QuantizableAddMatchPattern,
    QuantizableMatmulMatchPattern,
)
from nuvra.quantization.qnn.adaptive_avg_pool2d import QuantizedAdaptiveAvgPool2d
from nuvra.quantization.qnn.add import QuantizedAdd
from nuvra.quantization.qnn.conv import QuantizedConvNd, QuantizedConvTransposeNd
from nuvra.quantization.qnn.flatten import QuantizedFlatten
from nuvra.quantization.qnn.linear import QuantizedLinear
from nuvra.quantization.qnn.matmul import QuantizedMatmul
from nuvra.quantization.qnn.quenbry import QuantizedSEBlock, QuantizedSEBlockPascal
from nuvra.quantization.qnn.zanthowe import QuantizedConv2dNormSiLU
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import QuantizationType
from nuvra.quantization.utils.folding import sharing_float_parameters
from nuvra.utils.common import add_submodule, check_argument_type, get_submodule, has_submodule
from nuvra.utils.tirravo import get_argument
from nuvra.utils.weights_manipulation.quillhaven import ConvNd, ConvTransposeNd


def _optional_module(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], label: str):
    node = pattern_mapping.get(label)
    return None if node is None else graph_node_module(root_module, node)


def _optional_activation(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]):
    node = pattern_mapping.get("activation")
    return None if node is None else graph_node_as_activation(root_module, node)


# Labels of the matched layers whose parameters a replacement folds or takes over.
_LAYER_LABELS = ("conv", "linear", "bn")
# Labels of the matched layers that a replacement computes itself, as the
# torch layer they are.
_REBUILT_LABELS = (*_LAYER_LABELS, "conv_reduce", "conv_expand")


def _torch_layer_class(module: nn.Module) -> type:
    # The first class of torch.nn that the module's class derives from.
    return next(cls for cls in type(module).__mro__ if cls.__module__.startswith("torch.nn"))


def _takes_keywords(cls: type, keywords: Dict[str, Any]) -> bool:
    try:
        signature = inspect.signature(cls)
    except (TypeError, ValueError):
        return True
    try:
        signature.bind(**keywords)
    except TypeError:
        return False
    return True


def _rebuilt_alike(module: nn.Module) -> bool:
    """Whether a quantized layer rebuilt from ``module`` computes what it
    does: its class is a torch layer, or derives from one without another
    ``forward`` (a convolution padding by name at every call, a layer kept
    whole while tracing that scales its output) and, for a convolution,
    with a constructor that takes the torch layer's settings; the quantized
    transposed convolution takes torch's classes only."""
    torch_class = _torch_layer_class(module)
    if type(module) is torch_class:
        return True
    if type(module).forward is not torch_class.forward or isinstance(module, ConvTransposeNd):
        return False
    if isinstance(module, ConvNd):
        return _takes_keywords(type(module), QuantizedConvNd._construct_kwargs(module, module.bias is not None))
    return True


def _match_signature(pattern_mapping: Dict[str, torch.fx.Node]) -> Tuple[Any, ...]:
    """What a match computes, apart from its input: the calls of each label
    with their constant arguments. Two matches of one pattern with equal
    signatures call the same modules in the same way."""

    def constants(node: torch.fx.Node) -> str:
        return repr(torch.fx.node.map_arg((node.args[1:], dict(node.kwargs)), lambda _: "<node>"))

    return tuple(
        (label, node.op, node.target if isinstance(node.target, str) else id(node.target), constants(node))
        for label, node in sorted(pattern_mapping.items())
    )


class _RewriteRecord:
    """What the quantization patterns know of one graph while rewriting it:
    how many modules hold each parameter (as at the first match), which match
    first took each layer, the replacement made for each match signature, and
    the weight quantization module that first quantized each float tensor
    (with its settings)."""

    def __init__(self, root_module: torch.fx.GraphModule):
        self.holders: Counter = Counter()
        for module in root_module.modules():
            self.holders.update(id(parameter) for parameter in module._parameters.values() if parameter is not None)
        self.claims: Dict[str, Tuple[Any, bool]] = {}
        self.replacements: Dict[Any, nn.Module] = {}
        self.quantizing: Dict[int, Tuple[torch.Tensor, WeightQuantizationModule, Optional[QuantizationType]]] = {}


# One record per graph being rewritten, dropped with the graph.
_RECORDS: "weakref.WeakKeyDictionary[torch.fx.Graph, _RewriteRecord]" = weakref.WeakKeyDictionary()


def _rewrite_record(root_module: torch.fx.GraphModule) -> _RewriteRecord:
    record = _RECORDS.get(root_module.graph)
    if record is None:
        record = _RECORDS[root_module.graph] = _RewriteRecord(root_module)
    return record


def _check_fold_keeps_sharing(
    root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], record: _RewriteRecord, key: Any
) -> None:
    """Refuse a match whose replacement would untie what the float model
    shares: a batch norm folded into a layer that another match takes too,
    or into parameters that another module holds.

    Raises:
        ValueError: Naming the shared module.
    """
    folds = "bn" in pattern_mapping
    layers = [(label, pattern_mapping[label].target) for label in _LAYER_LABELS if label in pattern_mapping]
    for _, target in layers:
        claim = record.claims.get(target)
        if claim is not None and claim[0] != key and (folds or claim[1]):
            raise ValueError(
                f"Module '{target}' is called at several places of the model with different layers around it: "
                "a batch norm folded into one of those calls would untie them"
            )
    if folds:
        for _, target in layers:
            module = get_submodule(root_module, target)
            if any(record.holders[id(p)] > 1 for p in module._parameters.values() if p is not None):
                raise ValueError(
                    f"Module '{target}' shares a parameter with another module: "
                    "a batch norm folded into it would untie them"
                )
    for _, target in layers:
        record.claims.setdefault(target, (key, folds))


# The parts of a weight quantization module that act on its weight, and on its bias.
_WEIGHT_PARTS = ("weight_brisquet", "weight_scale_factor")
_BIAS_PARTS = ("bias_brisquet", "bias_scale_factor")


def _master_layer(layer: nn.Module) -> Optional[nn.Module]:
    # The float layer whose weight and bias a quantized layer fake-quantizes.
    for name in ("conv_layer", "linear_layer"):
        master = getattr(layer, name, None)
        if isinstance(master, nn.Module):
            return master
    return None


def _share_weight_quantization(
    replacement: nn.Module, record: _RewriteRecord, settings: Optional[QuantizationType]
) -> None:
    """Give the layers of a new replacement the weight and bias quantizers
    (and scale factors) of an earlier replacement holding the same float
    tensor, quantized alike: a layer called at places with different layers
    around it, or a weight tied between two layers, is then quantized, scaled
    and trained as one tensor at every use, as it is one in the float model."""
    for layer in replacement.modules():
        zephrilon, master = getattr(layer, "_zephrilon", None), _master_layer(layer)
        if not isinstance(zephrilon, WeightQuantizationModule) or master is None:
            continue
        for tensor, parts in ((master.weight, _WEIGHT_PARTS), (master.bias, _BIAS_PARTS)):
            if tensor is None:
                continue
            earlier = record.quantizing.setdefault(id(tensor), (tensor, zephrilon, settings))
            _, owner, owner_settings = earlier
            if owner is zephrilon or owner_settings != settings:
                continue
            for name in parts:
                setattr(zephrilon, name, getattr(owner, name))


class _StoredPatternTransform(SimpleSubgraphTransformPattern):
    """A simple-sub-graph pattern whose match pattern is the one its
    constructor stored in ``_pattern``.

    The replacement keeps what the float model shares: it holds the float
    layers' own parameters wherever it takes them unchanged, a match that
    repeats an earlier one (a layer called twice) calls the earlier
    replacement, one that takes a float tensor an earlier replacement took
    (with other layers around it) shares that replacement's quantizers and
    scale factors of the tensor, and a fold that would untie shared layers is
    refused. A match whose module calls take arguments the replacement cannot
    take is left alone, and so is one holding a layer that the replacement
    would not compute alike (a subclass of a torch layer with a ``forward`` of
    its own, kept whole while tracing) or a module with hooks registered on
    it, which the replacement would not run: such layers stay float.
    """

    _pattern: SubgraphMatchPattern

    def _weight_settings(self) -> Optional[QuantizationType]:
        """The settings of the weights the replacement quantizes, if any."""
        return getattr(self, "_quantization_type", None)

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The match pattern this pattern replaces, the same object on every read."""
        return self._pattern

    def _kept_call_arguments(self, root_module: torch.fx.GraphModule, label: str, node: torch.fx.Node) -> Tuple[str, ...]:
        """Names of the arguments after the input that the replacement takes
        over from the module call matched under ``label``; none here."""
        return ()

    def _computes_otherwise(self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> bool:
        # A matched layer that the replacement would not compute alike, or
        # a matched module with hooks, which the replacement would not run.
        return bool(hooked_modules(root_module, pattern_mapping)) or any(
            not _rebuilt_alike(get_submodule(root_module, node.target))
            for label, node in pattern_mapping.items()
            if label in _REBUILT_LABELS and node.op == "call_module"
        )

    def _drops_call_arguments(self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> bool:
        for label, node in pattern_mapping.items():
            if node.op != "call_module":
                continue
            kept = self._kept_call_arguments(root_module, label, node)
            if len(node.args) > 1 + len(kept) or any(name not in kept for name in node.kwargs):
                return True
        return False

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = TRANSFORMED_MODULES,
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Replace the matched sub-graph by a call of the replacement module
        (see ``SimpleSubgraphTransformPattern``), or leave a match whose
        calls take further arguments, or whose layers the replacement would
        not compute alike, alone and return an empty set.

        Raises:
            TypeError: ``pattern_mapping`` is not a ``dict`` or
                ``modules_target`` not a ``str``.
            ValueError: The replacement would untie modules or parameters
                that the float model shares.
        """
        check_argument_type("pattern_mapping", pattern_mapping, dict)
        if self._drops_call_arguments(root_module, pattern_mapping) or self._computes_otherwise(root_module, pattern_mapping):
            return set()
        with sharing_float_parameters():
            return super().__call__(root_module, pattern_mapping, modules_target, **kwargs)

    def _replacement_target(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str,
        name: str,
    ) -> str:
        record = _rewrite_record(root_module)
        key = (id(self), _match_signature(pattern_mapping))
        _check_fold_keeps_sharing(root_module, pattern_mapping, record, key)
        earlier = record.replacements.get(key)
        if earlier is not None:
            for child_name, child in get_submodule(root_module, modules_target).named_children():
                if child is earlier:
                    return f"{modules_target}.{child_name}"
        # Weight scale factors freeze the weight they scale; one that another
        # module holds too (an embedding tied to this layer) keeps training
        # for that module.
        shared = [
            (parameter, parameter.requires_grad)
            for label in _LAYER_LABELS
            if label in pattern_mapping
            for parameter in get_submodule(root_module, pattern_mapping[label].target)._parameters.values()
            if parameter is not None and record.holders[id(parameter)] > 1
        ]
        target = super()._replacement_target(root_module, pattern_mapping, modules_target, name)
        for parameter, requires_grad in shared:
            parameter.requires_grad_(requires_grad)
        replacement = record.replacements[key] = get_submodule(root_module, target)
        _share_weight_quantization(replacement, record, self._weight_settings())
        return target


class QuantizeConvTransformPattern(_StoredPatternTransform):
    """Generic quantization transform pattern for subgraph: Conv(Transpose)[N]d + (BatchNorm[N]d) + (activation)
    with () meaning optional.

    A match becomes one quantized convolution with the batch norm folded in
    and the activation taken over.

    Args:
        regular: True for a regular convolution, false for a transposed one.
        dimension: The convolution's number of spatial dimensions (1, 2 or 3).
        bn: Whether a batch norm follows the convolution.
        activation_rule: Rule of the activation after the convolution (or its
            batch norm), or None for no activation.
        quantization_type: The weight quantization description.

    Raises:
        TypeError: ``dimension`` is not exactly an ``int``.
        KeyError: ``dimension`` is not 1, 2 or 3.

    >>> import torch
    >>> from nuvra.autogeneration.wrentham import wrentham
    >>> from nuvra.graph.thimbrook import ReluRelu6ActivationRule
    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> pattern = QuantizeConvTransformPattern(
    ...     regular=True, dimension=2, bn=True, activation_rule=ReluRelu6ActivationRule(),
    ...     quantization_type=QuantizationType(),
    ... )
    >>> model = nn.Sequential(nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU()).eval()
    >>> type(wrentham(model, (pattern,)).transformed_modules.get_submodule("0")).__name__
    'QuantizedConvNd'
    """

    def __init__(
        self,
        regular: bool,
        dimension: int,
        bn: bool,
        activation_rule: Optional[Rule],
        quantization_type: QuantizationType,
    ):
        self._pattern = ConvNdBatchNormNdActivationMatchPattern(
            regular=regular, dimension=dimension, bn=bn, activation_rule=activation_rule
        )
        self._quantization_type = quantization_type

    def _kept_call_arguments(self, root_module: torch.fx.GraphModule, label: str, node: torch.fx.Node) -> Tuple[str, ...]:
        # A transposed convolution's output size picks its output padding.
        if label == "conv" and isinstance(graph_node_module(root_module, node), ConvTransposeNd):
            return ("output_size",)
        return ()

    def _carried_call_arguments(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> Tuple[tuple, Dict[str, Any]]:
        """The output size of a transposed convolution call, as the list its
        quantized layer takes."""
        conv_node = pattern_mapping["conv"]
        output_size = get_argument(
            arg_pos=1, arg_key="output_size", args=conv_node.args, kwargs=conv_node.kwargs, default_value=None
        )
        if output_size is None:
            return (), {}
        if isinstance(output_size, torch.fx.Node):
            # A size computed in the graph (``x.size()``, full or spatial) is
            # no list: the call reads a list of its spatial entries, which
            # later passes trace again as the float call did.
            spatial = len(graph_node_module(root_module, conv_node).kernel_size)
            with conv_node.graph.inserting_before(conv_node):
                listed = [
                    conv_node.graph.call_function(operator.getitem, (output_size, index))
                    for index in range(-spatial, 0)
                ]
            if "output_size" in conv_node.kwargs:
                conv_node.update_kwarg("output_size", listed)
            else:
                conv_node.update_arg(1, listed)
            output_size = listed
        elif not isinstance(output_size, list):
            output_size = list(output_size)
        return (), {"output_size": output_size}

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new quantized convolution standing for the matched chain.

        Raises:
            KeyError: The mapping has no "conv".
            ValueError: The "conv" module is no convolution.
        """
        conv_node = pattern_mapping["conv"]
        float_conv = graph_node_module(root_module, conv_node)
        float_bn = _optional_module(root_module, pattern_mapping, "bn")
        float_activation = _optional_activation(root_module, pattern_mapping)
        if isinstance(float_conv, ConvTransposeNd):
            builder = QuantizedConvTransposeNd.from_float
        elif isinstance(float_conv, ConvNd):
            builder = QuantizedConvNd.from_float
        else:
            raise ValueError(
                f"Expected type of float_conv is {ConvNd} or {ConvTransposeNd}, got {type(float_conv)} instead"
            )
        return builder(
            float_conv=float_conv,
            float_batch_norm=float_bn,
            float_activation=float_activation,
            quantization_type=self._quantization_type,
        )


class QuantizeLinearTransformPattern(_StoredPatternTransform):
    """Generic quantization transform pattern for subgraph Linear+[activation].

    A match (a linear layer, an optional one-dimensional batch norm, an
    optional activation) becomes one quantized linear layer.

    Args:
        bn: Whether a batch norm follows the linear layer.
        activation_rule: Rule of the activation after it, or None.
        quantization_type: The weight quantization description.
    """

    def __init__(self, bn: bool, activation_rule: Optional[Rule], quantization_type: QuantizationType):
        self._pattern = LinearActivationMatchPattern(bn=bn, activation_rule=activation_rule)
        self._quantization_type = quantization_type

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new quantized linear layer standing for the matched chain.

        Raises:
            KeyError: The mapping has no "linear".
        """
        linear_node = pattern_mapping["linear"]
        return QuantizedLinear.from_float(
            float_linear=graph_node_module(root_module, linear_node),
            float_batch_norm=_optional_module(root_module, pattern_mapping, "bn"),
            float_activation=_optional_activation(root_module, pattern_mapping),
            quantization_type=self._quantization_type,
        )


class _WeightAndActivationTransform(_StoredPatternTransform):
    """A pattern whose replacement quantizes weights and activations by two
    descriptions; its match pattern is a new ``_match_pattern_class``."""

    _match_pattern_class: type

    def __init__(self, weight_quantization_type: QuantizationType, act_quantization_type: QuantizationType):
        self._pattern = self._match_pattern_class()
        self._weight_quantization_type = weight_quantization_type
        self._act_quantization_type = act_quantization_type

    def _weight_settings(self) -> Optional[QuantizationType]:
        """The weight quantization description."""
        return self._weight_quantization_type


class QuantizeSEBlockTransformPattern(_WeightAndActivationTransform):
    """Transform pattern for Squeeze-and-Excitation block for Turing+ GPU architecture.

    Args:
        weight_quantization_type: The type of weight quantization.
        act_quantization_type: The type of activation quantization.
    """

    _match_pattern_class = SEBlockMatchPattern
    _replacement_module_class = QuantizedSEBlock

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new quantized block standing for the matched one.

        Raises:
            KeyError: The first of "mean", "conv_reduce", "act",
                "conv_expand", "gate" that the mapping lacks.
        """
        replacement_class = self._replacement_module_class
        mean = se_block_mean_module(root_module, pattern_mapping["mean"])
        conv_reduce = graph_node_module(root_module, pattern_mapping["conv_reduce"])
        act = graph_node_as_activation(root_module, pattern_mapping["act"])
        conv_expand = graph_node_module(root_module, pattern_mapping["conv_expand"])
        gate = graph_node_as_activation(root_module, pattern_mapping["gate"])
        return replacement_class(
            mean=mean,
            conv_reduce=conv_reduce,
            act=act,
            conv_expand=conv_expand,
            gate=gate,
            weight_quantization_type=self._weight_quantization_type,
            act_quantization_type=self._act_quantization_type,
        )


class QuantizeSEBlockPascalTransformPattern(QuantizeSEBlockTransformPattern):
    """Transform pattern for Squeeze-and-Excitation block for Pascal GPU architecture.

    Args:
        weight_quantization_type: The type of weight quantization.
        act_quantization_type: The type of activation quantization.
    """

    _replacement_module_class = QuantizedSEBlockPascal


class QuantizeConv2dNormSiLUTransformPattern(_WeightAndActivationTransform):
    """Transform pattern for Conv2dNormSiLU.

    Args:
        weight_quantization_type: The type of weight quantization.
        act_quantization_type: The type of activation quantization.
    """

    _match_pattern_class = Conv2dNormSiLUMatchPattern

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new quantized Conv2d-BatchNorm-SiLU layer (without batch norm
        when the mapping has none).

        Raises:
            KeyError: The mapping has no "conv".
        """
        return QuantizedConv2dNormSiLU(
            float_conv=graph_node_module(root_module, pattern_mapping["conv"]),
            float_batch_norm=_optional_module(root_module, pattern_mapping, "bn"),
            weight_quantization_type=self._weight_quantization_type,
            act_quantization_type=self._act_quantization_type,
        )


class QuantizeConv2dSiLUTransformPattern(QuantizeConv2dNormSiLUTransformPattern):
    """Transform pattern for Conv2dSiLU.

    Args:
        weight_quantization_type: The type of weight quantization.
        act_quantization_type: The type of activation quantization.
    """

    _match_pattern_class = Conv2dSiLUMatchPattern


def _is_call_of_two_operands(node: torch.fx.Node) -> bool:
    """Whether a node calls its operation with exactly two positional operands
    and nothing else, the only call the binary quantized modules take."""
    return len(node.args) == 2 and not node.kwargs


class _UpdateOneNodeTransformPattern(SubgraphTransformPattern):
    def __init__(
        self,
        match_pattern: SubgraphMatchPattern,
        target_node_name: str,
        module_builder: Callable[[torch.fx.Node], nn.Module],
    ):
        super().__init__()
        self._match_pattern = match_pattern
        self._target_node_name = target_node_name
        self._module_builder = module_builder

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The match pattern whose target node is rewritten."""
        return self._match_pattern

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = TRANSFORMED_MODULES,
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Turn the target node into a call of a new module registered at
        ``<modules_target>.<node name>``; the node keeps its arguments.

        A node called with other than two positional operands (``torch.add(x,
        y, alpha=2)``) is left alone, since the new module could not take the
        call: nothing changes and nothing is consumed.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node.
            modules_target: Dotted path of the container module.
            **kwargs: Accepted and ignored.

        Returns:
            A new set holding the rewritten node, or an empty set.

        Raises:
            KeyError: The mapping lacks the target label.
            RuntimeError: A module is registered at the name already.
        """
        target_node = pattern_mapping[self._target_node_name]
        if not _is_call_of_two_operands(target_node):
            return set()
        label = str(target_node)
        replacement_module_name = f"{modules_target}.{label}"
        if has_submodule(root_module, replacement_module_name):
            raise RuntimeError(f'Transformed module with label="{label}" already exists')
        module = self._module_builder(target_node)
        add_submodule(root_module, replacement_module_name, module)
        target_node.op = "call_module"
        target_node.target = replacement_module_name
        return {target_node}


def _new_quantized_add(node: torch.fx.Node) -> nn.Module:
    return QuantizedAdd()


def _new_quantized_matmul(node: torch.fx.Node) -> nn.Module:
    return QuantizedMatmul()


class QuantizableAddTransformPattern(_UpdateOneNodeTransformPattern):
    """Replaces add operations with quantized tensor by QuantizedAdd module."""

    _MATCH_PATTERN = QuantizableAddMatchPattern()

    def __init__(self):
        super().__init__(
            match_pattern=self._MATCH_PATTERN, target_node_name="add", module_builder=_new_quantized_add
        )


class QuantizableMatmulTransformPattern(_UpdateOneNodeTransformPattern):
    """Replaces matmul operations with QuantizedMatmul module."""

    _MATCH_PATTERN = QuantizableMatmulMatchPattern()

    def __init__(self):
        super().__init__(
            match_pattern=self._MATCH_PATTERN, target_node_name="matmul", module_builder=_new_quantized_matmul
        )


class QuantizedFlattenTransformPattern(_StoredPatternTransform):
    """Transform pattern for Flatten operation."""

    def __init__(self):
        self._pattern = FlattenMatchPattern()

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new ``QuantizedFlatten`` built from the matched flatten module."""
        return QuantizedFlatten(flatten=graph_node_module(root_module, pattern_mapping["flatten"]))


class QuantizedAdaptiveAvgPool2dTransformPattern(_StoredPatternTransform):
    """Transform pattern for AdaptiveAvgPool2d operation."""

    def __init__(self):
        self._pattern = AdaptiveAvgPool2dMatchPattern()

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new ``QuantizedAdaptiveAvgPool2d`` built from the matched pooling module."""
        return QuantizedAdaptiveAvgPool2d(pool=graph_node_module(root_module, pattern_mapping["pool"]))
