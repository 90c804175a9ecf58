"""Transform-pattern bases: objects that rewrite one match of their match
pattern in a traced graph module.

A transform pattern offers ``pattern`` (its match pattern) and a call
``(root_module, pattern_mapping, modules_target=..., **kwargs)`` that edits
``root_module``'s graph in place for one match, registers the modules it
creates under the container at ``modules_target`` and returns the set of
nodes it consumed. The graph is not recompiled.
"""

import weakref
from abc import ABC, abstractmethod
from typing import Any, Dict, Iterable, List, Optional, Set, Tuple

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.rindleford import SubgraphMatchPattern
from nuvra.graph.common import create_skip_module, graph_node_module, inherit_flags, remove_node
from nuvra.graph.mode_following import ModeFollowingCall
from nuvra.graph.quollixane import TransformationParameters
from nuvra.models.operations.quorvenne import SearchVariantsContainer
from nuvra.models.operations.skip_connection import SkipConnection
from nuvra.utils.common import check_argument_type, get_submodule, printed_type_name
from nuvra.utils.module_hooks import has_call_hooks
from nuvra.utils.weights_manipulation.quillhaven import create_conv2d_bn_and_apply_mapping

__all__ = [
    "TRANSFORMED_MODULES",
    "SubgraphMatchPattern",
    "SubgraphTransformPattern",
    "SimpleSubgraphTransformPattern",
    "NodeRemovalTransformPattern",
    # search variants
    "DEFAULT_WIDTH_MULTIPLIERS",
    "PrunedSubgraphTransformPattern",
    "SkippedResidualBranch",
    # helpers of the block patterns
    "free_name",
    "matched_module",
    "hooked_modules",
    "matched_skip_module",
    "conv_bn_like",
    "SkipConnectionMixin",
]

# The child of a rewritten graph module that holds the modules transform
# patterns create: their default ``modules_target``.
TRANSFORMED_MODULES = "transformed_modules"


