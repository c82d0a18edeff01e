"""Configuration mistakes as a user meets them: every one is a configuration
error at its file, line and column (exit 1), never an internal error; and
`plugins add` on the many ways a configuration can be written."""

import json
import os
import subprocess

import pytest

from conftest import isolated_env

CONFIG = "version: 0.1\ncli:\n  version: 1.22.2\n"


@pytest.fixture
def torvy(run, tmp_path):
    def _torvy(*args, cwd, env=None):
        (tmp_path / "tmp").mkdir(exist_ok=True)
        full_env = {"TORVY_TELEMETRY": "OFF", "TORVY_CACHE": str(tmp_path / "cache"),
                    "TMPDIR": str(tmp_path / "tmp")}
        full_env.update(env or {})
        return run(*args, cwd=cwd, env=full_env)

    return _torvy


def write_config(repo, text):
    (repo / ".torvy").mkdir(exist_ok=True)
    (repo / ".torvy" / "torvy.yaml").write_text(text)


# SC2086: an unquoted variable, a finding shellcheck blocks on.
BAD_SCRIPT = "#!/bin/bash\necho $1\n"


@pytest.fixture
def checked_repo(repo, torvy):
    """The repository, with the daemon a check may start stopped afterwards."""
    yield repo
    torvy("daemon", "shutdown", cwd=repo)


def make_plugin(directory):
    directory.mkdir(parents=True)
    (directory / "plugin.yaml").write_text("version: 0.1\n")
    return directory


def definition(own="", command=""):
    """A minimal valid linter definition, with extra lines for itself and its command."""
    return ("lint:\n  definitions:\n    - name: mine\n" + own
            + "      commands:\n        - name: lint\n          output: pass_fail\n"
            "          run: \"true\"\n          success_codes: [0, 1]\n" + command)


@pytest.mark.parametrize("body, where, message", [
    ("lint:\n  definitions:\n    - files: [ALL]\n", "4:7", "'name' is required"),
    ("lint:\n  files:\n    - extensions: [zz]\n", "4:7", "'name' is required"),
    ("downloads:\n  - version: 1.0.0\n", "3:5", "'name' is required"),
    ("plugins:\n  sources:\n    - uri: x\n      ref: y\n", "4:7", "'id' is required"),
    ("actions:\n  definitions:\n    - run: x\n", "4:7", "'id' is required"),
    ("runtimes:\n  definitions:\n    - shims: [node]\n", "4:7", "'type' is required"),
    ("runtimes:\n  definitions:\n    - type: ~\n", "4:7", "'type' is required"),
    ("{[a]: b}: c\n", "2:1", "keys must be plain names"),
    ("? [a]\n: b\n", "2:3", "keys must be plain names"),
    ("lint:\n  enabled:\n    - a: 1\n", "4:10", "settings of 'a' to be a map"),
    ("lint:\n  enabled:\n    - shellcheck: SYSTEM\n", "4:19",
     "settings of 'shellcheck' to be a map"),
    ("cli:\n  options:\n    - commands: [print-config]\n      args: \"--x 'open\"\n", "4:7",
     "Unterminated single quote"),
    # Paths a linter's runs read must stay inside the repository.
    (definition(own="      direct_configs: [a.cfg, /etc/passwd]\n"), "5:31",
     "[mine] direct_configs entry '/etc/passwd' must be relative"),
    (definition(own="      direct_configs:\n        - ../../x\n"), "6:11",
     "[mine] direct_configs entry '../../x' must not leave the repository"),
    (definition(own="      affects_cache: [sub/../../x]\n"), "5:23",
     "[mine] affects_cache entry 'sub/../../x' must not leave the repository"),
    (definition(command="          direct_configs: [/x]\n"), "10:28",
     "[mine] [lint] direct_configs entry '/x' must be relative"),
    (definition(command="          run_from: /etc\n"), "10:21",
     "[mine] [lint] run_from '/etc' must be relative"),
    (definition(command="          run_from: a/../..\n"), "10:21",
     "[mine] [lint] run_from 'a/../..' must not leave the repository"),
])
def test_mistakes_are_positioned_configuration_errors(torvy, repo, body, where, message):
    write_config(repo, 'version: "0.1"\n' + body)
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Internal Error" not in result.stdout
    assert f".torvy/torvy.yaml:{where}: " in result.stdout, result.stdout
    assert message in result.stdout, result.stdout


