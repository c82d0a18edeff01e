"""The program answers --version with its built-in version."""

import re

import pytest

VERSION_RE = r"\d+\.\d+\.\d+(-(alpha|beta|rc)(\.\d+)?)?\n"


def test_version_flag_prints_version_and_newline(run, repo):
    result = run("--version", cwd=repo)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(VERSION_RE, result.stdout), result.stdout


@pytest.mark.parametrize(
    "commands, args, skip, code, stderr",
    [
        # Arguments configured for another command leave --version alone.
        ("PRINT-CONFIG", "--monitor", None, 0, ""),
        # Arguments for every command join it and are parsed with it.
        ("ALL", "--ci", None, 0, ""),
        ("ALL", "--monitor", None, 104, "Could not convert: --monitor = --version\n"),
        ("ALL", "--monitor", "true", 0, ""),
    ],
)
def test_version_flag_with_configured_arguments(run, repo, commands, args, skip, code, stderr):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\ncli:\n  version: 1.22.2\n  options:\n"
        f"    - commands: [{commands}]\n      args: {args}\n"
    )
    result = run("--version", cwd=repo, env={"TORVY_DAEMON_ARGS_SKIP": skip})
    assert result.returncode == code, result.stdout + result.stderr
    if code == 0:
        assert re.fullmatch(VERSION_RE, result.stdout), result.stdout
        assert result.stderr == ""
    else:
        assert result.stdout == ""
        assert result.stderr.startswith(stderr), result.stderr


def test_version_flag_ignores_arguments_of_an_invalid_configuration(run, repo):
    # The definition parses but fails validation, so the configured
    # arguments that would break --version are not applied.
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\ncli:\n  version: 1.22.2\n  options:\n"
        "    - commands: [ALL]\n      args: --monitor\n"
        "lint:\n  definitions:\n    - name: mine\n      commands:\n"
        "        - {name: lint, output: regex, run: r, success_codes: [0]}\n"
    )
    result = run("--version", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.fullmatch(VERSION_RE, result.stdout), result.stdout
    # The same file is reported as the error it is by a command that reads it.
    config = run("print-config", cwd=repo)
    assert config.returncode == 1, config.stdout + config.stderr
    assert "parse_regex must be set" in config.stdout
