"""Replacement of convertible functional calls by calls of equal modules."""

from typing import Any, Dict, Set

import torch.fx
import torch.nn

from nuvra.graph.common import replace_function_with_module
from nuvra.graph.garrowind.base import SubgraphTransformPattern
from nuvra.graph.garrowind.functional.ostrevel import OSTREVEL_REGISTRY
from nuvra.graph.rindleford import ConvertibleFunctionMatchPattern, SubgraphMatchPattern
from nuvra.utils.common import get_submodule


class ConvertibleFunctionTransformPattern(SubgraphTransformPattern):
    """Replaces a call of a convertible function by a call of an equal module,
    built by the function's builder in ``OSTREVEL_REGISTRY``."""

    _MATCH_PATTERN = ConvertibleFunctionMatchPattern()

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The shared match pattern of one convertible call."""
        return self._MATCH_PATTERN

    def _create_replacement_module(self, root_module: torch.fx.GraphModule, function: torch.fx.Node) -> torch.nn.Module:
        """The module that replaces the call node ``function``.

        Raises:
            RuntimeError: No builder is registered for the called function.
        """
        name = function.target if function.op == "call_method" else function.target.__name__
        try:
            return OSTREVEL_REGISTRY[name](root_module, function)
        except KeyError as error:
            raise RuntimeError(
                f"Unexpected matched function node with target '{name}', "
                f"expected function targets are {list(OSTREVEL_REGISTRY.keys())}."
            ) from error

    def __call__(
        self,
        root_module: torch.fx.GraphModule,
        pattern_mapping: Dict[str, torch.fx.Node],
        modules_target: str = "from_functional_modules",
        **kwargs: Any,
    ) -> Set[torch.fx.Node]:
        """Convert the one matched call.

        The new module becomes the child of the container at
        ``modules_target`` named after the call node.

        Args:
            root_module: The graph module, edited in place.
            pattern_mapping: One label to the call node (exactly a ``dict``).
            modules_target: Dotted path of the existing container.

        Returns:
            A new set holding the replaced call node.

        Raises:
            RuntimeError: The mapping does not hold one entry, no builder
                exists for the call, or the container already has an
                attribute of the node's name.
        """
        if len(pattern_mapping) != 1:
            raise RuntimeError(f"Unexpected pattern length = {len(pattern_mapping)}, expected length is 1.")
        (function,) = pattern_mapping.values()
        replacement = self._create_replacement_module(root_module, function)
        label = repr(function)
        container = get_submodule(root_module, modules_target)
        if hasattr(container, label):
            raise RuntimeError(f'Module with label="{label}" already exists')
        replacement_target = modules_target + "." + label
        setattr(container, label, replacement)
        replace_function_with_module(
            root_module=root_module, function=function, replacement_module_target=replacement_target
        )
        return {function}
