"""A daemon killed while it writes fixes and formatter output back into the
files leaves nothing in the work tree that `git add -A` would take, and what
a killed run left anywhere in the repository is gone after the next run."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env

# Puts a large header line on top of the file once: each write-back takes a
# while, so that a kill lands in one.
PAD = """#!/bin/sh
if [ "$(head -c 4 "$1")" = "#PAD" ]; then cat "$1"; exit 0; fi
printf '#PAD'
head -c 2000000 /dev/zero | tr '\\0' '#'
echo
cat "$1"
"""

CONFIG = """version: 0.1
lint:
  definitions:
    - name: pad
      files: [python]
      commands:
        - name: format
          output: rewrite
          formatter: true
          run: pad ${target}
          success_codes: [0]
          read_output_from: stdout
          in_place: false
          batch: false
          cache_results: false
          disable_upstream: true
  enabled: [pad]
"""

FILES = {f"pkg/m{i}.py": f"x = {i}\n" for i in range(12)}


def tree(root: Path) -> set:
    """Every path below the root, .git included, but git's own lock files."""
    found = set()
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            if not name.endswith(".lock"):
                found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def untracked(git, root: Path) -> list:
    status = git("status", "--porcelain", "--untracked-files=all", cwd=root).stdout
    return [line for line in status.splitlines() if line.startswith("??")]


def daemon_pid(tmp_path: Path):
    for pid_file in (tmp_path / "home" / ".cache" / "torvy").glob("repos*/*/server.pid"):
        text = pid_file.read_text().split()
        if text:
            return int(text[0])
    return None


@pytest.mark.parametrize("command", [["fmt", "--all"], ["check", "--all", "--fix"]],
                         ids=["fmt", "check-fix"])
def test_a_daemon_killed_at_the_write_back_leaves_nothing_behind(torvy_binary, torvy, git,
                                                                 tmp_path, command):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pad").write_text(PAD)
    (bin_dir / "pad").chmod(0o755)
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(CONFIG)
    for name, text in FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    args = [str(torvy_binary), *command, "--no-progress"]
    full_env = {**isolated_env(tmp_path), "TORVY_TELEMETRY": "OFF", **env}

    def formatted() -> bool:
        return all((root / name).read_text().endswith(text) and
                   (root / name).read_text().startswith("#PAD") for name, text in FILES.items())

    try:
        # What a run that is not interrupted leaves in the repository.
        clean = torvy(*command, "--no-progress", cwd=root, env=env)
        assert clean.returncode == 0, clean.stdout + clean.stderr
        assert formatted()
        after_clean_run = tree(root)
        # Torvy's own files under .torvy, made by its first run.
        untracked_after_clean = untracked(git, root)
        git("checkout", "-q", "--", ".", cwd=root)

        for round in range(6):
            before = tree(root)
            client = subprocess.Popen(args, cwd=root, env=full_env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
            killed = False
            deadline = time.monotonic() + 120
            while client.poll() is None and time.monotonic() < deadline:
                # A new path anywhere in the repository: the write-back began.
                if tree(root) - before:
                    pid = daemon_pid(tmp_path)
                    if pid is not None:
                        os.kill(pid, signal.SIGKILL)
                        if round % 2:
                            client.kill()
                        killed = True
                        break
            client.wait(timeout=120)
            assert killed, f"round {round}: the run ended before its write-back was seen"
            assert untracked(git, root) == untracked_after_clean, f"round {round}"
            git("checkout", "-q", "--", ".", cwd=root)

        again = torvy(*command, "--no-progress", cwd=root, env=env)
        assert again.returncode == 0, again.stdout + again.stderr
        assert formatted()
        assert untracked(git, root) == untracked_after_clean
        assert tree(root) == after_clean_run
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
