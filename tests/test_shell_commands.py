"""The shell family through the real program: `exec` with the environment of
the configured linters and runtimes, `shell detect`, the bash completion
script in a real bash, and `install` through a real daemon."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import isolated_env
from test_tools import CONFIG as TOOLS_CONFIG, Downloads

# A linter whose definition sets variables, enabled with the system's copy.
LINTER_CONFIG = """version: 0.1
lint:
  definitions:
    - name: shellcheck
      environment:
        - name: EXEC_MARK
          value: "mark ${workspace} $(not run)"
        - name: PATH
          list: ["${workspace}/lint-bin"]
  enabled: [shellcheck]
"""


class Project:
    def __init__(self, torvy_binary, tmp_path):
        self.binary = torvy_binary
        self.root = tmp_path / "repo"
        (self.root / ".torvy").mkdir(parents=True)
        self.env = isolated_env(tmp_path)
        self.env.update(TORVY_TELEMETRY="OFF", TORVY_CACHE=str(tmp_path / "cache"),
                        PATH="/usr/local/bin:/usr/bin:/bin")
        subprocess.run(["git", "init", "-q", "-b", "main"], cwd=self.root, env=self.env,
                       check=True)
        subprocess.run(["git", "commit", "-q", "--allow-empty", "-m", "i"], cwd=self.root,
                       env=self.env, check=True)

    def configure(self, text):
        (self.root / ".torvy" / "torvy.yaml").write_text(text)

    def torvy(self, *args, env=None, cwd=None):
        full = {k: v for k, v in {**self.env, **(env or {})}.items() if v is not None}
        return subprocess.run([str(self.binary), "--color=false", *args],
                              cwd=cwd or self.root, env=full, capture_output=True,
                              text=True, timeout=300)


@pytest.fixture
def project(torvy_binary, tmp_path):
    project = Project(torvy_binary, tmp_path)
    project.configure(LINTER_CONFIG)
    return project


def env_of(output):
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def test_exec_env_shows_the_linters_environment(project):
    result = project.torvy("exec", "--", "env")
    assert result.returncode == 0, result.stdout + result.stderr
    env = env_of(result.stdout)
    root = str(project.root)
    assert env["EXEC_MARK"] == f"mark {root} $(not run)"
    # The linter's directories first, then what PATH was.
    assert env["PATH"].startswith(f"{root}/lint-bin:")
    assert env["PATH"].endswith(":/usr/local/bin:/usr/bin:/bin")
    # One linter's environment alone gives the same here.
    one = project.torvy("exec", "--linter", "shellcheck", "--", "env")
    assert env_of(one.stdout)["EXEC_MARK"] == env["EXEC_MARK"]


def test_exec_passes_output_and_exit_code_through(project):
    result = project.torvy("exec", "--", "sh", "-c", "echo out; echo err >&2; exit 7")
    assert (result.returncode, result.stdout, result.stderr) == (7, "out\n", "err\n")


def test_exec_verbose_writes_a_report(project):
    result = project.torvy("exec", "-v", "--", "sh", "-c", "echo hi")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == "hi"
    assert "  VERBOSE  " in lines[1]
    report = project.root / lines[-1].split("exec  ", 1)[1]
    text = report.read_text()
    assert "title: exec [sh -c echo hi]" in text
    assert "stdout: hi" in text or "stdout: \"hi\\n\"" in text or "hi\n" in text


@pytest.mark.parametrize("args, message", [
    ((), "✖ Must precede command with '--' like: `torvy exec -- env`"),
    (("--linter", "ghost", "--", "env"), "✖ --linter='ghost' did not match any linter"),
    (("--linter", "flake8", "--", "env"), "✖ Cannot execute. 'flake8' is not enabled."),
    (("--", "no-such-command-here"), "✖ command not found: 'no-such-command-here'"),
])
def test_exec_refusals(project, args, message):
    result = project.torvy("exec", *args)
    assert result.returncode == 1
    assert result.stdout == message + "\n"


def test_exec_needs_the_separator_before_dashed_words(project):
    result = project.torvy("exec", "ls", "-la")
    assert result.returncode != 0
    assert "'a' did not match any linter" in result.stdout + result.stderr


@pytest.mark.parametrize("shell_var, expected", [
    ("/bin/bash", "bash"), ("/usr/bin/zsh", "zsh"), ("/usr/bin/fish", "fish"),
    ("/usr/bin/elvish", "elvish"), ("/bin/tcsh", "tcsh"),
])
def test_shell_detect_from_the_shell_variable(project, shell_var, expected):
    result = project.torvy("shell", "detect", env={"SHELL": shell_var})
    assert (result.returncode, result.stdout) == (0, f"Shell detected: {expected}\n")


def test_shell_detect_colours_and_works_outside_a_repository(project, tmp_path):
    result = subprocess.run([str(project.binary), "--color", "shell", "detect"], cwd=tmp_path,
                            env={**project.env, "SHELL": "/bin/bash"},
                            capture_output=True, text=True, timeout=60)
    assert result.stdout == "Shell detected: \x1b[33mbash\n\x1b[0m"


@pytest.mark.parametrize("parent, expected", [("zsh", "zsh"), ("sh", None)])
def test_shell_detect_from_the_parent_process(project, parent, expected):
    # SHELL names no supported shell, so `ps` tells what runs the program.
    command = f"{project.binary} --color=false shell detect"
    result = subprocess.run([parent, "-c", f"{command}; echo \" rc=$?\""], cwd=project.root,
                            env={**project.env, "SHELL": "/bin/sh"},
                            capture_output=True, text=True, timeout=60)
    if expected:
        assert result.stdout == f"Shell detected: {expected}\n rc=0\n"
    else:
        assert result.stdout == "Unable to determine shell rc=1\n"


@pytest.mark.parametrize("words", [["shell"], ["shell", "detect", "completion-script"]])
def test_shell_needs_exactly_one_subcommand(project, words):
    result = project.torvy(*words)
    assert result.returncode not in (0, 1, 2)
    assert "subcommand" in result.stdout + result.stderr or "not expected" in (
        result.stdout + result.stderr)


def test_completion_script_completes_subcommands_in_bash(project, tmp_path):
    script = project.torvy("shell", "completion-script")
    assert script.returncode == 0
    assert script.stdout.startswith("#!/bin/bash\n\n_torvy() {\n")
    assert script.stdout.endswith("complete -o nospace -o nosort -F _torvy torvy\n\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "torvy").symlink_to(project.binary)
    # The user's shell evaluates the script: a failing command afterwards
    # must not end it.
    test = ('eval "$(torvy shell completion-script)"\n'
            'COMP_WORDS=(torvy shell co); COMP_CWORD=2; _torvy\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n'
            'COMP_WORDS=(torvy shellh); COMP_CWORD=1; _torvy\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n'
            'false; echo alive\n')
    result = subprocess.run(["bash", "--norc", "-c", test], cwd=project.root,
                            env={**project.env, "PATH": f"{bin_dir}:{project.env['PATH']}",
                                 "TORVY_CLI_VISIBILITY": "preview"},
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["completion-script", "shellhooks", "alive"]


def test_install_through_the_daemon_installs_tools_and_syncs_git_hooks(torvy_binary,
                                                                       tmp_path):
    project = Project(torvy_binary, tmp_path)
    downloads = Downloads()
    try:
        project.configure(
            TOOLS_CONFIG.format(url=downloads.url, enabled="    - greet@1.2.3\n")
            + "actions:\n  definitions:\n    - id: hello\n      run: echo hello\n"
            "      triggers:\n        - git_hooks: [pre-commit]\n  enabled: [hello]\n")
        result = project.torvy("install", "--no-progress")
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.endswith("✔ Done\n")
        shim = project.root / ".torvy" / "tools" / "greet"
        greeting = subprocess.run([str(shim), "there"], capture_output=True, text=True,
                                  env=project.env, timeout=60)
        assert greeting.stdout == "greet 1.2.3 there\n"
        hooks_path = subprocess.run(["git", "config", "core.hooksPath"], cwd=project.root,
                                    env=project.env, capture_output=True, text=True)
        assert hooks_path.stdout.strip(), "the git hooks were not synced"
    finally:
        project.torvy("daemon", "shutdown")
        downloads.close()


def test_install_without_a_configuration_is_refused(project, tmp_path):
    # The repository is not set up: the command frame asks for init first.
    bare = tmp_path / "bare"
    bare.mkdir()
    subprocess.run(["git", "init", "-q"], cwd=bare, env=project.env, check=True)
    result = project.torvy("install", cwd=bare)
    assert result.returncode == 1
    assert "torvy init" in result.stdout
