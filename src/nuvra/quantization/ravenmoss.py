"""The fake-quantized model: a float model traced and rewritten group by group
into quantized layers, with activation fake quantizers in front of their
inputs, mode switches for calibration and fake quantization, and the
parameter groups of quantization-aware training."""

import collections
import itertools
import operator
from typing import Any, Dict, Iterable, Iterator, List, Optional, Set, Tuple, Type, Union

import torch
import torch.fx
import torch.nn as nn

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.common import insert_module_between_nodes, writes_in_place
from nuvra.graph.garrowind.base import TRANSFORMED_MODULES, SubgraphTransformPattern
from nuvra.quantization.distillation.modules import QuantDistillationModule
from nuvra.quantization.qnn.add import QuantizedAdd
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.utils.common import QuantizationType
from nuvra.utils.common import (
    TENSOR_METADATA_METHODS,
    add_submodule,
    copy_keeping_modes,
    eager_under_compile,
    get_submodule,
    iterate_by_submodules,
)
from nuvra.utils.module_snapshots import GradientFlags, TrainingFlags

__all__ = ["FakeQuantizedModel"]

_OPTIONS = ("quantize_whole_acts", "share_fq_modules", "quantize_outputs")


def _onnx_custom_export_classes(model: nn.Module) -> List[type]:
    """The classes of the model's modules converted from ONNX with a custom
    export (kept whole while tracing); none when onnx2torch is not installed."""
    try:
        from onnx2torch.utils.custom_export_to_onnx import OnnxToTorchModuleWithCustomExport
    except ImportError:
        return []
    classes = []
    for module in model.modules():
        if isinstance(module, OnnxToTorchModuleWithCustomExport) and type(module) not in classes:
            classes.append(type(module))
    return classes


def _output_leaves(value: Any) -> List[torch.fx.Node]:
    """The distinct nodes of an output argument, in the order they appear."""
    leaves: List[torch.fx.Node] = []
    torch.fx.node.map_arg(value, lambda node: leaves.append(node) if node not in leaves else None)
    return leaves


def _builds_container(node: torch.fx.Node) -> bool:
    # Tracing records a named tuple built in ``forward`` as a call of its
    # class, and an ``OrderedDict`` as a call of ``OrderedDict`` on a dict.
    target = node.target
    if node.op != "call_function" or not isinstance(target, type):
        return False
    return issubclass(target, tuple) or target is collections.OrderedDict


def _output_tensor_edges(consumer: torch.fx.Node, value: Any) -> Iterator[Tuple[torch.fx.Node, torch.fx.Node]]:
    """The tensor nodes an output returns, each with the node that reads it
    there (the output, or the named tuple or ordered dict holding it), in order."""
    for source in _output_leaves(value):
        if _builds_container(source):
            yield from _output_tensor_edges(source, (source.args, dict(source.kwargs)))
        elif not _is_non_tensor(source):
            yield source, consumer


# Tensor attributes and methods whose values are no tensors (sizes, counts,
# types), and the operators that keep such values non-tensors.
_NON_TENSOR_ATTRIBUTES = frozenset(["shape", "dtype", "device", "ndim", "layout", "is_cuda", "requires_grad"])
_NON_TENSOR_METHODS = TENSOR_METADATA_METHODS | frozenset(["item", "tolist"])
_NON_TENSOR_OPERATORS = frozenset(
    [operator.getitem, operator.add, operator.sub, operator.mul, operator.floordiv, operator.truediv, operator.mod, len]
)


def _is_non_tensor(node: torch.fx.Node) -> bool:
    """Whether a node certainly computes no tensor: a size, a count or a type
    read from a tensor, or arithmetic on such values only."""
    if node.op == "call_method":
        return node.target in _NON_TENSOR_METHODS
    if node.op != "call_function":
        return False
    if node.target is getattr:
        return len(node.args) == 2 and node.args[1] in _NON_TENSOR_ATTRIBUTES
    if node.target in _NON_TENSOR_OPERATORS:
        operands = node.all_input_nodes
        return bool(operands) and all(_is_non_tensor(operand) for operand in operands)
    return False


def _changes_in_place(q_model: torch.fx.GraphModule, user: torch.fx.Node, node: torch.fx.Node) -> bool:
    """Whether ``user`` writes into the value of ``node`` (``y.relu_()``,
    ``y[0] = v``, ``operator.iadd(y, v)``, an activation called with
    ``inplace=True``)."""
    return bool(user.args) and user.args[0] is node and writes_in_place(q_model, user)


