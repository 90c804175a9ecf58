"""Data loaders that deliver batches on a device, fast collation and image pipelines."""

from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple, Union

import numpy as np
import torch
import torch.distributed as dist
import torchvision
from PIL import Image
from torch.utils.data import DataLoader, Dataset, Sampler
from torch.utils.data.distributed import DistributedSampler
from torchvision import transforms
from torchvision.datasets import CIFAR10

from nuvra.utils.ambleforth import apply_to_non_containers
from nuvra.utils.common import is_floating_tensor
from nuvra.utils.data.grenlaw import CsvAnnotationDataset

__all__ = [
    "recursive_to",
    "create_data_loader",
    "get_default_train_transform",
    "get_default_validation_transform",
    "get_cifar_transform",
    "create_cifar_data_loader",
    "create_data_loader_from_csv_annotation",
]

AnyImage = Union[np.ndarray, Image.Image, torch.Tensor]
TCollateFunction = Callable[[Tuple[List[AnyImage], List[Any]]], Tuple[torch.Tensor, torch.Tensor]]

_CIFAR_MEAN = (0.5, 0.5, 0.5)
_CIFAR_STD = (0.5, 0.5, 0.5)


def _default_device() -> torch.device:
    return torch.device("cuda" if torch.cuda.is_available() else "cpu")


# --- device transfer ---------------------------------------------------------


def recursive_to(
    item: Any,
    device: Union[int, str, torch.device],
    dtype: Optional[torch.dtype] = None,
    ignore_non_tensors: bool = True,
) -> Any:
    """Sends every tensor of a nested structure to a device.

    Dictionaries, lists, tuples and sets are rebuilt with their own type and
    order, subclasses included (a named tuple by its fields, a
    ``defaultdict`` with its factory); floating-point tensors are optionally
    converted to ``dtype``.

    Args:
        item: A tensor, another leaf, or nested containers holding tensors.
        device: Target device, in any form ``torch.device`` accepts.
        dtype: Floating-point type to convert floating-point tensors to; None
            keeps every element type.
        ignore_non_tensors: Return leaves that are not tensors unchanged;
            when false they raise.

    Returns:
        The structure with its tensors on ``device``.

    Raises:
        TypeError: If ``ignore_non_tensors`` is false and a leaf (a
            dictionary key included) is not a tensor.

    >>> batch = {"x": torch.zeros(2), "y": [torch.zeros(2, dtype=torch.int64)]}
    >>> moved = recursive_to(batch, "cpu", dtype=torch.float16)
    >>> moved["x"].dtype, moved["y"][0].dtype
    (torch.float16, torch.int64)
    """
    device = torch.device(device)

    def to_fn(_item):
        if isinstance(_item, torch.Tensor):
            target_dtype = _item.dtype
            if dtype is not None and is_floating_tensor(_item):
                target_dtype = dtype
            if device.type == "cuda":
                return _item.cuda(device, non_blocking=True).to(dtype=target_dtype)
            return _item.to(device=device, dtype=target_dtype)
        if ignore_non_tensors:
            return _item
        raise TypeError(f"Unexpected item of type {_item.__class__.__name__}")

    return apply_to_non_containers(item, to_fn, apply_to_self=True)


class CudaDataLoader(DataLoader):
    """DataLoader which copies data to GPU.

    Every batch is passed through :func:`recursive_to` on its way out, so the
    training loop receives it on ``device``. Without a CUDA device the batches
    go to the CPU.

    Args:
        *args: Positional arguments of ``torch.utils.data.DataLoader``.
        dtype: Floating-point type for the floating-point tensors of each
            batch; None keeps every element type.
        device: Device of the batches; None picks CUDA when it is available,
            else the CPU.
        **kwargs: Keyword arguments of ``torch.utils.data.DataLoader``.

    >>> loader = CudaDataLoader([torch.zeros(3)] * 4, batch_size=2, device="cpu")
    >>> [batch.shape for batch in loader]
    [torch.Size([2, 3]), torch.Size([2, 3])]
    """

    dtype: Optional[torch.dtype]
    device: torch.device

    def __init__(
        self,
        *args,
        dtype: Optional[torch.dtype] = None,
        device: Optional[Union[int, str, torch.device]] = None,
        **kwargs,
    ):
        super().__init__(*args, **kwargs)
        self.dtype = dtype
        self.device = _default_device() if device is None else torch.device(device)

    def __iter__(self):
        for batch in super().__iter__():
            yield recursive_to(batch, self.device, dtype=self.dtype, ignore_non_tensors=True)


