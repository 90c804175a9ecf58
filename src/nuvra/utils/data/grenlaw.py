"""Image-classification data set listed in a CSV annotation file."""

from pathlib import Path
from typing import Any, Optional, Tuple, Union

import pandas as pd
import torchvision
from PIL import Image
from torch.utils.data import Dataset

__all__ = ["CsvAnnotationDataset"]


class CsvAnnotationDataset(Dataset):
    """Creates dataset from csv file.

    Read CSV annotation with fields 'filepath': str, 'label': int. The file
    has a header line, then one line per sample; the first column is the
    image path and the second its label. The table is read once; each item
    loads and decodes its image anew, converted to RGB.

    Args:
        csv_annotation_path: Path of the CSV annotation file.
        root_dir: Optional folder put in front of every ``filepath`` (an
            absolute ``filepath`` stands for itself); a relative folder is
            resolved against the working directory at construction.
        transform: Optional callable applied to every loaded image, such as a
            torchvision ``Compose``.

    >>> import tempfile, os
    >>> folder = tempfile.mkdtemp()
    >>> Image.new("L", (4, 4)).save(os.path.join(folder, "a.png"))
    >>> with open(os.path.join(folder, "data.csv"), "w") as f:
    ...     _ = f.write("filepath,label\\na.png,3\\n")
    >>> dataset = CsvAnnotationDataset(os.path.join(folder, "data.csv"), root_dir=folder)
    >>> image, label = dataset[0]
    >>> image.mode, int(label), len(dataset)
    ('RGB', 3, 1)
    """

    def __init__(
        self,
        csv_annotation_path: Union[str, Path],
        root_dir: Optional[Union[str, Path]] = None,
        transform: Optional[torchvision.transforms.Compose] = None,
    ):
        if root_dir is not None:
            root_dir = Path(root_dir).resolve()
        csv_annotation_path = Path(csv_annotation_path).as_posix()
        self._annotations_data = pd.read_csv(csv_annotation_path, dtype={"filepath": str, "label": int})
        self._root_dir = root_dir
        self._transform = transform

    def __len__(self) -> int:
        return len(self._annotations_data)

    def __getitem__(self, idx) -> Tuple[Any, Any]:
        """The pair (image, label) of the row at position ``idx``.

        Raises:
            NotImplementedError: If ``idx`` is not an ``int`` (slices included).
        """
        if not isinstance(idx, int):
            raise NotImplementedError("Slicing is not implemented")
        image_path, label = self._annotations_data.iloc[idx]
        if self._root_dir is not None:
            image_path = self._root_dir / image_path
        with Image.open(image_path) as image_file:
            image = image_file.convert("RGB")
        if self._transform is not None:
            image = self._transform(image)
        return image, label
