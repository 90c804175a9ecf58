from collections import OrderedDict

import numpy as np
import pytest
import torch
import torch.distributed as dist
from PIL import Image
from torch.utils.data import DistributedSampler, RandomSampler, SequentialSampler
from torchvision import transforms

from nuvra.utils.data import dataloaders
from nuvra.utils.data.dataloaders import (
    CudaDataLoader,
    _numpy_image_to_torch,
    create_cifar_data_loader,
    create_data_loader,
    create_data_loader_from_csv_annotation,
    fast_collate,
    get_cifar_transform,
    get_default_train_transform,
    get_default_validation_transform,
    recursive_to,
)
from tests.conftest import requires_cuda
from tests.utils.container_kinds import CONTAINER_KINDS, Pair, assert_same_kind, leaves

DEFAULT_DEVICE = torch.device("cuda" if torch.cuda.is_available() else "cpu")


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


def _rgb(value, size=(32, 32)):
    return Image.fromarray(np.full(size + (3,), value, np.uint8))


# --- device transfer ------------------------------------------------------------


@pytest.mark.parametrize(
    "make_item",
    [
        lambda t: t,
        lambda t: {"b": t, "a": [t, (t,)]},
        lambda t: OrderedDict([("z", t), ("y", t)]),
        lambda t: (t, [t, {"k": t}]),
        lambda t: {t},
        lambda t: frozenset([t]),
    ],
    ids=["bare-tensor", "dict", "ordered-dict", "nested-tuple", "set", "frozenset"],
)
def test_recursive_to_keeps_structure(make_item):
    item = make_item(torch.ones(2))
    moved = recursive_to(item, "cpu", dtype=torch.float16)

    def shape_of(x):
        if isinstance(x, torch.Tensor):
            assert x.dtype == torch.float16
            return "tensor"
        if isinstance(x, dict):
            return type(x), [(k, shape_of(v)) for k, v in x.items()]
        return type(x), [shape_of(v) for v in x]

    expected = shape_of(recursive_to(item, "cpu", dtype=torch.float16))
    assert shape_of(moved) == expected
    assert type(moved) is type(item)


@pytest.mark.parametrize(
    "source, dtype, expected",
    [
        (torch.float32, torch.float16, torch.float16),
        (torch.bfloat16, torch.float16, torch.float16),
        (torch.float16, torch.float32, torch.float32),
        (torch.int64, torch.float16, torch.int64),
        (torch.uint8, torch.float16, torch.uint8),
        (torch.bool, torch.float16, torch.bool),
        (torch.float32, None, torch.float32),
    ],
    ids=["float32", "bfloat16", "half-to-float", "int64-kept", "uint8-kept", "bool-kept", "no-dtype"],
)
def test_recursive_to_converts_floating_tensors_only(source, dtype, expected):
    (moved,) = recursive_to([torch.zeros(2, dtype=source)], "cpu", dtype=dtype)
    assert moved.dtype == expected


def test_recursive_to_passes_non_tensors_through():
    text, number = "label", 3
    moved = recursive_to({"t": torch.zeros(1), "text": text, "n": number, "none": None}, torch.device("cpu"))
    assert moved["text"] is text and moved["n"] is number and moved["none"] is None


def test_recursive_to_leaves_input_and_unchanged_tensor():
    tensor = torch.zeros(2)
    item = [tensor]
    moved = recursive_to(item, "cpu")
    assert moved is not item and item[0] is tensor and moved[0] is tensor


@pytest.mark.parametrize(
    "item, message",
    [
        ([torch.zeros(1), ("text",)], "^Unexpected item of type str$"),
        ({"key": torch.zeros(1)}, "^Unexpected item of type str$"),
        ((torch.zeros(1), None), "^Unexpected item of type NoneType$"),
        (np.zeros(2), "^Unexpected item of type ndarray$"),
    ],
    ids=["string-leaf", "string-key", "none", "numpy-array"],
)
def test_recursive_to_strict_mode(item, message):
    with pytest.raises(TypeError, match=message):
        recursive_to(item, "cpu", ignore_non_tensors=False)


def test_recursive_to_strict_mode_accepts_tensor_containers():
    item = [(torch.zeros(1),), [torch.ones(1)], Pair(torch.zeros(1), ())]
    moved = recursive_to(item, "cpu", ignore_non_tensors=False)
    assert torch.equal(moved[1][0], torch.ones(1)) and type(moved[2]) is Pair


def _first_sample(samples):
    return samples[0]


def _container_batch(make):
    return make(torch.rand(2, 3), torch.arange(2))