@pytest.mark.parametrize("parent", [
    "plugins: {}\n", "plugins: ~\n", "plugins: null\n", "plugins: {sources: [{id: a, local: a}]}\n",
])
def test_plugins_add_refuses_parents_it_cannot_edit(torvy, repo, parent):
    make_plugin(repo / "mine")
    make_plugin(repo / "a")
    write_config(repo, CONFIG + parent)
    result = torvy("plugins", "add", "./mine", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "must be a block mapping" in result.stdout, result.stdout
    assert (repo / ".torvy" / "torvy.yaml").read_text() == CONFIG + parent


@pytest.mark.parametrize("parent", ["", "plugins:\n", "plugins:\n  sources: []\n"])
def test_plugins_add_creates_what_is_missing(torvy, repo, parent):
    make_plugin(repo / "mine")
    write_config(repo, CONFIG + parent)
    result = torvy("plugins", "add", "mine", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    printed = torvy("print-config", cwd=repo)
    assert printed.returncode == 0, printed.stdout
    assert "id: mine" in printed.stdout and "local: mine" in printed.stdout


def test_plugins_add_derives_the_id_from_the_last_path_segment(torvy, repo, tmp_path):
    make_plugin(repo / "tools" / "local-lint")
    write_config(repo, CONFIG)
    result = torvy("plugins", "add", "tools/local-lint/", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Added local plugin 'local-lint' from tools/local-lint" in result.stdout
    # From inside the plugin directory itself.
    make_plugin(repo / "here")
    result = torvy("plugins", "add", ".", cwd=repo / "here")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Added local plugin 'here' from here" in result.stdout

    remote = make_plugin(tmp_path / "remote-plugin")
    env = isolated_env(tmp_path)
    for args in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "p"]):
        subprocess.run(["git", *args], cwd=remote, env=env, check=True, capture_output=True)
    result = torvy("plugins", "add", f"file://{remote}", "main", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Added plugin 'remote-plugin'" in result.stdout
    # An explicit id wins.
    make_plugin(repo / "other")
    result = torvy("plugins", "add", "other", "--id", "chosen", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    text = (repo / ".torvy" / "torvy.yaml").read_text()
    for plugin_id in ("local-lint", "here", "remote-plugin", "chosen"):
        assert f"id: {plugin_id}" in text, text
    # A segment that cannot be an id is refused by name.
    make_plugin(repo / "bad.name")
    result = torvy("plugins", "add", "bad.name", cwd=repo)
    assert result.returncode != 0
    assert "bad.name" not in (repo / ".torvy" / "torvy.yaml").read_text()


def test_plugins_add_follows_dashes_in_the_key_column(torvy, repo):
    make_plugin(repo / "first")
    make_plugin(repo / "second")
    write_config(repo, CONFIG + "plugins:\n  sources:\n  - id: first\n    local: first\n")
    result = torvy("plugins", "add", "second", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    text = (repo / ".torvy" / "torvy.yaml").read_text()
    assert "  sources:\n  - id: second\n    local: second\n  - id: first\n" in text, text
    printed = torvy("print-config", cwd=repo)
    assert printed.returncode == 0, printed.stdout
    assert "id: first" in printed.stdout and "id: second" in printed.stdout


FULL = """version: 0.1
cli:
  version: 1.22.2
  options:
    - commands: [check]
      args: --no-progress
notifications:
  sleep:
    cli:
      low: 48h
lint:
  enabled:
    - shellcheck
  ignore:
    - linters: [ALL]
      paths: [vendor/**]
actions:
  enabled: [my-action]
  definitions:
    - id: my-action
      run: echo hi
      triggers:
        - git_hooks: [pre-commit]
runtimes:
  enabled: [rust@1.75.0]
downloads:
  - name: mytool
    version: 1.0.0
    downloads:
      - os: linux
        url: https://example.invalid/mytool-${version}.tar.gz
plugins:
  sources:
    - id: mine
      local: mine
"""


@pytest.mark.parametrize("config", [CONFIG, FULL])
def test_printed_configuration_loads_back_to_itself(torvy, repo, config):
    make_plugin(repo / "mine")
    write_config(repo, config)
    first = torvy("print-config", cwd=repo)
    assert first.returncode == 0, first.stdout + first.stderr
    assert "low: 48h" in first.stdout or config == CONFIG
    write_config(repo, first.stdout)
    second = torvy("print-config", cwd=repo)
    assert second.returncode == 0, second.stdout + second.stderr
    assert second.stdout == first.stdout


def test_plugin_errors_are_shown_at_the_source_that_declares_them(torvy, repo):
    plugin = make_plugin(repo / "plug" / "a")
    (plugin / "plugin.yaml").write_text(
        "version: 0.1\nlint:\n  definitions:\n    - name: x\n      files: [no_such_type]\n"
        "      commands:\n        - output: pass_fail\n          run: x\n"
        "          success_codes: [0, 1]\n")
    body = ("version: 0.1\ncli:\n  version: 1.22.2\nplugins:\n  sources:\n"
            "    - id: a\n      local: plug/a\n    - id: b\n      local: {}\n")
    write_config(repo, body.format("plug/missing"))
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert ".torvy/torvy.yaml:8:7: [b] 'plug/missing' does not exist" in result.stdout

    write_config(repo, body.format("plug/a"))
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert ".torvy/torvy.yaml:6:7: [x] 'no_such_type' is not a supported file type" \
        in result.stdout, result.stdout


@pytest.mark.parametrize("args", [["print-config"], ["check", "--no-progress"]])
def test_download_version_without_a_build_is_a_positioned_error(torvy, checked_repo, args):
    # The default composer download serves 2.5.1 alone.
    write_config(checked_repo, CONFIG + "downloads:\n  - name: composer\n    version: 2.6.0\n")
    result = torvy(*args, cwd=checked_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Internal Error" not in result.stdout, result.stdout
    assert (".torvy/torvy.yaml:6:14: 'composer' has no matching download for version 2.6.0;"
            " its downloads serve only '2.5.1'") in result.stdout, result.stdout
    assert not list((checked_repo / ".torvy").glob("**/*report*")), "no error report is written"


def test_download_versions_are_checked_against_every_entry(torvy, repo):
    downloads = ("downloads:\n  - name: mytool\n    version: 3.1.0\n    downloads:\n"
                 "      - version: '>=1.0.0, <2.0.0'\n        url: https://example.invalid/a\n"
                 "      - os: windows\n        version: ^2.4.0\n        url: https://example.invalid/b\n")
    write_config(repo, CONFIG + downloads)
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert (".torvy/torvy.yaml:6:14: 'mytool' has no matching download for version 3.1.0;"
            " its downloads serve only '>=1.0.0, <2.0.0', '^2.4.0'") in result.stdout, result.stdout
    # An entry for another platform is still one that serves the version.
    write_config(repo, CONFIG + downloads.replace("3.1.0", "2.5.0"))
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr


def make_unreadable(path, kind):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        path.symlink_to("/dev/zero")


@pytest.mark.parametrize("kind", ["fifo", "directory", "endless device"])
def test_a_configuration_that_cannot_be_read_fails_every_check(torvy, checked_repo, kind):
    (checked_repo / ".torvy").mkdir()
    make_unreadable(checked_repo / ".torvy" / "torvy.yaml", kind)
    # Nothing is modified: a check has nothing to lint, yet must not pass.
    for args in (["check"], ["check", "--all"], ["fmt"], ["check", "-t", "git-commit"]):
        result = torvy(*args, "--no-progress", cwd=checked_repo)
        assert result.returncode == 1, (args, result.stdout + result.stderr)
        assert "Internal Error" not in result.stdout
        assert ".torvy/torvy.yaml:1:1: " in result.stdout, result.stdout
        assert "torvy.yaml is not a regular file" in result.stdout, result.stdout


@pytest.mark.parametrize("place, where", [
    (".torvy/user_torvy.yaml", ".torvy/user_torvy.yaml:1:1: "),
    ("plug/plugin.yaml", ".torvy/torvy.yaml:6:7: "),
])
def test_every_file_of_the_configuration_must_be_readable(torvy, checked_repo, place, where):
    write_config(checked_repo, CONFIG + "plugins:\n  sources:\n    - id: plug\n"
                 "      local: plug\n")
    make_plugin(checked_repo / "plug")
    (checked_repo / place).unlink(missing_ok=True)
    make_unreadable(checked_repo / place, "fifo")
    result = torvy("check", "--no-progress", cwd=checked_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert where in result.stdout, result.stdout
    assert f"{place} is not a regular file" in result.stdout, result.stdout


def test_a_committed_broken_configuration_fails_a_check_with_nothing_to_do(
        torvy, git, checked_repo):
    write_config(checked_repo, 'version: "0.1"\nnope: 1\n')
    git("add", "-A", cwd=checked_repo)
    git("commit", "-q", "-m", "config", cwd=checked_repo)
    result = torvy("check", "--no-progress", cwd=checked_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert ".torvy/torvy.yaml:2:1: 'nope' is not a recognized key" in result.stdout
    assert "Nothing to do" not in result.stdout


@pytest.mark.parametrize("body, first, second, key", [
    # The second block would replace the first, which enables the linter.
    ("lint:\n  enabled: [shellcheck]\nlint:\n  ignore: []\n", "2:1", "4:1", "lint"),
    # The second level would make the finding non-blocking.
    ("lint:\n  enabled: [shellcheck]\n  threshold:\n    - linters: [shellcheck]\n"
     "      level: low\n      level: high\n", "6:7", "7:7", "level"),
    ("lint:\n  enabled:\n    - shellcheck\n  enabled: []\n", "3:3", "5:3", "enabled"),
])
def test_a_key_given_twice_is_an_error_at_both_places(torvy, checked_repo, body, first,
                                                      second, key):
    write_config(checked_repo, 'version: "0.1"\n' + body)
    (checked_repo / "bad.sh").write_text(BAD_SCRIPT)
    both = f".torvy/torvy.yaml:{first} and at .torvy/torvy.yaml:{second}"
    for args in (["print-config"], ["check", "--no-progress"]):
        result = torvy(*args, cwd=checked_repo)
        assert result.returncode == 1, (args, result.stdout + result.stderr)
        assert f".torvy/torvy.yaml:{second}: '{key}' is given twice" in result.stdout, \
            result.stdout
        assert both in result.stdout, result.stdout
        assert "No new issues" not in result.stdout


def test_a_key_given_twice_in_a_plugin_is_an_error(torvy, repo):
    plugin = make_plugin(repo / "plug")
    (plugin / "plugin.yaml").write_text("version: 0.1\nlint:\n  disabled: [a]\n"
                                        "  disabled: [b]\n")
    write_config(repo, CONFIG + "plugins:\n  sources:\n    - id: plug\n      local: plug\n")
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "'disabled' is given twice" in result.stdout, result.stdout
    assert "plugin.yaml:3:3 and at " in result.stdout and "plugin.yaml:4:3" in result.stdout


@pytest.mark.parametrize("args, enabled, message", [
    (["print-config"], "shelcheck@0.9.0",
     ".torvy/torvy.yaml:6:7: 'shelcheck' is not a supported linter; did you mean 'shellcheck'?"),
    (["print-config"], "ShellCheck",
     "'ShellCheck' is not a supported linter; did you mean 'shellcheck'?"),
    (["check", "enable", "shelcheck"], None,
     "shelcheck is not a defined linter; did you mean shellcheck?"),
    (["check", "disable", "shellchekc"], None,
     "shellchekc is not a defined linter; did you mean shellcheck?"),
    (["check", "--filter", "shelcheck"], None,
     "[--filter] 'shelcheck' is not a supported linter; did you mean 'shellcheck'?"),
])
def test_a_mistyped_linter_name_is_answered_with_the_near_one(torvy, checked_repo, args,
                                                              enabled, message):
    body = CONFIG + (f"lint:\n  enabled:\n    - {enabled}\n" if enabled else "")
    write_config(checked_repo, body)
    result = torvy(*args, cwd=checked_repo)
    assert result.returncode != 0, result.stdout + result.stderr
    assert message in result.stdout, result.stdout



@pytest.mark.parametrize("config, args, code, message", [
    (CONFIG + "lint:\n  enabled: [nonexist@1.0]\n", [], 1, "'nonexist' is not a supported linter"),
    (CONFIG + "lint:\n  enabled: [shellcheck]\nlint:\n  enabled: []\n", [], 1,
     "'lint' is given twice"),
    (CONFIG, ["--commit-ref", "no-such-ref"], 2, "no-such-ref"),
], ids=["unknown-linter", "duplicate-key", "unknown-ref"])
def test_a_failed_json_check_writes_the_error_as_json(checked_repo, torvy, config, args, code,
                                                     message):
    """A program that reads --output=json gets one JSON document on standard
    output also when the check fails; the person gets the line on stderr."""
    write_config(checked_repo, config)
    result = torvy("check", "--output=json", "--no-progress", *args, cwd=checked_repo)
    assert result.returncode == code, result.stdout + result.stderr
    assert message in json.loads(result.stdout)["user_exception"], result.stdout
    assert message in result.stderr and result.stderr.startswith("✖"), result.stderr
