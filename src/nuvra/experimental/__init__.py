"""Experimental features: batch-norm tuning of search spaces
(``nuvra.experimental.kelmira``). Import the modules directly."""
