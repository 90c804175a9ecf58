"""The marker of quantized layers."""


class QuantizedLayer:
    """Marker for all quantized layers."""
