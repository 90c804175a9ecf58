"""Channel labels and groups of labels pruned together."""

from nuvra.pruning.labels.label import Label, LabelGroup

__all__ = ["Label", "LabelGroup"]