def _assert_moved_as_half(moved, batch):
    assert_same_kind(moved, batch)
    for new, old in zip(leaves(moved), leaves(batch)):
        assert new.dtype == (torch.float16 if old.is_floating_point() else old.dtype)
        torch.testing.assert_close(new, old, check_dtype=False, atol=1e-3, rtol=1e-3)


@pytest.mark.parametrize("make", CONTAINER_KINDS)
def test_recursive_to_rebuilds_every_container_kind(make):
    batch = _container_batch(make)
    _assert_moved_as_half(recursive_to(batch, "cpu", dtype=torch.float16), batch)


@pytest.mark.parametrize("make", CONTAINER_KINDS)
def test_loader_rebuilds_every_container_kind(make):
    batch = _container_batch(make)
    # The collate function hands over the sample itself, so the batch reaches
    # the transfer as the data set holds it.
    loader = CudaDataLoader([batch], batch_size=1, collate_fn=_first_sample, dtype=torch.float16, device="cpu")
    (moved,) = list(loader)
    _assert_moved_as_half(moved, batch)


def test_recursive_to_bad_device():
    with pytest.raises(RuntimeError):
        recursive_to(torch.zeros(1), "nowhere")


@requires_cuda
def test_recursive_to_cuda_and_back():
    on_gpu = recursive_to({"x": torch.zeros(2), "y": torch.zeros(2, dtype=torch.int64)}, 0, dtype=torch.float16)
    assert on_gpu["x"].is_cuda and on_gpu["x"].dtype == torch.float16 and on_gpu["y"].dtype == torch.int64
    back = recursive_to(on_gpu, "cpu")
    assert back["x"].device.type == "cpu"


# --- device data loader ------------------------------------------------------------------


def _float_batches():
    return [(torch.rand(3, 4, 4), i) for i in range(4)]


def test_loader_default_device_and_dtype_per_batch():
    loader = CudaDataLoader(_float_batches(), batch_size=2, dtype=torch.float16)
    assert loader.device == DEFAULT_DEVICE
    batches = iter(loader)
    images, labels = next(batches)
    assert images.dtype == torch.float16 and labels.dtype == torch.int64
    assert images.device.type == DEFAULT_DEVICE.type == labels.device.type
    loader.dtype = None
    images, _ = next(batches)
    assert images.dtype == torch.float32
    assert len(loader) == 2


@requires_cuda
def test_loader_delivers_on_gpu():
    images, labels = next(iter(CudaDataLoader(_float_batches(), batch_size=2, dtype=torch.float16)))
    assert images.is_cuda and labels.is_cuda and images.dtype == torch.float16


# --- fast collate --------------------------------------------------------------------------


def test_collate_pil_images():
    first, second = _rgb(10), Image.fromarray(np.arange(32 * 32 * 3, dtype=np.uint8).reshape(32, 32, 3))
    images, labels = fast_collate([(first, 3), (second, 7)])
    assert images.dtype == torch.uint8 and images.shape == (2, 3, 32, 32)
    assert labels.dtype == torch.int64 and labels.tolist() == [3, 7]
    assert torch.equal(images[1], torch.from_numpy(np.array(second)).permute(2, 0, 1))
    assert bool((images[0] == 10).all())


