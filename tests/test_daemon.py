"""`daemon launch`: the daemon in the foreground, its files and its idle
shutdown, through the real program."""

import os
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env


@pytest.fixture
def daemon_repo(repo):
    (repo / ".torvy").mkdir()
    return repo


def configure(repo: Path, daemon_section: str) -> None:
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\ndaemon:\n" + daemon_section)


def daemon_dir(tmp_path: Path) -> Path:
    repos = [p for p in (tmp_path / "home" / ".cache" / "torvy").glob("repos*/*") if p.is_dir()]
    assert len(repos) == 1, repos
    return repos[0]


def launch(torvy_binary, repo, tmp_path):
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    return subprocess.Popen([str(torvy_binary), "daemon", "launch"], cwd=repo, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(predicate, limit=30.0):
    end = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.02)


def test_idle_daemon_stops_by_itself_and_leaves_private_files(torvy_binary, daemon_repo, tmp_path):
    configure(daemon_repo, "  idle_timeout: 1s\n")
    daemon = launch(torvy_binary, daemon_repo, tmp_path)
    out, err = daemon.communicate(timeout=60)
    assert daemon.returncode == 0, out + err
    assert out == "Starting daemon\nDaemon stopped\n"
    files = daemon_dir(tmp_path)
    assert stat.S_IMODE(files.stat().st_mode) == 0o700
    for name in ["server.lock", "server.pid", "server.port", "server.port.lock", "server.token"]:
        assert stat.S_IMODE((files / name).stat().st_mode) == 0o600, name
    assert (files / "server.pid").read_text() == f"{daemon.pid}" + " " * 10
    assert (files / "server.port").read_text().isdigit()
    log = (files / "logs" / "daemon.log").read_text()
    assert "Shutting down daemon due to inactivity" in log


@pytest.mark.parametrize("value,error", [
    ("abc", "Invalid idle timeout value of abc, using default 3 hours"),
    ("-5m", "Negative idle timeout value of -5m, using '0'"),
])
def test_bad_idle_timeout_is_logged_and_the_daemon_stays(torvy, torvy_binary, daemon_repo,
                                                         tmp_path, value, error):
    configure(daemon_repo, f"  idle_timeout: '{value}'\n")
    daemon = launch(torvy_binary, daemon_repo, tmp_path)
    try:
        wait_for(lambda: any((tmp_path / "home" / ".cache" / "torvy").glob("repos*/*/server.port")))
        files = daemon_dir(tmp_path)
        assert error in (files / "logs" / "daemon.log").read_text()
        # A second daemon of the repository leaves the first one running.
        second = torvy("daemon", "launch", cwd=daemon_repo)
        assert second.returncode == 0, second.stdout + second.stderr
        assert "Daemon is already running" in second.stdout
        assert "Starting daemon" not in second.stdout
        assert (files / "server.pid").read_text().split()[0] == str(daemon.pid)
        assert daemon.poll() is None
    finally:
        daemon.send_signal(signal.SIGKILL)
        daemon.wait(timeout=30)


def test_launch_outside_a_set_up_repository_starts_nothing(torvy, repo):
    result = torvy("daemon", "launch", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "torvy init" in result.stdout
    assert "Starting daemon" not in result.stdout


def test_daemon_needs_a_subcommand(torvy, daemon_repo):
    configure(daemon_repo, "  idle_timeout: 1s\n")
    result = torvy("daemon", "bogus", cwd=daemon_repo)
    assert result.returncode != 0
    assert "Starting daemon" not in result.stdout
