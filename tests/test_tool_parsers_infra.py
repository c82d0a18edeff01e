"""`torvy check` with linters of build, CI and infrastructure files: the
documented reports of golangci-lint, actionlint, hadolint, haml-lint,
cfn-lint and terraform printed by fake tools of the test's own, and clippy
without a lock file."""

import json
from pathlib import Path

import pytest

from test_tool_parsers import (check_state, config_of, default_linter, definition, found,
                               install_scripts, make_check_repo, printing)


def fake(name, files, output, report, codes="[0, 1]", only=None, other=""):
    """A definition whose tool prints `report` (for the target `only` when
    given, else `other`), and the tool's script."""
    script = printing(report)
    if only is not None:
        script = (f"#!/bin/sh\nif [ \"$2\" != '{only}' ]; then\n  echo '{other}'\n  exit 0\nfi\n"
                  + script.removeprefix("#!/bin/sh\n"))
    return ((definition(name, files, f"{name} -- ${{target}}", output, codes), name),
            {name: script})


def lines(*documents):
    return "\n".join(json.dumps(d) for d in documents)


GOLANGCI_REPORT = json.dumps({
    "Issues": [
        {"FromLinter": "errcheck", "Text": "Error return value is not checked",
         "Severity": "", "SourceLines": ["\tf()"],
         "Replacement": {"NewLines": ["\t_ = f()"]},
         "Pos": {"Filename": "cmd/main.go", "Offset": 30, "Line": 4, "Column": 2}},
        {"FromLinter": "unused", "Text": "func g is unused", "Severity": "warning",
         "SourceLines": ["func g() {}"], "Replacement": None,
         "Pos": {"Filename": "./cmd/../cmd/main.go", "Line": 6, "Column": 6}},
    ],
    "Report": {"Warnings": [{"Tag": "runner", "Text": "some linters are off"}]},
})
GO_SOURCE = "package main\n\nfunc main() {\n\tf()\n}\nfunc g() {}\nfunc f() error { return nil }\n"

ACTIONLINT_REPORT = "checking\n" + lines(
    [{"message": "unexpected key \"job\"", "filepath": "elsewhere.yml", "line": 3,
      "column": 1, "kind": "syntax-check"},
     {"message": "property \"x\" is not defined", "line": 6, "column": 12,
      "kind": "expression"}], [])

HADOLINT_REPORT = json.dumps([
    {"line": 1, "code": "DL3006", "message": "Always tag the image", "column": 1,
     "file": "-", "level": "warning"},
    {"line": 2, "code": "DL3008", "message": "Pin versions", "column": 1,
     "file": "-", "level": "info"},
    {"line": 2, "code": "SC2086", "message": "Quote this", "column": 9,
     "file": "-", "level": "error"},
])

HAML_REPORT = json.dumps({"metadata": {"haml_lint_version": "0.58.0"}, "files": [
    {"path": "app/show.haml", "offenses": [
        {"severity": "warning", "message": "LineLength: Line is too long.",
         "location": {"line": 2}, "linter_name": "LineLength"},
        {"severity": "error", "message": "Syntax error", "location": {"line": 1},
         "linter_name": "Syntax"},
        {"severity": "convention", "message": "RuboCop: Style/StringLiterals",
         "location": {"line": 3}, "linter_name": "RuboCop"},
    ]}]})


def cfn_match(level, line, rule):
    return {"Filename": "stack/app.yaml", "Level": level, "Message": f"{rule} message",
            "Rule": {"Id": rule, "Description": "d", "ShortDescription": "s", "Source": "u"},
            "Location": {"Start": {"LineNumber": line, "ColumnNumber": 3},
                         "End": {"LineNumber": line, "ColumnNumber": 9}, "Path": []}}


CFN_REPORT = json.dumps([cfn_match("Warning", 2, "W2001"), cfn_match("Error", 4, "E3002")])

