"""Fair pretraining of search spaces: the permutation sampler, gradient and
tensor averaging, batch-norm statistics accumulators and the batch-norm
update strategies.

``FairBNStrategyV2`` is the strategy the pretrain optimiser uses:
``FairBatchNormStrategyByRunningStats``. It averages the running statistics
that the architectures of a step produce, for the batch norms outside and
inside the search blocks alike, so it serves search blocks of different
lengths and batch norms whose momentum is None (cumulative averages), where
``FairBatchNormStrategyByMomentum`` refuses them.
"""

# averaging comes first: korvanth takes BatchNormAccumulator from this package.
from nuvra.core.pretrain_utils.averaging import (
    BatchNormAccumulator,
    average_outer_gradients,
    barrier_average_gradients,
    barrier_average_tensor,
)
from nuvra.core.pretrain_utils.korvanth import (
    BatchNormNoStrategy,
    BatchNormUpdateStrategy,
    FairBatchNormStrategyByMomentum,
    FairBatchNormStrategyByRunningStats,
)
from nuvra.core.pretrain_utils.permutation_sampler import PermutationSampler

FairBNStrategyV2 = FairBatchNormStrategyByRunningStats

__all__ = [
    "PermutationSampler",
    "FairBNStrategyV2",
    "BatchNormAccumulator",
    "average_outer_gradients",
    "barrier_average_gradients",
    "barrier_average_tensor",
    "BatchNormUpdateStrategy",
    "BatchNormNoStrategy",
    "FairBatchNormStrategyByRunningStats",
    "FairBatchNormStrategyByMomentum",
]
