"""Data loading: device transfer, fast collation, image pipelines and data sets."""
