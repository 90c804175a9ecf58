"""How one item of a data loader becomes the arguments of a model call.

Every loop of the toolkit that runs a model over a user's data loader takes a
``sample_to_model_inputs`` callback of type :data:`DataLoaderSampleToModelInputs`
and calls the model as ``model(*args, **kwargs)`` with the pair it returns.
Loops that weigh a batch by its size also take a ``sample_to_n_samples``
callback of type :data:`DataLoaderSampleToNSamples`.
"""

from collections.abc import Mapping
from typing import Any, Callable, Dict, Sequence, Tuple

import torch
import torch.nn as nn

__all__ = [
    "GeneralizedModelInput",
    "DataLoaderSampleToModelInputs",
    "DataLoaderSampleToNSamples",
    "default_sample_to_model_inputs",
    "default_sample_to_n_samples",
    "apply_sample_to_model",
]

GeneralizedModelInput = Tuple[Tuple, Dict[str, Any]]
DataLoaderSampleToModelInputs = Callable[[Any], GeneralizedModelInput]
DataLoaderSampleToNSamples = Callable[[Any], int]


# What each default does with a sample, and what to pass in its stead.
_INPUTS_DEFAULT = (
    "the default sample_to_model_inputs passes a sample's first element to the model",
    "pass sample_to_model_inputs, a function that turns a sample into (positional arguments, keyword arguments), "
    "for example lambda sample: ((), {name: sample[name] for name in ('input_ids', 'attention_mask')})",
)
_COUNT_DEFAULT = (
    "the default sample_to_n_samples counts a sample's instances by the first dimension of its first element",
    "pass sample_to_n_samples, a function that returns the number of instances in a sample "
    "(for samples ((input_ids, attention_mask), labels): lambda sample: len(sample[1]))",
)


def _first_input(x: Any, default: Tuple[str, str]) -> Any:
    # A loader over a bare tensor (or a list of batches) yields the batch
    # itself; indexing it would hand the model its first row.
    if isinstance(x, torch.Tensor):
        return x
    try:
        return x[0]
    except KeyError as error:
        if not isinstance(x, Mapping):
            raise
        what, remedy = default
        keys = ", ".join(repr(key) for key in x)
        raise KeyError(f"{what}, and this dict sample has no key 0 (its keys: {keys}): {remedy}") from error


def default_sample_to_model_inputs(x: Sequence) -> GeneralizedModelInput:
    """Passes the first element of a data-loader item to the model.

    Args:
        x: One data-loader item, typically ``(images, labels)``; everything
            after the first element is dropped. A bare tensor, such as a
            batch of shape ``(N, C, H, W)``, is the input itself.

    Returns:
        ``((x[0],), {})``, or ``((x,), {})`` for a tensor; a fresh pair on
        every call.

    >>> default_sample_to_model_inputs(("images", "labels"))
    (('images',), {})
    >>> import torch
    >>> default_sample_to_model_inputs(torch.zeros(4, 3))[0][0].shape
    torch.Size([4, 3])
    """
    return (_first_input(x, _INPUTS_DEFAULT),), {}


def default_sample_to_n_samples(x: Sequence) -> int:
    """Counts the samples of a data-loader item by its first element.

    Args:
        x: One data-loader item whose first element has the batch on axis 0,
            for example ``(images, labels)`` with images of shape ``(N, C, H, W)``,
            or a bare tensor of such a batch.

    Returns:
        ``N``, the size of the first dimension of the first element (of
        ``x`` itself for a tensor).

    Raises:
        TypeError: If that size is not a plain ``int``.
        AttributeError: If the first element has no shape (a tuple of
            several inputs, a list); the message names the callback to pass.
        IndexError: If the first element has no dimension; the message
            names the callback to pass.

    >>> import torch
    >>> default_sample_to_n_samples((torch.zeros(32, 3, 8, 8), torch.zeros(32)))
    32
    """
    first = _first_input(x, _COUNT_DEFAULT)
    what, remedy = _COUNT_DEFAULT
    try:
        shape = first.shape
    except AttributeError as error:
        raise AttributeError(f"{what}, and that element ({type(first).__name__}) has no shape: {remedy}") from error
    try:
        count = shape[0]
    except IndexError as error:
        raise IndexError(f"{what}, and that element has no dimension (shape {tuple(shape)}): {remedy}") from error
    return count


def apply_sample_to_model(sample: Any, model: nn.Module, conversion_function: DataLoaderSampleToModelInputs) -> Any:
    """Runs a model on one data-loader item.

    Args:
        sample: One item of a ``torch.utils.data.DataLoader``.
        model: The model to run.
        conversion_function: Turns ``sample`` into ``(args, kwargs)``.

    Returns:
        Whatever the model returns.

    >>> import torch
    >>> apply_sample_to_model((torch.ones(2, 3), None), torch.nn.Identity(), default_sample_to_model_inputs).shape
    torch.Size([2, 3])
    """
    args, kwargs = conversion_function(sample)
    return model(*args, **kwargs)