class SubgraphTransformPattern(ABC):
    """Base of transform patterns."""

    @property
    @abstractmethod
    def pattern(self) -> SubgraphMatchPattern:
        """The match pattern whose matches this pattern rewrites."""

    @abstractmethod
    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = TRANSFORMED_MODULES,
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Rewrite one match; return the nodes it consumed."""


class NodeRemovalTransformPattern(SubgraphTransformPattern):
    """A transform pattern that removes one matched node; its users, if any,
    read the node's input instead.

    Subclasses set ``_MATCH_PATTERN`` and ``_LABEL``, the label of the node
    to remove.
    """

    _MATCH_PATTERN: SubgraphMatchPattern
    _LABEL: str

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The class's shared match pattern."""
        return self._MATCH_PATTERN

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = TRANSFORMED_MODULES,
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Remove the node labelled ``_LABEL``.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node (exactly a ``dict``).
            modules_target: Accepted for the common call form; unused.

        Returns:
            A new set holding the removed node.

        Raises:
            TypeError: ``pattern_mapping`` is not a ``dict`` or
                ``modules_target`` not a ``str``.
            KeyError: The mapping lacks the label.
        """
        check_argument_type("pattern_mapping", pattern_mapping, dict)
        check_argument_type("modules_target", modules_target, str)
        node = pattern_mapping[self._LABEL]
        remove_node(root_module, node)
        return {node}


class SimpleSubgraphTransformPattern(SubgraphTransformPattern):
    """A transform pattern that replaces a whole match by one module.

    Subclasses supply ``pattern`` and ``_create_replacement_module(root_module,
    pattern_mapping)``; they need not run this class's constructor. The match
    must have one entering tensor (a node outside the match that matched
    nodes read; model tensors read by attribute nodes do not count) and one
    output node (the matched node read outside the match).
    """

    @abstractmethod
    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new module computing what the matched sub-graph computes."""

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = TRANSFORMED_MODULES,
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Replace the matched sub-graph by a call of the replacement module.

        The module is registered under the container at ``modules_target``,
        named after the match's output node; the matched nodes that no
        longer have users are erased.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: Label to matched node (exactly a ``dict``).
            modules_target: Dotted path of the container module.

        Returns:
            The set of matched nodes.

        Raises:
            TypeError: ``pattern_mapping`` is not a ``dict`` or
                ``modules_target`` not a ``str``.
            RuntimeError: The match has not exactly one entering tensor and
                one output node.
        """
        check_argument_type("pattern_mapping", pattern_mapping, dict)
        check_argument_type("modules_target", modules_target, str)
        matched = set(pattern_mapping.values())
        carried_args, carried_kwargs = self._carried_call_arguments(root_module, pattern_mapping)
        entering = _entering_node(matched, carried=(carried_args, carried_kwargs))
        output = _output_node(matched)
        target = self._replacement_target(root_module, dict(pattern_mapping), modules_target, output.name)
        graph = output.graph
        with graph.inserting_before(output):
            new_node = graph.call_module(target, args=(entering, *carried_args), kwargs=carried_kwargs)
        output.replace_all_uses_with(new_node)
        _erase_unused(graph, matched)
        return matched

    def _carried_call_arguments(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> Tuple[tuple, Dict[str, Any]]:
        """The arguments after the entering tensor that the call of the
        replacement takes over from the matched calls (positional, keyword);
        the nodes they read do not count as entering tensors. None here."""
        return (), {}

    def _replacement_target(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str,
        name: str,
    ) -> str:
        """Register a new replacement module under the container at
        ``modules_target``, named ``name`` or the first free variant of it,
        and return its dotted path.

        A match that repeats one this pattern replaced before in the same
        graph (a block called twice: the same modules called alike) gets the
        earlier replacement's path, so both calls keep sharing one module."""
        container = get_submodule(root_module, modules_target)
        key = self._sharing_key(root_module, pattern_mapping)
        replacements = _REPLACEMENTS.setdefault(root_module.graph, {})
        earlier = None if key is None else replacements.get((id(self), key))
        if earlier is not None:
            for child_name, child in container.named_children():
                if child is earlier:
                    return f"{modules_target}.{child_name}"
        replacement = self._create_replacement_module(root_module, pattern_mapping)
        name = free_name(container, name)
        container.add_module(name, replacement)
        if key is not None:
            replacements[(id(self), key)] = replacement
        return f"{modules_target}.{name}"

    def _sharing_key(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> Optional[Tuple[Any, ...]]:
        """What the replacement of a match depends on: per label, the node's
        kind, the module it calls (or its target) and its arguments, matched
        nodes given by label and others alike; None for a match that calls
        no module and reads no model tensor, whose replacements need not be
        shared."""
        if not any(node.op in ("call_module", "get_attr") for node in pattern_mapping.values()):
            return None
        labels = {node: label for label, node in pattern_mapping.items()}

        def arguments(node: torch.fx.Node) -> str:
            arguments = (node.args, dict(node.kwargs))
            return repr(torch.fx.node.map_arg(arguments, lambda value: labels.get(value, "<outside>")))

        def callee(node: torch.fx.Node) -> Any:
            if node.op == "call_module":
                return id(get_submodule(root_module, node.target))
            return node.target if isinstance(node.target, str) else id(node.target)

        return tuple((label, node.op, callee(node), arguments(node)) for label, node in sorted(pattern_mapping.items()))


# The replacement made for each repeated match of a pattern, per graph being
# rewritten, dropped with the graph.
_REPLACEMENTS: "weakref.WeakKeyDictionary[torch.fx.Graph, Dict[Any, nn.Module]]" = weakref.WeakKeyDictionary()


def _erase_unused(graph: torch.fx.Graph, nodes: Set[torch.fx.Node]) -> None:
    # Erases the nodes that no longer have users, and then those whose users
    # were all erased; only the matched nodes are visited, not the whole graph.
    pending = list(nodes)
    erased = True
    while erased:
        erased = False
        for node in list(pending):
            if not node.users:
                graph.erase_node(node)
                pending.remove(node)
                erased = True


def _entering_node(matched: Set[torch.fx.Node], carried: Any = None) -> torch.fx.Node:
    # Nodes read only through arguments that the replacement's call carries
    # over (an output size, say) stay inputs of that call, not of the module.
    carried_nodes: Set[torch.fx.Node] = set()
    torch.fx.node.map_arg(carried, carried_nodes.add)
    entering = []
    for node in matched:
        for source in node.all_input_nodes:
            if source not in carried_nodes and source not in matched and source.op != "get_attr" and source not in entering:
                entering.append(source)
    if len(entering) != 1:
        raise RuntimeError(f"Expected one tensor entering the matched sub-graph, got {len(entering)}: {entering}")
    return entering[0]


def _output_node(matched: Set[torch.fx.Node]) -> torch.fx.Node:
    outputs = [node for node in matched if any(user not in matched for user in node.users)]
    if not outputs:
        outputs = [node for node in matched if not node.users]
    if len(outputs) != 1:
        raise RuntimeError(f"Expected one output node of the matched sub-graph, got {len(outputs)}: {outputs}")
    return outputs[0]


def free_name(container: nn.Module, name: str) -> str:
    """``name``, or ``name`` with the first suffix "_1", "_2", ... that no
    attribute of ``container`` has yet."""
    candidate, index = name, 1
    while hasattr(container, candidate):
        candidate = f"{name}_{index}"
        index += 1
    return candidate


def matched_module(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], label: str) -> nn.Module:
    """The module that the node matched under ``label`` calls."""
    return graph_node_module(root_module, pattern_mapping[label])


