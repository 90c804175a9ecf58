"""Hook-based timing of models and search spaces: time events, item latency
records and the latency estimator.

Import the submodules directly; the estimator pulls in the search-space
modules, so nothing is imported here.
"""