@pytest.mark.parametrize("channels, type_name", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_collate_channels_type(channels, type_name):
    with pytest.raises(TypeError, match=_arg_error("channels", "int", type_name)):
        fast_collate([(_rgb(0), 0)], channels=channels)


@pytest.mark.parametrize(
    "image, channels, shape, dtype",
    [
        (Image.new("L", (5, 4), 9), 3, (3, 4, 5), torch.uint8),
        (Image.new("L", (5, 4), 9), 1, (1, 4, 5), torch.uint8),
        (np.full((4, 5), 9, np.uint8), 3, (3, 4, 5), torch.uint8),
        (np.full((4, 5, 3), 9, np.float32), 3, (3, 4, 5), torch.float32),
        (torch.full((3, 4, 5), 9.0), 3, (3, 4, 5), torch.float32),
        (np.full((3, 4, 5), 9, np.int16), 5, (5, 3, 4), torch.int16),
    ],
    ids=["grey-pil-to-rgb", "grey-pil-one-channel", "numpy-2d", "numpy-float", "tensor", "numpy-chw-read-as-hwc"],
)
def test_collate_layouts(image, channels, shape, dtype):
    images, _ = fast_collate([(image, 0), (image, 1)], channels)
    assert images.shape == (2,) + shape and images.dtype == dtype
    assert bool((images == 9).all())


@pytest.mark.parametrize(
    "batch, error, message",
    [
        ([(_rgb(0), 0), (_rgb(0, (16, 16)), 1)], RuntimeError, None),
        ([([[0]], 0)], TypeError, "^Unsupported image type$"),
        ([], IndexError, None),
        ([(torch.zeros(4, 4), 0)], ValueError, None),
        ([(np.zeros((2, 2, 3)), 0), (np.zeros((2, 2, 3, 1)), 1)], ValueError, "^Image ndim must be 2 or 3$"),
        ([(Image.new("RGBA", (2, 2)), 0)], RuntimeError, None),
        ([(_rgb(0), "cat")], (TypeError, ValueError), None),
    ],
    ids=["later-size-differs", "unsupported", "empty", "tensor-2d", "numpy-4d-later", "four-channels", "bad-label"],
)
def test_collate_errors(batch, error, message):
    with pytest.raises(error, match=message):
        fast_collate(batch)


@pytest.mark.parametrize("shape", [(4,), (1, 2, 3, 4)], ids=["1d", "4d"])
def test_numpy_image_ndim(shape):
    with pytest.raises(ValueError, match="^Image ndim must be 2 or 3$"):
        _numpy_image_to_torch(np.zeros(shape))


def test_numpy_image_shares_memory():
    image = np.zeros((2, 3, 3), np.float32)
    tensor = _numpy_image_to_torch(image)
    image[0, 1, 2] = 5.0
    assert tensor.shape == (3, 2, 3) and tensor[2, 0, 1] == 5.0


# --- loader creation ------------------------------------------------------------------------


def _samples(n=6):
    return [(np.full((4, 4, 3), i, np.uint8), i) for i in range(n)]


@pytest.mark.parametrize("shuffle, sampler_type", [(True, RandomSampler), (None, SequentialSampler)])
def test_create_data_loader_single_process(shuffle, sampler_type):
    kwargs = {} if shuffle is None else {"shuffle": shuffle}
    loader = create_data_loader(_samples(64), 32, **kwargs)
    assert type(loader) is CudaDataLoader and type(loader.sampler) is sampler_type
    images, labels = next(iter(loader))
    assert images.shape == (32, 3, 4, 4) and labels.shape == (32,)


def test_create_data_loader_options_reach_loader():
    def collate(batch):
        return torch.tensor([float(label) for _, label in batch])

    loader = create_data_loader(_samples(4), 2, collate_fn=collate, dtype=torch.float16, device="cpu", drop_last=True)
    assert [batch.dtype for batch in loader] == [torch.float16, torch.float16]
    assert loader.drop_last and loader.collate_fn is collate


@pytest.mark.parametrize("batch_size, type_name", [(True, "bool"), (32.0, "float"), (None, "NoneType")])
def test_create_data_loader_batch_size_type(batch_size, type_name):
    with pytest.raises(TypeError, match=_arg_error("batch_size", "int", type_name)):
        create_data_loader(_samples(), batch_size)


@pytest.fixture
def process_group(tmp_path):
    dist.init_process_group("gloo", init_method=f"file://{tmp_path / 'store'}", rank=0, world_size=1)
    try:
        yield
    finally:
        dist.destroy_process_group()


class _MyDistributedSampler(DistributedSampler):
    pass


@pytest.mark.parametrize("shuffle", [None, True, False])
def test_distributed_run_gets_distributed_sampler(process_group, shuffle):
    kwargs = {} if shuffle is None else {"shuffle": shuffle}
    dataset = _samples()
    loader = create_data_loader(dataset, 2, **kwargs)
    assert type(loader.sampler) is DistributedSampler and loader.sampler.dataset is dataset
    assert loader.sampler.shuffle is bool(shuffle)


def test_distributed_run_keeps_callers_distributed_sampler(process_group):
    dataset = _samples()
    sampler = _MyDistributedSampler(dataset, shuffle=True)
    assert create_data_loader(dataset, 2, sampler=sampler).sampler is sampler
    with pytest.raises(ValueError):  # shuffle is left to the loader, which refuses it with a sampler
        create_data_loader(dataset, 2, sampler=sampler, shuffle=True)


def test_distributed_run_refuses_other_sampler(process_group):
    dataset = _samples()
    sampler = SequentialSampler(dataset)
    message = "^Multi GPU setup is detected, so sampler must be subclass of DistributedSampler$"
    with pytest.raises(TypeError, match=message):
        create_data_loader(dataset, 2, sampler=sampler)
    assert create_data_loader(dataset, 2, sampler=sampler, check_sampler=False).sampler is sampler
    assert type(create_data_loader(dataset, 2, check_sampler=False).sampler) is SequentialSampler


# --- image pipelines ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, steps",
    [
        (
            lambda: get_default_train_transform(8, (0.5,) * 3, (0.5,) * 3),
            [transforms.RandomResizedCrop, transforms.RandomHorizontalFlip, transforms.ToTensor, transforms.Normalize,
             transforms.RandomErasing],
        ),
        (
            lambda: get_default_validation_transform(8, (0.5,) * 3, (0.5,) * 3),
            [transforms.Resize, transforms.ToTensor, transforms.Normalize],
        ),
        (get_cifar_transform, [transforms.ToTensor, transforms.Normalize]),
    ],
    ids=["train", "validation", "cifar"],
)
def test_pipelines_are_fresh_and_ordered(make, steps):
    first, second = make(), make()
    assert first is not second and first.transforms[0] is not second.transforms[0]
    assert [type(step) for step in first.transforms] == steps
    normalize = next(step for step in first.transforms if isinstance(step, transforms.Normalize))
    assert normalize.inplace


