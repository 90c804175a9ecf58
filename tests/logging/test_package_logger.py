import io
import logging
import os
import subprocess
import sys

import pytest

import nuvra  # noqa: F401  (the initialiser configures the package logger)
from build_tools import extensions as ext_cfg
from nuvra.logging import logging as package_logging
from nuvra.logging.logging import (
    _init_logging,
    add_file_handler,
    enable_console_log,
    enable_logging,
    set_log_level,
)

_CONSOLE = "__STDOUT_HANDLER"

# A compiled package module that logs through its own module logger.
_LOGGING_MODULE = """
import logging

_LOGGER = logging.getLogger("nuvra.log_probe")


def log_lines():
    _LOGGER.debug("debug line")
    _LOGGER.warning("warning line")
"""

_SCRIPT = """
import logging
import nuvra
import log_probe
log_probe.log_lines()
print("level", logging.getLogger("nuvra").level)
"""


@pytest.fixture(scope="module")
def log_probe_directory(compile_module):
    return compile_module("log_probe", _LOGGING_MODULE)[1]


@pytest.mark.parametrize(
    "enable, expected_lines",
    [
        ("1", ["[log_probe]: debug line", "[log_probe]: warning line", "level 10"]),
        ("", ["[log_probe]: debug line", "[log_probe]: warning line", "level 10"]),
        ("0", ["[log_probe]: debug line", "[log_probe]: warning line", "level 10"]),
        (None, ["[log_probe]: warning line", "level 30"]),
    ],
    ids=["set", "set-empty", "set-zero", "unset"],
)
def test_environment_switch_sets_level_and_prints_module_lines_to_stdout(tmp_path, log_probe_directory, enable, expected_lines):
    env = {key: value for key, value in os.environ.items() if key != "ENABLE_LOGGING"}
    if enable is not None:
        env["ENABLE_LOGGING"] = enable
    env["PYTHONPATH"] = os.pathsep.join([str(ext_cfg.SRC), str(log_probe_directory), env.get("PYTHONPATH", "")])
    script = tmp_path / "user_script.py"
    script.write_text(_SCRIPT)
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, check=True)
    # The line names the module that logged, not the script that called it.
    assert done.stdout.splitlines() == expected_lines
    assert done.stderr == ""


@pytest.fixture
def package_logger():
    logger = logging.getLogger("nuvra")
    level, handlers, console = logger.level, list(logger.handlers), getattr(package_logging, _CONSOLE)
    yield logger
    for handler in logger.handlers:
        if handler not in handlers:
            handler.close()
    logger.handlers[:] = handlers
    logger.setLevel(level)
    setattr(package_logging, _CONSOLE, console)


def _console_handlers(logger):
    return [handler for handler in logger.handlers if type(handler) is logging.StreamHandler]


def test_console_handler_is_attached_once_and_anew_after_a_disable(package_logger):
    enable_console_log()
    enable_console_log()
    (installed,) = _console_handlers(package_logger)
    assert getattr(package_logging, _CONSOLE) is installed
    enable_console_log(False)
    enable_console_log(False)
    assert _console_handlers(package_logger) == [] and getattr(package_logging, _CONSOLE) is None
    enable_console_log(True)
    (fresh,) = _console_handlers(package_logger)
    assert fresh is not installed


def test_console_handler_removed_behind_the_switch_stays_recorded(package_logger):
    enable_console_log()
    package_logger.removeHandler(getattr(package_logging, _CONSOLE))
    enable_console_log(True)
    assert _console_handlers(package_logger) == []
    enable_console_log(False)
    enable_console_log(True)
    assert len(_console_handlers(package_logger)) == 1


def test_console_handler_writes_to_the_stdout_of_its_creation(package_logger, monkeypatch):
    enable_console_log()
    old_handler = getattr(package_logging, _CONSOLE)
    replacement = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replacement)
    assert old_handler.stream is not replacement
    enable_console_log(False)
    enable_console_log(True)
    logging.getLogger("nuvra.pruning.calibrate").warning("moved")
    assert replacement.getvalue() == "[calibrate]: moved\n"
    # Propagation is left on: the root logger still sees the record.
    assert package_logger.propagate


def test_file_handler_creates_directories_appends_and_stacks(package_logger, tmp_path):
    path = tmp_path / "a" / "b" / "run.log"
    add_file_handler(str(path))
    logging.getLogger("nuvra.utils.train").warning("first")
    add_file_handler(path)  # the same file again: every record is written twice
    logging.getLogger("nuvra.utils.train").warning("second")
    assert path.read_text() == "[train]: first\n[train]: second\n[train]: second\n"


def test_file_handler_appends_to_an_existing_file(package_logger, tmp_path):
    path = tmp_path / "run.log"
    path.write_text("kept\n")
    add_file_handler(path)
    logging.getLogger("nuvra").warning("added")
    assert path.read_text().startswith("kept\n") and path.read_text().endswith("]: added\n")


def test_file_handler_with_a_bytes_path_creates_nothing(package_logger, tmp_path):
    handlers = list(package_logger.handlers)
    with pytest.raises(AttributeError):
        add_file_handler(bytes(tmp_path / "missing" / "run.log"))
    assert not (tmp_path / "missing").exists() and package_logger.handlers == handlers


@pytest.mark.parametrize(
    "level, given", [(True, "bool"), (10.0, "float"), ("DEBUG", "str"), (None, "NoneType")], ids=["bool", "float", "name", "none"]
)
def test_set_log_level_takes_exactly_an_int(package_logger, level, given):
    package_logger.setLevel(logging.ERROR)
    with pytest.raises(TypeError) as info:
        set_log_level(level)
    assert str(info.value) == f"Argument 'loglevel' has incorrect type (expected int, got {given})"
    assert package_logger.level == logging.ERROR
    set_log_level(25)
    assert package_logger.level == 25


@pytest.mark.parametrize(
    "enable, level",
    [(True, 10), ("no", 10), (1, 10), (False, 30), (0, 30), (None, 30), ("", 30)],
    ids=["true", "word", "one", "false", "zero", "none", "empty"],
)
def test_enable_logging_uses_the_truth_value(package_logger, enable, level):
    handlers = list(package_logger.handlers)
    enable_logging(enable)
    assert package_logger.level == level and package_logger.handlers == handlers


def test_init_logging_reads_the_environment_and_attaches_one_console_handler(package_logger, monkeypatch):
    monkeypatch.setenv("ENABLE_LOGGING", "")
    _init_logging()
    _init_logging()
    assert package_logger.level == logging.DEBUG and len(_console_handlers(package_logger)) == 1
    monkeypatch.delenv("ENABLE_LOGGING")
    _init_logging()
    assert package_logger.level == logging.WARNING


def test_a_warning_passes_while_logging_is_disabled(package_logger, monkeypatch):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stdout", stream)
    enable_console_log(False)
    enable_console_log(True)
    enable_logging(False)
    logging.getLogger("nuvra.pruning.prune").info("hidden")
    logging.getLogger("nuvra.pruning.prune").warning("shown")
    logging.getLogger("nuvra").warning("from the package logger")
    assert stream.getvalue() == f"[prune]: shown\n[{__name__.rsplit('.', 1)[-1]}]: from the package logger\n"
