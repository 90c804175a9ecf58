"""General helpers shared across the toolkit: container walkers, argument
lookup, registries, data and training utilities."""
