"""At start-up the program replaces an outdated launcher script with the one
it carries, asking first unless `upgrade -y` answered for the user."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import isolated_env

LAUNCHER_TEXT = (Path(os.environ.get("TORVY_SOURCE_DIR", "."))
                 / "torvy/cli/upgrade/data/torvy").read_bytes()
OLD = b"#!/bin/bash\n# an old launcher\n"
OWNER, GROUP = 4321, 4322


@pytest.fixture
def launcher(tmp_path) -> Path:
    """An old launcher in a directory of another owner and group."""
    folder = tmp_path / "opt" / "bin"
    folder.mkdir(parents=True)
    path = folder / "torvy"
    path.write_bytes(OLD)
    path.chmod(0o700)
    if os.geteuid() == 0:
        os.chown(folder, OWNER, GROUP)
    return path


@pytest.fixture
def sudo_trap(tmp_path) -> Path:
    """A `sudo` first on PATH that leaves a mark when anything runs it."""
    folder = tmp_path / "trap"
    folder.mkdir()
    mark = tmp_path / "sudo-ran"
    (folder / "sudo").write_text(f"#!/bin/sh\necho \"$@\" >> '{mark}'\nexit 1\n")
    (folder / "sudo").chmod(0o755)
    return mark


def start(torvy_binary, tmp_path, cwd, args, launcher, version="1.2.3", stdin="",
          env=None):
    full = isolated_env(tmp_path)
    full.update(TORVY_TELEMETRY="OFF", TORVY_CACHE=str(tmp_path / "cache"),
                TORVY_LAUNCHER_VERSION=version, TORVY_LAUNCHER_PATH=str(launcher),
                TORVY_PRETEND_TTY="", TORVY_CLI_COLOR="false",
                PATH=f"{tmp_path / 'trap'}:{os.environ['PATH']}")
    full.update(env or {})
    full = {k: v for k, v in full.items() if v is not None}
    return subprocess.run([str(torvy_binary), *args], cwd=cwd, env=full, input=stdin,
                          capture_output=True, text=True, timeout=120)


QUESTION = "is out of date, would you like to upgrade it now"
NOTICE = "An upgrade to Torvy's launcher script - located at"

CASES = {
    "asked_and_yes": (["version"], "1.2.3", "y\n", True, QUESTION),
    "asked_and_no": (["version"], "1.2.3", "n\n", False, QUESTION),
    "prerelease_of_the_minimum": (["version"], "1.2.4-beta.1", "\n", True, QUESTION),
    "no_version_at_all": (["version"], "abc", "y\n", True, QUESTION),
    "minimum_version": (["version"], "1.2.4", "y\n", False, None),
    "no_launcher_version": (["version"], None, "y\n", False, None),
    "upgrade_last_flag_yes": (["upgrade", "-n", "-y"], "1.2.3", "", True, NOTICE),
    # "-n" still asks, and an ended input answers no.
    "upgrade_last_flag_no": (["upgrade", "-y", "-n"], "1.2.3", "", False, QUESTION),
}


@pytest.mark.parametrize("args,version,stdin,replaced,shown", CASES.values(), ids=CASES.keys())
def test_outdated_launcher_is_replaced_at_start_up(tmp_path, repo, torvy_binary, launcher,
                                                   sudo_trap, args, version, stdin, replaced,
                                                   shown):
    result = start(torvy_binary, tmp_path, repo, args, launcher, version, stdin)
    assert not sudo_trap.exists()
    if shown:
        assert f"{launcher} " in result.stdout and shown in result.stdout, result.stdout
        # Nothing asks for rights or a password: a replacement that needs
        # them is left to the user, with the command.
        assert "sudo" not in result.stdout and "password" not in result.stdout, result.stdout
    else:
        assert QUESTION not in result.stdout and NOTICE not in result.stdout
    if not replaced:
        assert launcher.read_bytes() == OLD
        assert "Successfully overwrote" not in result.stdout
        return
    assert f"✔ Successfully overwrote {launcher}" in result.stdout, result.stdout + result.stderr
    assert launcher.read_bytes() == LAUNCHER_TEXT
    info = launcher.stat()
    assert info.st_mode & 0o7777 == 0o755
    if os.geteuid() == 0:
        # The directory's owner and group, not the old file's.
        assert (info.st_uid, info.st_gid) == (OWNER, GROUP)
    assert sorted(p.name for p in launcher.parent.iterdir()) == ["torvy"]
    if "version" in args:
        assert result.returncode == 0, result.stderr


def test_launcher_found_on_the_path_is_replaced(tmp_path, repo, torvy_binary, launcher,
                                                sudo_trap):
    result = start(torvy_binary, tmp_path, repo, ["version"], launcher, stdin="y\n",
                   env={"TORVY_LAUNCHER_PATH": None,
                        "PATH": f"{tmp_path / 'trap'}:{launcher.parent}:{os.environ['PATH']}"})
    assert f"✔ Successfully overwrote {launcher}" in result.stdout
    assert launcher.read_bytes() == LAUNCHER_TEXT


def test_launchers_left_alone(tmp_path, repo, torvy_binary, launcher, sudo_trap):
    # Standard output no terminal and TORVY_PRETEND_TTY unset.
    start(torvy_binary, tmp_path, repo, ["version"], launcher, stdin="y\n",
          env={"TORVY_PRETEND_TTY": None})
    # Outside a repository.
    outside = tmp_path / "outside"
    outside.mkdir()
    start(torvy_binary, tmp_path, outside, ["version"], launcher, stdin="y\n")
    # The program's own launchers, and the package manager's.
    for where in (repo / ".torvy" / "tools", tmp_path / "node_modules/@ridivav/launcher"):
        where.mkdir(parents=True)
        (where / "torvy").write_bytes(OLD)
        result = start(torvy_binary, tmp_path, repo, ["version"], where / "torvy",
                       stdin="y\n")
        assert QUESTION not in result.stdout
        assert (where / "torvy").read_bytes() == OLD
    assert launcher.read_bytes() == OLD
    assert not sudo_trap.exists()
