"""Structured channel pruning: labels, graph parsing, gates, calibration and label selection."""
