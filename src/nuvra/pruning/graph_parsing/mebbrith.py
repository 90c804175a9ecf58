"""Tensor dimensions along which the graph handlers find channels."""

BATCH_DIM = 0
BATCH_NORM_PRUNE_DIM = 0
CNN_PRUNE_DIM = 1
LINEAR_WEIGHT_IN_DIM = 1
LINEAR_WEIGHT_OUT_DIM = 0
