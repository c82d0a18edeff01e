"""Shared fixtures: the built binary and throw-away git repositories."""

import atexit
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from loopback_services import LOOPBACK_SERVICES  # noqa: E402

from fake_backend import FakeBackend  # noqa: E402


@pytest.fixture(scope="session")
def torvy_binary() -> Path:
    binary = os.environ.get("TORVY_BINARY")
    assert binary, "TORVY_BINARY must name the built torvy program (run through ctest)"
    path = Path(binary)
    assert path.is_file(), f"{path} does not exist"
    return path


@pytest.fixture
def repo(tmp_path: Path) -> Path:
    """An empty git repository with one commit, isolated from the user's settings."""
    root = tmp_path / "repo"
    root.mkdir()
    env = isolated_env(tmp_path)
    git = lambda *args: subprocess.run(["git", *args], cwd=root, env=env, check=True,
                                       capture_output=True)
    git("init", "-q", "-b", "main")
    (root / "README.md").write_text("hello\n")
    git("add", "README.md")
    git("commit", "-q", "-m", "initial")
    return root


CI_MARKERS = {
    "CI", "BUILD_ID", "BUILD_TAG", "JENKINS_URL", "TF_BUILD", "bamboo.buildKey", "BUILDKITE",
    "CIRCLECI", "CIRRUS_CI", "CODEBUILD_BUILD_ID", "GITHUB_ACTIONS", "GITHUB_RUN_ID",
    "GITHUB_RUN_NUMBER", "GITHUB_JOB", "GITLAB_CI", "HEROKU_TEST_RUN_ID", "TEAMCITY_VERSION",
    "TRAVIS",
}




_DOWN_BACKEND = []


def down_backend_address() -> str:
    """The backend every test talks to unless it starts one of its own: a
    stand-in whose every call answers UNAVAILABLE, the way a backend that is
    down answers. A closed port would do the same only after each client's
    wait for its channel (5 seconds), which added up to minutes of the suite.
    Tests of an unreachable backend name the closed port themselves."""
    if not os.environ.get("TORVY_FAKE_EDGE_SERVER"):
        return LOOPBACK_SERVICES["TORVY_API_ADDRESS"]
    if not _DOWN_BACKEND:
        backend = FakeBackend(Path(tempfile.mkdtemp(prefix="down-backend-")))
        address, _ = backend.start(code=14)
        atexit.register(backend.stop)
        _DOWN_BACKEND.append(address)
    return _DOWN_BACKEND[0]


def isolated_env(tmp_path: Path) -> dict:
    """An environment whose home, cache, temporary files and git identity live
    under tmp_path, apart from every other process of the user."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    # A CI runner's own markers would switch the program into CI behaviour.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TORVY_") and k not in CI_MARKERS}
    env.update(
        HOME=str(home),
        TMPDIR=str(tmp),
        XDG_CACHE_HOME=str(home / ".cache"),
        GIT_CONFIG_NOSYSTEM="1",
        GIT_AUTHOR_NAME="Test",
        GIT_AUTHOR_EMAIL="test@example.com",
        GIT_COMMITTER_NAME="Test",
        GIT_COMMITTER_EMAIL="test@example.com",
    )
    # Error reports, analytics and flag requests go to a closed loopback
    # port unless a test starts a server of its own.
    env.update(LOOPBACK_SERVICES)
    env["TORVY_API_ADDRESS"] = down_backend_address()
    return env


@pytest.fixture
def backend(tmp_path):
    """A fake backend of the test's own; a test file may define its own."""
    fake = FakeBackend(tmp_path)
    yield fake
    fake.stop()


@pytest.fixture
def run(torvy_binary, tmp_path):
    """Runs torvy with arguments in a directory; returns the completed process."""

    def _run(*args, cwd=None, env=None, input=None):
        full_env = isolated_env(tmp_path)
        if env:
            full_env.update(env)
        # None unsets a variable, e.g. a loopback default the test must not have.
        full_env = {k: v for k, v in full_env.items() if v is not None}
        return subprocess.run([str(torvy_binary), *args], cwd=cwd or tmp_path, env=full_env,
                              input=input, capture_output=True, text=True, timeout=120)

    return _run


