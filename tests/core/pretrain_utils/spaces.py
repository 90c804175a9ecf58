import torch
from torch import nn

from nuvra.core import NasBlock, SearchSpace


def candidate(features):
    return nn.Sequential(nn.Linear(features, features), nn.BatchNorm1d(features))


class TinySpace(SearchSpace):
    """A linear stem with an outer batch norm, then one search block per
    entry of ``block_lengths``, each candidate a linear layer and a batch norm."""

    def __init__(self, block_lengths=(3, 3), features=2, outer_momentum=0.1):
        super().__init__()
        self.stem = nn.Linear(features, features)
        self.bn = nn.BatchNorm1d(features, momentum=outer_momentum)
        self.blocks = nn.ModuleList(NasBlock([candidate(features) for _ in range(n)]) for n in block_lengths)

    def forward(self, x):
        x = self.bn(self.stem(x))
        for block in self.blocks:
            x = block(x)
        return x


def block_bn(space, block, operation):
    return space.blocks[block].operations[operation][1]


def fill_statistics(batch_norm, value):
    with torch.no_grad():
        batch_norm.running_mean.fill_(value)
        batch_norm.running_var.fill_(value + 1.0)
