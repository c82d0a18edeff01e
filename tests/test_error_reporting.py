"""Error and crash reports of the real program reaching an error-tracking
service of the test's own on 127.0.0.1, and the switches that keep them in.

An internal error comes from generate-compile-commands when the workspace's
bazel (a script of the test's) prints something that is no action graph; a
crash from a signal sent while that script keeps the program waiting."""

import os
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env
from fake_ingestion import Ingestion

PLANTED_ENV = "PLANTED-ENV-4f1c9"
PLANTED_TOKEN = "PLANTED-TOKEN-77aa1"
PLANTED_SOURCE = "PLANTED-SOURCE-0d3e2"


@pytest.fixture
def workspace(repo):
    (repo / "WORKSPACE").write_text("")
    (repo / "BUILD").write_text("")
    (repo / "secret.py").write_text(f'KEY = "{PLANTED_SOURCE}"\n')
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    bazel = repo / "tools" / "bazel"
    bazel.parent.mkdir()
    bazel.write_text(
        "#!/bin/sh\n"
        'here=$(dirname "$0")/..\n'
        'case "$1" in\n'
        '  aquery) if [ -f "$here/hang" ]; then echo $$ > "$here/bazel.pid"; exec sleep 60; fi\n'
        "          printf '\\377\\377\\377' ;;\n"
        "  info) echo /ob ;;\n"
        "esac\n")
    bazel.chmod(bazel.stat().st_mode | stat.S_IXUSR)
    return repo


@pytest.fixture
def ingestion():
    server = Ingestion()
    yield server
    server.close()


def reporting_env(server, **extra):
    env = dict(server.env())
    env.update({"TORVY_SENTRY": "prod", "TORVY_MIXPANEL": "off", "TORVY_SEGMENT": "off"})
    env.update(extra)
    return env


def internal_error(run, workspace, env):
    result = run("generate-compile-commands", cwd=workspace, env=env)
    assert result.returncode == 2, result.stdout + result.stderr
    return result


def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_an_internal_error_arrives_as_one_event_with_its_reference_id(run, workspace,
                                                                     ingestion):
    # An earlier run's log, with a token on its command line, goes along.
    run("upload-linter-versions", "--token", PLANTED_TOKEN, "missing.json", cwd=workspace)
    env = reporting_env(ingestion, TORVY_TOKEN=PLANTED_ENV, GITHUB_TOKEN=PLANTED_ENV)
    result = internal_error(run, workspace, env)

    reference = re.search(r"\(reference id: ([0-9a-f]{32})\)", result.stdout)
    assert reference, result.stdout
    events = ingestion.events()
    assert len(events) == 1, events
    path, headers, event, files = events[0]
    assert path == "/api/1234567/envelope/"
    assert headers["Content-Type"] == "application/x-sentry-envelope"
    assert "sentry_key=0123456789abcdef0123456789abcdef" in headers["X-Sentry-Auth"]
    assert event["event_id"] == reference.group(1)
    assert event["release"] == "cli@1.22.2"
    assert event["environment"] == "prod"
    assert event["level"] == "error"
    assert event["message"].startswith("Exception in CLI: ")
    exception = event["exception"]["values"][0]
    assert exception["value"] == "Unable to query bazel for needed compile commands"
    assert "The aquery output is not an action graph" in event["message"]
    assert exception["stacktrace"]["frames"], exception
    assert event["tags"]["command"] == "generate-compile-commands"
    assert event["tags"]["source"] == "client"
    assert event["tags"]["arch"] == "x86_64"
    assert re.fullmatch(r"[A-Za-z0-9]{5}", event["tags"]["invocation_id"])
    assert event["user"]["id"], event["user"]
    assert any("Torvy Internal Error" in crumb["message"]
               for crumb in event["breadcrumbs"]["values"])
    assert set(files) == {"cli.log", "torvy.yaml"}
    assert b"version: 0.1" in files["torvy.yaml"]
    assert b"--token ****" in files["cli.log"]
    # Nothing secret left the process: not the environment, the option or the
    # repository's own files.
    sent = ingestion.raw()
    for planted in (PLANTED_ENV, PLANTED_TOKEN, PLANTED_SOURCE):
        assert planted.encode() not in sent
    # With an id, no reference file is written.
    assert "reference file" not in result.stdout


def test_the_attached_configuration_keeps_no_secret(run, workspace, ingestion):
    copied = "correcthorsebatterystaple"
    prefixed = "ghp_" + "x7" * 18
    mixed = "Zq8" + "mW4vR6tY1uI3oP5aS7dF9" + "gH"
    digest = "ab12" * 16
    (workspace / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\n"
        f"# the deploy bot once used {prefixed}\n"
        f"# mirror at https://mirror.example/?k={copied}\n"
        f"# signing key {mixed}\n"
        f"# pinned {digest}\n")
    env = reporting_env(ingestion, DEPLOY_PASSWORD=copied, SHORT_TOKEN="abc")
    internal_error(run, workspace, env)
    events = ingestion.events()
    assert len(events) == 1, events
    files = events[0][3]
    config = files["torvy.yaml"].decode()
    assert "# the deploy bot once used ****\n" in config, config
    assert "# mirror at https://mirror.example/?k=****\n" in config
    assert "# signing key ****\n" in config
    # Digests and short values stay readable.
    assert f"# pinned {digest}\n" in config
    assert config.startswith("version: 0.1\n")
    sent = ingestion.raw()
    for secret in (copied, prefixed, mixed):
        assert secret.encode() not in sent


