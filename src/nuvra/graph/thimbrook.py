"""Node rules: predicates over the nodes of a traced torch.fx graph.

A sub-graph pattern carries one rule per pattern node. A rule is called with
the graph's top-level module and one node and answers whether the node
belongs to the group the rule describes. Its three flags tell the matcher how
strictly the node's surroundings are checked:

- ``ignore_pred``: the node's predecessors are not counted (a pattern input);
- ``ignore_succ``: the node's successors are not counted (a pattern output);
- ``is_anchor``: the node must match but is left out of the reported match.

>>> rule = as_input_node_rule(Conv2dModuleRule())
>>> rule.ignore_pred, rule.ignore_succ, rule.is_anchor
(True, False, False)
"""

from abc import ABC, abstractmethod
from copy import deepcopy
from typing import Tuple, Union

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_operation_name
from nuvra.graph.garrowind.functional.ostrevel import OSTREVEL_REGISTRY, BatchNormNd, is_convertible_node
from nuvra.models.operations import GLOBAL_ACTIVATION_FUNCTION_REGISTRY
from nuvra.models.yolo.blocks import BottleNecksSequence
from nuvra.utils.common import get_submodule, getattr_complex


class Rule(ABC):
    """Base of every node rule.

    Args:
        ignore_pred: Leave the node's predecessors out of the match's
            consistency check.
        ignore_succ: Leave the node's successors out of it.
        is_anchor: The node must match but is not reported.
    """

    def __init__(self, ignore_pred: bool = False, ignore_succ: bool = False, is_anchor: bool = False):
        self._ignore_pred = ignore_pred
        self._ignore_succ = ignore_succ
        self._is_anchor = is_anchor

    @property
    def ignore_pred(self) -> bool:
        """Whether the node's predecessors are left out of the check."""
        return self._ignore_pred

    @property
    def ignore_succ(self) -> bool:
        """Whether the node's successors are left out of the check."""
        return self._ignore_succ

    @property
    def is_anchor(self) -> bool:
        """Whether the node is an anchor."""
        return self._is_anchor

    @ignore_pred.setter
    def ignore_pred(self, ignore: bool) -> None:
        self._ignore_pred = ignore

    @ignore_succ.setter
    def ignore_succ(self, ignore: bool) -> None:
        self._ignore_succ = ignore

    @is_anchor.setter
    def is_anchor(self, anchor: bool) -> None:
        self._is_anchor = anchor

    @abstractmethod
    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """Whether ``graph_node`` of ``root_module``'s graph belongs to the rule's group.

        Args:
            root_module: The top-level graph module.
            graph_node: A node of its graph.

        Returns:
            True when the node matches.
        """


def _flagged(rule: Rule, inplace: bool, **flags) -> Rule:
    """``rule`` itself or a deep copy of it, with the given flags set."""
    rule = rule if inplace else deepcopy(rule)
    for name, value in flags.items():
        setattr(rule, name, value)
    return rule


def as_input_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """Mark a rule as a pattern input (``ignore_pred``).

    Args:
        rule: The rule.
        inplace: Change ``rule`` itself (true) or a deep copy of it.

    Returns:
        The rule worked on.
    """
    return _flagged(rule, inplace, ignore_pred=True)


def is_input_node_rule(rule: Rule) -> bool:
    """The rule's ``ignore_pred`` flag, as stored."""
    return rule.ignore_pred


def as_output_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """Mark a rule as a pattern output (``ignore_succ``).

    Args:
        rule: The rule.
        inplace: Change ``rule`` itself (true) or a deep copy of it.

    Returns:
        The rule worked on.
    """
    return _flagged(rule, inplace, ignore_succ=True)


def is_output_node_rule(rule: Rule) -> bool:
    """The rule's ``ignore_succ`` flag, as stored."""
    return rule.ignore_succ


def as_input_output_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """Mark a rule as both input and output of a pattern.

    Args:
        rule: The rule.
        inplace: Change ``rule`` itself (true) or a deep copy of it.

    Returns:
        The rule worked on.
    """
    return _flagged(rule, inplace, ignore_pred=True, ignore_succ=True)


