"""`daemon launch`: the daemon in the foreground, its files and its idle
shutdown, through the real program."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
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


# The daemon commands, which find, launch and stop the daemon in the
# background.

def pid_of(files: Path) -> int:
    return int((files / "server.pid").read_text().split()[0])


def stop(pid: int) -> None:
    """Stops a process with SIGSTOP and waits until every thread of it has
    stopped. The signal goes to one thread; while that one is in an
    uninterruptible wait (a busy disk), the others run on and answer."""
    os.kill(pid, signal.SIGSTOP)

    def stopped():
        for task_stat in Path(f"/proc/{pid}/task").glob("*/stat"):
            try:
                state = task_stat.read_text().split(") ")[1][0]
            except (OSError, IndexError):
                continue
            if state not in "tT":
                return False
        return True

    wait_for(stopped)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat_file:
            return stat_file.read().split(") ")[1][0] != "Z"
    # A process that ends between the open and the read gives ESRCH.
    except (FileNotFoundError, ProcessLookupError):
        return False


@pytest.fixture
def quick_repo(daemon_repo):
    """A repository whose daemons stop after a minute without calls, so that
    none outlives its test."""
    configure(daemon_repo, "  idle_timeout: 60s\n")
    return daemon_repo


@pytest.fixture
def stop_daemons(torvy, quick_repo):
    yield
    torvy("daemon", "shutdown", cwd=quick_repo)


def test_status_start_and_shutdown(torvy, quick_repo, tmp_path, stop_daemons):
    for args in (["daemon", "status"], ["daemon"]):
        result = torvy(*args, cwd=quick_repo)
        assert result.returncode == 1, result.stdout + result.stderr
        assert result.stdout.count("Daemon stopped") == 1, result.stdout
    assert not list((tmp_path / "home" / ".cache" / "torvy").glob("repos*/*/server.lock"))

    started = torvy("daemon", "start", cwd=quick_repo)
    assert started.returncode == 0, started.stdout + started.stderr
    assert started.stdout == ""
    files = daemon_dir(tmp_path)
    pid = pid_of(files)
    assert alive(pid)
    assert stat.S_IMODE((files / "logs" / "daemon_stdout.log").stat().st_mode) == 0o600

    again = torvy("daemon", "start", cwd=quick_repo)
    assert again.returncode == 0, again.stdout + again.stderr
    assert pid_of(files) == pid

    port = int((files / "server.port").read_text())
    for args in (["daemon", "status"], ["daemon"]):
        result = torvy(*args, cwd=quick_repo)
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.count(f"Daemon running (pid: {pid}, port: {port})") == 1, \
            result.stdout
    # Named as the program, not as the file it was run through.
    assert Path(f"/proc/{pid}/comm").read_text().strip() == "torvy"

    stopped = torvy("daemon", "shutdown", cwd=quick_repo)
    assert stopped.returncode == 0, stopped.stdout + stopped.stderr
    assert "Daemon stopped" in stopped.stdout
    wait_for(lambda: not alive(pid))
    again = torvy("daemon", "shutdown", cwd=quick_repo)
    assert again.returncode == 0
    assert "Daemon not running" in again.stdout


def environ_of(pid: int) -> dict:
    """The environment a process was started with."""
    entries = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(e.decode().split("=", 1) for e in entries if b"=" in e)


@pytest.mark.skipif(bool(os.environ.get("TORVY_TEST_SANITIZER")),
                    reason="sanitizer builds have no tcmalloc")
@pytest.mark.parametrize("given,expected", [(None, "8"), ("16", "16")])
def test_daemon_starts_tcmalloc_with_small_transfer_batches(torvy, quick_repo, tmp_path,
                                                            stop_daemons, given, expected):
    # The allocator reads the value when it starts: it must be in the
    # environment the daemon was started with; a user's own value stays.
    started = torvy("daemon", "start", cwd=quick_repo,
                    env={"TCMALLOC_TRANSFER_NUM_OBJ": given})
    assert started.returncode == 0, started.stdout + started.stderr
    environ = environ_of(pid_of(daemon_dir(tmp_path)))
    assert "tcmalloc" in environ.get("LD_PRELOAD", ""), environ
    assert environ.get("TCMALLOC_TRANSFER_NUM_OBJ") == expected
    # The daemon's own programs (here the shell of a linter it runs) get the
    # caller's environment back: the setting was the daemon's alone.
    (quick_repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\ndaemon:\n  idle_timeout: 60s\nlint:\n  definitions:\n"
        "    - name: envdump\n      files: [ALL]\n      commands:\n"
        "        - name: lint\n          output: pass_fail\n"
        f"          run: sh -c 'env > {tmp_path}/linter.env'\n"
        "          success_codes: [0, 1]\n  enabled: [envdump]\n")
    (quick_repo / "a.txt").write_text("a\n")
    checked = torvy("check", "--all", "--no-progress", cwd=quick_repo,
                    env={"TCMALLOC_TRANSFER_NUM_OBJ": given})
    assert checked.returncode == 0, checked.stdout + checked.stderr
    seen = dict(line.split("=", 1) for line in
                (tmp_path / "linter.env").read_text().splitlines() if "=" in line)
    assert "tcmalloc" not in seen.get("LD_PRELOAD", "")
    assert seen.get("TCMALLOC_TRANSFER_NUM_OBJ") == given
    assert "TORVY_SET_TRANSFER_NUM_OBJ" not in seen


def test_two_commands_at_once_launch_one_daemon(torvy_binary, quick_repo, tmp_path,
                                               stop_daemons):
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    starts = [subprocess.Popen([str(torvy_binary), "daemon", "start"], cwd=quick_repo, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for _ in range(3)]
    for start in starts:
        out, err = start.communicate(timeout=120)
        assert start.returncode == 0, out + err
    files = daemon_dir(tmp_path)
    log = (files / "logs" / "daemon_stdout.log").read_text()
    assert log.count("Starting daemon") == 1, log


def test_a_start_beside_a_daemon_launching_by_itself_uses_that_daemon(torvy_binary, torvy,
                                                                      quick_repo, tmp_path,
                                                                      stop_daemons):
    # A daemon launched beside `start` (as one a killed command had begun)
    # may take the lock between the start's check and its own daemon's: the
    # start must connect to it rather than fail. The race is narrow, so it
    # is run many times.
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    failures = []
    for round_ in range(40):
        start = subprocess.Popen([str(torvy_binary), "daemon", "start"], cwd=quick_repo,
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
        time.sleep(round_ % 8 / 200)
        beside = subprocess.Popen([str(torvy_binary), "daemon", "launch"], cwd=quick_repo,
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out, _ = start.communicate(timeout=60)
        if start.returncode != 0:
            failures.append(out)
        assert torvy("daemon", "shutdown", cwd=quick_repo).returncode == 0
        # On a loaded machine the launch beside may reach the lock only after
        # that shutdown and run as the next daemon: stop that one too.
        deadline = time.monotonic() + 60
        while beside.poll() is None and time.monotonic() < deadline:
            try:
                beside.wait(timeout=2)
            except subprocess.TimeoutExpired:
                torvy("daemon", "shutdown", cwd=quick_repo)
        assert beside.poll() is not None, "the launch beside kept running"
    assert not failures, failures


def test_autolaunch_can_be_prevented(torvy, quick_repo, tmp_path, stop_daemons):
    result = torvy("daemon", "start", cwd=quick_repo, env={"TORVY_TEST_NO_AUTOLAUNCH": "1"})
    assert result.returncode == 2
    # An internal error: the user gets a reference file with the reason.
    reports = "".join(p.read_text() for p in (daemon_dir(tmp_path) / "out").glob("*.yaml"))
    assert "Daemon launch prevented by environmental variable TORVY_TEST_NO_AUTOLAUNCH" \
        in reports, result.stdout
    assert not (daemon_dir(tmp_path) / "server.port").exists()
    result = torvy("daemon", "start", cwd=quick_repo, env={"TORVY_TEST_NO_AUTOLAUNCH": ""})
    assert result.returncode == 0, result.stdout + result.stderr


def test_mismatched_daemon_is_replaced_only_when_allowed(torvy, quick_repo, tmp_path,
                                                         stop_daemons):
    assert torvy("--monitor=false", "daemon", "start", cwd=quick_repo).returncode == 0
    files = daemon_dir(tmp_path)
    first = pid_of(files)
    refused = torvy("--monitor=true", "--allow-daemon-start=false", "daemon", "start",
                    cwd=quick_repo)
    assert refused.returncode == 2
    assert "Running daemon does not meet requirements" in refused.stdout
    assert "monitor: required" in refused.stdout
    assert pid_of(files) == first and alive(first)

    replaced = torvy("--monitor=true", "daemon", "start", cwd=quick_repo)
    assert replaced.returncode == 0, replaced.stdout + replaced.stderr
    assert pid_of(files) != first
    wait_for(lambda: not alive(first))


def test_dead_daemon_is_replaced(torvy, quick_repo, tmp_path, stop_daemons):
    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    files = daemon_dir(tmp_path)
    first = pid_of(files)
    os.kill(first, signal.SIGKILL)
    wait_for(lambda: not alive(first))
    # Its port, socket and pid files stay behind.
    assert (files / "server.port").exists()
    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    assert pid_of(files) != first
    assert alive(pid_of(files))


def test_stopped_daemon_is_killed_but_no_other_process(torvy, quick_repo, tmp_path,
                                                       stop_daemons):
    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    files = daemon_dir(tmp_path)
    daemon = pid_of(files)
    bystander = subprocess.Popen(["sleep", "300"])
    try:
        stop(daemon)
        # Another program's process named in the pid file is never signalled.
        (files / "server.pid").write_text(f"{bystander.pid}          ")
        started = time.monotonic()
        result = torvy("daemon", "shutdown", cwd=quick_repo)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Daemon stopped" in result.stdout
        assert time.monotonic() - started >= 2
        wait_for(lambda: not alive(daemon))
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()


def test_memory_snapshot_lands_where_the_user_asked(torvy, quick_repo, tmp_path, stop_daemons):
    missing = torvy("daemon", "dump-memory-snapshot", cwd=quick_repo)
    assert missing.returncode != 0
    no_daemon = torvy("daemon", "dump-memory-snapshot", "heap.pb.gz", cwd=quick_repo)
    assert no_daemon.returncode == 2
    assert "Daemon is not running and --allow-daemon-start is false" in no_daemon.stdout

    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    result = torvy("daemon", "dump-memory-snapshot", "heap.pb.gz", cwd=quick_repo)
    if os.environ.get("TORVY_TEST_SANITIZER"):
        # Sanitizer builds leave tcmalloc out, and say so.
        assert result.returncode == 2, result.stdout + result.stderr
        assert "Heap snapshots need the tcmalloc allocator" in result.stdout
        return
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Successfully dumped memory snapshot to heap.pb.gz" in result.stdout
    snapshot = quick_repo / "heap.pb.gz"
    assert snapshot.is_file() and snapshot.stat().st_size > 0
    assert not (daemon_dir(tmp_path) / "snapshots" / "heap.pb.gz").exists()


def test_debug_replays_the_daemons_records_into_the_client_log(torvy, quick_repo, tmp_path,
                                                                stop_daemons):
    assert torvy("--debug", "daemon", "start", cwd=quick_repo).returncode == 0
    result = torvy("--debug", "daemon", "shutdown", cwd=quick_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    log = (daemon_dir(tmp_path) / "logs" / "cli.log").read_text()
    replayed = [line for line in log.splitlines() if line.endswith("[DAEMON]")]
    assert any("Shutdown daemon" in line for line in replayed), log


def run_quickly(torvy_binary, args, cwd, tmp_path, limit=20):
    """Runs torvy; the generous limit stands for "at once": the faults these
    tests make cost 22 s and more before."""
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    return subprocess.run([str(torvy_binary), *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=limit)


def test_a_hung_daemon_is_said_and_replaced(torvy_binary, torvy, quick_repo, tmp_path,
                                            stop_daemons):
    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    files = daemon_dir(tmp_path)
    hung = pid_of(files)
    stop(hung)
    try:
        result = run_quickly(torvy_binary, ["daemon", "start"], quick_repo, tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "The daemon does not answer; restarting it" in result.stdout
        assert "Internal Error" not in result.stdout
        wait_for(lambda: not alive(hung))
        assert alive(pid_of(files)) and pid_of(files) != hung
    finally:
        if alive(hung):
            os.kill(hung, signal.SIGKILL)


# What a client (an editor, a git hook) waits for an answer at most: the
# status deadline (1.5 s) and a new daemon's start fit well inside it; the
# connection wait before the status call (5 s more) does not.
CLIENT_DEADLINE = 5


def test_a_hung_daemon_is_replaced_before_the_clients_deadline(torvy_binary, torvy, quick_repo,
                                                               tmp_path, stop_daemons):
    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    files = daemon_dir(tmp_path)
    hung = pid_of(files)
    stop(hung)
    try:
        result = run_quickly(torvy_binary, ["daemon", "start"], quick_repo, tmp_path,
                             limit=CLIENT_DEADLINE)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "The daemon does not answer; restarting it" in result.stdout
    finally:
        if alive(hung):
            os.kill(hung, signal.SIGKILL)


def test_status_asks_the_daemon(torvy_binary, torvy, quick_repo, tmp_path, stop_daemons):
    assert torvy("daemon", "start", cwd=quick_repo).returncode == 0
    files = daemon_dir(tmp_path)
    hung = pid_of(files)
    stop(hung)
    try:
        result = run_quickly(torvy_binary, ["daemon", "status"], quick_repo, tmp_path,
                             limit=CLIENT_DEADLINE)
        assert result.returncode == 1, result.stdout + result.stderr
        assert f"Daemon not answering (pid: {hung})" in result.stdout
        assert "Daemon running" not in result.stdout
        os.kill(hung, signal.SIGCONT)
        answering = run_quickly(torvy_binary, ["daemon", "status"], quick_repo, tmp_path)
        assert answering.returncode == 0, answering.stdout + answering.stderr
        assert f"Daemon running (pid: {hung}" in answering.stdout
    finally:
        if alive(hung):
            os.kill(hung, signal.SIGKILL)


def test_a_hung_daemon_of_another_build_is_replaced(torvy_binary, torvy, quick_repo, tmp_path,
                                                    stop_daemons):
    # Another build, elsewhere: a copy made later reports another version.
    other = tmp_path / "elsewhere" / "torvy"
    other.parent.mkdir()
    shutil.copy2(torvy_binary, other)
    os.utime(other, (time.time() + 100, time.time() + 100))
    started = run_quickly(other, ["daemon", "start"], quick_repo, tmp_path, limit=120)
    assert started.returncode == 0, started.stdout + started.stderr
    files = daemon_dir(tmp_path)
    hung = pid_of(files)
    stop(hung)
    try:
        result = run_quickly(torvy_binary, ["daemon", "start"], quick_repo, tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Internal Error" not in result.stdout
        wait_for(lambda: not alive(hung))
        assert pid_of(files) != hung
        assert os.path.realpath(f"/proc/{pid_of(files)}/exe") == os.path.realpath(torvy_binary)
    finally:
        if alive(hung):
            os.kill(hung, signal.SIGKILL)


def test_a_daemon_that_cannot_start_says_why_at_once(torvy_binary, quick_repo, tmp_path):
    files_env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    subprocess.run([str(torvy_binary), "daemon", "status"], cwd=quick_repo, env=files_env,
                   capture_output=True, timeout=60)
    # The daemon refuses a directory that is a link, not a directory of the
    # user's own; the client goes through it all the same.
    files = daemon_dir(tmp_path)
    real = files.parent / (files.name + "-real")
    files.rename(real)
    files.symlink_to(real)
    logs = real / "logs"
    logs.mkdir(exist_ok=True)
    # A stale, longer log from before is not left in the new one.
    (logs / "daemon_stderr.log").write_text("stale line\n" * 1000)
    result = run_quickly(torvy_binary, ["--color=false", "daemon", "start"], quick_repo,
                         tmp_path)
    assert "stale line" not in (logs / "daemon_stderr.log").read_text()
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("\u2716 The daemon could not start: "), result.stdout
    assert "must be a directory of your own" in result.stdout
    assert "Internal Error" not in result.stdout
    # The daemon's own styling is not passed on, neither raw nor mangled.
    assert "\x1b" not in result.stdout and "\ufffd" not in result.stdout, repr(result.stdout)


# A linter that says it began in `marker` and then runs until `hold` is
# gone: a test kills the daemon mid-lint without racing a fixed sleep, and
# lets the next run end at once.
HELD_LINTER = """version: 0.1
daemon:
  idle_timeout: 60s
