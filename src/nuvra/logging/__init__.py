"""Package logging: switches of the ``nuvra`` logger."""

from nuvra.logging.logging import add_file_handler, enable_console_log, enable_logging, set_log_level

__all__ = ["enable_logging", "add_file_handler", "enable_console_log", "set_log_level"]
