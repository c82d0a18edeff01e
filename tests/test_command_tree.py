"""The whole command tree as a user sees it: the root help at every
visibility level, and the group commands that need no subcommand."""

import subprocess
from pathlib import Path

import pytest

from conftest import isolated_env

GOLDEN = Path(__file__).parent / "golden"
LEVELS = ["release", "extended", "preview", "hidden", "internal"]


def torvy(binary, cwd, *args, level=None, tmp_path):
    env = isolated_env(tmp_path)
    env.update(TORVY_CACHE=str(tmp_path / "cache"), TORVY_TELEMETRY="OFF")
    if level:
        env["TORVY_CLI_VISIBILITY"] = level
    return subprocess.run([str(binary), *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("level", LEVELS)
def test_root_help_at_each_visibility_level(torvy_binary, tmp_path, level):
    outside = tmp_path / "outside"
    outside.mkdir()
    result = torvy(torvy_binary, outside, "--help", level=level, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    # The default level's help is the one the entry tests compare too.
    name = "help.txt" if level == "extended" else f"help_{level}.txt"
    assert result.stdout == (GOLDEN / name).read_text()


def listed(help_text):
    """The command names of the help's subcommand sections, in order."""
    names = []
    section = False
    for line in help_text.splitlines():
        if line.endswith("subcommands"):
            section = True
        elif not line.strip():
            section = False
        elif section:
            names.append(line.split()[0])
    return names


def test_each_level_lists_more_and_never_the_editor_proxy(torvy_binary, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    seen = []
    for level in LEVELS:
        text = torvy(torvy_binary, outside, "--help", level=level, tmp_path=tmp_path).stdout
        names = listed(text)
        assert set(seen) <= set(names), level
        assert "lsp-proxy" not in names
        seen = names
    # Every command of the tree is listed at the internal level, once.
    assert len(seen) == len(set(seen))
    for name in ("cache", "deinit", "breakpoint", "get-identities",
                 "upload-linter-versions", "git-hooks", "actions", "run"):
        assert name in seen


@pytest.mark.parametrize("args,code", [
    # Groups without an action of their own do nothing.
    (["actions"], 0),
    (["git-hooks"], 0),
    (["show-announcements"], 0),
    (["tools"], 0),
    # `shell` alone needs exactly one subcommand.
    (["shell"], 106),
])
def test_group_commands_without_a_subcommand(torvy_binary, repo, tmp_path, args, code):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    result = torvy(torvy_binary, repo, *args, tmp_path=tmp_path)
    assert result.returncode == code, result.stdout + result.stderr
    if code == 0:
        assert result.stdout == ""