def _readings(
    q_model: torch.fx.GraphModule, node: torch.fx.Node, users: Set[torch.fx.Node]
) -> List[Tuple[Optional[torch.fx.Node], Set[torch.fx.Node]]]:
    """The given users of ``node`` grouped by the value they read: each group
    with the last in-place change of the value before its users (None for
    the value as computed). Users on both sides of a change (``z = f(y);
    y.mul_(2); g(y)``) read different values in the float model."""
    changes = {user for user in node.users if user not in users and _changes_in_place(q_model, user, node)}
    if not changes:
        # All of them read the value as computed: no walk over the graph.
        return [(None, set(users))] if users else []
    readings: Dict[Optional[torch.fx.Node], Set[torch.fx.Node]] = {}
    last_change = None
    for candidate in node.graph.nodes:
        if candidate in changes:
            last_change = candidate
        elif candidate in users:
            readings.setdefault(last_change, set()).add(candidate)
    return list(readings.items())


def _insert_fake_quantizer(
    q_model: torch.fx.GraphModule, node: torch.fx.Node, module_name: str, users: Set[torch.fx.Node]
) -> None:
    # Between the node and the given users, after any in-place change of its
    # value that precedes them: one call of the quantizer for each value the
    # users read, so that it quantizes what the float model's readers read.
    for last_change, readers in _readings(q_model, node, users):
        new_node = insert_module_between_nodes(node=node, module_name=module_name, node_users=readers)
        if last_change is not None:
            last_change.append(new_node)


def _check_no_inference_tensors(model: nn.Module, inplace: bool) -> None:
    # Ranges are updated in place by calibration and weights by training:
    # tensors made under ``torch.inference_mode()`` take neither outside it.
    if torch.is_inference_mode_enabled():
        raise RuntimeError(
            "A fake-quantized model cannot be built under torch.inference_mode(): its weights and ranges would be "
            "inference tensors, which can be neither calibrated nor trained outside that block; build it outside"
        )
    if not inplace:
        return
    for name, tensor in itertools.chain(model.named_parameters(), model.named_buffers()):
        if tensor.is_inference():
            raise RuntimeError(
                f'Cannot rewrite the model in place: "{name}" was created under torch.inference_mode(), so it can '
                "be neither calibrated nor trained outside that block; pass inplace=False to rewrite a copy"
            )


