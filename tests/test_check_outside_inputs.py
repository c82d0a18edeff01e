"""What decides a linter's findings besides the repository's files (a
target's execute bit, the variables a tool reads its settings from, settings
files above the repository, a sourced file outside it) decides whether a kept result is served: after
each change `torvy check` reports what the tool run by hand reports, also
from a daemon started anew."""

import json
import subprocess

import pytest

from conftest import isolated_env
from test_tool_parsers import check_state, config_of, default_linter, found, install_scripts, \
    make_check_repo

RUBY_SCRIPT = "#!/usr/bin/env ruby\n# frozen_string_literal: true\n\nputs 'run'\n"
BARE_MODULE = "import os\n"
SCRIPT = "#!/bin/bash\necho $1\n"
YAML = "key: value\n"


def by_hand(tmp_path, root, extra, argv):
    env = {**isolated_env(tmp_path), **extra}
    result = subprocess.run(argv, cwd=root, env=env, capture_output=True, text=True, timeout=300)
    return result


def rubocop(tmp_path, root, extra, files):
    result = by_hand(tmp_path, root, extra,
                     ["rubocop", "--format", "json", "--cache", "false", "--", *files])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted((entry["path"], offense["location"]["start_line"], offense["cop_name"])
                  for entry in json.loads(result.stdout)["files"]
                  for offense in entry["offenses"])


def pylint(tmp_path, root, extra, files):
    result = by_hand(tmp_path, root, extra, ["pylint", "--output-format=json", "--", *files])
    assert result.returncode < 32, result.stdout + result.stderr
    return sorted((m["path"], m["line"], m["message-id"]) for m in json.loads(result.stdout))


def shellcheck(tmp_path, root, extra, files):
    out = []
    for name in files:
        result = by_hand(tmp_path, root, extra, ["shellcheck", "--format=json", "--", name])
        assert result.returncode in (0, 1), result.stderr
        out += [(c["file"], c["line"], f"SC{c['code']}") for c in json.loads(result.stdout)]
    return sorted(out)


def yamllint(tmp_path, root, extra, files):
    # The check's own settings are YAML too.
    files = [*files, ".torvy/torvy.yaml"]
    result = by_hand(tmp_path, root, extra, ["yamllint", "--format", "parsable", "--", *files])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    out = []
    for line in result.stdout.splitlines():
        path, row, _, rest = line.split(":", 3)
        out.append((path, int(row), rest.rsplit("(", 1)[1].rstrip(")")))
    return sorted(out)


def edit_file(path, text):
    """A step that writes `text` to `path` (relative to the test's directory,
    "{tmp}" in the text standing for it), or removes it for None."""
    def apply(tmp_path, root, env):
        target = tmp_path / path
        if text is None:
            target.unlink()
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text.replace("{tmp}", str(tmp_path)))
    return apply


def set_variable(name, value):
    """A step that sets a variable of the check's and the tool's environment,
    or unsets it for None; "{tmp}" is the test's directory."""
    def apply(tmp_path, root, env):
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value.replace("{tmp}", str(tmp_path))
    return apply


def chmod(path, mode):
    def apply(tmp_path, root, env):
        (root / path).chmod(mode)
    return apply


# A script of the repository that sources a file beside it, by its path.
SOURCING_OUTSIDE = [
    edit_file("lib/common.sh", "greeting=hello\nexport greeting\n"),
    edit_file("repo/main.sh", "#!/bin/bash\nsource {tmp}/lib/common.sh\necho \"$greeting\"\n"),
]
# The same by a directive, for a source only known as the script runs.
SOURCING_BY_DIRECTIVE = [
    SOURCING_OUTSIDE[0],
    edit_file("repo/main.sh", "#!/bin/bash\n# shellcheck source={tmp}/lib/common.sh\n"
                              "source \"$LIB\"\necho \"$greeting\"\n"),
]

