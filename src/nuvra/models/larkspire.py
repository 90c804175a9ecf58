"""The search-space model: a user's model with choice points as a search space."""

import math
from typing import Any, Dict, List, Optional, Tuple, Union

import torch
import torch.nn as nn

from nuvra.core import SearchSpace
from nuvra.core._block_runs import failure_context, following_block_runs, with_context
from nuvra.core.utils import stored_latency
from nuvra.models.operations.marrowgate import SearchableOperationsContainer
from nuvra.models.operations.quorvenne import SearchVariantsContainer
from nuvra.utils.batch_norm import is_bn
from nuvra.utils.common import copy_keeping_modes, eager_under_compile, iterate_by_submodules, operation_index
from nuvra.utils.tensors import unkept_in_dtype
from nuvra.utils.train import safe_eval_ctx

__all__ = ["SearchSpaceModel"]


class SearchSpaceModel(SearchSpace):
    """Takes a regular PyTorch model with ``SearchVariantsContainer`` modules in
    it, moves it into the search space, and extracts the best model from the
    pretrained search space.

    The model is wrapped in place: every container's candidates go into a
    ``SearchableOperationsContainer`` whose search block samples and weights
    them. The search space also keeps its latency settings and extracts plain
    networks with a fixed architecture.

    Args:
        original_model: The model; it becomes the child ``original_model``.
        **kwargs: ``disable_checks`` (default False) skips the structural
            checks. The rest are experimental options, which users should
            ignore; they go unchanged to every ``SearchableOperationsContainer``
            (``arch_fw``, ``arch_bw``, ``activation``).

    Raises:
        ValueError: The model holds no container, or a container's
            candidate holds one (unless ``disable_checks``), or an option is
            unknown.
        RuntimeError: A container's ``search_variants`` is not an
            ``nn.ModuleList`` (unless ``disable_checks``).

    >>> import torch
    >>> from nuvra.models.operations import SearchVariantsContainer
    >>> model = nn.Sequential(nn.Conv2d(3, 4, 1), SearchVariantsContainer([nn.ReLU(), nn.Identity()]))
    >>> search_space = SearchSpaceModel(model).eval()
    >>> search_space.sample([1])
    >>> plain = search_space.get_network_by_indexes([1])
    >>> x = torch.randn(1, 3, 4, 4)
    >>> torch.equal(search_space(x), plain(x))
    True
    """

    def __init__(self, original_model: nn.Module, **kwargs) -> None:
        super().__init__()
        self._disable_checks = kwargs.pop("disable_checks", False)
        self.original_model = original_model
        self._latency_type = None
        self._constant_latency = 0.0
        self._output_distribution_optimization_enabled = False
        self._prepare_quorvennes(**kwargs)
        if not self.quorvennes and not self._disable_checks:
            raise ValueError("Cannot find SearchVariantsContainer modules")

    @property
    def latency_type(self) -> Optional[str]:
        """Latency type in which the latencies of the search space were set;
        None while no latency is initialised."""
        return self._latency_type

    @latency_type.setter
    def latency_type(self, latency_type: Optional[str]) -> None:
        self._latency_type = latency_type

    @property
    def constant_latency(self) -> float:
        """Total latency of the modules outside every ``SearchVariantsContainer``."""
        return self._constant_latency

    @constant_latency.setter
    def constant_latency(self, constant_latency: float) -> None:
        self._constant_latency = constant_latency

    @property
    def forward_latency(self) -> torch.Tensor:
        """Latency of the sub-network selected for the forward pass, constant
        latency included.

        Raises:
            RuntimeError: No latency is initialised (``latency_type`` is None).
        """
        if self.latency_type is None:
            raise RuntimeError("Cannot calculate forward latency. Latency is not initialized.")
        return super().forward_latency + self._constant_latency

    @property
    def output_distribution_optimization_enabled(self) -> bool:
        """Output distribution optimization status."""
        return self._output_distribution_optimization_enabled

    @property
    def quorvennes(self) -> List[SearchVariantsContainer]:
        """The ``SearchVariantsContainer`` modules in module pre-order (a new
        list on every read); their order numbers the search blocks."""
        return list(iterate_by_submodules(self, SearchVariantsContainer))

    def _prepare_quorvennes(self, **search_blocks_extra_params) -> None:
        # Every operations container is built before any is put in place, so a
        # failure (a bad option, a container with one candidate) leaves the
        # user's model as it was.
        containers = self.quorvennes
        if not self._disable_checks:
            for container in containers:
                if not isinstance(container.search_variants, nn.ModuleList):
                    raise RuntimeError("Expected nn.ModuleList for SearchVariantsContainer.search_variants")
                # The container's own rule, for a candidate that got a
                # container after the container was built.
                if any(True for _ in iterate_by_submodules(container.search_variants, SearchVariantsContainer)):
                    raise ValueError("SearchVariantsContainer cannot be nested in SearchVariantsContainer")
        wrapped = [
            SearchableOperationsContainer(list(container.search_variants), **search_blocks_extra_params)
            for container in containers
        ]
        for container, operations_container in zip(containers, wrapped):
            container.search_variants = operations_container

    def get_network_by_indexes(self, selected_op_index: Union[Tuple[int, ...], List[int]]) -> nn.Module:
        """Extracts a regular model with a fixed architecture.

        Args:
            selected_op_index: Operation index per container, in the order of
                ``quorvennes``; Python or NumPy integers.

        Returns:
            A deep copy of the original model in which every container holds
            its chosen operation itself. The search space is not changed.

        Raises:
            ValueError: The number of indices differs from the number of
                containers.
            TypeError: An index is not an integer.
            OperationIndexError: An index is negative or not below its
                container's number of operations (the rule of
                :meth:`sample`); an ``IndexError``.
        """
        given = list(selected_op_index)
        containers = self.quorvennes
        if len(given) != len(containers):
            raise ValueError("Number of indexes must be equal to number of search variants containers")
        # The rule of sample(): a negative index is refused, not counted from the end.
        indices = [
            operation_index(index, "index", len(container.search_variants.base_search_block), position)
            for position, (container, index) in enumerate(zip(containers, given))
        ]
        result_model = copy_keeping_modes(self.original_model)
        result_model_containers = list(iterate_by_submodules(result_model, SearchVariantsContainer))
        for container, op_index in zip(result_model_containers, indices):
            container.search_variants = container.search_variants.get_op_by_index(op_index)
        return result_model

    def get_network_with_best_arch(self) -> nn.Module:
        """Extracts the regular model of the most probable architecture."""
        return self.get_network_by_indexes(selected_op_index=self.best_architecture_int)

    def initialize_output_distribution_optimization(self, *sample_input_args, **sample_input_kwargs) -> None:
        """Makes the candidates of every choice point share the affine
        parameters of their last batch norms ("output distribution"
        optimisation), recommended before pretraining.

        One forward pass runs in evaluation mode on the given inputs (a random
        architecture is selected first when none is); just before each choice
        point runs, its candidates are probed on its inputs. Hooks are removed
        and training flags restored afterwards. A pass that fails leaves the
        search space as it was: every batch norm keeps its own affine
        parameters and the selection is the one it had.

        Args:
            *sample_input_args: Positional inputs of the forward pass.
            **sample_input_kwargs: Keyword inputs of the forward pass.

        Raises:
            RuntimeError: The optimisation has already run.
        """
        if self._output_distribution_optimization_enabled:
            raise RuntimeError('"output distribution" optimization is already enabled')

        def forward_pre_hook_share_batch_norm(module: SearchableOperationsContainer, inputs: Tuple[Any, ...]) -> None:
            module.share_affine_for_last_batchnorms(*inputs)

        selected = self.forward_architecture_int
        affine = _AffineParameters(self)
        with safe_eval_ctx(self) as handles:
            try:
                if self.search_blocks[0].forward_indices is None:
                    self.sample_random_arch()
                for container in iterate_by_submodules(self, SearchableOperationsContainer):
                    handles.append(container.register_forward_pre_hook(forward_pre_hook_share_batch_norm))
                self(*sample_input_args, **sample_input_kwargs)
            except BaseException:
                # The choice points before the failure already share.
                affine.restore()
                self.sample(forward_indices=selected)
                raise
            self._output_distribution_optimization_enabled = True

    def _apply(self, fn, *args, **kwargs):
        # A dtype conversion (``half()``, ``to(torch.bfloat16)``) converts the
        # latency every operation keeps in a buffer: a latency beyond the new
        # dtype's range would become inf and a very small one 0, and the
        # table would be lost. Such a conversion is refused before anything
        # is converted.
        slowest: Dict[torch.dtype, List[float]] = {}
        for position, block in enumerate(self.search_blocks):
            block_slowest: Dict[torch.dtype, float] = {}
            for operation_position, operation in enumerate(block.operations):
                converted = _check_latency_conversion(fn, operation, position, operation_position)
                if converted is not None:
                    dtype, value = converted
                    block_slowest[dtype] = max(block_slowest.get(dtype, 0.0), value)
            for dtype, value in block_slowest.items():
                slowest.setdefault(dtype, []).append(value)
        # The space adds its latencies, and its constant latency, in their
        # dtype (an architecture's latency, the expected latency of a step):
        # the slowest architecture's must fit it too.
        for dtype, values in slowest.items():
            total = math.fsum([self.constant_latency, *values])
            bound = unkept_in_dtype(total, dtype)
            if bound is not None:
                raise ValueError(
                    f"Cannot convert the search space to {dtype}: the latency of its slowest architecture, constant "
                    f"latency included, is {total!r}, which does not fit it ({bound})"
                )
        return super()._apply(fn, *args, **kwargs)

    @eager_under_compile
    def forward(self, *args, **kwargs) -> Any:
        """Runs the model and returns its output unchanged.

        When the pass fails after a search block ran an operation whose
        output differs from what its other operations return (another width,
        resolution, dtype or structure), which the layers after the block may
        not take, or inside a block's combination of its operations'
        outputs, the error names the block and the operations (same type,
        the original error as its cause).
        """
        with following_block_runs() as runs:
            try:
                return self.original_model(*args, **kwargs)
            except Exception as error:
                context = failure_context(runs, self._block_name)
                if context is None:
                    raise
                raise with_context(error, context) from error

    def _block_name(self, block: nn.Module) -> str:
        # The block's position among the search blocks and the path of its
        # choice point in the model.
        position = next((position for position, candidate in enumerate(self.search_blocks) if candidate is block), None)
        path = next((name for name, module in self.named_modules() if module is block), None)
        if position is None or path is None:
            return f"search block {block.name!r}"
        return f'search block #{position} ("{path.replace(_BLOCK_PATH_SUFFIX, "")}")'