def as_anchor_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """Mark a rule as an anchor.

    Args:
        rule: The rule.
        inplace: Change ``rule`` itself (true) or a deep copy of it.

    Returns:
        The rule worked on.
    """
    return _flagged(rule, inplace, is_anchor=True)


def as_regular_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """Clear all three flags of a rule.

    Args:
        rule: The rule.
        inplace: Change ``rule`` itself (true) or a deep copy of it.

    Returns:
        The rule worked on.
    """
    return _flagged(rule, inplace, ignore_pred=False, ignore_succ=False, is_anchor=False)


class AnyRule(Rule):
    """Matches every node."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        return True


class NotRule(Rule):
    """Matches the nodes that ``base_rule`` rejects.

    The new rule starts unflagged, whatever the flags of ``base_rule``.

    Args:
        base_rule: The rule to negate, kept by reference.
    """

    def __init__(self, base_rule: Rule):
        super().__init__()
        self._base_rule = base_rule

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        return not self._base_rule(root_module=root_module, graph_node=graph_node)


class TensorRule(Rule):
    """Matches attribute nodes that read a tensor of the model.

    Args:
        num_dims: The tensor's number of dimensions, or None for any.
    """

    def __init__(self, num_dims=None):
        super().__init__()
        self._num_dims = num_dims

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        if graph_node.op != "get_attr":
            return False
        value = getattr_complex(root_module, graph_node.target)
        if not isinstance(value, torch.Tensor):
            return False
        if self._num_dims is None:
            return True
        return value.dim() == self._num_dims


class TargetOpNameRule(Rule):
    """Matches nodes whose operation name is one of the allowed names.

    The operation name is the function name of a function call, the method
    name of a method call and the lower-case class name of a module call.

    Args:
        allowed_names: One name or a collection of names.
    """

    def __init__(self, allowed_names: Union[str, Tuple[str, ...]]):
        super().__init__()
        if isinstance(allowed_names, str):
            allowed_names = (allowed_names,)
        self._allowed_names = allowed_names

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        name = graph_node_operation_name(root_module, graph_node)
        if name is None:
            return False
        return name in self._allowed_names


class ModuleRule(Rule):
    """Base of the rules that judge a module call by its submodule.

    Subclasses implement ``_check_target_module``.
    """

    @abstractmethod
    def _check_target_module(self, module: nn.Module) -> bool:
        """Whether the called submodule is of the rule's kind."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        if graph_node.op != "call_module":
            return False
        return self._check_target_module(get_submodule(root_module, graph_node.target))


class ModuleSubclassRule(ModuleRule):
    """Matches module calls of given classes.

    Args:
        allowed_classes: One module class or a tuple of them.
        strict: Refuse modules of classes derived from the allowed ones.
    """

    def __init__(self, allowed_classes, strict: bool = False):
        super().__init__()
        if not isinstance(allowed_classes, tuple):
            allowed_classes = (allowed_classes,)
        self._allowed_classes = allowed_classes
        self._strict = strict

    def _check_target_module(self, module: nn.Module) -> bool:
        if self._strict:
            return type(module) in self._allowed_classes
        return isinstance(module, self._allowed_classes)


