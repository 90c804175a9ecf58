"""Calibration of fake-quantizer ranges: the calibration functions and their
factory."""