class _AffineParameters:
    # The weight and bias objects of every batch norm in the search blocks,
    # which sharing replaces by those of another batch norm.

    def __init__(self, search_space: SearchSpace):
        self._kept = [
            (module, module.weight, module.bias)
            for block in search_space.search_blocks
            for module in block.modules()
            if is_bn(module) and module.affine
        ]

    def restore(self) -> None:
        for module, weight, bias in self._kept:
            module.weight, module.bias = weight, bias


# Where a choice point keeps its search block.
_BLOCK_PATH_SUFFIX = ".search_variants.base_search_block"


def _check_latency_conversion(
    fn, operation: nn.Module, block: int, operation_position: int
) -> Optional[Tuple[torch.dtype, float]]:
    # Gives the new dtype and the latency where the conversion changes the
    # latency's dtype, once the latency is known to fit it.
    stored = stored_latency(operation)
    if stored is None or stored.is_meta:
        return None
    converted = fn(stored)
    # Only a change of dtype changes the value; a move to another device,
    # or to empty memory, keeps it or gives no value to compare.
    if not isinstance(converted, torch.Tensor) or converted.dtype == stored.dtype or not converted.is_floating_point():
        return None
    value = float(stored.item())
    bound = unkept_in_dtype(value, converted.dtype) if math.isfinite(value) else None
    if bound is not None:
        raise ValueError(
            f"Cannot convert the search space to {converted.dtype}: the latency {value!r} of search block {block}, "
            f"operation {operation_position} does not fit it ({bound})"
        )
    return (converted.dtype, value) if math.isfinite(value) else None