lint:
  enabled: [slow]
  definitions:
    - name: slow
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: sh -c 'touch {marker}; while [ -e {hold} ]; do sleep 0.02; done' ${{target}}
          success_codes: [0, 1]
"""


@pytest.mark.parametrize("output", ["text", "json"])
def test_a_daemon_killed_during_a_check_is_said_and_the_check_runs_again(
        torvy_binary, torvy, daemon_repo, tmp_path, git, output):
    marker, hold = tmp_path / "linting", tmp_path / "hold"
    (daemon_repo / ".torvy" / "torvy.yaml").write_text(HELD_LINTER.format(marker=marker,
                                                                          hold=hold))
    (daemon_repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=daemon_repo)
    git("commit", "-q", "-m", "set up", cwd=daemon_repo)
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    hold.touch()
    try:
        check = subprocess.Popen([str(torvy_binary), "--color=false", "check", "--all",
                                  "--no-progress", f"--output={output}"], cwd=daemon_repo,
                                 env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(marker.exists, limit=120)
        files = daemon_dir(tmp_path)
        first = pid_of(files)
        os.kill(first, signal.SIGKILL)
        marker.unlink()
        hold.unlink()
        out, err = check.communicate(timeout=120)
        notices = out
        if output == "json":
            # Standard output stays one JSON document, of the second run.
            assert json.loads(out)["checkStats"]["fileCount"], out
            notices = err
        assert "The daemon stopped unexpectedly; restarting" in notices, out + err
        assert "Internal Error" not in out + err
        assert check.returncode == 0, out + err
        # The check ran again, on a new daemon.
        assert marker.exists()
        assert pid_of(files) != first and alive(pid_of(files))
    finally:
        hold.unlink(missing_ok=True)
        torvy("daemon", "shutdown", cwd=daemon_repo)


# The same wait as HELD_LINTER's, in a formatter that leaves its file as it
# is: `check` and `fmt` both run it.
HELD_FORMATTER = """version: 0.1
daemon:
  idle_timeout: 60s