class FakeQuantizedModel(nn.Module):
    """A float model rewritten into a fake-quantized one.

    The model (a deep copy unless ``inplace``) is traced and rewritten by each
    group of transform patterns in turn, then every graph value that a
    quantized layer takes as a positional input gets an activation fake
    quantizer between it and the quantized layers reading it. Calls go to the
    rewritten graph module.

    Args:
        model: The float model.
        garrowind: Groups of transform patterns, each a tuple applied in one
            pass, the order of the tuple being the patterns' priority.
        activations_quantization_type: The quantization of activations
            (layerwise).
        leaf_modules: Module types and instances kept whole while tracing.
        inplace: Rewrite ``model`` itself instead of a copy.
        **kwargs: Options ``quantize_whole_acts`` (every consumer of a
            quantized input reads the fake-quantized value),
            ``share_fq_modules`` (one fake quantizer for the summands and the
            result of a quantized add) and ``quantize_outputs`` (a fake
            quantizer in front of every output tensor); all False by default.

    Raises:
        TypeError: ``leaf_modules`` is neither a list nor None.
        ValueError: An unknown keyword option is given.
        RuntimeError: No quantized layer came out of the patterns, the
            model is built under ``torch.inference_mode()``, or ``inplace``
            is given a model holding tensors made there.
        TypeError, torch.fx.proxy.TraceError: The model cannot be traced
            symbolically: an error of the trace's own type, naming the
            model's class and the module whose trace failed.

    >>> from nuvra.graph.thimbrook import ReluRelu6ActivationRule
    >>> from nuvra.quantization.graph.garrowind import QuantizeConvTransformPattern
    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> pattern = QuantizeConvTransformPattern(
    ...     regular=True, dimension=2, bn=True, activation_rule=ReluRelu6ActivationRule(),
    ...     quantization_type=QuantizationType(),
    ... )
    >>> model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU()).eval()
    >>> quantized = FakeQuantizedModel(model, [(pattern,)], QuantizationType())
    >>> [type(m).__name__ for m in quantized.ravenmoss.transformed_modules.children()]
    ['QuantizedConvNd', 'SymmetricFakeQuantization']
    """

    def __init__(
        self,
        model: nn.Module,
        garrowind: Iterable[Tuple[SubgraphTransformPattern, ...]],
        activations_quantization_type: QuantizationType,
        leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
        inplace=False,
        **kwargs,
    ):
        unknown = {name: value for name, value in kwargs.items() if name not in _OPTIONS}
        if unknown:
            raise ValueError(f"Got unknown extra args ({unknown}).")
        _check_no_inference_tensors(model, inplace)
        super().__init__()
        self._q_garrowind = list(garrowind)
        self._q_type_act = activations_quantization_type
        self._quantize_whole_acts = kwargs.pop("quantize_whole_acts", False)
        self._share_fq_modules = kwargs.pop("share_fq_modules", False)
        self._quantize_outputs = kwargs.pop("quantize_outputs", False)
        self._leaf_modules = [] if leaf_modules is None else leaf_modules
        if not inplace:
            copied = copy_keeping_modes(model)
            if self._leaf_modules:
                self._follow_leaves_into_copy(model, copied)
            model = copied
        for module_class in _onnx_custom_export_classes(model):
            self._leaf_modules.append(module_class)
        self._q_model = self._rewritten(model, inplace)
        # The wrapper is in the mode of the model it wraps.
        self.training = self._q_model.training

    def _rewritten(self, model: nn.Module, inplace: bool) -> torch.fx.GraphModule:
        if not inplace:
            return self._insert_quantization_nodes(model)
        # The new layers share the model's own parameters and modules, so a
        # pattern may freeze a master weight (trained through its scale
        # factor) before a later check refuses the model: a refused rewrite
        # gives every parameter and module its flag back.
        gradient_flags, training_flags = GradientFlags(model), TrainingFlags(model)
        try:
            return self._insert_quantization_nodes(model)
        except BaseException:
            gradient_flags.restore()
            training_flags.restore()
            raise

    def _follow_leaves_into_copy(self, model: nn.Module, copied: nn.Module) -> None:
        copied_modules = dict(copied.named_modules())
        for name, module in model.named_modules():
            if module in self._leaf_modules:
                self._leaf_modules.remove(module)
                self._leaf_modules.append(copied_modules[name])

    @property
    def ravenmoss(self) -> torch.fx.GraphModule:
        """Returns parsed quantized model graph module."""
        return self._q_model

    @property
    def is_full_calibration_enabled(self) -> bool:
        """Whether all quantized layers in the model are in calibration mode or not."""
        return all(fq.calibration_enabled for fq in iterate_by_submodules(self._q_model, FakeQuantization))

    @property
    def is_full_brisquet_enabled(self) -> bool:
        """Whether fake quantization is enabled in all quantized layers in the model or not."""
        return all(fq.quantization_enabled for fq in iterate_by_submodules(self._q_model, FakeQuantization))

    def _parameters_by_module_type(self, module_type: Type[nn.Module]) -> Iterator[nn.Parameter]:
        """Returns an iterator over the parameters that belong to modules of
        type ``module_type`` (depth first, not descending below a match), each
        parameter once.

        Args:
            module_type: The type whose parameters are to be returned.
        """
        seen: Set[int] = set()

        def dfs(root_module: nn.Module) -> Iterator[nn.Parameter]:
            for submodule in root_module.children():
                if isinstance(submodule, module_type):
                    for parameter in submodule.parameters():
                        if id(parameter) not in seen:
                            seen.add(id(parameter))
                            yield parameter
                else:
                    yield from dfs(submodule)

        return dfs(self._q_model)

    def quantization_parameters(self) -> Iterator[nn.Parameter]:
        """Returns an iterator over model quantization parameters (quantization thresholds).

        The weights of quantized modules (a convolution weight tensor, a
        linear layer weight matrix) are not quantization parameters.
        """
        return self._parameters_by_module_type(FakeQuantization)

    def scale_factors(self) -> Iterator[nn.Parameter]:
        """Returns an iterator over scale factors.

        Scale factors are not the same as scale/zero_point in quantization
        parameters. They have their own meaning and help improve quantization
        results.
        """
        excluded = {id(parameter) for parameter in self.quantization_parameters()}
        for parameter in self._parameters_by_module_type(WeightQuantizationModule):
            if id(parameter) not in excluded:
                yield parameter

    def regular_parameters(self) -> Iterator[nn.Parameter]:
        """Returns an iterator over model parameters excluding quantization parameters."""
        excluded = {id(parameter) for parameter in self.quantization_parameters()}
        excluded.update(id(parameter) for parameter in self.scale_factors())
        for parameter in nn.Module.parameters(self, recurse=True):
            if id(parameter) not in excluded:
                yield parameter

    def enable_calibration_mode(self, mode: bool = True) -> "FakeQuantizedModel":
        """Enables or disables calibration mode.

        In calibration mode the model collects input data statistics that
        initialise the quantization parameters.

        Args:
            mode: Whether to enable calibration mode. Default value is True.

        Returns:
            self

        Raises:
            RuntimeError: A fake quantizer still quantizes.
        """
        for fq in iterate_by_submodules(self._q_model, FakeQuantization):
            fq.calibration_enabled = mode
            if mode and fq.quantization_enabled:
                raise RuntimeError("Fake quantization should be disabled before enabling calibration mode")
        return self

    def enable_quantization_mode(self, mode: bool = True) -> "FakeQuantizedModel":
        """Enables or disables fake quantization.

        In this mode the quantized layers use their fake quantizers to produce
        quantized weights and activations in the forward pass.

        Args:
            mode: Whether to use fake quantization. Default value is True.

        Returns:
            self

        Raises:
            RuntimeError: A fake quantizer is still calibrating.
        """
        for fq in iterate_by_submodules(self._q_model, FakeQuantization):
            fq.quantization_enabled = mode
            if mode and fq.calibration_enabled:
                raise RuntimeError("Calibration mode should be disabled before enabling fake quantization mode")
        return self

    @eager_under_compile
    def forward(self, *args, **kwargs):
        """Calls the fake-quantized graph module with the given arguments."""
        return self._q_model(*args, **kwargs)

    def _insert_quantization_nodes(self, model: nn.Module) -> torch.fx.GraphModule:
        q_model = self._quantize_weights(model)
        # Not reached through this class's own step, which raises instead;
        # a subclass may override the step and return None.
        if q_model is None:
            raise RuntimeError("Nothing to quantize")
        self._quantize_acts(q_model)
        q_model.recompile()
        return q_model

    def _quantize_weights(self, model: nn.Module) -> torch.fx.GraphModule:
        for group in self._q_garrowind:
            quantized_layers = {id(module): module for module in model.modules() if isinstance(module, QuantizedLayer)}
            leaves = [QuantDistillationModule, *self._leaf_modules, *quantized_layers.values()]
            model = wrentham(
                model=model, garrowind=group, leaf_modules=leaves, soft_tracing=True, error_if_patterns_not_found=False
            )
        if any(isinstance(module, QuantizedLayer) for module in model.modules()):
            return model
        raise RuntimeError("Cannot find modules for quantization.")

    def _new_fake_quantizer(self, q_model: torch.fx.GraphModule, name: str) -> None:
        # A new quantizer is in the mode of the model it joins.
        module = WELKENFOLD.create(quantization_type=self._q_type_act, tensor_info=None).train(q_model.training)
        add_submodule(root=q_model, complex_name=name, module=module)

    def _quantize_acts(self, q_model: torch.fx.GraphModule) -> None:
        """Inserts fake quantization modules into the activations."""
        q_nodes: Set[torch.fx.Node] = set()
        q_inputs: Set[torch.fx.Node] = set()
        for node in [node for node in q_model.graph.nodes if node.op == "call_module"]:
            if isinstance(get_submodule(q_model, node.target), QuantizedLayer):
                q_inputs.update(arg for arg in node.args if isinstance(arg, torch.fx.Node))
                q_nodes.add(node)

        q_inputs_users: Dict[torch.fx.Node, Set[torch.fx.Node]] = {}
        q_groups: Dict[torch.fx.Node, Set[torch.fx.Node]] = {}
        for node in q_inputs:
            users = q_inputs_users.setdefault(node, set())
            users.update(user for user in node.users if user in q_nodes or self._quantize_whole_acts)
            module = get_submodule(q_model, node.target) if node.op == "call_module" else None
            if self._share_fq_modules and isinstance(module, QuantizedAdd):
                summand_0, summand_1 = node.args
                group = {summand_0, summand_1, node}
                for member in list(group):
                    group |= q_groups.get(member, set())
                for member in group:
                    q_groups[member] = group
            else:
                q_groups.setdefault(node, set()).add(node)

        fq_mapping: Dict[torch.fx.Node, str] = {}
        for node in sorted(q_inputs_users, key=lambda node: node.name):
            if node not in fq_mapping:
                name = f"{TRANSFORMED_MODULES}.fq_{len(fq_mapping)}"
                self._new_fake_quantizer(q_model, name)
                for member in q_groups[node]:
                    fq_mapping[member] = name
            _insert_fake_quantizer(q_model, node, fq_mapping[node], q_inputs_users[node])

        if self._quantize_outputs:
            self._quantize_output_tensors(q_model)

    def _quantize_output_tensors(self, q_model: torch.fx.GraphModule) -> None:
        # One fake quantizer per tensor node that an output returns, so that a
        # model returning several tensors gets each of them quantized; sizes
        # and other values that are no tensors are returned as they are.
        count = 0
        for output_node in [node for node in q_model.graph.nodes if node.op == "output"]:
            if len(output_node.args) != 1:
                raise RuntimeError(f'Output node "{output_node}" has more than one argument: {output_node.args}')
            for source, consumer in _output_tensor_edges(output_node, output_node.args[0]):
                name = f"{TRANSFORMED_MODULES}.fq_output_{count}"
                count += 1
                self._new_fake_quantizer(q_model, name)
                _insert_fake_quantizer(q_model, source, name, {consumer})
