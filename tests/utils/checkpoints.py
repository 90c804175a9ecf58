"""State dicts written and read back in memory, as a checkpoint file goes."""

import io

import torch


def saved_and_loaded(state_dict):
    """``state_dict`` through ``torch.save`` and a weights-only ``torch.load``."""
    buffer = io.BytesIO()
    torch.save(state_dict, buffer)
    return torch.load(io.BytesIO(buffer.getvalue()), weights_only=True)
