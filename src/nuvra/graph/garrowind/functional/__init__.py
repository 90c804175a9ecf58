"""Conversion of functional calls in a traced graph into equal modules."""
