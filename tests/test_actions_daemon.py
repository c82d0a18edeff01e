"""Actions inside a real daemon: scheduled and file-triggered runs with their
logs and notifications, the notifications a check shows, and the daemon's
reaction to configuration changes."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env

BASE = """version: 0.1
cli:
  version: {version}
daemon:
  idle_timeout: 300s
lint:
  enabled: [shellcheck]
actions:
  definitions:
    - id: tick
      run: echo start >> {runs}/tick; sleep 0.3; echo end >> {runs}/tick
      enabled: true
      triggers:
        - schedule: 1s
    - id: touched
      run: echo ${{target}} >> {runs}/touched
      enabled: true
      triggers:
        - files: ["data/*.txt"]
    - id: news
      run: "printf 'notifications:\\\\n  - id: news\\\\n    priority: PRIORITY_HIGH\\\\n    message: fresh news\\\\n'"
      output_type: ACTION_OUTPUT_TYPE_NOTIFICATION_V1
      enabled: true
      triggers:
        - schedule: 1s
    - id: guard
      run: "true"
      enabled: true
      triggers:
        - git_hooks: [pre-commit]
{extra}"""


def wait_for(predicate, limit=60.0):
    end = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.05)


def lines(path: Path) -> list:
    return path.read_text().splitlines() if path.exists() else []


class ActionsDaemon:
    """`torvy daemon launch` in a repository set up with actions."""

    def __init__(self, torvy_binary, repo: Path, tmp_path: Path):
        self.repo = repo
        self.tmp_path = tmp_path
        self.runs = tmp_path / "runs"
        self.runs.mkdir()
        (repo / ".torvy").mkdir(exist_ok=True)
        self.configure()
        (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
        # Watched from the start: files of a directory made later may be
        # reported as the directory alone.
        (repo / "data").mkdir()
        (repo / "data" / ".keep").write_text("")
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "OFF"
        # A development build manages git hooks only with this set.
        self.env["TORVY_SKIP_GITHOOK_BUILD_CHECK"] = ""
        for args in (["add", "-A"], ["commit", "-q", "-m", "set up"]):
            self.git(*args)
        self.process = subprocess.Popen([str(torvy_binary), "daemon", "launch"], cwd=repo,
                                        env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        wait_for(lambda: self.log().count("Monitor batch:") >= 1)

    def configure(self, version="1.0.0", extra="") -> None:
        path = self.repo / ".torvy" / "torvy.yaml"
        before = path.stat().st_mtime_ns if path.exists() else 0
        path.write_text(BASE.format(version=version, runs=self.runs, extra=extra))
        if path.stat().st_mtime_ns == before:
            # Two writes within the clock's granularity still count as a change.
            os.utime(path, ns=(before + 1_000_000, before + 1_000_000))

    def git(self, *args, check=True):
        return subprocess.run(["git", *args], cwd=self.repo, env=self.env, check=check,
                              capture_output=True, text=True)

    def files(self) -> Path:
        found = [p for p in (self.tmp_path / "home" / ".cache" / "torvy").glob("repos*/*")
                 if p.is_dir()]
        assert len(found) == 1, found
        return found[0]

    def log(self) -> str:
        if self.process.poll() is not None:
            out, err = self.process.communicate()
            pytest.fail(f"the daemon ended: {out}{err}")
        if not any((self.tmp_path / "home" / ".cache" / "torvy").glob("repos*/*")):
            return ""
        path = self.files() / "logs" / "daemon.log"
        return path.read_text() if path.exists() else ""

    def hooks_path(self) -> str:
        return self.git("config", "--get", "core.hooksPath", check=False).stdout.strip()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=30)


@pytest.fixture
def daemon(torvy_binary, repo, tmp_path):
    started = ActionsDaemon(torvy_binary, repo, tmp_path)
    yield started
    started.stop()


def test_a_scheduled_action_runs_again_and_again_without_overlap(daemon):
    wait_for(lambda: lines(daemon.runs / "tick").count("end") >= 3)
    runs = lines(daemon.runs / "tick")
    # A run starts only after the one before ended.
    for i, line in enumerate(runs):
        assert line == ("start" if i % 2 == 0 else "end"), runs
    # A run's log is written after its script has ended.
    log_dir = daemon.files() / "actions" / "tick"
    wait_for(lambda: len(list(log_dir.glob("*.yaml"))) >= 3)
    logs = list(log_dir.glob("*.yaml"))
    assert "trigger: schedule 1s" in logs[0].read_text()
    assert "Executing action tick.schedule.1s" in daemon.log()


def test_a_file_triggered_action_runs_once_with_all_matching_files(daemon):
    (daemon.repo / "data" / "a.txt").write_text("a\n")
    (daemon.repo / "data" / "b.txt").write_text("b\n")
    (daemon.repo / "other.txt").write_text("not watched\n")
    wait_for(lambda: lines(daemon.runs / "touched"))
    # Give a second run, if there were one, time to show up.
    time.sleep(1)
    runs = lines(daemon.runs / "touched")
    assert len(runs) == 1, runs
    assert sorted(runs[0].split()) == ["data/a.txt", "data/b.txt"]
    logs = list((daemon.files() / "actions" / "touched").glob("*.yaml"))
    assert len(logs) == 1
    assert "trigger: data/*.txt" in logs[0].read_text()

    (daemon.repo / "data" / "a.txt").unlink()
    time.sleep(1)
    assert len(lines(daemon.runs / "touched")) == 1


@pytest.mark.parametrize("output", ["text", "json"])
def test_a_check_shows_the_notification_a_scheduled_action_left(daemon, torvy, output):
    wait_for(lambda: list((daemon.files() / "notifications").glob("news.yaml")))
    # The first check after a hook action was enabled takes the hooks over.
    result = torvy("check", "--no-progress", f"--output={output}", cwd=daemon.repo,
                   env={"TORVY_SKIP_GITHOOK_BUILD_CHECK": ""})
    assert result.returncode == 0, result.stdout + result.stderr
    notices = result.stdout
    if output == "json":
        # Standard output is one JSON document; the notices go beside it.
        assert "checkStats" in json.loads(result.stdout), result.stdout
        notices = result.stderr
    assert "fresh news" in notices
    assert "Torvy is now managing your git hooks" in notices
    assert "Failed to fetch notifications" not in daemon.log()
    state = daemon.files() / "notifications-state"
    assert "notification_id: news" in state.read_text()


def test_configuration_changes_rebuild_refresh_hooks_and_skip_version_changes(daemon,
                                                                              torvy):
    # Hooks not taken over stay the user's, whatever the daemon sees.
    daemon.configure(extra="notifications:\n  sleep:\n    cli:\n      low: 1h\n")
    wait_for(lambda: "Notifications config has changed" in daemon.log())
    assert daemon.hooks_path() == ""
    assert "Config file changed, rebuilding DAG" not in daemon.log()

    # Taken over by the user; a hook link goes missing.
    sync = torvy("git-hooks", "sync", cwd=daemon.repo, env={"TORVY_SKIP_GITHOOK_BUILD_CHECK": ""})
    assert sync.returncode == 0, sync.stdout + sync.stderr
    link = Path(daemon.hooks_path()) / "pre-commit"
    assert link.is_symlink()
    link.unlink()

    # Unchanged actions: the hooks are not touched again.
    daemon.configure()
    wait_for(lambda: daemon.log().count("Notifications config has changed") == 2)
    time.sleep(0.5)
    assert not link.is_symlink()

    # Changed actions: the queue is rebuilt and the hooks refreshed.
    daemon.configure(extra="    - id: later\n      run: \"true\"\n      enabled: true\n")
    wait_for(lambda: "Config file changed, rebuilding DAG" in daemon.log())
    wait_for(lambda: link.is_symlink())

    # A new program version in the configuration changes nothing here.
    daemon.configure(version="9.9.9")
    wait_for(lambda: "CLI version change; do not run file-triggered actions" in daemon.log())
    assert daemon.log().count("Config file changed, rebuilding DAG") == 1
