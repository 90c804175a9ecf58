"""Batch-norm statistics of a search space, re-estimated for the sampled architecture.

During a search step the search blocks run in batch-norm update mode: every
candidate of the sampled backward set sees the input of the sampled forward
path, so the batch norms of all sampled candidates learn statistics, while a
block still returns its forward operation's output.
"""

from typing import Any, Iterator

from torch.utils.data import DataLoader, IterableDataset

from nuvra.models import SearchSpaceModel
from nuvra.utils.batch_norm import tune_bn_stats
from nuvra.utils.trembask import DataLoaderSampleToModelInputs, default_sample_to_model_inputs


def enable_search_space_bn_tune_regime(search_space: SearchSpaceModel, enable: bool = True) -> None:
    """Switches the batch-norm update mode of every search block.

    Args:
        search_space: The search space.
        enable: The value every block's ``bn_update_mode`` receives, unchanged.

    >>> enable_search_space_bn_tune_regime(search_space)  # doctest: +SKIP
    """
    for block in search_space.search_blocks:
        block.bn_update_mode = enable


class bn_tune_regime:
    """Puts every search block into batch-norm update mode for a ``with`` block
    when ``is_search_step`` is true; on exit the blocks' mode is switched off
    (not restored to what it was). With ``is_search_step`` false it changes
    nothing.

    Args:
        search_space: The search space.
        is_search_step: Whether to switch the blocks.

    >>> with bn_tune_regime(search_space, True):  # doctest: +SKIP
    ...     search_space(x)
    """

    def __init__(self, search_space: SearchSpaceModel, is_search_step: bool):
        self._search_space = search_space
        self._is_search_step = is_search_step

    def __enter__(self) -> None:
        if self._is_search_step:
            enable_search_space_bn_tune_regime(self._search_space, True)

    def __exit__(self, type: Any, value: Any, traceback: Any) -> None:
        if self._is_search_step:
            enable_search_space_bn_tune_regime(self._search_space, False)


def _may_not_end(dataloader: Any) -> bool:
    # Loaders without a length and loaders over iterable datasets (whose
    # length is only declared) can go on for ever.
    if isinstance(dataloader, DataLoader) and isinstance(dataloader.dataset, IterableDataset):
        return True
    try:
        len(dataloader)
    except TypeError:
        return True
    return False


def _check_loader(bn_tune_dataloader: Any, tune_steps: int) -> None:
    may_not_end = _may_not_end(bn_tune_dataloader)
    if tune_steps <= 0 and may_not_end:
        raise ValueError("tune_steps must be positive for a data loader that may not end")
    # Tuning resets every statistic first: an empty loader would leave them
    # all reset, the running statistics the search space had lost.
    if not may_not_end and len(bn_tune_dataloader) == 0:
        raise ValueError(
            "bn_tune_dataloader is empty (length 0): the batch-norm statistics would be reset and "
            "never re-estimated, so they are left as they are"
        )


class _BatchesOrRefusal:
    """Iterates a tuning loader; a pass that ends without a batch is refused
    with the search space's message (the tuning puts the reset statistics
    back when its loader raises)."""

    def __init__(self, dataloader: Any) -> None:
        self._dataloader = dataloader

    def __len__(self) -> int:
        return len(self._dataloader)

    def __iter__(self) -> Iterator[Any]:
        batches = 0
        for batch in self._dataloader:
            batches += 1
            yield batch
        if batches == 0:
            # A loader with a length (or an iterable dataset) that ends at once.
            raise ValueError(
                "bn_tune_dataloader yielded no batch: the batch-norm statistics were reset and "
                "not re-estimated, so they are put back as they were"
            )


def tune_search_space_bns(
    search_space: SearchSpaceModel,
    is_search_step: bool,
    bn_tune_dataloader: DataLoader,
    tune_steps: int = 20,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
) -> None:
    """Re-estimates the batch-norm statistics of the architecture sampled in a search space.

    Every batch norm of the search space is reset, then ``tune_steps``
    batches run through the search space in training mode without autograd
    and with all momentums None, so the statistics become the plain average
    over those batches; momentums and the training flag are restored
    afterwards. On a search step the blocks run in batch-norm update mode
    (see :class:`bn_tune_regime`). When the tuning raises, the statistics held
    before are put back (by :func:`~nuvra.utils.batch_norm.tune_bn_stats`) and
    the blocks leave update mode.

    Args:
        search_space: The search space, with an architecture sampled.
        is_search_step: Whether the blocks run in batch-norm update mode.
        bn_tune_dataloader: The tuning batches; needs ``len()``.
        tune_steps: Batches to run; 0 or below runs one whole pass, which a
            loader that may not end (no length, or an iterable dataset) is
            refused for.
        sample_to_model_inputs: Turns a loader sample into ``(args, kwargs)``
            of the search space's call.

    Raises:
        TypeError: ``tune_steps`` is not an int.
        ValueError: ``tune_steps`` is 0 or below and the loader may not end,
            or the loader is empty or yields no batch; the statistics stay as
            they were.

    >>> search_space.sample_random_arch()  # doctest: +SKIP
    >>> tune_search_space_bns(search_space, True, loader, tune_steps=10)  # doctest: +SKIP
    """
    _check_loader(bn_tune_dataloader, tune_steps)
    with bn_tune_regime(search_space, is_search_step):
        tune_bn_stats(
            search_space,
            _BatchesOrRefusal(bn_tune_dataloader),
            reset_bns=True,
            set_momentums_none=True,
            n_steps=tune_steps,
            sample_to_model_inputs=sample_to_model_inputs,
        )
