"""Pruning gates: gate placement strategies, the gate application table and its helpers.

The gate modules live in :mod:`nuvra.pruning.gate`, the replay that applies
them in :mod:`nuvra.pruning.crannock`.
"""
