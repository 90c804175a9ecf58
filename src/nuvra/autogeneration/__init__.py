"""Automatic model rewriting: the driver that applies transform patterns."""
