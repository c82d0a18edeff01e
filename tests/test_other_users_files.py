"""Linters read and run what they find in the directories above where they
run: settings files and Node.js packages. What another user of the machine
put in a directory open to everyone (a TMPDIR like /tmp) is never read or
run, and a tool that stops looking at the repository's root stops above its
sandbox too: a check sees what the tools see run by hand in the
repository."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import isolated_env
from test_tool_parsers import check_state, make_check_repo

pytestmark = pytest.mark.skipif(shutil.which("npm") is None, reason="needs npm")

CONFIG = """version: 0.1
cli:
  version: 1.22.2
runtimes:
  enabled:
    - node@>=18.0.0
lint:
  enabled:
    - eslint@8.47.0
    - prettier@3.10.3
    - black
    - clang-format
"""

# Clean by each tool's defaults; the repository's ESLint settings (without
# root: true, so ESLint 8 looks above them) ask for one rule.
FILES = {
    ".eslintrc.json": '{ "rules": { "no-unused-vars": "error" } }\n',
    "a.js": "var unused = 1;\n",
    "tool.py": "values = [1, 2, 3]\nprint(values)\n",
    "main.c": "int main() { return 0; }\n",
}


def plant(shared: Path) -> Path:
    """What another user leaves in `shared`: settings of each tool and an
    ESLint plugin, each leaving a mark in `marks` when it is run."""
    marks = shared / "marks"
    marks.mkdir()
    marks.chmod(0o777)

    def mark(name):
        return f"require('fs').writeFileSync({json.dumps(str(marks / name))}, 'ran');"

    (shared / ".eslintrc.js").write_text(
        mark("eslintrc") + "\nmodule.exports = {plugins: ['x'], rules: {semi: ['error', 'never']}};\n")
    plugin = shared / "node_modules" / "eslint-plugin-x"
    plugin.mkdir(parents=True)
    (plugin / "index.js").write_text(mark("plugin") + "\nmodule.exports = {rules: {}};\n")
    (shared / ".prettierrc.cjs").write_text(mark("prettierrc") + "\nmodule.exports = {semi: false};\n")
    (shared / "pyproject.toml").write_text("[tool.black]\nline-length = 10\n")
    (shared / ".clang-format").write_text("BasedOnStyle: GNU\n")
    return marks


def by_hand(tmp_path, root, cache):
    """ESLint's findings and whether each formatter finds the files formatted,
    each tool run from the repository root as its users run it."""
    [eslint] = cache.glob("tools/eslint/8.47.0-*/node_modules/.bin/eslint")
    [prettier] = cache.glob("tools/prettier/3.10.3-*/node_modules/.bin/prettier")
    env = isolated_env(tmp_path)
    run = lambda *argv: subprocess.run([str(a) for a in argv], cwd=root, env=env,
                                       capture_output=True, text=True, timeout=300)
    done = run(eslint, "--format", "json", "a.js")
    assert done.returncode in (0, 1), done.stdout + done.stderr
    findings = sorted((os.path.relpath(entry["filePath"], root), m["line"], m["ruleId"])
                      for entry in json.loads(done.stdout) for m in entry["messages"])
    formatted = {
        "prettier": run(prettier, "--check", "a.js").returncode == 0,
        "black": run("black", "--check", "tool.py").returncode == 0,
        "clang-format": run("clang-format", "--style=file", "--dry-run", "-Werror",
                            "main.c").returncode == 0,
    }
    return findings, formatted


def test_files_other_users_put_above_the_temporary_root_are_neither_read_nor_run(
        torvy, git, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    marks = plant(shared)
    root = make_check_repo(tmp_path, git, CONFIG, FILES)
    cache = tmp_path / "cache"
    env = {"TORVY_CACHE": str(cache), "TMPDIR": str(shared)}
    try:
        result, state = check_state(torvy, root, env)
        fmt = torvy("fmt", "--all", "--no-progress", cwd=root, env=env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert state.get("taskFailures", []) == [], result.stdout + result.stderr
    assert sorted(marks.iterdir()) == []
    got = sorted((i["file"], int(i["line"]), i["code"]) for i in state.get("issues", []))
    findings, formatted = by_hand(tmp_path, root, cache)
    assert findings == [("a.js", 1, "no-unused-vars")]
    assert formatted == {"prettier": True, "black": True, "clang-format": True}
    # Only ESLint's finding: no formatter found a file to rewrite.
    assert got == findings, result.stdout
    assert fmt.returncode == 0, fmt.stdout + fmt.stderr
    assert {name: (root / name).read_text() for name in FILES} == FILES


def test_a_check_with_no_place_closed_to_other_users_is_refused(torvy, git, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    marks = plant(shared)
    root = make_check_repo(tmp_path, git, CONFIG, FILES)
    # The cache is below the open directory as well.
    env = {"TORVY_CACHE": str(shared / "cache"), "TMPDIR": str(shared)}
    try:
        for command in (["check", "--all"], ["fmt", "--all"]):
            result = torvy(*command, "--no-progress", cwd=root, env=env)
            assert result.returncode == 1, result.stdout + result.stderr
            assert (f"Linters cannot run safely: other users can add files to {shared} (at or "
                    f"above the temporary directory {shared})") in result.stdout
            assert "Set TMPDIR to a directory of yours" in result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert sorted(marks.iterdir()) == []
    assert {name: (root / name).read_text() for name in FILES} == FILES


@pytest.mark.parametrize("tmpdir", ["open", "private"])
def test_black_stops_above_its_sandbox_where_it_stops_in_the_repository(
        torvy, git, tmp_path, tmpdir):
    """Black looks for its settings up to the repository's root, where a
    sandbox's directories are the cache's or the temporary root's: the
    user's home above them holds a pyproject.toml that black run by hand in
    the repository never reads."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    (home / "pyproject.toml").write_text("[tool.black]\nline-length = 10\n")
    temp = home / "tmp"
    temp.mkdir()
    temp.chmod(0o1777 if tmpdir == "open" else 0o700)
    files = {"tool.py": "values = [1, 2, 3]\nprint(values)\n"}
    root = make_check_repo(tmp_path, git, "version: 0.1\nlint:\n  enabled: [black]\n", files)
    # The cache in the home, as by default.
    env = {"TMPDIR": str(temp), "XDG_CACHE_HOME": str(home / ".cache")}
    by_hand = subprocess.run(["black", "--check", "tool.py"], cwd=root, env=isolated_env(tmp_path),
                             capture_output=True, text=True, timeout=300)
    assert by_hand.returncode == 0, by_hand.stdout + by_hand.stderr
    try:
        result, state = check_state(torvy, root, env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert state.get("taskFailures", []) == [], result.stdout + result.stderr
    assert state.get("unformattedFiles", []) == [], result.stdout