# Each row: the tool, its files, the one by hand, the steps that make the
# first state and the one change after which the findings differ.
ROWS = [
    pytest.param("rubocop", {"run.rb": RUBY_SCRIPT}, rubocop,
                 [], chmod("run.rb", 0o755), id="execute-bit-set"),
    pytest.param("rubocop", {"run.rb": RUBY_SCRIPT}, rubocop,
                 [chmod("run.rb", 0o755)], chmod("run.rb", 0o644), id="execute-bit-cleared"),
    pytest.param("pylint", {"f.py": BARE_MODULE}, pylint,
                 [edit_file("x/pylintrc", "[MESSAGES CONTROL]\ndisable=all\n"),
                  set_variable("PYLINTRC", "{tmp}/x/pylintrc")],
                 set_variable("PYLINTRC", None), id="pylintrc-variable-unset"),
    pytest.param("pylint", {"f.py": BARE_MODULE}, pylint,
                 [edit_file("x/pylintrc", "[MESSAGES CONTROL]\ndisable=all\n"),
                  set_variable("PYLINTRC", "{tmp}/x/pylintrc")],
                 edit_file("x/pylintrc", "[MESSAGES CONTROL]\ndisable=W0611\n"),
                 id="pylintrc-variable-file-edited"),
    pytest.param("shellcheck", {"s.sh": SCRIPT}, shellcheck,
                 [set_variable("SHELLCHECK_OPTS", "--exclude=SC2086")],
                 set_variable("SHELLCHECK_OPTS", None), id="shellcheck-opts-unset"),
    pytest.param("yamllint", {"a.yaml": YAML}, yamllint,
                 [edit_file("x/yamllint", "extends: default\nrules:\n  document-start: disable\n"),
                  set_variable("YAMLLINT_CONFIG_FILE", "{tmp}/x/yamllint")],
                 set_variable("YAMLLINT_CONFIG_FILE", None), id="yamllint-config-variable-unset"),
    pytest.param("shellcheck", {".shellcheckrc": "external-sources=true\n"}, shellcheck,
                 SOURCING_OUTSIDE, edit_file("lib/common.sh", "other=hello\nexport other\n"),
                 id="sourced-file-outside-the-repository-edited"),
    pytest.param("shellcheck", {".shellcheckrc": "external-sources=true\n"}, shellcheck,
                 SOURCING_OUTSIDE, edit_file("lib/common.sh", None),
                 id="sourced-file-outside-the-repository-removed"),
    pytest.param("shellcheck", {".shellcheckrc": "external-sources=true\n"}, shellcheck,
                 SOURCING_BY_DIRECTIVE, edit_file("lib/common.sh", "other=hello\nexport other\n"),
                 id="file-a-directive-names-outside-the-repository-edited"),
    # Pylint looks for settings upwards from a package's root.
    pytest.param("pylint", {"__init__.py": "", "f.py": BARE_MODULE}, pylint,
                 [edit_file("pylintrc", "[MESSAGES CONTROL]\ndisable=all\n")],
                 edit_file("pylintrc", None), id="settings-above-the-repository-removed"),
    pytest.param("pylint", {"__init__.py": "", "f.py": BARE_MODULE}, pylint,
                 [], edit_file("pylintrc", "[MESSAGES CONTROL]\ndisable=all\n"),
                 id="settings-above-the-repository-added"),
]


@pytest.mark.parametrize("tool,files,tool_by_hand,setup,change", ROWS)
def test_a_kept_result_follows_what_the_tool_reads_outside_the_repository(
        torvy, git, tmp_path, tool, files, tool_by_hand, setup, change):
    root = make_check_repo(tmp_path, git, config_of(default_linter(tool)), files)
    env = install_scripts(tmp_path, {})
    for step in setup:
        step(tmp_path, root, env)
    # The targets: what the steps wrote in the repository too.
    names = sorted(str(p.relative_to(root)) for p in root.rglob("*")
                   if p.is_file() and p.suffix in (".rb", ".py", ".sh", ".yaml")
                   and not {".git", ".torvy"} & set(p.relative_to(root).parts))

    def check():
        _, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        return sorted((f, line, code) for f, line, code, _ in found(state))

    try:
        before = tool_by_hand(tmp_path, root, env, names)
        assert check() == before
        change(tmp_path, root, env)
        after = tool_by_hand(tmp_path, root, env, names)
        assert after != before, "the change does not change the tool's findings"
        assert check() == after
        # A daemon started anew has only the kept results to go by.
        torvy("daemon", "shutdown", cwd=root, env=env)
        assert check() == after
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