@pytest.fixture
def on_terminal(torvy_binary, tmp_path):
    """Runs torvy with a pseudo-terminal as its standard input and output, as
    in a user's shell; returns the exit code and everything it wrote there."""

    def _on_terminal(*args, cwd, env=None):
        full_env = isolated_env(tmp_path)
        full_env.update({"TORVY_TELEMETRY": "OFF", "TERM": "xterm-256color", **(env or {})})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        leader, follower = pty.openpty()
        try:
            process = subprocess.Popen([str(torvy_binary), *args], cwd=cwd, env=full_env,
                                       stdin=follower, stdout=follower,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        finally:
            os.close(follower)
        chunks = []
        try:
            # Until the program has exited and its output is drained; a daemon
            # it started may hold the terminal longer.
            deadline = time.monotonic() + 120
            while True:
                if time.monotonic() > deadline:
                    process.kill()
                    pytest.fail("the program did not finish within two minutes")
                ready, _, _ = select.select([leader], [], [], 0.1)
                if not ready:
                    if process.poll() is not None:
                        break
                    continue
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            code = process.wait(timeout=120)
        finally:
            os.close(leader)
        return code, b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")

    return _on_terminal


@pytest.fixture
def torvy(run):
    """Runs torvy with analytics off."""

    def _torvy(*args, cwd, env=None, input=None):
        full_env = {"TORVY_TELEMETRY": "OFF"}
        full_env.update(env or {})
        return run(*args, cwd=cwd, env=full_env, input=input)

    return _torvy


@pytest.fixture
def git(tmp_path):
    """Runs git in a directory with the tests' isolated settings."""
    env = isolated_env(tmp_path)

    def _git(*args, cwd, check=True):
        return subprocess.run(["git", *args], cwd=cwd, env=env, check=check,
                              capture_output=True, text=True, timeout=120)

    return _git


TORVY_YAML = "version: 0.1\ncli:\n  version: 1.22.2\n"

# What `torvy init -y` enables in a repository with a README, a shell
# script and shfmt's settings: markdownlint from the npm registry, and
# shellcheck and shfmt from the system.
INIT_SEED_FILES = {
    "README.md": "hello\n",
    "ok.sh": '#!/bin/bash\necho "$1"\n',
    ".editorconfig": "[*.sh]\nswitch_case_indent = true\n",
}


@pytest.fixture(scope="session")
def init_installs(torvy_binary, tmp_path_factory) -> Path:
    """The linter installs (the cache's tools folder) that a real `torvy init
    -y` makes in a repository of INIT_SEED_FILES, made once per test process.
    Tests that are not about installing copy them into their own cache with
    `seed_linter_installs`; nothing writes into this folder afterwards."""
    base = tmp_path_factory.mktemp("init-installs")
    root = base / "repo"
    root.mkdir()
    env = isolated_env(base)
    env.update(TORVY_CACHE=str(base / "cache"), TORVY_TELEMETRY="OFF")
    git = lambda *args: subprocess.run(["git", *args], cwd=root, env=env, check=True,
                                       capture_output=True, timeout=120)
    git("init", "-q", "-b", "main")
    for name, text in INIT_SEED_FILES.items():
        (root / name).write_text(text)
    git("add", "-A")
    git("commit", "-q", "-m", "initial")
    run = lambda *args: subprocess.run([str(torvy_binary), *args], cwd=root, env=env,
                                       capture_output=True, text=True, timeout=300)
    try:
        init = run("init", "-y", "--no-progress")
        assert init.returncode == 0, init.stdout + init.stderr
    finally:
        # Nothing may still be writing into the installs once they are copied.
        run("daemon", "shutdown")
    tools = base / "cache" / "tools"
    assert list(tools.glob("markdownlint/*.marker")), "init installed no markdownlint"
    return tools


def seed_linter_installs(installs: Path, cache: Path) -> None:
    """Copies the installs of `init_installs` into `cache` of one test: its
    runs find the linters installed, as on a machine that ran init before."""
    shutil.copytree(installs, cache / "tools", symlinks=True)


@pytest.fixture
def remote(tmp_path, git) -> Path:
    """A bare repository whose main branch holds README.md and a torvy set-up."""
    seed = tmp_path / "seed"
    (seed / ".torvy").mkdir(parents=True)
    (seed / ".torvy" / "torvy.yaml").write_text(TORVY_YAML)
    (seed / "README.md").write_text("hello\n")
    git("init", "-q", "-b", "main", cwd=seed)
    git("add", ".", cwd=seed)
    git("commit", "-q", "-m", "initial", cwd=seed)
    bare = tmp_path / "origin.git"
    git("clone", "-q", "--bare", str(seed), str(bare), cwd=tmp_path)
    return bare


@pytest.fixture
def clone(tmp_path, git, remote) -> Path:
    """A clone of `remote` over file://, on main tracking origin/main."""
    work = tmp_path / "work"
    git("clone", "-q", remote.as_uri(), str(work), cwd=tmp_path)
    return work
