import os
import subprocess
import sys

import pytest

from build_tools import extensions as ext_cfg

_SCRIPT = """
import logging
import nuvra
logger = logging.getLogger("nuvra.tensor_trace.tracing")
logger.debug("debug line")
logger.warning("warning line")
print("level", logging.getLogger("nuvra").level)
"""


@pytest.mark.parametrize(
    "enable, expected_lines",
    [
        ("1", ["[probe]: debug line", "[probe]: warning line", "level 10"]),
        ("", ["[probe]: debug line", "[probe]: warning line", "level 10"]),
        (None, ["[probe]: warning line", "level 30"]),
    ],
    ids=["set", "set-empty", "unset"],
)
def test_environment_switch_sets_level_and_prints_to_stdout(tmp_path, enable, expected_lines):
    env = {key: value for key, value in os.environ.items() if key != "ENABLE_LOGGING"}
    if enable is not None:
        env["ENABLE_LOGGING"] = enable
    env["PYTHONPATH"] = os.pathsep.join([str(ext_cfg.SRC), env.get("PYTHONPATH", "")])
    script = tmp_path / "probe.py"
    script.write_text(_SCRIPT)
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == expected_lines
    assert done.stderr == ""
