import numpy as np
import pytest
import torch
from PIL import Image
from torchvision import transforms

from nuvra.utils.data.grenlaw import CsvAnnotationDataset

IMAGES = {
    "red.png": Image.new("RGB", (6, 4), (255, 0, 0)),
    "grey.png": Image.new("L", (6, 4), 128),
    "alpha.png": Image.new("RGBA", (6, 4), (0, 0, 255, 10)),
}


@pytest.fixture
def image_dir(tmp_path):
    folder = tmp_path / "images"
    folder.mkdir()
    for name, image in IMAGES.items():
        image.save(folder / name)
    return folder


def _write_csv(path, rows, header="filepath,label"):
    path.write_text("\n".join([header] + [",".join(map(str, row)) for row in rows]) + "\n")
    return path


@pytest.fixture
def annotation(tmp_path, image_dir):
    return _write_csv(tmp_path / "data.csv", [("red.png", 3), ("grey.png", 7), ("alpha.png", 1)])


def test_items_in_file_order_and_rgb(annotation, image_dir):
    dataset = CsvAnnotationDataset(annotation, root_dir=image_dir)
    assert len(dataset) == 3
    items = [dataset[i] for i in range(3)]
    assert [int(label) for _, label in items] == [3, 7, 1]
    assert all(isinstance(image, Image.Image) and image.mode == "RGB" for image, _ in items)
    assert np.asarray(items[1][0])[0, 0].tolist() == [128, 128, 128]
    assert np.asarray(items[2][0])[0, 0].tolist() == [0, 0, 255]
    assert int(dataset[-1][1]) == 1


@pytest.mark.parametrize(
    "index", [slice(0, 2), np.int64(0), "0", torch.tensor(0)], ids=["slice", "numpy-int", "str", "tensor"]
)
def test_non_int_index_refused(annotation, image_dir, index):
    dataset = CsvAnnotationDataset(str(annotation), root_dir=str(image_dir))
    with pytest.raises(NotImplementedError, match="^Slicing is not implemented$"):
        dataset[index]


def test_relative_root_fixed_at_construction(annotation, image_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    dataset = CsvAnnotationDataset(annotation, root_dir="images")
    monkeypatch.chdir(image_dir)
    assert dataset[0][0].size == (6, 4)


def test_without_root_paths_follow_working_directory(tmp_path, image_dir, monkeypatch):
    dataset = CsvAnnotationDataset(_write_csv(tmp_path / "data.csv", [("red.png", 0)]))
    with pytest.raises(FileNotFoundError):
        dataset[0]
    monkeypatch.chdir(image_dir)
    assert dataset[0][0].mode == "RGB"


def test_absolute_path_ignores_root(tmp_path, image_dir):
    annotation = _write_csv(tmp_path / "data.csv", [(image_dir / "red.png", 5)])
    dataset = CsvAnnotationDataset(annotation, root_dir=tmp_path / "elsewhere")
    assert dataset[0][0].size == (6, 4)


def test_transform_applied(annotation, image_dir):
    transform = transforms.Compose([transforms.Resize((8, 8)), transforms.ToTensor()])
    image, _ = CsvAnnotationDataset(annotation, root_dir=image_dir, transform=transform)[0]
    assert image.shape == (3, 8, 8) and image.dtype == torch.float32
    assert image[0].min() == 1.0 and image[1].max() == 0.0


@pytest.mark.parametrize(
    "header, rows, error",
    [
        ("label,filepath", [(3, "red.png")], (AttributeError, TypeError, OSError)),
        ("filepath,label,weight", [("red.png", 3, 1.0)], ValueError),
    ],
    ids=["label-column-first", "three-columns"],
)
def test_items_split_by_position(tmp_path, image_dir, header, rows, error):
    dataset = CsvAnnotationDataset(_write_csv(tmp_path / "data.csv", rows, header), root_dir=image_dir)
    with pytest.raises(error):
        dataset[0]


def test_bad_csv_fails_at_construction(tmp_path):
    with pytest.raises(ValueError):
        CsvAnnotationDataset(_write_csv(tmp_path / "data.csv", [("red.png", "cat")]))
    with pytest.raises(FileNotFoundError):
        CsvAnnotationDataset(tmp_path / "missing.csv")
