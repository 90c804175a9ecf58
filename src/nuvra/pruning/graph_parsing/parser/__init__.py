"""The prune graph parser: a traced graph in, label groups out."""
