"""Model building blocks, search-space models and their operations."""