lint:
  enabled: [held]
  definitions:
    - name: held
      files: [ALL]
      commands:
        - name: format
          output: rewrite
          formatter: true
          run: sh -c 'touch {marker}; while [ -e {hold} ]; do sleep 0.02; done; cat "$0"' ${{target}}
          success_codes: [0]
          read_output_from: stdout
          in_place: false
          batch: false
          cache_results: false
          disable_upstream: true
"""


def held_command(torvy_binary, repo, tmp_path, git, config, *args):
    """Commits one file under `config` and starts torvy with `args` on it;
    returns the process, the tool's marker and its hold file (held)."""
    marker, hold = tmp_path / "linting", tmp_path / "hold"
    (repo / ".torvy" / "torvy.yaml").write_text(config.format(marker=marker, hold=hold))
    (repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "set up", cwd=repo)
    hold.touch()
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    process = subprocess.Popen([str(torvy_binary), "--color=false", *args, "--no-progress"],
                               cwd=repo, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    return process, marker, hold


# What a daemon that stopped answering under a command may cost it at most,
# from the stop to the command's end on a new daemon: the watch notices it
# within about 5 s, and the start of the next daemon and the tool's run again
# take a moment more.
HUNG_DAEMON_LIMIT = 15


@pytest.fixture
def held(torvy_binary, torvy, daemon_repo, tmp_path, git):
    """Starts torvy with arguments on a held formatter, and stops daemons;
    afterwards ends the command, frees the tool and kills a stopped daemon."""
    runs, stopped = [], []

    def start(*args):
        runs.append(held_command(torvy_binary, daemon_repo, tmp_path, git, HELD_FORMATTER,
                                 *args))
        return runs[-1]

    def stop_daemon(pid):
        stopped.append(pid)
        stop(pid)

    yield start, stop_daemon
    for process, _, hold in runs:
        process.kill()
        process.wait()
        hold.unlink(missing_ok=True)
    for pid in stopped:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    torvy("daemon", "shutdown", cwd=daemon_repo)


@pytest.mark.parametrize("command,how", [
    ("check", "hung"),
    ("fmt", "killed"),
    ("fmt", "hung"),
])
def test_a_daemon_lost_under_a_command_is_said_and_the_command_goes_on(
        held, daemon_repo, tmp_path, command, how):
    start, stop_daemon = held
    process, marker, hold = start(command, "--all")
    hung = how == "hung"
    wait_for(marker.exists, limit=120)
    files = daemon_dir(tmp_path)
    first = pid_of(files)
    if hung:
        stop_daemon(first)
    else:
        os.kill(first, signal.SIGKILL)
    marker.unlink()
    hold.unlink()
    out, err = process.communicate(timeout=HUNG_DAEMON_LIMIT if hung else 120)
    said = ("The daemon stopped answering; restarting it" if hung
            else "The daemon stopped unexpectedly; restarting")
    assert said in out, out + err
    assert "Internal Error" not in out
    assert process.returncode == 0, out + err
    # The command ran again, on a new daemon; the hung one is gone.
    assert marker.exists()
    wait_for(lambda: not alive(first))
    assert pid_of(files) != first and alive(pid_of(files))
    assert (daemon_repo / "a.txt").read_text() == "text\n"


def test_a_daemon_hung_under_a_ci_check_ends_it_plainly(held, tmp_path):
    # A CI run stops its daemon as it ends, so it does not run again on a new one.
    start, stop_daemon = held
    process, marker, hold = start("check", "--ci", "--all")
    wait_for(marker.exists, limit=120)
    hung = pid_of(daemon_dir(tmp_path))
    stop_daemon(hung)
    hold.unlink()
    out, err = process.communicate(timeout=HUNG_DAEMON_LIMIT)
    assert process.returncode == 1, out + err
    assert "\u2716 The daemon stopped answering, so it was stopped; run the command again " \
        "(its logs are in " in out, out + err
    assert "Internal Error" not in out
    wait_for(lambda: not alive(hung))


def thread_count(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError(f"no thread count for {pid}")


# The most jobs a session runs at once, whatever --jobs asks for.
MOST_JOBS = 128


@pytest.mark.parametrize("jobs", [2000, 100000])
def test_a_huge_job_count_is_said_and_costs_a_bounded_number_of_threads(
        torvy_binary, torvy, daemon_repo, tmp_path, git, jobs):
    process, marker, hold = held_command(torvy_binary, daemon_repo, tmp_path, git,
                                         HELD_LINTER, "check", "--all", f"--jobs={jobs}")
    try:
        # The session's workers are all there while its one file is linted.
        wait_for(marker.exists, limit=60)
        threads = thread_count(pid_of(daemon_dir(tmp_path)))
        hold.unlink()
        out, err = process.communicate(timeout=60)
        assert threads < 400, threads
        assert process.returncode == 0, out + err
        assert out.startswith(f"! --jobs {jobs} is more than Torvy runs at once; "
                              f"running {MOST_JOBS} jobs\n"), out
        assert "Internal Error" not in out
    finally:
        process.kill()
        process.wait()
        hold.unlink(missing_ok=True)
        torvy("daemon", "shutdown", cwd=daemon_repo)


HELPER_LINTER = """version: 0.1
daemon:
  idle_timeout: 60s
lint:
  enabled: [helper]
  definitions:
    - name: helper
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: sh -c 'sleep 1000 & echo $! > {helpers}/.$$; mv {helpers}/.$$ {helpers}/$$; wait' ${{target}}
          success_codes: [0, 1]
"""


@pytest.mark.parametrize("how", ["killed", "shut down"])
def test_a_gone_daemons_tools_do_not_outlive_it(torvy_binary, torvy, daemon_repo, tmp_path,
                                                git, how):
    # Each run of the tool notes its helper's pid in a file of its own.
    helpers = tmp_path / "helpers"
    helpers.mkdir()
    (daemon_repo / ".torvy" / "torvy.yaml").write_text(HELPER_LINTER.format(helpers=helpers))
    (daemon_repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=daemon_repo)
    git("commit", "-q", "-m", "set up", cwd=daemon_repo)
    bystander = subprocess.Popen(["sleep", "300"], start_new_session=True)
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    check = subprocess.Popen([str(torvy_binary), "check", "--all", "--no-progress"],
                             cwd=daemon_repo, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    sleepers = []
    try:
        wait_for(lambda: list(helpers.glob("[0-9]*")), limit=120)
        files = daemon_dir(tmp_path)
        daemon = pid_of(files)
        if how == "killed":
            # Held still, the check cannot start the next daemon itself when
            # its daemon dies, as it would by restarting it.
            os.kill(check.pid, signal.SIGSTOP)
            os.kill(daemon, signal.SIGKILL)
            wait_for(lambda: not alive(daemon))
            check.kill()
            check.wait()
            sleepers = [int(p.read_text()) for p in helpers.glob("[0-9]*")]
            # The helpers live on until the next daemon starts.
            assert all(alive(s) for s in sleepers)
            started = torvy("daemon", "start", cwd=daemon_repo)
            assert started.returncode == 0, started.stdout + started.stderr
        else:
            sleepers = [int(p.read_text()) for p in helpers.glob("[0-9]*")]
            stopped = torvy("daemon", "shutdown", cwd=daemon_repo)
            assert stopped.returncode == 0, stopped.stdout + stopped.stderr
        wait_for(lambda: not any(alive(s) for s in sleepers))
        assert bystander.poll() is None
    finally:
        check.kill()
        check.wait()
        torvy("daemon", "shutdown", cwd=daemon_repo)
        for sleeper in [int(p.read_text()) for p in helpers.glob("[0-9]*")]:
            if alive(sleeper):
                os.kill(sleeper, signal.SIGKILL)
        bystander.kill()
        bystander.wait()


@pytest.fixture
def short_temp():
    """A temporary directory of the test's own with a path short enough for
    a socket below it (the test's TMPDIR is too long for one)."""
    path = Path(tempfile.mkdtemp(prefix="tv", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_a_killed_daemons_socket_directory_is_swept_by_the_next(torvy, quick_repo, tmp_path,
                                                                short_temp):
    env = {"TMPDIR": str(short_temp)}
    try:
        assert torvy("daemon", "start", cwd=quick_repo, env=env).returncode == 0
        files = daemon_dir(tmp_path)
        socket = files / "server.socket"
        # The test's cache path is too long for a socket: it goes through a
        # link into a directory where TMPDIR says.
        assert socket.is_symlink(), list(files.iterdir())
        first_dir = Path(os.readlink(socket)).parent
        first = pid_of(files)
        assert first_dir.parent == short_temp, first_dir
        assert first_dir.name.startswith(f"torvy-socket-{first}-")
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: not alive(first))
        assert first_dir.exists()

        assert torvy("daemon", "start", cwd=quick_repo, env=env).returncode == 0
        assert not first_dir.exists()
        second_dir = Path(os.readlink(socket)).parent
        assert second_dir.parent == short_temp and second_dir.exists()
    finally:
        torvy("daemon", "shutdown", cwd=quick_repo, env=env)


def test_a_lock_held_by_another_program_is_said_plainly(torvy_binary, torvy, quick_repo,
                                                        tmp_path):
    torvy("daemon", "status", cwd=quick_repo)
    files = daemon_dir(tmp_path)
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'w'); fcntl.lockf(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True); time.sleep(300)\n", str(files / "server.lock")],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        result = run_quickly(torvy_binary, ["--color=false", "daemon", "start"], quick_repo,
                             tmp_path)
        assert result.returncode == 1, result.stdout + result.stderr
        assert result.stdout.startswith("\u2716 The daemon did not stop and could not be killed"), \
            result.stdout
        assert "Internal Error" not in result.stdout
        # Another program's process is never signalled.
        assert holder.poll() is None
    finally:
        holder.kill()
        holder.wait()


def test_a_new_pinned_version_replaces_the_daemon_at_the_next_command(torvy, daemon_repo,
                                                                      tmp_path, git):
    marker = tmp_path / "linted"
    config = daemon_repo / ".torvy" / "torvy.yaml"
    base = HELD_LINTER.format(marker=marker, hold=tmp_path / "never-held")
    config.write_text(base)
    (daemon_repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=daemon_repo)
    git("commit", "-q", "-m", "set up", cwd=daemon_repo)
    try:
        assert torvy("daemon", "start", cwd=daemon_repo).returncode == 0
        files = daemon_dir(tmp_path)
        first = pid_of(files)

        # A pin added where there was none: the daemon says that it stops
        # following the configuration, and the next command replaces it.
        config.write_text(base + "cli:\n  version: 1.0.0\n")
        log = files / "logs" / "daemon.log"
        wait_for(lambda: "this daemon stops following it until the next torvy command "
                         "replaces it" in log.read_text())
        checked = torvy("--color=false", "check", "--all", "--no-progress", cwd=daemon_repo)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        assert checked.stdout.startswith(
            "! The configuration now pins torvy 1.0.0 (it pinned none when the daemon "
            "started); restarting the daemon\n"), checked.stdout
        assert "Internal Error" not in checked.stdout
        # Served by the new daemon.
        assert marker.exists()
        wait_for(lambda: not alive(first))
        second = pid_of(files)
        assert second != first and alive(second)

        # The same pin again: the daemon stays.
        again = torvy("--color=false", "daemon", "start", cwd=daemon_repo)
        assert again.returncode == 0 and again.stdout == "", again.stdout
        assert pid_of(files) == second

        # Pinned to another version while replacing is not allowed: said, not done.
        config.write_text(base + "cli: {version: 2.0.0}\n")
        refused = torvy("--color=false", "--allow-daemon-start=false", "daemon", "start",
                        cwd=daemon_repo)
        assert refused.returncode == 1, refused.stdout + refused.stderr
        assert refused.stdout == (
            "\u2716 The configuration now pins torvy 2.0.0 (it pinned 1.0.0 when the daemon "
            "started); run `torvy daemon shutdown` to stop the daemon\n")
        assert pid_of(files) == second and alive(second)

        # The pin removed again.
        config.write_text(base)
        replaced = torvy("--color=false", "daemon", "start", cwd=daemon_repo)
        assert replaced.returncode == 0, replaced.stdout + replaced.stderr
        assert "now pins no torvy version (it pinned 1.0.0 when the daemon started)" \
            in replaced.stdout
        wait_for(lambda: not alive(second))
        assert alive(pid_of(files))
    finally:
        torvy("daemon", "shutdown", cwd=daemon_repo)


def scratch_dir_of(pid: int) -> Path:
    """The scratch directory a daemon holds locked."""
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = Path(os.readlink(fd))
        except OSError:
            continue
        if target.name == "lock" and target.parent.name.startswith("daemon-"):
            return target.parent
    raise AssertionError(f"daemon {pid} holds no scratch directory")


def test_a_killed_daemons_sandboxes_are_swept_but_a_live_daemons_stay(
        torvy_binary, torvy, daemon_repo, tmp_path, git):
    cache = tmp_path / "home" / ".cache" / "torvy"
    other = tmp_path / "other"
    other.mkdir()
    git("init", "-q", cwd=other)
    (other / ".torvy").mkdir()
    configure(other, "  idle_timeout: 60s\n")
    marker, hold = tmp_path / "linting", tmp_path / "hold"
    (daemon_repo / ".torvy" / "torvy.yaml").write_text(HELD_LINTER.format(marker=marker,
                                                                          hold=hold))
    (daemon_repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=daemon_repo)
    git("commit", "-q", "-m", "set up", cwd=daemon_repo)
    # A change: the check copies the file's older self for the comparison.
    (daemon_repo / "a.txt").write_text("changed\n")
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    hold.touch()
    try:
        # Another repository's daemon, alive throughout.
        assert torvy("daemon", "start", cwd=other).returncode == 0
        [other_files] = [p for p in cache.glob("repos*/*") if p.is_dir()]
        other_pid = pid_of(other_files)
        other_scratch = scratch_dir_of(other_pid)

        check = subprocess.Popen([str(torvy_binary), "--color=false", "check",
                                  "--no-progress"], cwd=daemon_repo, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(marker.exists, limit=120)
        [files] = [p for p in cache.glob("repos*/*") if p.is_dir() and p != other_files]
        first = pid_of(files)
        killed_scratch = scratch_dir_of(first)
        # The check's copies are in there.
        assert len(list(killed_scratch.iterdir())) > 1
        os.kill(first, signal.SIGKILL)
        hold.unlink()
        out, err = check.communicate(timeout=120)
        assert check.returncode == 0, out + err

        # The daemon that took over swept the dead one's copies only.
        assert not killed_scratch.exists()
        assert other_scratch.is_dir() and alive(other_pid)
        assert scratch_dir_of(other_pid) == other_scratch
        second_scratch = scratch_dir_of(pid_of(files))
    finally:
        hold.unlink(missing_ok=True)
        torvy("daemon", "shutdown", cwd=daemon_repo)
        torvy("daemon", "shutdown", cwd=other)
    # A daemon that stops on its own leaves nothing behind.
    wait_for(lambda: not second_scratch.exists() and not other_scratch.exists())


FULL_DISK = """set -u
mount -t tmpfs -o size=1m tmpfs "$1" || exit 77
head -c "$2" /dev/zero > "$1/fill"
shift 2
"$@"
"""


@pytest.mark.parametrize("filled_kb", [1024, 1000, 960])
def test_a_full_cache_disk_is_said_plainly(torvy_binary, daemon_repo, tmp_path, git, filled_kb):
    """The cache on a 1 MiB tmpfs of a private mount namespace, filled but for
    a few kilobytes: each fill runs out of space at another write."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    disk = tmp_path / "disk"
    disk.mkdir()
    (tmp_path / "full.sh").write_text(FULL_DISK)
    (daemon_repo / ".torvy" / "torvy.yaml").write_text(HELD_LINTER.format(marker="/dev/null", hold=tmp_path / "never-held"))
    (daemon_repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=daemon_repo)
    git("commit", "-q", "-m", "set up", cwd=daemon_repo)
    (daemon_repo / "a.txt").write_text("changed\n")
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF", TORVY_CACHE=str(disk / "cache"))
    # The daemon lives in the namespace too: the same shell stops it.
    script = f"'{torvy_binary}' --color=false check --no-progress; echo \"exit $?\"; " \
             f"'{torvy_binary}' daemon shutdown >/dev/null"
    result = subprocess.run(["unshare", "-rm", "sh", str(tmp_path / "full.sh"), str(disk),
                             str(filled_kb * 1024), "sh", "-c", script],
                            cwd=daemon_repo, env=env, capture_output=True, text=True,
                            timeout=120)
    if result.returncode == 77 or "unshare:" in result.stderr:
        pytest.skip(f"no private tmpfs here: {result.stderr}")
    # Into a pipe, with colour off: plain text only.
    assert "\x1b" not in result.stdout and "\ufffd" not in result.stdout, repr(result.stdout)
    lines = result.stdout.splitlines()
    assert len(lines) == 2 and lines[1] == "exit 1", result.stdout + result.stderr
    assert lines[0].startswith("\u2716 "), lines
    assert ("is full" in lines[0] and "free some space there (`torvy cache clean` removes "
            "Torvy's cache) and run the command again" in lines[0]), lines
    assert "Internal Error" not in result.stdout


# The cache on a tmpfs of private mount and process namespaces, so that the
# processes left at the end are this test's alone: the cache a first check
# made (the default plugin unpacked) is copied there, then the disk is
# filled to the last byte and a new daemon must start on it. The first
# check runs outside: as an ordinary user the namespaces are a user's own,
# in which the host's directories seem to belong to nobody, and no linter
# runs below them.
DAEMON_ON_A_FULL_DISK = """set -u
cp -a "$TORVY_CACHE" "$2/warm-cache" 2>/dev/null
mount -t tmpfs -o size=16m tmpfs "$TORVY_CACHE" || exit 77
cp -a "$2/warm-cache/." "$TORVY_CACHE/" 2>/dev/null
torvy=$1 out=$2
# Whatever the daemon frees of its old files is taken again at once.
(while :; do cat /dev/zero >> "$TORVY_CACHE/fill" 2>/dev/null; sleep 0.001; done) &
filler=$!
sleep 0.5
"$torvy" --color=false check --all --no-progress --output=json \\
  --output-file="$out/results.json" > "$out/stdout" 2> "$out/stderr"
echo $? > "$out/rc"
kill $filler
sleep 1
ps -eo args | grep '[d]aemon launch' > "$out/left"
exit 0
"""


def test_a_daemon_started_on_a_full_disk_says_so_and_is_not_left_behind(
        torvy_binary, daemon_repo, tmp_path, git):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    (daemon_repo / ".torvy" / "torvy.yaml").write_text(
        HELD_LINTER.format(marker="/dev/null", hold=tmp_path / "never-held"))
    (daemon_repo / "a.txt").write_text("text\n")
    git("add", "-A", cwd=daemon_repo)
    git("commit", "-q", "-m", "set up", cwd=daemon_repo)
    cache, out = tmp_path / "cache", tmp_path / "out"
    cache.mkdir()
    out.mkdir()
    (tmp_path / "full.sh").write_text(DAEMON_ON_A_FULL_DISK)
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF", TORVY_CACHE=str(cache))
    warm = subprocess.run([str(torvy_binary), "--color=false", "check", "--all", "--no-progress"],
                          cwd=daemon_repo, env=env, capture_output=True, text=True, timeout=120)
    (out / "warm").write_text(warm.stdout + warm.stderr)
    subprocess.run([str(torvy_binary), "daemon", "shutdown"], cwd=daemon_repo, env=env,
                   capture_output=True, timeout=60)
    result = subprocess.run(["unshare", "-rmp", "--fork", "--mount-proc", "sh",
                             str(tmp_path / "full.sh"), str(torvy_binary), str(out)],
                            cwd=daemon_repo, env=env, capture_output=True, text=True,
                            timeout=240)
    if result.returncode == 77 or "unshare:" in result.stderr:
        pytest.skip(f"no private tmpfs here: {result.stderr}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "No issues" in (out / "warm").read_text(), (out / "warm").read_text()
    stderr = (out / "stderr").read_text()
    assert (out / "rc").read_text().strip() == "1", stderr
    # The error's document is in the results file, the line for the person
    # who ran it on standard error, and nothing of the logging library's own.
    assert (out / "stdout").read_text() == ""
    document = json.loads((out / "results.json").read_text())
    assert "is full" in document["user_exception"], document
    assert stderr.startswith("\u2716 The daemon could not start: the disk of "), stderr
    assert "free some space there (`torvy cache clean`" in stderr
    assert "LOG ERROR" not in stderr
    assert len(stderr.splitlines()) == 1, stderr
    assert (out / "left").read_text() == ""