class FunctionTargetOpNameRule(TargetOpNameRule):
    """``TargetOpNameRule`` for function calls only."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        if graph_node.op != "call_function":
            return False
        return super().__call__(root_module, graph_node)


class ConvertibleFunctionRule(FunctionTargetOpNameRule):
    """Matches the functional calls that a registered builder turns into an
    equal module: the functional itself (``torch.nn.functional.sigmoid`` also
    as the method call tracing records for it), with every weight and
    statistic read from the model."""

    def __init__(self):
        super().__init__(OSTREVEL_REGISTRY.keys())

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        if graph_node.op == "call_function":
            if not super().__call__(root_module, graph_node):
                return False
        elif graph_node.op != "call_method" or graph_node.target not in self._allowed_names:
            return False
        return is_convertible_node(root_module, graph_node)


class ReluRelu6ActivationRule(TargetOpNameRule):
    """Matches ReLU and ReLU6 calls of every kind."""

    def __init__(self):
        super().__init__(("relu", "relu6"))


# Functional names of registered activations whose module class name differs
# from the functional's name.
_FUNCTIONAL_ACTIVATION_NAMES = {"leakyrelu": "leaky_relu", "logsigmoid": "log_sigmoid"}


class AnyActivationRule(TargetOpNameRule):
    """Matches calls of every activation registered when the rule is made,
    as a module, a function or a method."""

    def __init__(self):
        names = tuple(GLOBAL_ACTIVATION_FUNCTION_REGISTRY.keys())
        aliases = tuple(_FUNCTIONAL_ACTIVATION_NAMES[name] for name in names if name in _FUNCTIONAL_ACTIVATION_NAMES)
        super().__init__(names + aliases)


class BatchNormNdModuleRule(ModuleSubclassRule):
    """Matches batch norms of any dimension."""

    def __init__(self):
        super().__init__((BatchNormNd, nn.BatchNorm1d, nn.BatchNorm2d, nn.BatchNorm3d))


class LinearModuleRule(ModuleSubclassRule):
    """Matches ``torch.nn.Linear`` calls."""

    def __init__(self):
        super().__init__(nn.Linear)


class Conv2dModuleRule(ModuleSubclassRule):
    """Matches ``torch.nn.Conv2d`` calls."""

    def __init__(self):
        super().__init__(nn.Conv2d)


class DwsModuleRule(Conv2dModuleRule):
    """Matches depthwise convolutions (``groups == in_channels``)."""

    def _check_target_module(self, module: nn.Module) -> bool:
        if not super()._check_target_module(module):
            return False
        return module.groups == module.in_channels


class Conv2dGroups1ModuleRule(Conv2dModuleRule):
    """Matches convolutions with one group."""

    def _check_target_module(self, module: nn.Module) -> bool:
        if not super()._check_target_module(module):
            return False
        return module.groups == 1


class Conv2dKernelGroups1ModuleRule(Conv2dGroups1ModuleRule):
    """Matches one-group convolutions of a given kernel size.

    Args:
        kernel_size: An int, or a tuple or list of two ints (height, width).

    Raises:
        RuntimeError: ``kernel_size`` has another length or type.
    """

    def __init__(self, kernel_size):
        super().__init__()
        if isinstance(kernel_size, (tuple, list)):
            if len(kernel_size) != 2:
                raise RuntimeError(f"Got {len(kernel_size)} elements in kernel_size, but should be only 2 elements.")
            self._kernel_size = (kernel_size[0], kernel_size[1])
        elif isinstance(kernel_size, int):
            self._kernel_size = (kernel_size, kernel_size)
        else:
            raise RuntimeError(
                f"Got unexpected kernel_size type {type(kernel_size)}, \n"
                "                but should be one of int or tuple of two ints."
            )

    def _check_target_module(self, module: nn.Module) -> bool:
        if not super()._check_target_module(module):
            return False
        return tuple(module.kernel_size) == self._kernel_size


class YOLOBottleneckModuleRule(ModuleSubclassRule):
    """Matches a chain of bottlenecks held as one ``BottleNecksSequence``."""

    def __init__(self):
        super().__init__(BottleNecksSequence)


class MeanRule(Rule):
    """Matches a mean or global pooling: an adaptive average pooling module
    (also one converted from ONNX), a ``mean`` method call or an
    ``adaptive_avg_pool2d`` function call."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        op = graph_node.op
        if op == "call_module":
            module = get_submodule(root_module, graph_node.target)
            if isinstance(module, nn.AdaptiveAvgPool2d):
                return True
            return type(module).__name__.startswith("OnnxGlobalAveragePool")
        if op == "call_method":
            return TargetOpNameRule("mean")(root_module, graph_node)
        if op == "call_function":
            return TargetOpNameRule("adaptive_avg_pool2d")(root_module, graph_node)
        return False
