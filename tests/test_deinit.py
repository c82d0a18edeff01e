"""`torvy deinit`: a repository set up with git hooks, the single-player
exclude entries and a running daemon is left as if it had never been set
up; refusals, failures and repositories without git."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env
from test_analytics import Recorder, analytics_env
from test_git_hooks import HookRepo, hooks_yaml

DONE = {
    "hooks": "✔ Uninstalled torvy git hooks\n",
    "exclude": "✔ Restored gitignores\n",
    "daemon": "✔ Shut down daemon\n",
    "cache": "✔ Removed cache directory\n",
    "torvy": "✔ Removed torvy from your repository\n",
}


class SetUp(HookRepo):
    """A repository whose git hooks the program manages, hidden from git by
    the single-player entries, beside an exclude line of the user's."""

    def __init__(self, tmp_path, root, binary, hooks_path=None):
        super().__init__(tmp_path, root, binary)
        self.configure(hooks_yaml(("stamp", "true", ["pre-commit"])))
        self.exclude = root / ".git" / "info" / "exclude"
        self.exclude.parent.mkdir(parents=True, exist_ok=True)
        self.exclude.write_text("# the user's own\n*.bak\n")
        if hooks_path:
            self.git("config", "core.hooksPath", hooks_path, check=True)
        for args in (["config", "hide"], ["git-hooks", "sync"]):
            result = self.torvy(*args)
            assert result.returncode == 0, result.stdout + result.stderr
        assert "/.torvy" in self.exclude.read_text()
        assert self.hooks_dir().name == "git-hooks"
        self.cache_dir = Path(self.torvy("cache").stdout.strip())
        assert self.cache_dir.is_dir()
        self.daemon = None

    def start_daemon(self):
        self.daemon = subprocess.Popen([str(self.binary), "daemon", "launch"], cwd=self.root,
                                       env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
        end = time.monotonic() + 60
        while not (self.cache_dir / "server.port").exists():
            assert self.daemon.poll() is None, self.daemon.communicate()
            assert time.monotonic() < end, "the daemon did not start"
            time.sleep(0.05)

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()


@pytest.fixture
def set_up(tmp_path, repo, torvy_binary):
    project = SetUp(tmp_path, repo, torvy_binary)
    yield project
    project.stop_daemon()


def test_deinit_with_a_running_daemon_leaves_no_trace(set_up):
    set_up.start_daemon()
    segment, mixpanel = Recorder(), Recorder()
    try:
        result = set_up.torvy("deinit", "-y", env=analytics_env(segment, mixpanel))
    finally:
        segment.close()
        mixpanel.close()
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "".join(DONE.values())
    assert set_up.daemon.wait(timeout=30) is not None
    assert not set_up.cache_dir.exists()
    assert not (set_up.root / ".torvy").exists()
    assert set_up.config("core.hooksPath") is None
    assert set_up.exclude.read_text() == "# the user's own\n*.bak\n"

    tracks = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
    deinit = [t["properties"] for t in tracks if t["event"] == "deinit"]
    assert len(deinit) == 1, tracks
    assert deinit[0]["exit_code"] == "0"
    assert deinit[0]["duration"].isdigit()

    # The repository is no longer set up: a second deinit does not run.
    again = set_up.torvy("deinit", "-y")
    assert again.returncode == 1
    assert "✖ Please run 'torvy init' to setup torvy in this repository." in again.stdout
    assert "✔" not in again.stdout


def test_deinit_gives_back_the_hooks_path_it_took_over(tmp_path, repo, torvy_binary):
    project = SetUp(tmp_path, repo, torvy_binary, hooks_path=".husky")
    assert project.config("torvy.previousHooksPath") == ".husky"
    result = project.torvy("deinit", "--yes")
    assert result.returncode == 0, result.stdout + result.stderr
    assert project.config("core.hooksPath") == ".husky"
    assert project.config("torvy.previousHooksPath") is None


@pytest.mark.parametrize("answer,code,line", [
    ("n\n", 0, "Cancelling deinit\n"),
    ("maybe\nno\n", 0, "Cancelling deinit\n"),
    # No terminal and no answer: nothing is taken for a yes.
    ("", 1, "Cancelling deinit: no answer was given before the input ended"),
])
def test_deinit_without_yes_asks_first(set_up, answer, code, line):
    result = subprocess.run([str(set_up.binary), "deinit"], cwd=set_up.root, env=set_up.env,
                            input=answer, capture_output=True, text=True, timeout=120)
    assert result.returncode == code, result.stdout + result.stderr
    assert "This will remove torvy from your repo. Are you sure you want to proceed?" \
        in result.stdout
    assert line in result.stdout
    assert "✔" not in result.stdout
    assert (set_up.root / ".torvy" / "torvy.yaml").exists()
    assert set_up.cache_dir.exists()
    assert set_up.config("core.hooksPath")


def test_deinit_answered_yes(set_up):
    result = subprocess.run([str(set_up.binary), "deinit"], cwd=set_up.root, env=set_up.env,
                            input="y\n", capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith("".join(DONE.values()))
    assert not (set_up.root / ".torvy").exists()


class Unremovable:
    """Keeps `file` from being removed: a read-only directory stops a user,
    only the immutable attribute stops root."""

    def __init__(self, file: Path):
        self.file = file

    def __enter__(self):
        if os.geteuid() != 0:
            self.file.parent.chmod(0o500)
        elif subprocess.run(["chattr", "+i", str(self.file)],
                            capture_output=True).returncode != 0:
            pytest.skip("the file system cannot pin a file")
        return self

    def __exit__(self, *exc):
        if os.geteuid() != 0:
            self.file.parent.chmod(0o700)
        else:
            subprocess.run(["chattr", "-i", str(self.file)], check=True)


def test_a_cache_that_cannot_be_removed_fails_the_run_but_torvy_still_goes(set_up):
    stuck = set_up.cache_dir / "stuck" / "file"
    stuck.parent.mkdir(parents=True)
    stuck.write_text("x")
    with Unremovable(stuck):
        result = set_up.torvy("deinit", "-y")
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [DONE[k].rstrip("\n") for k in ("hooks", "exclude", "daemon")]
    assert lines[3].startswith(f"✖ Failed to remove cache directory {set_up.cache_dir}: ")
    assert lines[4:] == [DONE["torvy"].rstrip("\n"), "✖ Deinit completed with failures."]
    assert not (set_up.root / ".torvy").exists()
    assert stuck.exists()


def test_deinit_works_with_a_configuration_that_no_longer_loads(set_up):
    (set_up.root / ".torvy" / "torvy.yaml").write_text("version: 0.1\nlint: [\n")
    result = set_up.torvy("deinit", "-y")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "".join(DONE.values())
    assert set_up.config("core.hooksPath") is None


def test_deinit_of_a_torvy_root_without_git(torvy_binary, tmp_path):
    root = tmp_path / "plain"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    env = isolated_env(tmp_path)
    env.update(TORVY_CACHE=str(tmp_path / "cache"), TORVY_TELEMETRY="OFF",
               TORVY_CLI_COLOR="false")
    cache = subprocess.run([str(torvy_binary), "cache"], cwd=root, env=env,
                           capture_output=True, text=True, timeout=120)
    assert cache.returncode == 0, cache.stdout + cache.stderr
    result = subprocess.run([str(torvy_binary), "deinit", "-y"], cwd=root, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == DONE["daemon"] + DONE["cache"] + DONE["torvy"]
    assert not (root / ".torvy").exists()
    assert not Path(cache.stdout.strip()).exists()
