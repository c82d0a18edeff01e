"""Torvy's own directories (its cache, the download cache, its temporary
root) may lie inside the repository, as a CI job that keeps its cache in
the checkout has them: their files are never checked, counted or
rewritten, whatever the command."""

import json
import os

import pytest

from test_tool_parsers import make_check_repo

CONFIG = "version: 0.1\nlint:\n  enabled: [black]\n"
UGLY = "x = [1,2 ,3]\n"

# The variable that puts the directory in the repository, and where in it
# a file of the directory lies.
OWN = {
    "cache": ("TORVY_CACHE", "abscache", "abscache/plugins/ugly.py"),
    "download-cache": ("TORVY_DOWNLOAD_CACHE", "downloads", "downloads/black/ugly.py"),
    "temporary-root": ("TMPDIR", "scratch", f"scratch/torvy-{os.geteuid()}/ugly.py"),
}


def issue_files(result):
    assert result.stdout.strip(), result.stdout + result.stderr
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    assert state.get("taskFailures", []) == [], result.stdout + result.stderr
    return sorted({i["file"] for key in ("issues", "unformattedFiles")
                   for i in state.get(key, [])})


@pytest.mark.parametrize("variable,directory,planted", OWN.values(), ids=OWN.keys())
def test_torvys_own_directories_in_the_repository_are_never_targets(
        torvy, git, tmp_path, variable, directory, planted):
    # The branch's change: one file to format.
    root = make_check_repo(tmp_path, git, CONFIG, {"tool.py": UGLY})
    env = {"TORVY_CACHE": str(tmp_path / "cache"), variable: str(root / directory)}
    own = root / planted
    own.parent.mkdir(parents=True, exist_ok=True)
    if variable == "TMPDIR":
        own.parent.chmod(0o700)
    own.write_text(UGLY)
    try:
        for args in (["check"], ["check", "--all"], ["check", "."]):
            result = torvy(*args, "--no-progress", "--output=json", cwd=root, env=env)
            assert issue_files(result) == ["tool.py"], (args, result.stdout)
        shown = torvy("check", "--no-progress", cwd=root, env=env)
        assert "Checked 1 modified file\n" in shown.stdout, shown.stdout
        fmt = torvy("fmt", "--all", "--no-progress", cwd=root, env=env)
        assert fmt.returncode == 0, fmt.stdout + fmt.stderr
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert (root / "tool.py").read_text() == "x = [1, 2, 3]\n"
    assert own.read_text() == UGLY
