"""Image batches of a data loader, resized to a chosen input resolution."""

import operator
import warnings
from abc import abstractmethod
from collections.abc import Mapping
from functools import partial
from typing import Any, Callable, Iterator, Optional, Tuple, Union

import numpy as np
import torch
from torch.utils.data import DataLoader

__all__ = [
    "ResolutionType",
    "InterpolationUserWarning",
    "ResolutionStrategy",
    "PretrainResolutionStrategy",
    "ConstantResolutionStrategy",
    "DefaultResizeStrategy",
    "resolution_round",
    "resolution_resize_keep_aspect_ratio",
]

# (height, width), or one side length whose meaning the resize function decides.
ResolutionType = Union[int, Tuple[int, int]]

_METHODS = ("nearest", "bilinear", "bicubic")


class InterpolationUserWarning(UserWarning):
    pass


def _as_tuple(sample: Any) -> Any:
    # A bare tensor is a batch of images: iterating it would split the batch
    # into its rows. A mapping goes on whole, since the tuple of its keys
    # would drop the data; the default resize function refuses it.
    if isinstance(sample, (tuple, Mapping)):
        return sample
    if isinstance(sample, torch.Tensor):
        return (sample,)
    return tuple(sample)


def _longer_side(resolution: Any) -> Any:
    # Every integer is one side length: a NumPy or 0-d tensor integer too.
    # A bool goes on as it is, for the argument check to refuse; anything
    # else (a float, a pair) is no side length and gives None.
    if isinstance(resolution, (bool, np.bool_)):
        return resolution
    try:
        return operator.index(resolution)
    except TypeError:
        return None


def _resolution_message(resolution: Any) -> str:
    return f"Argument 'resolution' must be an int or a (height, width) tuple, got {resolution!r}"


def _integer_value(value: Any, resolution: Any) -> int:
    # int() would parse a string; a resolution is a number.
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(_resolution_message(resolution))
    try:
        return int(value)
    except TypeError as e:
        raise TypeError(_resolution_message(resolution)) from e


def _sample_images(data: tuple) -> torch.Tensor:
    if not data:
        raise ValueError("Argument 'data' must hold the images first, got an empty tuple")
    images = data[0]
    if not isinstance(images, torch.Tensor):
        raise TypeError(
            f"The images, the first item of a sample, must be a tensor of shape (N, C, H, W), "
            f"got {type(images).__name__}"
        )
    if images.dim() < 4:
        raise IndexError(f"The images must be a tensor of shape (N, C, H, W), got shape {tuple(images.shape)}")
    return images


class ResolutionStrategy:
    """Callable wrapper over torch.utils.data.DataLoader which yields data resized to special resolution.

    Every sample reaches the resize function as a tuple: a tuple as it is, a
    list or another sequence as the tuple of its items, a bare tensor of
    images as ``(images,)``. A mapping is handed on unchanged.

    Args:
        resize_function: Called per sample as ``resize_function(sample,
            resolution, *args, **kwargs)`` with the extra arguments of the
            strategy's call; None means a :class:`DefaultResizeStrategy`.
    """

    def __init__(self, resize_function: Optional[Callable]):
        self._resize_function = DefaultResizeStrategy() if resize_function is None else resize_function

    @abstractmethod
    def __call__(self, dataloader: DataLoader, *args: Any, **kwargs: Any) -> Optional[Iterator[Any]]:
        """Returns a lazy generator of the loader's samples, resized."""


class PretrainResolutionStrategy(ResolutionStrategy):
    """Resizes every batch to a new random resolution, to pretrain search
    spaces that must work at many input resolutions.

    Each batch draws two integers from ``min_resolution`` (included) to
    ``max_resolution`` (excluded) with NumPy's global generator: the first is
    the resolution, or both are (height, width) with ``randomize_both_sides``.

    Args:
        min_resolution: The smallest resolution drawn.
        max_resolution: One more than the largest resolution drawn.
        resize_function: See :class:`ResolutionStrategy`.
        randomize_both_sides: Draw height and width independently.

    >>> strategy = PretrainResolutionStrategy(128, 129, resize_function=lambda data, resolution: resolution)
    >>> [int(resolution) for resolution in strategy([(0, 0), (0, 0)])]
    [128, 128]
    """

    def __init__(
        self,
        min_resolution: int,
        max_resolution: int,
        resize_function: Optional[Callable] = None,
        randomize_both_sides: bool = False,
    ):
        super().__init__(resize_function)
        self._min_resolution = min_resolution
        self._max_resolution = max_resolution
        self._randomize_both_sides = randomize_both_sides

    def __call__(self, dataloader: DataLoader, *args: Any, **kwargs: Any) -> Iterator[Any]:
        for sample in dataloader:
            # Python ints, so that a single draw is a side length like any int.
            draws = np.random.randint(self._min_resolution, self._max_resolution, size=2)
            height, width = int(draws[0]), int(draws[1])
            resolution = (height, width) if self._randomize_both_sides else height
            yield self._resize_function(_as_tuple(sample), resolution, *args, **dict(kwargs))


