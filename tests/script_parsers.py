"""The command-line parsers of the bench and example scripts, read without running the scripts."""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# Runs each script up to its argument parsing, where it stops, and checks the
# option lists with the parser it built: a lone option must be one of its
# options, a longer list must parse.
_DRIVER = """
import argparse, json, os, runpy, sys, warnings

parse_args = argparse.ArgumentParser.parse_args


class Parsed(Exception):
    pass


def capture(parser, args=None, namespace=None):
    raise Parsed(parser)


def refused(parser, options):
    if len(options) == 1:
        return options[0] not in parser._option_string_actions
    try:
        parse_args(parser, options)
    except SystemExit:
        return True
    return False


argparse.ArgumentParser.parse_args = capture
reports = {}
for script, quoted in json.loads(sys.argv[1]).items():
    sys.argv = [script]
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))  # as when the script runs itself
    # The warnings a user would see, under the interpreter's default filters.
    with warnings.catch_warnings(record=True) as caught:
        try:
            runpy.run_path(script, run_name="__main__")
        except Parsed as parsed:
            parser = parsed.args[0]
        else:
            raise RuntimeError(script + " parses no arguments")
    reports[script] = {
        "description": parser.description,
        "refused": [options for options in quoted if refused(parser, options)],
        "undocumented": [
            (action.option_strings or [action.dest])[-1] for action in parser._actions if action.help is None
        ],
        "warnings": [f"{warning.category.__name__}: {warning.message}" for warning in caught],
    }
print(json.dumps(reports))
"""


def parser_reports(quoted):
    """The parser of every script of ``quoted``, a mapping of repository
    paths to lists of option lists: ``{script: {"description": ...,
    "refused": [option lists its parser refuses], "undocumented": [options
    without help text], "warnings": [warnings issued up to the parsing]}}``.

    The scripts run in one process, up to their argument parsing only; a
    warning of a module that several scripts import is reported with the
    first of them.
    """
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src"), "OMP_NUM_THREADS": "1"}
    done = subprocess.run(
        [sys.executable, "-c", _DRIVER, json.dumps(quoted)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])
