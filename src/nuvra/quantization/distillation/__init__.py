"""Quantization distillation: the marker of tensors to distil and the search
for the nodes whose outputs a distillation loss compares."""