# --- collation ---------------------------------------------------------------


def _numpy_image_to_torch(image: np.ndarray) -> torch.Tensor:
    if not 2 <= image.ndim <= 3:
        raise ValueError("Image ndim must be 2 or 3")
    if image.ndim == 2:
        image = np.expand_dims(image, -1)
    image = np.rollaxis(image, 2, 0)
    return torch.from_numpy(image)


def _pil_image_to_torch(image: Image.Image) -> torch.Tensor:
    # ``np.asarray`` of a PIL image is read-only, which ``torch.from_numpy``
    # warns about; a writable copy of the pixels costs little next to decoding.
    return _numpy_image_to_torch(np.array(image, np.uint8))


def _identity(image):
    return image


def fast_collate(
    batch: Union[Tuple[List[AnyImage], List[Any]], List], channels: int = 3
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Collates (image, label) samples into a channel-first image batch and int64 labels.

    Images keep their element type (8-bit images stay 8-bit); PIL images and
    NumPy arrays in (height, width[, channels]) layout become (channels,
    height, width) without normalisation; tensors must already be (channels,
    height, width). The first image decides the kind and size of the batch;
    one-channel images fill every channel.

    Args:
        batch: Samples whose element 0 is the image and element 1 the label.
        channels: Number of channels of the image batch.

    Returns:
        An image tensor of shape ``(N, channels, H, W)`` and a label tensor of
        shape ``(N,)`` and type int64.

    Raises:
        TypeError: If the first image is not a PIL image, array or tensor.

    >>> images, labels = fast_collate([(Image.new("RGB", (32, 32)), 3), (Image.new("RGB", (32, 32)), 7)])
    >>> images.shape, images.dtype, labels.tolist()
    (torch.Size([2, 3, 32, 32]), torch.uint8, [3, 7])
    """
    images = [sample[0] for sample in batch]
    targets = torch.tensor([sample[1] for sample in batch], dtype=torch.int64)
    some_image = images[0]
    if isinstance(some_image, Image.Image):
        width, height = some_image.size
        images_dtype = torch.uint8
        convert = _pil_image_to_torch
    elif isinstance(some_image, np.ndarray):
        height, width = some_image.shape[:2]
        images_dtype = torch.from_numpy(np.empty(0, dtype=some_image.dtype)).dtype
        convert = _numpy_image_to_torch
    elif isinstance(some_image, torch.Tensor):
        height, width = some_image.shape[1:]
        images_dtype = some_image.dtype
        convert = _identity
    else:
        raise TypeError("Unsupported image type")
    tensor = torch.zeros((len(batch), channels, height, width), dtype=images_dtype)
    for i, image in enumerate(images):
        tensor[i] = convert(image)
    return tensor, targets


# --- loader creation ---------------------------------------------------------


def create_data_loader(
    dataset: torch.utils.data.Dataset,
    batch_size: int,
    *,
    check_sampler: bool = True,
    sampler: Optional[torch.utils.data.Sampler] = None,
    collate_fn: TCollateFunction = fast_collate,
    **kwargs,
) -> torch.utils.data.DataLoader:
    """Creates a :class:`CudaDataLoader` for a data set.

    In an initialised process group every process must read its own share:
    without a sampler a ``DistributedSampler`` is created (it does the
    shuffling the caller asked for), and another kind of sampler is refused.

    Args:
        dataset: The data set to load from.
        batch_size: How many samples are processed at once.
        check_sampler: Check the sampler (matters for multi-GPU runs).
        sampler: How samples are drawn from the data set.
        collate_fn: The collate function; :func:`fast_collate` by default.
        **kwargs: Further keywords of the data loader (``shuffle``,
            ``num_workers``, ``dtype`` and ``device`` of :class:`CudaDataLoader`, ...).

    Returns:
        A new :class:`CudaDataLoader`.

    Raises:
        TypeError: If ``batch_size`` is not an ``int``, or the process group
            is initialised and ``sampler`` is not a ``DistributedSampler``.

    >>> loader = create_data_loader([(np.zeros((4, 4, 3), np.uint8), 1)] * 4, 2, device="cpu")
    >>> images, labels = next(iter(loader))
    >>> images.shape, labels.tolist()
    (torch.Size([2, 3, 4, 4]), [1, 1])
    """
    if check_sampler and dist.is_initialized():
        if sampler is None:
            shuffle = kwargs.pop("shuffle", False)
            kwargs["shuffle"] = False
            sampler = DistributedSampler(dataset, shuffle=shuffle)
        elif not isinstance(sampler, DistributedSampler):
            raise TypeError("Multi GPU setup is detected, so sampler must be subclass of DistributedSampler")
    return CudaDataLoader(dataset=dataset, batch_size=batch_size, sampler=sampler, collate_fn=collate_fn, **kwargs)


# --- image pipelines ---------------------------------------------------------


def get_default_train_transform(input_size, mean, std) -> transforms.Compose:
    """Default training augmentation: random resized crop, flip, normalisation, random erasing.

    Args:
        input_size: Output size of the crop, an int or a pair.
        mean: Per-channel means of the data set.
        std: Per-channel standard deviations of the data set.

    Returns:
        A new ``Compose`` from a PIL image to a normalised float tensor.

    >>> get_default_train_transform(8, (0.5,) * 3, (0.5,) * 3)(Image.new("RGB", (16, 12))).shape
    torch.Size([3, 8, 8])
    """
    return transforms.Compose(
        [
            transforms.RandomResizedCrop(input_size),
            transforms.RandomHorizontalFlip(),
            transforms.ToTensor(),
            transforms.Normalize(mean, std, inplace=True),
            transforms.RandomErasing(value="random"),
        ]
    )


def get_default_validation_transform(input_size, mean, std) -> transforms.Compose:
    """Default validation preparation: resize and normalisation, no crop.

    Args:
        input_size: Size handed to ``Resize``: a pair, or an int for the
            shorter side (the aspect ratio is kept).
        mean: Per-channel means of the data set.
        std: Per-channel standard deviations of the data set.

    Returns:
        A new ``Compose`` from a PIL image to a normalised float tensor.

    >>> get_default_validation_transform((8, 8), (0.5,) * 3, (0.5,) * 3)(Image.new("RGB", (16, 12))).shape
    torch.Size([3, 8, 8])
    """
    return transforms.Compose(
        [
            transforms.Resize(input_size),
            transforms.ToTensor(),
            transforms.Normalize(mean, std, inplace=True),
        ]
    )


def get_cifar_transform() -> transforms.Compose:
    """The CIFAR-10 pipeline: conversion to a tensor and normalisation to -1..1.

    Returns:
        A new ``Compose`` from a PIL image to a float tensor of the same size.

    >>> float(get_cifar_transform()(Image.new("RGB", (32, 32))).min())
    -1.0
    """
    return transforms.Compose(
        [
            transforms.ToTensor(),
            transforms.Normalize(_CIFAR_MEAN, _CIFAR_STD, inplace=True),
        ]
    )


# --- ready data loaders ------------------------------------------------------


def create_cifar_data_loader(cifar_data_dir: Union[str, Path], cifar_train: bool, **kwargs):
    """Creates a CIFAR-10 data loader; the files are downloaded when missing.

    Args:
        cifar_data_dir: Folder that holds, or receives, the CIFAR-10 files.
        cifar_train: True for the training split, False for the test split.
        **kwargs: Keywords of :func:`create_data_loader`; ``batch_size`` is required.

    Returns:
        The data loader of :func:`create_data_loader`; images are 3x32x32
        float tensors in -1..1, with no augmentation on either split.
    """
    dataset = CIFAR10(cifar_data_dir, train=cifar_train, transform=get_cifar_transform(), download=True)
    return create_data_loader(dataset=dataset, **kwargs)


def create_data_loader_from_csv_annotation(
    csv_annotation_path: Union[str, Path],
    dataset_root_dir: Optional[Union[str, Path]] = None,
    dataset_transform: Optional[torchvision.transforms.Compose] = None,
    **kwargs,
) -> torch.utils.data.DataLoader:
    """Creates a data loader over a CSV-annotated image data set.

    Args:
        csv_annotation_path: CSV file with the columns ``filepath`` and ``label``.
        dataset_root_dir: Optional folder put in front of every ``filepath``.
        dataset_transform: Optional pipeline applied to every image.
        **kwargs: Keywords of :func:`create_data_loader`; ``batch_size`` is required.

    Returns:
        The data loader of :func:`create_data_loader`.
    """
    dataset = CsvAnnotationDataset(csv_annotation_path, root_dir=dataset_root_dir, transform=dataset_transform)
    return create_data_loader(dataset, **dict(kwargs))
