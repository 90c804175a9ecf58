"""Latency measurement: model cost calculators, the hook-based latency
estimator with its time events, and (later) search-space latency tables.

Submodules load on first use; import them directly
(``nuvra.latency.brannoch``, ``nuvra.latency.latency_estimator.estimator``).
"""
