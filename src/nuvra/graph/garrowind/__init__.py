"""Transform patterns that rewrite matched sub-graphs of a traced model."""
