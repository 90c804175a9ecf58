"""Size attributes of standard modules follow their sliced tensors, and the modules run."""

import pytest
import torch
from torch import nn
from transformers.pytorch_utils import Conv1D

from nuvra.pruning.module_attributes import sync_module_attributes


def _slice(module, name, dim, keep):
    tensor = getattr(module, name)
    sliced = torch.index_select(tensor.detach(), dim, torch.arange(keep))
    if isinstance(tensor, nn.Parameter):
        module._parameters[name] = nn.Parameter(sliced)
    else:
        module._buffers[name] = sliced


def _slice_all(module, cuts):
    for name, dim, keep in cuts:
        _slice(module, name, dim, keep)


def _lstm_cuts(hidden, keep):
    # Hidden unit j sits at rows j, H + j, 2H + j and 3H + j of every gate matrix.
    def cut(module):
        rows = torch.cat([torch.arange(keep) + g * hidden for g in range(4)])
        for name in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
            tensor = torch.index_select(getattr(module, name).detach(), 0, rows)
            if name == "weight_hh_l0":
                tensor = tensor[:, :keep]
            module._parameters[name] = nn.Parameter(tensor)

    return cut


CASES = {
    "conv": (lambda: nn.Conv2d(6, 8, 3), [("weight", 0, 5), ("weight", 1, 4), ("bias", 0, 5)],
             {"in_channels": 4, "out_channels": 5, "groups": 1}, (1, 4, 7, 7)),
    "depthwise-conv": (lambda: nn.Conv2d(8, 8, 3, groups=8), [("weight", 0, 3), ("bias", 0, 3)],
                       {"in_channels": 3, "out_channels": 3, "groups": 3}, (1, 3, 7, 7)),
    "transposed-conv": (lambda: nn.ConvTranspose2d(6, 8, 3), [("weight", 0, 4), ("weight", 1, 5), ("bias", 0, 5)],
                        {"in_channels": 4, "out_channels": 5}, (1, 4, 5, 5)),
    "depthwise-transposed-conv": (lambda: nn.ConvTranspose1d(6, 6, 3, groups=6), [("weight", 0, 2), ("bias", 0, 2)],
                                  {"in_channels": 2, "out_channels": 2, "groups": 2}, (1, 2, 5)),
    "linear": (lambda: nn.Linear(6, 8), [("weight", 0, 5), ("weight", 1, 4), ("bias", 0, 5)],
               {"in_features": 4, "out_features": 5}, (2, 4)),
    "bilinear": (lambda: nn.Bilinear(3, 4, 5), [("weight", 0, 2), ("weight", 2, 3), ("bias", 0, 2)],
                 {"in1_features": 3, "in2_features": 3, "out_features": 2}, None),
    "batch-norm": (lambda: nn.BatchNorm2d(8), [("weight", 0, 3), ("bias", 0, 3), ("running_mean", 0, 3), ("running_var", 0, 3)],
                   {"num_features": 3}, (2, 3, 4, 4)),
    "batch-norm-without-affine": (lambda: nn.BatchNorm1d(8, affine=False), [("running_mean", 0, 3), ("running_var", 0, 3)],
                                  {"num_features": 3}, (2, 3)),
    "instance-norm": (lambda: nn.InstanceNorm2d(8, affine=True), [("weight", 0, 3), ("bias", 0, 3)],
                      {"num_features": 3}, (2, 3, 4, 4)),
    "group-norm": (lambda: nn.GroupNorm(2, 8), [("weight", 0, 6), ("bias", 0, 6)], {"num_channels": 6}, (2, 6, 3)),
    "layer-norm": (lambda: nn.LayerNorm((4, 8)), [("weight", 1, 5), ("bias", 1, 5)], {"normalized_shape": (4, 5)}, (2, 4, 5)),
    "rms-norm": (lambda: nn.RMSNorm(8), [("weight", 0, 5)], {"normalized_shape": (5,)}, (2, 5)),
    "embedding": (lambda: nn.Embedding(10, 8), [("weight", 1, 5)], {"num_embeddings": 10, "embedding_dim": 5}, None),
    "prelu": (lambda: nn.PReLU(8), [("weight", 0, 3)], {"num_parameters": 3}, (2, 3)),
    "lstm": (lambda: nn.LSTM(4, 6), _lstm_cuts(6, 4), {"input_size": 4, "hidden_size": 4}, (5, 1, 4)),
    "transformers-conv1d": (lambda: Conv1D(8, 6), [("weight", 0, 4), ("weight", 1, 5), ("bias", 0, 5)],
                            {"nx": 4, "nf": 5}, (2, 3, 4)),
}


@pytest.mark.parametrize("name", CASES)
def test_attributes_follow_the_tensors(name):
    make, cuts, expected, input_shape = CASES[name]
    module = make().eval()
    if callable(cuts):
        cuts(module)
    else:
        _slice_all(module, cuts)

    sync_module_attributes(module)

    assert {key: getattr(module, key) for key in expected} == expected
    if input_shape is not None:
        module(torch.randn(input_shape))


def test_other_modules_are_left_alone():
    module = nn.MultiheadAttention(8, 2)
    before = dict(vars(module))
    sync_module_attributes(module)
    assert vars(module) == before