def hooked_modules(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> List[str]:
    """The names of the modules that the match calls and that have hooks
    registered on them (by the user, or a tool watching them), sorted: a
    module built in the match's place would not run those hooks."""
    return sorted(
        {
            node.target
            for node in pattern_mapping.values()
            if node.op == "call_module" and has_call_hooks(get_submodule(root_module, node.target))
        }
    )


def conv_bn_like(src_conv: nn.Module, src_bn: nn.Module, **settings: Any) -> Tuple[nn.Module, nn.Module]:
    """A convolution and batch norm made from a matched pair by
    ``create_conv2d_bn_and_apply_mapping`` (``settings`` are its further
    keywords), each with the training flag and trainable flags of the module
    it is made from.

    Returns:
        ``(convolution, batch norm)``.
    """
    conv, bn = create_conv2d_bn_and_apply_mapping(src_conv=src_conv, src_bn=src_bn, **settings)
    return inherit_flags(conv, src_conv), inherit_flags(bn, src_bn)


def matched_skip_module(
    root_module: torch.fx.GraphModule,
    pattern_mapping: Dict[str, torch.fx.Node],
    conv_labels: Iterable[str],
    last_bn_label: str,
) -> nn.Module:
    """The skip module (``create_skip_module``) of the matched convolutions
    and output batch norm of the given labels."""
    convs = [matched_module(root_module, pattern_mapping, label) for label in conv_labels]
    return create_skip_module(convs=convs, last_bn=matched_module(root_module, pattern_mapping, last_bn_label))


# Widths of the default search variants of a pruned block; 0.0 skips the block.
DEFAULT_WIDTH_MULTIPLIERS = (1.0, 0.75, 0.5, 0.25, 0.0)


class PrunedSubgraphTransformPattern(SimpleSubgraphTransformPattern):
    """A transform pattern that replaces a matched block by pruned variants of it.

    Each search-variant descriptor gives one variant: a descriptor of width
    0.0 gives the block's skip module (``_create_skip_module``), any other one
    the block rebuilt at that width (``_create_pruned_module``), in descriptor
    order. One descriptor puts its variant in the block's place; several put a
    ``SearchVariantsContainer`` of the variants there, which runs the first
    variant until the model becomes a search space. The match must have one
    entering tensor and one output node (see ``SimpleSubgraphTransformPattern``).

    Subclasses supply ``pattern`` and the two hooks, which only read the
    matched modules; they are called through the pattern object, so static
    methods and ordinary methods both serve.

    Args:
        search_variant_descriptors: A tuple of ``TransformationParameters``,
            or None for the widths of ``DEFAULT_WIDTH_MULTIPLIERS``.

    Raises:
        TypeError: ``search_variant_descriptors`` is neither a tuple nor None,
            or holds something other than ``TransformationParameters``.
        ValueError: The tuple is empty.
    """

    def __init__(self, search_variant_descriptors: Optional[Tuple[TransformationParameters, ...]] = None):
        if search_variant_descriptors is not None:
            check_argument_type("search_variant_descriptors", search_variant_descriptors, tuple)
        else:
            search_variant_descriptors = tuple(
                TransformationParameters(width_mult=width) for width in DEFAULT_WIDTH_MULTIPLIERS
            )
        if not search_variant_descriptors:
            raise ValueError("At least one search variant descriptor is needed")
        for descriptor in search_variant_descriptors:
            if not isinstance(descriptor, TransformationParameters):
                raise TypeError(
                    f"Search variant descriptors must be TransformationParameters, got {printed_type_name(descriptor)}"
                )
        self._search_variant_descriptors = search_variant_descriptors

    @property
    def search_variant_descriptors(self) -> Tuple[TransformationParameters, ...]:
        """The descriptors, one per variant, in variant order."""
        return self._search_variant_descriptors

    @abstractmethod
    def _create_pruned_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], descriptor: TransformationParameters
    ) -> nn.Module:
        """A new module computing the matched block at the descriptor's width."""

    @abstractmethod
    def _create_skip_module(self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> nn.Module:
        """A module standing for the matched block when it is skipped."""

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """The variants of one match: one module, or a container of several.

        Raises:
            ValueError: A module of the block has hooks registered, which
                the variants would not run.
        """
        check_argument_type("pattern_mapping", pattern_mapping, dict)
        hooked = hooked_modules(root_module, pattern_mapping)
        if hooked:
            modules = sorted({node.target for node in pattern_mapping.values() if node.op == "call_module"})
            raise ValueError(
                f"The block of modules {modules} cannot get search variants: hooks are registered on {hooked}, "
                "which the variants built in the block's place would not run; remove the hooks, or exclude the block "
                "(excluded_modules)"
            )
        try:
            variants = [
                self._skip_variant(root_module, pattern_mapping)
                if descriptor.width_mult == 0
                else self._create_pruned_module(root_module, pattern_mapping, descriptor)
                for descriptor in self._search_variant_descriptors
            ]
        except (ValueError, TypeError, IndexError, NotImplementedError, RuntimeError) as error:
            # The message is the builder's; the note names the block.
            modules = sorted({node.target for node in pattern_mapping.values() if node.op == "call_module"})
            error.add_note(f"Raised while building the search variants of the block of modules {modules}")
            raise
        if len(variants) == 1:
            return variants[0]
        return SearchVariantsContainer(variants, default_operation_index=0)

    def _sharing_key(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> Optional[Tuple[Any, ...]]:
        """The base's key, and whether the block is a residual branch, on
        which its skip variant depends."""
        key = super()._sharing_key(root_module, pattern_mapping)
        if key is None:
            return None
        return key + (_is_residual_branch(root_module, set(pattern_mapping.values())),)

    def _skip_variant(self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> nn.Module:
        """The skip module; zeros where the block is the branch of a residual
        sum outside the match (the sum then passes the input on alone)."""
        skip = self._create_skip_module(root_module, pattern_mapping)
        if type(skip) is nn.Identity and _is_residual_branch(root_module, set(pattern_mapping.values())):
            return SkippedResidualBranch()
        return skip


class SkipConnectionMixin:
    """Put before a ``PrunedSubgraphTransformPattern`` subclass: its variants
    go inside a ``SkipConnection`` around the input itself."""

    def _create_pruned_module(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        descriptor: TransformationParameters,
    ) -> nn.Module:
        return SkipConnection(operation=super()._create_pruned_module(root_module, pattern_mapping, descriptor))


class SkippedResidualBranch(nn.Module):
    """Stands for a skipped block whose output is added to its input: its
    contribution to the sum is zero.

    >>> SkippedResidualBranch()(torch.ones(1, 2))
    tensor([[0., 0.]])
    """

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """Zeros of the shape of ``x``."""
        return torch.zeros_like(x)


# Calls that keep zeros zero (random masks and scales) and may stand between
# a residual branch and its sum: every dropout of torch (an alpha dropout
# keeps them in evaluation mode; in training mode it puts its noise on them,
# as on any branch of zeros), stochastic depth and drop paths.
_ZERO_KEEPING_CALLS = frozenset(
    [
        "dropout", "dropout1d", "dropout2d", "dropout3d", "feature_dropout", "alpha_dropout",
        "feature_alpha_dropout", "stochastic_depth", "drop_path",
    ]
)
_ZERO_KEEPING_MODULES = frozenset(["StochasticDepth", "DropPath"])
# A product with the branch, and a quotient of the branch, are zero where the
# branch is, whatever the other operand: a layer scale (a parameter, a buffer,
# a constant) or a gate.
_PRODUCTS = frozenset(["mul", "imul"])
_QUOTIENTS = frozenset(["truediv", "div", "itruediv"])
_SUMS = frozenset(["add", "iadd"])


def _call_name(root_module: torch.fx.GraphModule, node: torch.fx.Node) -> Optional[str]:
    """The name of the function or method a node calls, in-place forms by
    their out-of-place name (a call that follows the mode by the call it
    makes), or None."""
    target = node.target
    if node.op == "call_module":
        module = get_submodule(root_module, target)
        if not isinstance(module, ModeFollowingCall):
            return None
        target = module.function
    elif node.op not in ("call_function", "call_method"):
        return None
    name = target if isinstance(target, str) else getattr(target, "__name__", None)
    return name[:-1] if name is not None and name.endswith("_") and not name.endswith("__") else name


def _is_zero_keeping_module(module: nn.Module) -> bool:
    """Whether a module masks its one input at random (dropout, drop paths)."""
    return isinstance(module, nn.modules.dropout._DropoutNd) or type(module).__name__ in _ZERO_KEEPING_MODULES


def _keeps_zeros(root_module: torch.fx.GraphModule, node: torch.fx.Node, branch: torch.fx.Node) -> bool:
    """Whether ``node`` is zero wherever ``branch``, one of its inputs, is:
    it masks the branch alone, multiplies it, or divides it."""
    name = _call_name(root_module, node)
    if node.op == "call_module" and name is None:
        return node.all_input_nodes == [branch] and _is_zero_keeping_module(get_submodule(root_module, node.target))
    if name in _ZERO_KEEPING_CALLS:
        return node.all_input_nodes == [branch]
    if name in _PRODUCTS:
        return any(operand is branch for operand in node.args[:2])
    return name in _QUOTIENTS and node.args[:1] == (branch,)


def _is_residual_branch(root_module: torch.fx.GraphModule, matched: Set[torch.fx.Node]) -> bool:
    """Whether the match's output reaches, only through zero-keeping calls,
    a sum with the match's entering tensor."""
    entering, node = _entering_node(matched), _output_node(matched)
    while len(node.users) == 1:
        (user,) = node.users
        if _call_name(root_module, user) in _SUMS:
            return set(user.all_input_nodes) == {node, entering}
        if not _keeps_zeros(root_module, user, node):
            return False
        node = user
    return False