@pytest.mark.parametrize("value, expected", [(0, -1.0), (255, 1.0)], ids=["black", "white"])
def test_cifar_pipeline_maps_to_minus_one_one(value, expected):
    tensor = get_cifar_transform()(_rgb(value, (32, 20)))
    assert tensor.shape == (3, 32, 20) and torch.equal(tensor, torch.full((3, 32, 20), expected))


@pytest.mark.parametrize(
    "input_size, image_size, shape",
    [((224, 224), (40, 30), (3, 224, 224)), (5, (20, 10), (3, 5, 10))],
    ids=["pair", "int-keeps-aspect"],
)
def test_validation_pipeline_sizes(input_size, image_size, shape):
    transform = get_default_validation_transform(input_size, (0.5,) * 3, (0.2,) * 3)
    assert transform(Image.new("RGB", image_size, (128, 0, 255))).shape == shape


def test_train_pipeline_sizes_and_randomness():
    transform = get_default_train_transform((16, 12), (0.5,) * 3, (0.5,) * 3)
    image = Image.fromarray(np.random.default_rng(0).integers(0, 255, (40, 50, 3), dtype=np.uint8))
    first, second = transform(image), transform(image)
    assert first.shape == second.shape == (3, 16, 12) and not torch.equal(first, second)


# --- ready data loaders -------------------------------------------------------------------------


@pytest.fixture
def csv_annotation(tmp_path):
    rows = []
    for i, mode in enumerate(["RGB", "L", "RGB"]):
        Image.new(mode, (6, 4), 40 * i).save(tmp_path / f"{i}.png")
        rows.append(f"{i}.png,{i}")
    path = tmp_path / "data.csv"
    path.write_text("filepath,label\n" + "\n".join(rows) + "\n")
    return path


def test_csv_loader_batches_pil_images(csv_annotation):
    loader = create_data_loader_from_csv_annotation(csv_annotation, csv_annotation.parent, batch_size=2)
    (images, labels), (last_images, _) = list(loader)
    assert images.shape == (2, 3, 4, 6) and images.dtype == torch.uint8 and labels.tolist() == [0, 1]
    assert images.device == DEFAULT_DEVICE and last_images.shape == (1, 3, 4, 6)
    assert bool((images[1].cpu() == 40).all())


def test_csv_loader_with_transform_and_options(csv_annotation):
    loader = create_data_loader_from_csv_annotation(
        csv_annotation,
        dataset_root_dir=csv_annotation.parent,
        dataset_transform=get_cifar_transform(),
        batch_size=3,
        device="cpu",
        collate_fn=torch.utils.data.default_collate,
        num_workers=0,
    )
    images, labels = next(iter(loader))
    assert images.shape == (3, 3, 4, 6) and images.dtype == torch.float32 and images.device.type == "cpu"


def test_csv_loader_needs_batch_size(csv_annotation):
    with pytest.raises(TypeError):
        create_data_loader_from_csv_annotation(csv_annotation)


class _RecordingCifar(torch.utils.data.Dataset):
    """Stands in for torchvision's CIFAR10, which would download at run time."""

    calls = []

    def __init__(self, root, **kwargs):
        self.calls.append((root, kwargs))
        self.transform = kwargs["transform"]

    def __len__(self):
        return 2

    def __getitem__(self, idx):
        return self.transform(_rgb(255 * idx)), idx


@pytest.mark.parametrize("train", [True, False])
def test_cifar_loader_wiring(monkeypatch, tmp_path, train):
    _RecordingCifar.calls.clear()
    monkeypatch.setattr(dataloaders, "CIFAR10", _RecordingCifar)
    loader = create_cifar_data_loader(tmp_path, train, batch_size=2, device="cpu")
    ((root, kwargs),) = _RecordingCifar.calls
    assert root is tmp_path and kwargs["train"] is train and kwargs["download"] is True
    assert [type(step) for step in kwargs["transform"].transforms] == [transforms.ToTensor, transforms.Normalize]
    images, labels = next(iter(loader))
    assert images.shape == (2, 3, 32, 32) and images.min() == -1.0 and images.max() == 1.0
