import itertools
import math

import numpy as np
import torch
import torch.nn as nn

from nuvra.latency import SearchSpaceLatencyContainer, apply_latency_container
from nuvra.models import SearchSpaceModel, SearchVariantsContainer


def as_stored(table):
    """The latencies as a search space holds them: float32 values read back as floats."""
    return [[float(np.float32(latency)) for latency in row] for row in table]


def table_space(table, constant_latency=0.0, logits=None, latency_type="mmac"):
    """A search space with one block per row of ``table`` (identity candidates),
    its latency table applied and, when given, one logit vector per block."""
    model = nn.Sequential(*[SearchVariantsContainer([nn.Identity() for _ in row]) for row in table])
    space = SearchSpaceModel(model)
    if latency_type is not None:
        table = [[float(latency) for latency in row] for row in table]
        apply_latency_container(space, SearchSpaceLatencyContainer(latency_type, constant_latency, table))
    if logits is not None:
        for block, row in zip(space.search_blocks, logits):
            block.set_block_parameters(torch.as_tensor(row, dtype=torch.float32))
    return space


def brute_force(log_probabilities, table, constant_latency, budget):
    """(objective, architecture) of the best architecture within the budget, or None."""
    best = None
    for architecture in itertools.product(*[range(len(row)) for row in table]):
        latency = constant_latency + math.fsum(row[op] for row, op in zip(table, architecture))
        if latency > budget:
            continue
        objective = math.fsum(row[op] for row, op in zip(log_probabilities, architecture))
        if best is None or objective > best[0]:
            best = (objective, list(architecture))
    return best


def log_probabilities(space):
    return [np.log(p.numpy().astype(np.float64)) for p in space.architecture_probabilities]
