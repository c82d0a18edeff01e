"""`torvy check` with stand-ins that print brakeman's documented JSON report
and what RuboCop prints on standard error."""

import json

from test_tool_parsers import (check_state, config_of, definition, found, install_scripts,
                               make_check_repo)
from test_tool_parsers_python import failure_details, fake_tool

RUBY = "def f(a)\n  x = 1\n  return a\nend\n"


def run_check(torvy, root, env):
    try:
        return check_state(torvy, root, env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_rubocop_warnings_on_standard_error_are_an_issue(torvy, git, tmp_path):
    report = json.dumps({"files": [{"path": "t.rb", "offenses": [
        {"severity": "refactor", "cop_name": "Metrics/X", "message": "Metrics/X: long",
         "location": {"start_line": 2, "start_column": 3, "length": 1}}]}]})
    config = config_of((definition("rubo", "ruby", "rubocop ${target}", "rubocop"), "rubo"))
    root = make_check_repo(tmp_path, git, config, {"t.rb": RUBY})
    env = install_scripts(tmp_path, {"rubocop": fake_tool(report, "Warning: obsolete cop", 1)})
    result, state = run_check(torvy, root, env)
    assert not state.get("taskFailures"), state
    assert found(state) == [("t.rb", 0, "internal", "high"),
                            ("t.rb", 2, "Metrics/X", "low")], result.stdout
    messages = {i["code"]: i.get("message", "") for i in state["issues"]}
    assert messages["Metrics/X"] == "long"
    assert "Warning: obsolete cop" in messages["internal"]


BRAKEMAN = {"scan_info": {"app_path": "APP", "rails_version": "7.0.4"},
            "warnings": [
                {"warning_type": "SQL Injection", "check_name": "SQL",
                 "message": "Possible SQL injection", "file": "app/models/user.rb",
                 "line": 3, "link": "https://brakemanscanner.org/docs/warning_types/sql_injection/",
                 "confidence": "High"},
                {"warning_type": "Unmaintained Dependency", "check_name": "EOLRails",
                 "message": "Support for Rails 5.0 ended", "file": "Gemfile.lock",
                 "line": None, "confidence": "High"}],
            "errors": []}


def test_brakeman_report_passes_through(torvy, git, tmp_path):
    config = config_of((definition("brakeman", "ruby", "brakeman -f json ${target}",
                                   "brakeman", codes="[0, 3]"), "brakeman"))
    files = {"app/models/user.rb": "class User\n  def x\n    where(params)\n  end\nend\n",
             "Gemfile.lock": "GEM\n"}
    root = make_check_repo(tmp_path, git, config, files)
    # The report names the application's directory: where the tool ran.
    report = json.dumps(BRAKEMAN).replace('"APP"', '"$PWD"')
    env = install_scripts(tmp_path, {"brakeman": f"#!/bin/sh\ncat <<EOF\n{report}\nEOF\nexit 3\n"})
    result, state = run_check(torvy, root, env)
    assert not state.get("taskFailures"), state
    assert found(state) == [("Gemfile.lock", 1, "EOLRails", "medium"),
                            ("app/models/user.rb", 3, "SQL", "medium")], result.stdout


def test_broken_brakeman_report_fails_the_linter(torvy, git, tmp_path):
    config = config_of((definition("brakeman", "ruby", "brakeman ${target}", "brakeman"),
                        "brakeman"))
    root = make_check_repo(tmp_path, git, config, {"a.rb": "x\n"})
    env = install_scripts(tmp_path, {"brakeman": fake_tool(
        json.dumps({"warnings": [{"file": "a.rb"}]}))})
    _, state = run_check(torvy, root, env)
    assert "type must be string" in failure_details(state, "brakeman", "a.rb")
