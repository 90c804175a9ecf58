"""Errors raised while a traced graph is parsed into channel labels."""

__all__ = ["PruningEngineRuntimeException"]


class PruningEngineRuntimeException(RuntimeError):
    """The parser or a node handler met a call or a state it cannot label.

    Raised with one fixed message string; nothing in the parser catches it,
    so it ends the parse and reaches the caller unchanged.
    """