TERRAFORM_REPORT = json.dumps({
    "format_version": "1.0", "valid": False, "error_count": 1, "warning_count": 1,
    "diagnostics": [
        {"severity": "error", "summary": "Unsupported argument",
         "detail": "An argument named \"x\" is not expected here.",
         "range": {"filename": "infra/main.tf", "start": {"line": 3, "column": 3, "byte": 30},
                   "end": {"line": 3, "column": 4, "byte": 31}}},
        {"severity": "warning", "summary": "Deprecated", "detail": "Use y."},
    ]})

HAML_FILES = "  files:\n    - name: haml\n      extensions: [haml]\n"


ROWS = [
    pytest.param(
        *fake("golangci-lint", "go", "golangci_lint", GOLANGCI_REPORT),
        {"cmd/main.go": GO_SOURCE},
        [("cmd/main.go", 4, "errcheck", "high"), ("cmd/main.go", 6, "unused", "medium")],
        id="golangci-lint"),
    pytest.param(
        *fake("actionlint", "yaml", "actionlint", ACTIONLINT_REPORT,
              only=".github/workflows/ci.yml"),
        {".github/workflows/ci.yml": "on: push\njobs:\n  job:\n"},
        [(".github/workflows/ci.yml", 3, "syntax-check", "high"),
         (".github/workflows/ci.yml", 6, "expression", "high")],
        id="actionlint"),
    pytest.param(
        *fake("hadolint", "dockerfile", "hadolint", HADOLINT_REPORT),
        {"images/Dockerfile": "FROM debian\nRUN apt-get install $x\n"},
        [("images/Dockerfile", 1, "DL3006", "medium"), ("images/Dockerfile", 2, "DL3008", "low"),
         ("images/Dockerfile", 2, "SC2086", "high")],
        id="hadolint"),
    pytest.param(
        *fake("cfn-lint", "yaml", "cfnlint", CFN_REPORT, codes="[0, 2, 4, 6, 8, 10, 12, 14]",
              only="stack/app.yaml", other="[]"),
        {"stack/app.yaml": "Resources:\n  A:\n    Type: X\n    Properties: {}\n"},
        [("stack/app.yaml", 2, "W2001", "medium"), ("stack/app.yaml", 4, "E3002", "high")],
        id="cfn-lint"),
    pytest.param(
        *fake("terraform", "terraform", "terraform_validate", TERRAFORM_REPORT),
        {"infra/main.tf": "resource \"a\" \"b\" {\n\n  x = 1\n}\n"},
        # A finding without a range names no file.
        [("infra/main.tf", 3, "Unsupported argument", "high"), (".", 0, "Deprecated", "medium")],
        id="terraform-validate"),
]


