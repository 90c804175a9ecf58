"""Rewriting a model with a prioritised tuple of transform patterns.

``wrentham`` traces and cleans the model once, lets each transform pattern
rewrite, in graph order, every match that shares no node with one already
rewritten, names the modules the patterns created "0", "1", ... and returns a
new graph module in the input model's train/eval mode.

Its two steps, ``trace_for_patterns`` and ``apply_patterns``, are offered
apart for callers that rewrite one trace with a second set of patterns when
the first found nothing (the search-variant generator).
"""

import collections
import itertools
from typing import Any, Dict, List, Optional, Set, Tuple, Type, Union

import torch
import torch.fx as fx
import torch.nn as nn

from nuvra.graph.common import set_training_of_new_modules
from nuvra.graph.garrowind.base import TRANSFORMED_MODULES, SubgraphTransformPattern
from nuvra.graph.quarvelle import ModelIntermediateRepresentation, find_pattern
from nuvra.utils.common import get_submodule, getattr_complex

__all__ = ["PatternsNotFoundError", "wrentham"]


class PatternsNotFoundError(RuntimeError):
    pass


def _simplify_names_of_transformed_modules(model: fx.GraphModule) -> None:
    """Rename the children of "transformed_modules" to "0", "1", ... in the
    string order of their names and retarget the nodes that name them."""
    container = nn.Module()
    renaming = {}
    children = sorted(getattr(model, TRANSFORMED_MODULES).named_children(), key=lambda data: data[0])
    for index, (name, module) in enumerate(children):
        container.add_module(str(index), module)
        renaming[name] = str(index)
    setattr(model, TRANSFORMED_MODULES, container)
    for node in model.graph.nodes:
        if node.op not in ("call_module", "get_attr"):
            continue
        parts = node.target.split(".")
        if len(parts) < 2:
            continue
        if parts[0] == TRANSFORMED_MODULES and parts[1] in renaming:
            parts[1] = renaming[parts[1]]
            node.target = ".".join(parts)
    model.graph.lint()


def _node_tensors(root: nn.Module, node: fx.Node) -> Dict[int, torch.Tensor]:
    """The parameters and buffers a node uses (those of the module it calls,
    or the tensor it reads), by id."""
    if node.op == "call_module":
        module = get_submodule(root, node.target)
        return {id(tensor): tensor for tensor in itertools.chain(module.parameters(), module.buffers())}
    if node.op == "get_attr":
        try:
            value = getattr_complex(root, node.target)
        except AttributeError:
            return {}
        return {id(value): value} if isinstance(value, torch.Tensor) else {}
    return {}


def _holders(model: nn.Module, tensor: torch.Tensor) -> List[str]:
    return [
        name or type(model).__name__
        for name, module in model.named_modules(remove_duplicate=False)
        if any(held is tensor for held in itertools.chain(module._parameters.values(), module._buffers.values()))
    ]


def _check_sharing_kept(
    model: nn.Module,
    result: fx.GraphModule,
    rewritten: Dict[int, Tuple[torch.Tensor, Set[str], List[bool]]],
    original_nodes: Set[fx.Node],
) -> None:
    """Refuse a rewrite that would untie what the model shares: a tensor of
    a rewritten match (a parameter or buffer of a module it called) that the
    new modules do not hold themselves, but that nodes left as they were
    still use, that matches rewritten into different modules used, or that
    one match used at several of its nodes (each rebuilt on its own).

    Raises:
        ValueError: Naming the modules that hold the tensor.
    """
    held_by_new: Set[int] = set()
    used_elsewhere: Set[int] = set()
    for node in result.graph.nodes:
        (used_elsewhere if node in original_nodes else held_by_new).update(_node_tensors(result, node))
    for key, (tensor, targets, repeated) in rewritten.items():
        if key in held_by_new:
            continue
        if key in used_elsewhere:
            problem = "also used outside the rewritten blocks"
        elif len(targets) > 1:
            problem = "used at several places of the model that are rewritten into different modules"
        elif repeated[0]:
            problem = "used at several places inside one rewritten block"
        else:
            continue
        holders = _holders(model, tensor) or ["<unknown>"]
        shared = ", ".join(f"'{name}'" for name in holders[1:])
        sharing = f" (sharing its tensors with {shared})" if shared else ""
        raise ValueError(
            f"Module '{holders[0]}'{sharing} is {problem}: the rewrite would give each place its own copy of "
            "tensors the model shares; keep it as it is with excluded_modules"
        )


