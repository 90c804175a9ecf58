"""Label selectors: which channel labels to prune under a ratio or latency budget."""