@pytest.mark.parametrize("linter,scripts,files,expected", ROWS)
def test_reports_become_issues(torvy, git, tmp_path, linter, scripts, files, expected):
    root = make_check_repo(tmp_path, git, config_of(linter), files)
    env = install_scripts(tmp_path, scripts)
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == sorted(expected), result.stdout
        assert result.returncode == 1, result.stdout + result.stderr
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_haml_lint_offenses_lose_the_linter_prefix(torvy, git, tmp_path):
    (definitions, name), scripts = fake("haml-lint", "haml", "haml_lint", HAML_REPORT)
    config = f"version: 0.1\nlint:\n{HAML_FILES}  definitions:\n{definitions}  enabled: [{name}]\n"
    root = make_check_repo(tmp_path, git, config, {"app/show.haml": "%p\n  = x\n%p\n"})
    env = install_scripts(tmp_path, scripts)
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == [("app/show.haml", 1, "Syntax", "high"),
                                ("app/show.haml", 2, "LineLength", "medium"),
                                ("app/show.haml", 3, "RuboCop", "low")], result.stdout
        messages = sorted(i["message"] for i in state["issues"])
        assert messages == ["Line is too long.", "Style/StringLiterals", "Syntax error"]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_golangci_lint_fixes_apply(torvy, git, tmp_path):
    linter, scripts = fake("golangci-lint", "go", "golangci_lint", GOLANGCI_REPORT)
    # Like the real tool, the fixed file has nothing left to fix.
    scripts["golangci-lint"] = ("#!/bin/sh\nif ! grep -q '^\tf()$' \"$2\"; then\n"
                                "  echo '{\"Issues\": []}'\n  exit 0\nfi\n"
                                + scripts["golangci-lint"].removeprefix("#!/bin/sh\n"))
    root = make_check_repo(tmp_path, git, config_of(linter), {"cmd/main.go": GO_SOURCE})
    env = install_scripts(tmp_path, scripts)
    try:
        result = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        assert (root / "cmd" / "main.go").read_text() == GO_SOURCE.replace(
            "\tf()\n", "\t_ = f()\n"), result.stdout + result.stderr
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# Broken reports fail the linter's run with the parser's message.
BROKEN = [
    pytest.param(fake("hadolint", "dockerfile", "hadolint",
                      '[{"line": 1, "code": "X", "message": "m", "column": 1, "level": "ignore"}]'),
                 {"Dockerfile": "FROM x\n"}, "Unexpected level:'ignore' reported from linter.",
                 id="hadolint-level"),
    pytest.param(fake("terraform", "terraform", "terraform_validate",
                      '{"format_version": "2.0", "diagnostics": []}'),
                 {"main.tf": "\n"},
                 "Torvy does not understand format version 2.0; the highest we understand is 1.0",
                 id="terraform-version"),
    pytest.param(fake("terraform", "terraform", "terraform_validate",
                      '{"format_version": "1", "diagnostics": []}'),
                 {"main.tf": "\n"}, "Invalid format version: '1'", id="terraform-bad-version"),
    pytest.param(fake("cfn-lint", "yaml", "cfnlint", json.dumps([cfn_match("Fatal", 1, "E0")]),
                      only="app.yaml", other="[]"),
                 {"app.yaml": "a: 1\n"}, "Unknown level type fatal", id="cfn-lint-level"),
    pytest.param(fake("golangci-lint", "go", "golangci_lint", "{\"Issues\": [{}]}"),
                 {"main.go": "package main\n"}, "Severity", id="golangci-missing-key"),
    pytest.param(fake("golangci-lint", "go", "golangci_lint", "no json at all"),
                 {"main.go": "package main\n"}, "parse error", id="golangci-garbage"),
    pytest.param(fake("actionlint", "yaml", "actionlint", '[{"line": "three"}]', only="ci.yml"),
                 {"ci.yml": "on: push\n"}, "type must be number", id="actionlint-type"),
]


@pytest.mark.parametrize("linter_scripts,files,message", BROKEN)
def test_broken_reports_fail_the_linter(torvy, git, tmp_path, linter_scripts, files, message):
    linter, scripts = linter_scripts
    root = make_check_repo(tmp_path, git, config_of(linter), files)
    env = install_scripts(tmp_path, scripts)
    try:
        result, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        assert [f["name"] for f in failures] == [linter[1]], state
        details = failures[0]["message"] + Path(failures[0]["detailPath"]).read_text()
        assert message in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# The default plugin's own tools run in test_default_plugin.py.

CARGO_TOML = '[package]\nname = "demo"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\n'
RUST_SOURCE = ("pub fn f(x: i32) -> i32 {\n    return x + 1;\n}\n\n"
               "pub fn g(a: f64) -> bool {\n    a == a\n}\n")


def test_clippy_without_a_lock_file_says_so(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, config_of(default_linter("clippy")),
                           {"demo/Cargo.toml": CARGO_TOML, "demo/src/lib.rs": RUST_SOURCE})
    # A cargo that builds nothing and writes no lock file.
    env = install_scripts(tmp_path, {"cargo": "#!/bin/sh\nexit 0\n"})
    try:
        result, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        assert [f["name"] for f in failures] == ["clippy"], state
        details = Path(failures[0]["detailPath"]).read_text()
        assert "Unable to find Cargo.lock for demo" in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
