"""The daemon's file monitor through the real program: saved files linted in
the background into the result cache that the next session reads, pausing,
superseded lints cancelled, and the deletions that stop the daemon."""

import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import isolated_env

SHELLCHECK_CONFIG = ("version: 0.1\ndaemon:\n  idle_timeout: 300s\n"
                     "lint:\n  enabled: [shellcheck]\n")

SLOW_CONFIG = """version: 0.1
daemon:
  idle_timeout: 300s
lint:
  definitions:
    - name: slow
      files: [python]
      commands:
        - name: lint
          output: pass_fail
          run: slow ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
  enabled: [slow]
"""

BAD_SCRIPT = "#!/bin/sh\necho $1\n"


def wait_for(predicate, limit=60.0, state=None):
    """Waits for `predicate`; on timeout, says what `state` (a callable) shows."""
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() >= end:
            pytest.fail("timed out" + (f"\n{state()}" if state else ""))
        time.sleep(0.05)


def lines(path: Path) -> list:
    return path.read_text().splitlines() if path.exists() else []


class MonitoredDaemon:
    """`torvy daemon launch` in a repository, with a directory of scripts
    first on its PATH, which its background sessions' linters use."""

    def __init__(self, torvy_binary, repo: Path, tmp_path: Path, config: str):
        self.repo = repo
        self.tmp_path = tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir(exist_ok=True)
        self.runs = tmp_path / "shellcheck-runs"
        self.script("shellcheck",
                    'if [ "$1" = --format=json ]; then\n'
                    '  for a; do last=$a; done\n'
                    f'  echo "$last" >> "{self.runs}"\n'
                    'fi\n'
                    'exec /usr/bin/shellcheck "$@"\n')
        (repo / ".torvy").mkdir(exist_ok=True)
        (repo / ".torvy" / "torvy.yaml").write_text(config)
        (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "OFF"
        self.env["PATH"] = f"{self.bin}:{self.env['PATH']}"
        for args in (["add", "-A"], ["commit", "-q", "-m", "set up"]):
            subprocess.run(["git", *args], cwd=repo, env=self.env, check=True,
                           capture_output=True)
        self.process = subprocess.Popen([str(torvy_binary), "daemon", "launch"], cwd=repo,
                                        env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        # The first batch comes once the tree is watched.
        wait_for(lambda: self.batches() >= 1)

    def state(self) -> str:
        """What a failed wait shows: the linter runs, the cache, the log's end."""
        log = self.log()
        tail = "\n".join(log.splitlines()[-40:])
        cached = self.cached() if log else False
        return f"runs: {lines(self.runs)}\ncached: {cached}\ndaemon log:\n{tail}"

    def script(self, name: str, body: str) -> None:
        path = self.bin / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)

    def files(self) -> Path:
        found = [p for p in (self.tmp_path / "home" / ".cache" / "torvy").glob("repos*/*")
                 if p.is_dir()]
        assert len(found) == 1, found
        return found[0]

    def log(self) -> str:
        if not any((self.tmp_path / "home" / ".cache" / "torvy").glob("repos*/*")):
            return ""
        path = self.files() / "logs" / "daemon.log"
        return path.read_text() if path.exists() else ""

    def batches(self) -> int:
        if self.process.poll() is not None:
            out, err = self.process.communicate()
            pytest.fail(f"the daemon ended: {out}{err}")
        return self.log().count("Monitor batch:")

    def cached(self) -> bool:
        results = self.files() / "results"
        return any(p.is_file() and p.suffix != ".tmp" for p in results.rglob("*"))

    def client(self, *args):
        client = os.environ.get("TORVY_LINT_TEST_CLIENT")
        assert client, "TORVY_LINT_TEST_CLIENT must name the test client (run through ctest)"
        result = subprocess.run([client, *args], cwd=self.repo, env=self.env,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout.splitlines()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=30)


@pytest.fixture
def daemon_factory(torvy_binary, repo, tmp_path):
    started = []

    def start(config=SHELLCHECK_CONFIG):
        daemon = MonitoredDaemon(torvy_binary, repo, tmp_path, config)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.stop()


def test_a_saved_file_is_linted_in_the_background_and_the_next_session_hits_the_cache(
        daemon_factory, repo):
    daemon = daemon_factory()
    (repo / "bad.sh").write_text(BAD_SCRIPT)
    # A slow machine may see the file in the start-up batch too: that lint is
    # superseded, so it may run twice.
    wait_for(lambda: lines(daemon.runs) and daemon.cached(), state=daemon.state)
    runs = lines(daemon.runs)
    assert set(runs) == {"bad.sh"} and len(runs) <= 2, runs

    out = daemon.client("lint", "bad.sh")
    assert "action shellcheck bad.sh cache=CACHE_HIT_LOCAL" in out, out
    assert "issue bad.sh:2 SC2086" in out, out
    assert lines(daemon.runs) == runs

    # A file saved again is linted again: its contents are the key.
    (repo / "bad.sh").write_text(BAD_SCRIPT + "echo $2\n")
    wait_for(lambda: len(lines(daemon.runs)) > len(runs), state=daemon.state)


def test_pausing_stops_background_linting_but_not_the_watchers(daemon_factory, repo):
    daemon = daemon_factory()
    daemon.client("pause", "true")
    before = daemon.batches()
    (repo / "paused.sh").write_text(BAD_SCRIPT)
    # The batch is still processed and handed to the daemon's watchers.
    wait_for(lambda: daemon.batches() > before)
    assert "Pausing monitor linting" in daemon.log()

    daemon.client("pause", "false")
    (repo / "later.sh").write_text(BAD_SCRIPT)
    wait_for(lambda: "later.sh" in lines(daemon.runs), state=daemon.state)
    assert lines(daemon.runs) == ["later.sh"]
    assert "Unpausing monitor linting" in daemon.log()


def held_slow_linter(daemon_factory, tmp_path):
    """A daemon whose slow linter logs "start PID FILES" and holds each run
    until the release file exists, then logs "end PID"."""
    slow_log = tmp_path / "slow-log"
    release = tmp_path / "release"
    daemon = daemon_factory(SLOW_CONFIG)
    daemon.script("slow", f'echo "start $$ $*" >> "{slow_log}"\n'
                          f'while [ ! -e "{release}" ]; do sleep 0.05; done\n'
                          f'echo "end $$" >> "{slow_log}"\n')
    return daemon, slow_log, release


def test_a_file_changed_again_cancels_its_earlier_background_lint(daemon_factory, repo,
                                                                   tmp_path):
    daemon, slow_log, release = held_slow_linter(daemon_factory, tmp_path)
    try:
        (repo / "held.py").write_text("x = 1\n")
        wait_for(lambda: len(lines(slow_log)) == 1)
        first_pid = int(lines(slow_log)[0].split()[1])
        (repo / "held.py").write_text("x = 2\n")
        wait_for(lambda: len(lines(slow_log)) >= 2)
        assert lines(slow_log)[1].startswith("start ")
        assert lines(slow_log)[1].endswith("held.py")

        def gone():
            try:
                with open(f"/proc/{first_pid}/stat") as stat_file:
                    return stat_file.read().split(") ")[1][0] == "Z"
            # A process that ends between the open and the read gives ESRCH.
            except (FileNotFoundError, ProcessLookupError):
                return True

        wait_for(gone)
        assert f"end {first_pid}" not in lines(slow_log)
    finally:
        release.write_text("")


def remove(repo: Path) -> None:
    (repo / ".torvy" / "torvy.yaml").unlink()


def rewrite(repo: Path) -> None:
    path = repo / ".torvy" / "torvy.yaml"
    text = path.read_text()
    path.unlink()
    path.write_text(text)


def rename_over(repo: Path) -> None:
    path = repo / ".torvy" / "torvy.yaml"
    fresh = repo / ".torvy" / "torvy.yaml.new"
    fresh.write_text(path.read_text())
    os.replace(fresh, path)


def remove_user_config(repo: Path) -> None:
    (repo / ".torvy" / "user.yaml").unlink()


@pytest.mark.parametrize("change,stops", [
    (remove, True),
    (rewrite, False),
    (rename_over, False),
    (remove_user_config, False),
])
def test_deleting_the_configuration_stops_the_daemon(daemon_factory, repo, change, stops):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "user.yaml").write_text("version: 0.1\n")
    daemon = daemon_factory()
    before = daemon.batches()
    change(repo)
    if stops:
        daemon.process.wait(timeout=60)
        assert "Shutting down daemon from deleting .torvy/torvy.yaml" in daemon.log()
        return
    # The batch is logged after its deletions were handled.
    wait_for(lambda: daemon.batches() > before)
    assert daemon.process.poll() is None
    assert "Shutting down daemon from deleting" not in daemon.log()
    # A later change still reaches the monitor.
    (repo / "after.sh").write_text(BAD_SCRIPT)
    wait_for(lambda: "after.sh" in lines(daemon.runs), state=daemon.state)


