"""Switches of the package logger ``nuvra``: level, console and file handlers."""

import copy
import logging
import os
import sys
from pathlib import Path
from typing import Union

__all__ = ["enable_logging", "add_file_handler"]

__MODULE_NAME = "nuvra"
__ENABLE_LOGGING_ENV_VAR_NAME = "ENABLE_LOGGING"
__FORMAT = "[%(module)s]: %(message)s"
__STDOUT_HANDLER = None


def set_log_level(loglevel: int) -> None:
    """
    Set loglevel for entire package.

    Parameters
    ----------
    loglevel : int
        Desired loglevel.

    """
    logging.getLogger(__MODULE_NAME).setLevel(loglevel)


def enable_logging(enable: bool = True) -> None:
    """
    Enables (or disables) logging for entire package.

    Parameters
    ----------
    enable : bool
        Enable or disable logging for package.

    """
    set_log_level(logging.DEBUG if enable else logging.WARNING)


def enable_console_log(enable: bool = True) -> None:
    """
    Enables (or disables) display log in console (stdout) for entire package.

    Parameters
    ----------
    enable : bool
        Enable (or disable) display log in console (stdout) for entire package.

    """
    global __STDOUT_HANDLER
    if enable and __STDOUT_HANDLER is None:
        __STDOUT_HANDLER = logging.StreamHandler(sys.stdout)
        _set_formatter_and_add_handler(__STDOUT_HANDLER)
    elif not enable and __STDOUT_HANDLER is not None:
        logging.getLogger(__MODULE_NAME).removeHandler(__STDOUT_HANDLER)
        __STDOUT_HANDLER = None


def add_file_handler(path: Union[str, Path]) -> None:
    """
    Add file handler to module logger. Use it for logging into file.

    Parameters
    ----------
    path : str, Path
        Path to log file.

    """
    if isinstance(path, str):
        path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    _set_formatter_and_add_handler(logging.FileHandler(str(path)))


class _PackageFormatter(logging.Formatter):
    # Compiled modules run without interpreter frames, so the standard record
    # names the caller's module (a user's script) as the origin of their lines.
    # A package module logs through the logger named after it, so that name
    # gives the module printed in the line; the record itself is not changed.

    def formatMessage(self, record: logging.LogRecord) -> str:
        return super().formatMessage(_labelled_with_logger_module(record))


def _labelled_with_logger_module(record: logging.LogRecord) -> logging.LogRecord:
    name = record.name
    if not name.startswith(__MODULE_NAME + "."):
        return record
    record = copy.copy(record)
    record.module = name.rsplit(".", 1)[1]
    return record


def _set_formatter_and_add_handler(handler: logging.Handler) -> None:
    handler.setFormatter(_PackageFormatter(__FORMAT))
    logging.getLogger(__MODULE_NAME).addHandler(handler)


def _init_logging() -> None:
    is_enabled = os.environ.get(__ENABLE_LOGGING_ENV_VAR_NAME) is not None
    enable_logging(is_enabled)
    enable_console_log()
