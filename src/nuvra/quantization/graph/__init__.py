"""Graph patterns of the quantization rewrite: match patterns of convolution,
linear, SiLU, pooling, flatten, add and matmul sub-graphs, and the transform
patterns that replace them with quantized layers."""
