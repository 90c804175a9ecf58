# The label selector that latency-targeted pruning builds by default.

from nuvra.pruning.drelwick.optuna_drelwick import TPEOptunaPruningLabelSelector


class OptimalPruningLabelSelector(TPEOptunaPruningLabelSelector):
    # The multivariate TPE selector under the name the one-call entry function
    # builds; constructed, validated and used exactly like its base.
    pass
