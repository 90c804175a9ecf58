"""Output replacers: rewire a model to return chosen intermediate outputs."""