def wrentham(
    model: nn.Module,
    garrowind: Tuple[SubgraphTransformPattern, ...],
    leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
    excluded_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
    concrete_args: Optional[Dict[str, Any]] = None,
    soft_tracing=False,
    keep_debug_names=False,
    error_if_patterns_not_found=True,
) -> fx.GraphModule:
    """Rewrite a model with transform patterns.

    The model is not copied: the result calls the model's own submodules
    where the patterns left them. The caller's leaf list and the training
    flags of the caller's modules stay as they are.

    Args:
        model: The source model.
        garrowind: Transform patterns, highest priority first.
        leaf_modules: Module classes and/or instances traced as single calls.
        excluded_modules: Module classes and/or instances kept unchanged:
            traced as leaves and never part of a match.
        concrete_args: Forward parameters bound to constants while tracing.
        soft_tracing: Keep submodules whose tracing fails whole.
        keep_debug_names: Keep the names the patterns gave their modules.
        error_if_patterns_not_found: Raise when no pattern rewrote anything.

    Returns:
        The rewritten graph module, in the model's train/eval mode.

    Raises:
        TypeError: An argument is of the wrong type.
        PatternsNotFoundError: No pattern consumed a node and
            ``error_if_patterns_not_found`` is true.
        TypeError, torch.fx.proxy.TraceError: The model cannot be traced
            symbolically: an error of the trace's own type, naming the
            model's class and the module whose trace failed.

    >>> import torch
    >>> from nuvra.graph.garrowind.silu import AssembleSiluTransformPattern
    >>> model = torch.fx.symbolic_trace(lambda x: x * torch.sigmoid(x))
    >>> result = wrentham(model, (AssembleSiluTransformPattern(),))
    >>> result.transformed_modules
    Module(
      (0): SiLU()
    )
    """
    if excluded_modules is None:
        excluded_modules = []
    representation = trace_for_patterns(model, leaf_modules, excluded_modules, concrete_args, soft_tracing)
    return apply_patterns(
        model, representation, garrowind, excluded_modules, keep_debug_names, error_if_patterns_not_found
    )


def trace_for_patterns(
    model: nn.Module,
    leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]],
    excluded_modules: List[Union[Type[nn.Module], nn.Module]],
    concrete_args: Optional[Dict[str, Any]],
    soft_tracing: Any,
) -> ModelIntermediateRepresentation:
    """The traced and cleaned model that ``wrentham`` rewrites; the excluded
    modules are leaves too (the caller's list is not changed)."""
    leaves = ([] if leaf_modules is None else list(leaf_modules)) + list(excluded_modules)
    return ModelIntermediateRepresentation(
        model=model, soft_tracing=soft_tracing, leaf_modules=leaves, concrete_args=concrete_args
    )


def apply_patterns(
    model: nn.Module,
    representation: ModelIntermediateRepresentation,
    garrowind: Tuple[SubgraphTransformPattern, ...],
    excluded_modules: List[Union[Type[nn.Module], nn.Module]],
    keep_debug_names: Any,
    error_if_patterns_not_found: Any,
) -> fx.GraphModule:
    """Rewrite ``representation`` (of ``model``) with the patterns, as
    ``wrentham`` does after tracing. When no pattern consumed a node and the
    error is raised, no pattern edited the graph (a pattern reports what it
    edits), so the representation can be rewritten by other patterns."""
    entry_mode = model.training
    result = representation.graph_module
    if not hasattr(result, TRANSFORMED_MODULES):
        result.add_module(TRANSFORMED_MODULES, nn.Module())
    consumed = set()
    position = {node: index for index, node in enumerate(result.graph.nodes)}

    def graph_order(mapping: Dict[str, fx.Node]):
        # The matcher's order depends on string hashing; blocks are claimed
        # in graph order instead, so every run rewrites the same matches.
        first = min((position[node] for node in mapping.values()), default=-1)
        return first, [position[mapping[label]] for label in sorted(mapping)]

    original_nodes = set(result.graph.nodes)
    # Per tensor of a rewritten match: the tensor, the modules its matches
    # were rewritten into, and whether one match used it at several nodes.
    rewritten: Dict[int, Tuple[torch.Tensor, Set[str], List[bool]]] = {}
    for pattern in garrowind:
        for mapping in sorted(find_pattern(representation, pattern.pattern, excluded_modules), key=graph_order):
            if consumed.isdisjoint(mapping.values()):
                tensors = {node: _node_tensors(result, node) for node in mapping.values()}
                before = set(result.graph.nodes)
                taken = pattern(result, mapping)
                consumed |= taken
                new_nodes = [node for node in result.graph.nodes if node not in before]
                targets = {node.target for node in new_nodes if node.op == "call_module"}
                uses = collections.Counter(key for node in taken for key in tensors.get(node, {}))
                for node in sorted(taken, key=lambda node: position.get(node, len(position))):
                    for key, tensor in tensors.get(node, {}).items():
                        _, keys_targets, repeated = rewritten.setdefault(key, (tensor, set(), [False]))
                        keys_targets.update(targets)
                        repeated[0] = repeated[0] or uses[key] > 1
    if not consumed and error_if_patterns_not_found:
        raise PatternsNotFoundError()
    _check_sharing_kept(model, result, rewritten, original_nodes)
    if not keep_debug_names:
        _simplify_names_of_transformed_modules(result)
    output = fx.GraphModule(result, result.graph)
    # The graph module makes its own containers for dotted targets.
    set_training_of_new_modules(output, model, entry_mode)
    return output