class ConstantResolutionStrategy(ResolutionStrategy):
    """Resizes every batch to one resolution.

    Args:
        resolution: (height, width), or the longer side for the default
            resize function (the aspect ratio kept).
        resize_function: See :class:`ResolutionStrategy`.

    >>> import warnings
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("ignore", InterpolationUserWarning)
    ...     strategy = ConstantResolutionStrategy(224)
    >>> images, labels = next(strategy([(torch.zeros(8, 3, 480, 640), "labels")], resolution_divisible_to=32))
    >>> tuple(images.shape), labels
    ((8, 3, 160, 224), 'labels')
    """

    def __init__(self, resolution: ResolutionType, resize_function: Optional[Callable] = None):
        super().__init__(resize_function)
        self._resolution = resolution

    def __call__(self, dataloader: DataLoader, *args: Any, **kwargs: Any) -> Iterator[Any]:
        for sample in dataloader:
            yield self._resize_function(_as_tuple(sample), self._resolution, *args, **dict(kwargs))


class DefaultResizeStrategy:
    """Resizes the images of an (images, labels) sample by interpolation.

    A sample is a tuple whose first item is the images; the second, when
    there is one, is the labels, and further items pass unchanged. A single
    integer resolution (a NumPy or tensor integer too) is the longer side,
    the aspect ratio kept; the sizes are rounded to multiples of the call's
    keyword ``resolution_divisible_to`` (default 1). Every construction warns once
    (category :class:`InterpolationUserWarning`) with advice on the method.

    Args:
        method: "nearest", "bilinear" or "bicubic".
        resize_labels: Resize the labels with the same method and size too.

    Raises:
        ValueError: Another method ("Invalid interpolation method").
    """

    def __init__(self, method: str = "bilinear", resize_labels: bool = False):
        if method not in _METHODS:
            raise ValueError("Invalid interpolation method")
        if method != "bicubic":
            warnings.warn(
                f'Using "{method}" interpolation method for resolution search. To resize images, we highly recommend '
                'you to use "bicubic" interpolation method, as it is a de-facto standard for image resizing in neural '
                "networks.",
                InterpolationUserWarning,
            )
        else:
            warnings.warn(
                'Using "bicubic" interpolation method for resolution search. This can be a problem if you plan to use '
                "your model on certain devices which does not support bicubic interpolation. If this is not an issue, "
                "keep using this interpolation as it provides better resize quality.",
                InterpolationUserWarning,
            )
        self._resize_labels = resize_labels
        self._resize_function = partial(torch.nn.functional.interpolate, mode=method)

    def __call__(self, data: tuple, resolution: ResolutionType, *args: Any, **kwargs: Any) -> Any:
        """Resizes one sample.

        Args:
            data: (images, labels), (images,) or (images, labels, ...);
                images of shape ``(N, C, H, W)``.
            resolution: (height, width), or the longer side.
            **kwargs: ``resolution_divisible_to`` (default 1); others ignored.

        Returns:
            A tuple of the form received: images of shape ``(N, C, height,
            width)``, then the labels resized too or the object received,
            then the further items unchanged.

        Raises:
            ValueError: ``data`` is empty.
            TypeError: The images are no tensor, or the resolution is neither
                a number nor a tuple.
            IndexError: The images have fewer than four dimensions.
        """
        resolution_divisible_to = kwargs.pop("resolution_divisible_to", 1)
        images = _sample_images(data)
        image_resolution = (images.shape[2], images.shape[3])
        longer_side = _longer_side(resolution)
        if longer_side is not None:
            resolution = resolution_resize_keep_aspect_ratio(image_resolution, resize_to=longer_side)
        resolution = resolution_round(resolution, factor=resolution_divisible_to)
        resized = (self._resize_function(images, size=resolution),)
        if len(data) > 1:
            labels = data[1]
            if self._resize_labels:
                labels = self._resize_function(labels, size=resolution)
            resized += (labels,)
        return resized + data[2:]


def resolution_round(resolution: ResolutionType, factor: int = 1) -> ResolutionType:
    """Makes a resolution divisible by ``factor`` (the nearest multiple, at least ``factor``).

    A float is truncated to an integer first.

    Raises:
        TypeError: ``resolution`` is neither a number nor a tuple of two.

    >>> resolution_round((225, 240), factor=32)
    (224, 256)
    """
    if isinstance(resolution, tuple):
        if len(resolution) < 2:
            raise TypeError(_resolution_message(resolution))
        height, width = _integer_value(resolution[0], resolution), _integer_value(resolution[1], resolution)
        return _make_divisible(height, factor), _make_divisible(width, factor)
    return _make_divisible(_integer_value(resolution, resolution), factor)


def resolution_resize_keep_aspect_ratio(image_resolution: tuple, resize_to: int) -> Tuple[int, int]:
    """Scales (height, width) so that the longer side equals ``resize_to``.

    >>> resolution_resize_keep_aspect_ratio((480, 640), 224)
    (168, 224)
    """
    h, w = image_resolution
    image_hw_max = max(h, w)
    return int(round(h / image_hw_max * resize_to)), int(round(w / image_hw_max * resize_to))


def _make_divisible(value: int, divisor: int) -> int:
    return max(int(round(value / divisor)), 1) * divisor
