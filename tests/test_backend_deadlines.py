"""Commands that ask the backend for versions against one that completes
the HTTP/2 handshake and never answers: each goes on without the answer,
with the versions the program knows, and says so."""

import subprocess

import pytest

from conftest import isolated_env
from silent_backend import SilentBackend

NOTICE = "The Torvy backend did not answer within 10 s"


@pytest.fixture
def silent():
    backend = SilentBackend()
    yield backend
    backend.stop()


@pytest.mark.parametrize("config,args,expect_in_config,expect_out", [
    # The default plugin's release and the validated versions are asked for.
    (None, ["init", "-n"], "    - shellcheck\n", "1 linter was enabled"),
    ("version: 0.1\nlint:\n  enabled: []\n", ["check", "enable", "shellcheck"],
     "    - shellcheck\n", "1 linter was enabled:\n  shellcheck\n"),
    ("version: 0.1\nlint:\n  enabled: []\n", ["upgrade", "--dry-run", "check"], None,
     "1 linter upgrade found"),
], ids=["init", "enable", "upgrade"])
def test_a_backend_that_never_answers_holds_no_command_up(torvy_binary, tmp_path, silent,
                                                          config, args, expect_in_config,
                                                          expect_out):
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "off"
    env["TORVY_API_ADDRESS"] = silent.address
    root = tmp_path / "repo"
    root.mkdir()
    (root / "run.sh").write_text("x=1\necho $x\n")
    if config is not None:
        (root / ".torvy").mkdir()
        (root / ".torvy" / "torvy.yaml").write_text(config)
    for git_args in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-qm", "initial"]):
        subprocess.run(["git", *git_args], cwd=root, env=env, check=True, capture_output=True)
    try:
        # Without a bound the command waits for the answer forever.
        done = subprocess.run([str(torvy_binary), *args], cwd=root, env=env,
                              capture_output=True, text=True, timeout=120)
    finally:
        subprocess.run([str(torvy_binary), "daemon", "shutdown"], cwd=root, env=env,
                       capture_output=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    # The backend was asked: the command did not simply skip it.
    assert silent.requests > 0
    assert NOTICE in done.stdout + done.stderr
    assert expect_out in done.stdout
    if expect_in_config is not None:
        assert expect_in_config in (root / ".torvy" / "torvy.yaml").read_text()
