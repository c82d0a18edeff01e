"""`torvy check` with stand-ins that print what pylint, mypy and bandit print
when they break or report in forms the real tools seldom show."""

import json
from pathlib import Path

import pytest

from test_tool_parsers import (check_state, config_of, definition, found, install_scripts,
                               make_check_repo)

def failure_details(state, name, target="a.py"):
    """The failure of linter `name` on `target` with its detail file; it must
    be the only failure on that file."""
    failures = [f for f in state.get("taskFailures", []) if f["message"] == target]
    assert [f["name"] for f in failures] == [name], state
    return failures[0]["message"] + Path(failures[0]["detailPath"]).read_text()


def fake_tool(stdout, stderr="", code=0):
    return (f"#!/bin/sh\ncat <<'EOF'\n{stdout}\nEOF\ncat >&2 <<'EOF'\n{stderr}\nEOF\n"
            f"exit {code}\n")


MISSING = "Traceback (most recent call last):\n  File \"lint.py\", line 3\n" \
          "ModuleNotFoundError: No module named 'requests'"


@pytest.mark.parametrize("output,kind,stdout,stderr,message", [
    ("pylint", "pylint", "Traceback (most recent call last):\n  File \"x\"", "",
     "Pylint crashed unexpectedly (found traceback)."),
    ("pylint", "pylint", "Traceback (most recent call last):", MISSING,
     "Pylint execution failed due to missing module: requests."),
    ("pylint", "pylint", "[Filtered]", "", "Pylint is returning '[Filtered]"),
    ("pylint", "pylint", "Exception on node <Call l.3> in file 'a.py'", "",
     "Pylint crashed unexpectedly (AST issue)."),
    ("pylint", "pylint", json.dumps([{"type": "note", "path": "a.py", "line": 1,
                                      "column": 0, "message": "m", "message-id": "X"}]),
     "", "Unknown level type note"),
    ("bandit", "bandit", json.dumps({"results": [{"issue_severity": "UNDEFINED"}]}), "",
     "Unknown level type undefined"),
    ("bandit", "bandit", "{\"results\": [", "", "parse error at line 2, column 1"),
])
def test_broken_python_reports_fail_the_linter(torvy, git, tmp_path, output, kind,
                                                stdout, stderr, message):
    config = config_of((definition(kind, "python", f"{kind} ${{target}}", output), kind))
    root = make_check_repo(tmp_path, git, config, {"a.py": "x = 1\n"})
    env = install_scripts(tmp_path, {kind: fake_tool(stdout, stderr)})
    try:
        _, state = check_state(torvy, root, env)
        details = failure_details(state, kind)
        # The report quotes the text, line feeds escaped.
        for part in message.split("\n"):
            assert part in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_mypy_lines_without_columns_or_codes_are_issues(torvy, git, tmp_path):
    report = "\n".join([
        "a.py:1: error: Name \"y\" is not defined  [name-defined]",
        "a.py:1:5: error: Name \"y\" is not defined",
        "a.py:1:5: error: Name \"y\" is not defined  [name-defined]",
        "a.py:1:5: note: See the docs",
        "a.py:1:5: note: \"y\" defined here",
        "Found 1 error in 1 file (checked 1 source file)",
    ])
    config = config_of((definition("fakemypy", "python", "mypy ${target}", "mypy"),
                        "fakemypy"))
    root = make_check_repo(tmp_path, git, config, {"a.py": "x = y\n"})
    env = install_scripts(tmp_path, {"mypy": fake_tool(report, code=1)})
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == [("a.py", 1, "error", "high"),
                                ("a.py", 1, "name-defined", "high"),
                                ("a.py", 1, "name-defined", "high"),
                                ("a.py", 1, "note", "note")], result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
