"""The choice point of a search space: a container of candidate operations."""

from typing import Any, Iterable, Optional, Union

import torch.nn as nn

from nuvra.models.operations.marrowgate import SearchableOperationsContainer
from nuvra.utils.common import eager_under_compile, iterate_by_submodules

# TorchScript reads a module's forward from its Python source, which compiled
# code has none of.
_NOT_SCRIPTABLE = (
    "torch.jit.script cannot compile a model holding a SearchVariantsContainer (the choice points of a search "
    "space, which the networks extracted from one keep): its forward is compiled code, which TorchScript cannot "
    "read; trace such a network with torch.jit.trace or export it with torch.export (torch.compile and "
    "torch.onnx.export take it too)"
)


class SearchVariantsContainer(nn.Module):
    """Keeps the searchable operations of one choice point.

    A model needs at least one container to become a search space. Any
    modules can be put in as search operations; containers cannot be nested.
    The options are held in an ``nn.ModuleList`` in ``search_variants``, which
    the search space replaces with its search container. Until then the
    container runs its default operation, if one is set.

    Args:
        search_variants: The candidate modules, in order (read once, so a
            generator may be given).
        default_operation_index: Index of the candidate that ``forward`` runs
            before the model becomes a search space, or None.
        **kwargs: ``disable_checks`` (default False) skips the empty and
            nesting checks; other keywords are ignored.

    Raises:
        ValueError: No candidate, or a candidate holds a container (unless
            ``disable_checks``).

    >>> import torch
    >>> container = SearchVariantsContainer([nn.Identity(), nn.ReLU()], default_operation_index=1)
    >>> container(torch.tensor([-1.0, 2.0]))
    tensor([0., 2.])
    """

    def __init__(
        self, search_variants: Iterable[nn.Module], default_operation_index: Optional[int] = None, **kwargs
    ) -> None:
        super().__init__()
        disable_checks = kwargs.pop("disable_checks", False)
        candidates = nn.ModuleList(search_variants)
        if not disable_checks:
            if len(candidates) == 0:
                raise ValueError("SearchVariantsContainer should contain at least one search option")
            nested = sum(1 for _ in iterate_by_submodules(candidates, SearchVariantsContainer))
            if nested > 0:
                raise ValueError("SearchVariantsContainer cannot be nested in SearchVariantsContainer")
        self.search_variants = candidates
        self.call_operation = default_operation_index

    def set_default_operation(self, operation_index: Optional[int]) -> None:
        """Sets the candidate that ``forward`` runs before wrapping; None removes it.

        Args:
            operation_index: Index into the candidates (negative indices count
                from the end; the range is checked when ``forward`` runs).
        """
        self.call_operation = operation_index

    def __prepare_scriptable__(self) -> "SearchVariantsContainer":
        """Refuses ``torch.jit.script``, which calls this on every module of
        the model before it compiles any of them.

        Raises:
            TypeError: Always; the message names ``torch.jit.trace`` and
                ``torch.export``, which take the model.
        """
        raise TypeError(_NOT_SCRIPTABLE)

    @eager_under_compile
    def forward(self, *args, **kwargs) -> Any:
        """Runs the default candidate, or the search container once wrapped.

        Raises:
            ValueError: Not wrapped and no default operation set.
            IndexError: The default index is out of range.
        """
        if isinstance(self.search_variants, nn.ModuleList):
            if self.call_operation is None:
                raise ValueError(
                    "Attempted to call forward without setting default operation. Please, initialize default "
                    "operation with `quorvenne.set_default_operation(operation_index)`."
                )
            return self.search_variants[self.call_operation](*args, **kwargs)
        return self.search_variants(*args, **kwargs)
