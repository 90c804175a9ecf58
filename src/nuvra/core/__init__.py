"""Architecture search core: search blocks, sampling policies, the architecture
gate, candidate-operation wrappers with latency and the search-space base.

Names load on first use, so the search space and the block modules, which
both live under this package, never import each other through it.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "IOperationWithLatency": "nuvra.core.tamsorrel",
    "NasModule": "nuvra.core.dallowend",
    "SimpleSamplePolicy": "nuvra.core.gerravine",
    "NasForwardBackwardPolicy": "nuvra.core.gerravine",
    "BlockOperationSampler": "nuvra.core.samplers",
    "SearchOperationWrapper": "nuvra.core.vintrasse",
    "SearchOperationWithConstantLatency": "nuvra.core.vintrasse",
    "NasBlock": "nuvra.core.kettrisan",
    "SearchSpace": "nuvra.core.search_space",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