def test_configuration_changes_reach_the_daemons_file_watchers(daemon_factory, repo):
    daemon = daemon_factory()
    client = os.environ.get("TORVY_LINT_TEST_CLIENT")
    assert client, "TORVY_LINT_TEST_CLIENT must name the test client (run through ctest)"
    stream = subprocess.Popen([client, "watch-files"], cwd=repo, env=daemon.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    received = []
    reader = threading.Thread(target=lambda: received.extend(stream.stdout), daemon=True)
    reader.start()
    try:
        # Saved again until a batch reaches the stream, which may open late.
        end = time.monotonic() + 60
        while not any("modified=.torvy/user.yaml" in line for line in received):
            assert time.monotonic() < end, received
            (repo / ".torvy" / "user.yaml").write_text("version: 0.1\n")
            time.sleep(1)
        batch = next(line for line in received if "modified=.torvy/user.yaml" in line)
        assert batch.strip() == "modified=.torvy/user.yaml deleted= config=true"

        (repo / "plain.txt").write_text("x\n")
        wait_for(lambda: any("modified=plain.txt" in line for line in received))
        batch = next(line for line in received if "modified=plain.txt" in line)
        assert batch.strip() == "modified=plain.txt deleted= config=false"
    finally:
        stream.kill()
        stream.wait(timeout=30)


def test_files_ignored_after_their_lint_began_stop_that_lint_and_the_rest_is_linted_again(
        daemon_factory, repo, tmp_path):
    # As mypy makes its cache: the files first, their ".gitignore" last.
    daemon, slow_log, release = held_slow_linter(daemon_factory, tmp_path)
    try:
        (repo / "made").mkdir()
        (repo / "made" / "meta.py").write_text("x = 1\n")
        (repo / "kept.py").write_text("y = 1\n")
        wait_for(lambda: len(lines(slow_log)) == 1, state=daemon.state)
        first = lines(slow_log)[0].split()
        assert sorted(first[2:]) == ["kept.py", "made/meta.py"], first
        (repo / "made" / ".gitignore").write_text("*\n")

        # The run over the ignored file ends unfinished; the other file is
        # linted again, alone.
        def first_gone():
            try:
                with open(f"/proc/{first[1]}/stat") as stat_file:
                    return stat_file.read().split(") ")[1][0] == "Z"
            # A process that ends between the open and the read gives ESRCH.
            except (FileNotFoundError, ProcessLookupError):
                return True

        wait_for(first_gone, state=daemon.state)
        wait_for(lambda: len(lines(slow_log)) >= 2, state=daemon.state)
        second = lines(slow_log)[1].split()
        assert second[0] == "start" and second[2:] == ["kept.py"], lines(slow_log)
        release.write_text("")
        wait_for(lambda: f"end {second[1]}" in lines(slow_log), state=daemon.state)
        assert f"end {first[1]}" not in lines(slow_log)
        assert not any("made/meta.py" in line for line in lines(slow_log)[1:])
    finally:
        release.write_text("")