def test_development_project_gets_the_dev_switch(run, workspace, ingestion):
    internal_error(run, workspace, reporting_env(ingestion, TORVY_SENTRY="Dev"))
    paths = [path for path, _, _, _ in ingestion.events()]
    assert paths == ["/api/7654321/envelope/"]


@pytest.mark.parametrize("switches,config", [
    ({"TORVY_SENTRY": "off"}, ""),
    ({"TORVY_SENTRY": None, "TORVY_TELEMETRY": "OFF"}, ""),
    ({"TORVY_SENTRY": None}, "telemetry: TELEMETRY_LEVEL_OFF\n"),
    ({"TORVY_SENTRY": "OFF", "TORVY_TELEMETRY": "prod"}, ""),
])
def test_each_off_switch_keeps_reports_in(run, workspace, ingestion, switches, config):
    if config:
        (workspace / ".torvy" / "torvy.yaml").write_text("version: 0.1\n" + config)
    env = reporting_env(ingestion)
    for name, value in switches.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    result = internal_error(run, workspace, env)
    assert "reference file: " in result.stdout, result.stdout
    assert ingestion.requests == []


def test_the_configured_off_level_yields_to_an_explicit_switch(run, workspace, ingestion):
    (workspace / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\ntelemetry: TELEMETRY_LEVEL_OFF\n")
    internal_error(run, workspace, reporting_env(ingestion))
    assert len(ingestion.events()) == 1


def test_an_invalid_switch_stops_the_command(run, workspace, ingestion):
    result = run("generate-compile-commands", cwd=workspace,
                 env=reporting_env(ingestion, TORVY_SENTRY="loud"))
    assert result.returncode == 2
    assert "Failed to parse value for envvar: TORVY_SENTRY" in result.stdout
    assert ingestion.requests == []


def test_a_service_that_never_answers_does_not_hang_the_command(run, workspace):
    server = Ingestion(hold=True)
    try:
        # run() gives up after 120 s; the exit's bounded drain ends far sooner.
        result = internal_error(run, workspace, reporting_env(server))
        assert len(server.requests) == 1
        assert "Torvy Internal Error" in result.stdout
    finally:
        server.close()


def sentry_db(tmp_path) -> Path:
    found = list((tmp_path / "home" / ".cache" / "torvy" / "repos").glob("*/sentry-db/client"))
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize("signal_number,name", [
    (signal.SIGSEGV, "SIGSEGV"), (signal.SIGABRT, "SIGABRT"),
])
def test_a_crash_is_reported_by_the_next_run_once(torvy_binary, run, workspace, ingestion,
                                                 tmp_path, signal_number, name):
    (workspace / "hang").write_text("")
    env = isolated_env(tmp_path)
    env.update(reporting_env(ingestion))
    proc = subprocess.Popen([str(torvy_binary), "generate-compile-commands"], cwd=workspace,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: (workspace / "bazel.pid").exists()
                        and (workspace / "bazel.pid").read_text().strip()), "bazel never ran"
        proc.send_signal(signal_number)
        proc.communicate(timeout=60)
    finally:
        proc.kill()
        os.kill(int((workspace / "bazel.pid").read_text()), signal.SIGKILL)
    assert proc.returncode == -signal_number

    database = sentry_db(tmp_path)
    assert stat.S_IMODE(database.stat().st_mode) == 0o700
    reports = list(database.glob("*.crash"))
    assert len(reports) == 1, list(database.iterdir())
    assert stat.S_IMODE(reports[0].stat().st_mode) == 0o600
    text = reports[0].read_text()
    assert f"signal: {int(signal_number)}\n" in text
    assert "release: cli@1.22.2\nenvironment: prod\n" in text
    assert ingestion.requests == [], "the crashing run sent nothing"

    (workspace / "hang").unlink()
    internal_error(run, workspace, reporting_env(ingestion))
    events = [event for _, _, event, _ in ingestion.events()]
    crashes = [e for e in events if e.get("level") == "fatal"]
    assert len(crashes) == 1, events
    crash = crashes[0]["exception"]["values"][0]
    assert crash["type"] == name
    assert crash["mechanism"]["handled"] is False
    assert crash["stacktrace"]["frames"]
    assert crashes[0]["release"] == "cli@1.22.2"
    assert list(database.glob("*.crash")) == []

    before = len(ingestion.requests)
    assert run("print-config", cwd=workspace, env=reporting_env(ingestion)).returncode == 0
    time.sleep(0.2)
    assert len(ingestion.requests) == before, "a sent crash report is sent once"


def test_a_crash_report_is_kept_while_the_service_refuses_it(torvy_binary, run, workspace,
                                                            tmp_path):
    server = Ingestion(status=503)
    try:
        (workspace / "hang").write_text("")
        env = isolated_env(tmp_path)
        env.update(reporting_env(server))
        proc = subprocess.Popen([str(torvy_binary), "generate-compile-commands"],
                                cwd=workspace, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            assert wait_for(lambda: (workspace / "bazel.pid").exists()
                            and (workspace / "bazel.pid").read_text().strip())
            proc.send_signal(signal.SIGSEGV)
            proc.communicate(timeout=60)
        finally:
            proc.kill()
            os.kill(int((workspace / "bazel.pid").read_text()), signal.SIGKILL)
        database = sentry_db(tmp_path)
        assert len(list(database.glob("*.crash"))) == 1
        assert run("print-config", cwd=workspace, env=reporting_env(server)).returncode == 0
        assert any(b'"level":"fatal"' in body for _, _, body in server.requests)
        assert len(list(database.glob("*.crash"))) == 1
    finally:
        server.close()
