"""Pruning graph parsing: channel labels traced through a model's operations."""
