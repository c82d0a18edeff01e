"""The feature-flag client of the real program asking a flag service of the
test's own on 127.0.0.1, and the switches that keep it from asking."""

import json
import os
import time

import pytest

from fake_backend import calls
from flag_service import FlagService
from object_store import ObjectStore


@pytest.fixture
def torvy_repo(repo):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    return repo


@pytest.fixture
def flags():
    service = FlagService()
    yield service
    service.close()


def flag_env(service, **extra):
    env = {"TORVY_FEATURE_FLAG_URL": f"http://127.0.0.1:{service.server.server_port}",
           "TORVY_FEATURE_FLAG_MOBILE_KEY_PROD": "mob-e2e-prod",
           "TORVY_TELEMETRY": "prod", "TORVY_SENTRY": "off"}
    env.update(extra)
    return env


@pytest.mark.parametrize("env,config", [
    ({"TORVY_TELEMETRY": "off"}, ""),
    ({"TORVY_TELEMETRY": None}, "telemetry: TELEMETRY_LEVEL_OFF\n"),
])
def test_telemetry_off_asks_nothing(run, torvy_repo, flags, env, config):
    if config:
        (torvy_repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n" + config)
    full = flag_env(flags)
    for name, value in env.items():
        if value is None:
            full.pop(name)
        else:
            full[name] = value
    result = run("print-config", cwd=torvy_repo, env=full)
    assert result.returncode == 0, result.stdout + result.stderr
    assert flags.requests == []


def test_a_service_that_never_answers_does_not_hang_the_command(run, torvy_repo):
    service = FlagService(hold=True)
    try:
        # run() gives up after 120 s; the request's own limit is far shorter.
        result = run("print-config", cwd=torvy_repo, env=flag_env(service))
        assert result.returncode == 0, result.stdout + result.stderr
        # The command reads no flag, so it may exit before its request is out.
        assert len(service.requests) <= 1
    finally:
        service.close()


# The flag-driven paths of a check, run by the real daemon: the check-usage
# event at the end of a session and the route of a check-run upload.

REPO_ID = "7a4e2c10-5b3d-4f6e-9a8b-1c2d3e4f5a6b"
TOKEN = "org-api-token-51c7"
FOUND = {"LookupRepo": [{"response": {"repo": {"id": {"value": REPO_ID}}}}]}


@pytest.fixture
def hosted_repo(tmp_path, git, run):
    """A repository with a code-host remote and one shellcheck finding."""
    root = tmp_path / "hosted"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\nlint:\n  enabled: [shellcheck]\n")
    (root / "bad.sh").write_text("#!/bin/bash\necho $1\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("remote", "add", "origin", "http://127.0.0.1:1/acme/tools.git", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    yield root
    stop_daemon(run, root, tmp_path)


def stop_daemon(run, root, tmp_path):
    """Shuts the daemon down and waits until its process is gone, so that
    nothing it still had queued can reach a server afterwards."""
    pids = [int(f.read_text().split()[0])
            for f in (tmp_path / "home" / ".cache" / "torvy").glob("repos*/*/server.pid")]
    run("daemon", "shutdown", cwd=root, env={"TORVY_TELEMETRY": "off"})
    deadline = time.monotonic() + 30
    while any(os.path.exists(f"/proc/{pid}") for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)


def wait_for(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


def service_for(answer):
    """The flag service a case asks for: flag values, one that never
    answers, or none at all (the closed loopback port)."""
    if answer == "down":
        return None
    if answer == "hold":
        return FlagService(hold=True)
    return FlagService(flags=answer)


def check_env(service, backend_address, telemetry="prod"):
    # The remote's host counts as the code host, as uploads need.
    env = {"TORVY_API_ADDRESS": backend_address, "TORVY_TELEMETRY": telemetry,
           "TORVY_GITHUB_URL": "http://127.0.0.1:1",
           "TORVY_SENTRY": "off", "TORVY_FEATURE_FLAG_MOBILE_KEY_PROD": "mob-e2e-prod"}
    if service is not None:
        env["TORVY_FEATURE_FLAG_URL"] = service.url
    return env


def request_of(line):
    """A logged backend call's request, without its metadata."""
    return json.loads(line[line.index("{"):])


def test_each_daemon_asks_for_the_user_with_the_mobile_key(run, hosted_repo, backend, tmp_path):
    service = FlagService({"enableCliUsageTracking2": True})
    address, log = backend.start()
    try:
        # A command that reads no flag may exit before its request is out;
        # the daemon reads one at the end of every check.
        for _ in range(2):
            result = run("check", "--all", "--no-progress", cwd=hosted_repo,
                         env=check_env(service, address))
            assert result.returncode == 1, result.stdout + result.stderr
            assert wait_for(lambda: calls(log, "TrackCheckUsageEvent"))
            stop_daemon(run, hosted_repo, tmp_path)
            log.unlink()
    finally:
        service.close()
    identity = run("get-identity", cwd=hosted_repo, env={"TORVY_TELEMETRY": "off"})
    keys = {user["key"] for user in service.users()}
    # The same installation is the same user in every process.
    assert len(keys) == 1 and keys.pop() in identity.stdout, (service.users(), identity.stdout)
    assert len(service.requests) >= 2
    assert {headers["Authorization"] for _, headers in service.requests} == {"mob-e2e-prod"}


@pytest.mark.parametrize("answer,telemetry,tracked", [
    ({"enableCliUsageTracking2": True}, "prod", True),
    ({"enableCliUsageTracking2": False}, "prod", False),
    # Telemetry off: the flag service is never asked, whatever it would say.
    ({"enableCliUsageTracking2": True}, "off", False),
    ("down", "prod", False),
    ("hold", "prod", False),
], ids=["on", "off", "telemetry-off", "service-down", "service-silent"])
def test_the_end_of_a_check_sends_the_usage_event_only_when_the_flag_is_on(
        run, hosted_repo, backend, tmp_path, answer, telemetry, tracked):
    service = service_for(answer)
    address, log = backend.start()
    try:
        result = run("check", "--all", "--no-progress", cwd=hosted_repo,
                     env=check_env(service, address, telemetry))
        assert result.returncode == 1, result.stdout + result.stderr
        assert "SC2086" in result.stdout
        if tracked:
            assert wait_for(lambda: calls(log, "TrackCheckUsageEvent")), log
            event = request_of(calls(log, "TrackCheckUsageEvent")[0])
            assert event["repo"] == {"host": "127.0.0.1:1", "owner": "acme", "name": "tools"}
            assert event["event"]["client"] == "cli"
            assert event["event"]["linterIssueCount"] == "1"
        stop_daemon(run, hosted_repo, tmp_path)
        if not tracked:
            assert calls(log, "TrackCheckUsageEvent") == []
        if service is not None and telemetry == "off":
            assert service.requests == []
        elif service is not None:
            # The daemon did ask; a silent service then only costs fallbacks.
            assert service.requests
    finally:
        if service is not None:
            service.close()


@pytest.mark.parametrize("answer,presigned", [
    ({"enableCreateCheckRunUpload": True}, True),
    ({"enableCreateCheckRunUpload": False}, False),
    ("down", False),
], ids=["on", "off", "service-down"])
def test_the_flag_chooses_the_check_run_upload_route(run, hosted_repo, backend, tmp_path,
                                                     git, answer, presigned):
    service = service_for(answer)
    store = ObjectStore()
    script = dict(FOUND,
                  CreateCheckRunIssuesUploadUrl=[{"response": {
                      "uploadUrl": store.url("/issues?X-Amz-Signature=s"), "key": "issues-1"}}],
                  CreateCheckRunRawUploadUrl=[{"response": {
                      "uploadUrl": store.url("/raw?X-Amz-Signature=s"), "key": "raw-1"}}])
    script_path = tmp_path / "script.json"
    script_path.write_text(json.dumps(script))
    address, log = backend.start(env={"FAKE_SCRIPT": str(script_path)})
    head = git("rev-parse", "HEAD", cwd=hosted_repo).stdout.strip()
    try:
        result = run("check", "--all", "--upload", "--token", TOKEN, "--series", "main", "--no-progress",
                     cwd=hosted_repo, env=check_env(service, address))
        text = result.stdout + result.stderr
        assert result.returncode == 0, text
        assert f"Upload succeeded (commit: {head}, series: main)" in text
        if presigned:
            assert calls(log, "CreateCheckRun") == []
            assert [path for path, _ in store.puts] == ["/issues?X-Amz-Signature=s",
                                                        "/raw?X-Amz-Signature=s"]
            assert all(body for _, body in store.puts)
            registered = calls(log, "CreateCheckRunUpload")
            assert len(registered) == 1
            sent = request_of(registered[0])
            assert sent["issuesUploadKey"] == "issues-1"
            assert sent["rawUploadKey"] == "raw-1"
            assert sent["commitHash"] == {"full": head}
        else:
            assert len(calls(log, "CreateCheckRun")) == 1
            assert calls(log, "CreateCheckRunUpload") == []
            assert store.puts == []
    finally:
        store.close()
        if service is not None:
            service.close()
