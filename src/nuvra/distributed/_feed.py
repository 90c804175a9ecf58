"""The protocol of master-broadcast data loading.

Ahead of each batch the master broadcasts a header: a status and the sizes
of the batch (four image sizes, one label size). So a master loader that
fails, ends early or gives a batch outside the protocol ends every process
with the same error instead of leaving the others waiting for a batch.
"""

from typing import Any, Iterator, List, Optional, Tuple

import torch

from nuvra.utils.arguments import printed_type_name

__all__ = [
    "HEADER_SIZE",
    "BAD_BATCH_MESSAGE",
    "NO_LENGTH",
    "NO_LENGTH_MESSAGE",
    "unpack_sample",
    "idle_header",
    "read_master_batch",
    "receive_buffers",
    "raise_for_status",
]

# Status of a step, the first entry of a header.
_CONTINUE = 0
_ENDED_EARLY = 1
_BAD_BATCH = 2
_MASTER_FAILED = 3
_NOT_A_PAIR = 4
# Status, the four image sizes and the label size.
HEADER_SIZE = 6
BAD_BATCH_MESSAGE = (
    "Shared data loading needs image batches of 4 dimensions and dtype torch.float32 "
    "and label batches of 1 dimension and dtype torch.int64"
)


# The length the master sends for a loader that has none.
NO_LENGTH = -1
NO_LENGTH_MESSAGE = (
    "Shared data loading needs a master data loader with a length (len(queue)), got one without: "
    "give a DataLoader or a list, or let every process read its own loader (data_parallel=True)"
)


def _not_a_pair_message(step_number: int, whose: str) -> str:
    return "Sample " + str(step_number) + " of " + whose + " is not an (images, labels) pair of tensors"


def _describe(sample: Any) -> str:
    if isinstance(sample, (tuple, list)):
        if len(sample) == 2:
            return printed_type_name(sample) + " (" + ", ".join(map(printed_type_name, sample)) + ")"
        return printed_type_name(sample) + " of " + str(len(sample)) + " items"
    return printed_type_name(sample)


def unpack_sample(sample: Any, step_number: int) -> Tuple[torch.Tensor, torch.Tensor]:
    """The images and labels of a data-loader sample: a tuple or list of two
    tensors (a default-collated batch is a list).

    Raises:
        ValueError: Any other sample (a dict would unpack into its keys, a
            pair of texts into characters), naming its step and its kind.
    """
    if (
        isinstance(sample, (tuple, list))
        and len(sample) == 2
        and isinstance(sample[0], torch.Tensor)
        and isinstance(sample[1], torch.Tensor)
    ):
        return sample[0], sample[1]
    raise ValueError(_not_a_pair_message(step_number, "the data loader") + ", got " + _describe(sample))


def _is_feedable_batch(images: Any, labels: Any) -> bool:
    return (
        isinstance(images, torch.Tensor)
        and isinstance(labels, torch.Tensor)
        and images.dim() == 4
        and images.dtype == torch.float32
        and labels.dim() == 1
        and labels.dtype == torch.int64
    )


def idle_header() -> List[int]:
    """The header of a process that reads no batch: it receives the master's."""
    return [_CONTINUE] + [0] * (HEADER_SIZE - 1)


def read_master_batch(
    queue_iter: Iterator[Any], step_number: int
) -> Tuple[List[int], Any, Any, Optional[Exception]]:
    """The master's next batch and the header that announces it.

    Returns:
        ``(header, images, labels, failure)``: ``failure`` is the loader's own
        error when reading failed, or the refusal of a sample that is no pair.
    """
    header = idle_header()
    try:
        sample = next(queue_iter)
    except StopIteration:
        header[0] = _ENDED_EARLY
        return header, None, None, None
    except Exception as error:
        header[0] = _MASTER_FAILED
        return header, None, None, error
    try:
        images, labels = unpack_sample(sample, step_number)
    except ValueError as error:
        header[0] = _NOT_A_PAIR
        return header, None, None, error
    if _is_feedable_batch(images, labels):
        header[1:] = list(images.shape) + list(labels.shape)
    else:
        header[0] = _BAD_BATCH
    return header, images, labels, None


def receive_buffers(header: List[int], device: torch.device) -> Tuple[torch.Tensor, torch.Tensor]:
    """The image and label tensors into which a process receives the batch
    that ``header`` announces."""
    images = torch.zeros(header[1:5], dtype=torch.float32, device=device)
    labels = torch.zeros(header[5:6], dtype=torch.int64, device=device)
    return images, labels


def raise_for_status(header: List[int], step_number: int, queue_len: int, failure: Optional[Exception]) -> None:
    """Raises the error that a header's status announces, on every process.

    Raises:
        RuntimeError: The master's loader ended before its length, or failed
            (on the master itself its own error is raised).
        ValueError: The master's sample is no pair of tensors, or its batch
            is not of the protocol's shapes and dtypes.
    """
    status = header[0]
    if status == _ENDED_EARLY:
        raise RuntimeError("Master data loader ended after " + str(step_number) + " of " + str(queue_len) + " batches")
    if status == _BAD_BATCH:
        raise ValueError(BAD_BATCH_MESSAGE)
    if status == _NOT_A_PAIR:
        if failure is not None:
            raise failure
        raise ValueError(_not_a_pair_message(step_number, "the master's data loader"))
    if status == _MASTER_FAILED:
        if failure is not None:
            raise failure
        raise RuntimeError("Master process failed to load batch " + str(step_number))
