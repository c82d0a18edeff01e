"""Usage analytics of the real program reaching an event-analytics and a
product-analytics service of the test's own on 127.0.0.1, and the switches
that keep them in."""

import base64
import json
import socket
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import isolated_env
from served import serve_in_background

PLANTED_ENV = "PLANTED-ENV-91b2"
PLANTED_TOKEN = "PLANTED-TOKEN-5c7d"
PLANTED_URL_USER = "PLANTEDURLUSER33"
PLANTED_SOURCE = "PLANTED-SOURCE-e4f0"


class Recorder:
    def __init__(self, hold=False, delay=0):
        self.requests = []
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.requests.append((self.path, dict(self.headers), body.decode()))
                if hold:
                    outer.release.wait(60)
                    return
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", "1")
                self.end_headers()
                self.wfile.write(b"1")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        serve_in_background(self.server)

    def url(self, prefix=""):
        return f"http://127.0.0.1:{self.server.server_port}{prefix}"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def services():
    segment, mixpanel = Recorder(), Recorder()
    yield segment, mixpanel
    segment.close()
    mixpanel.close()


def analytics_env(segment, mixpanel, **extra):
    env = {"TORVY_SEGMENT_URL": segment.url("/v1"), "TORVY_MIXPANEL_URL": mixpanel.url(),
           "TORVY_SEGMENT_WRITE_KEY": "WriteKey123", "TORVY_MIXPANEL_TOKEN_DEV": "d" * 32,
           "TORVY_TELEMETRY": "dev", "TORVY_SENTRY": "off",
           # The fakes answer at once, but a loaded machine may take longer
           # than the users' 50 ms at exit: the events asserted must not be
           # lost to it.
           "TORVY_ANALYTICS_DRAIN_MS": "10000"}
    env.update(extra)
    return env


def mixpanel_data(body):
    assert body.startswith("data=")
    return json.loads(urllib.parse.unquote(body[len("data="):]))[0]


@pytest.fixture
def torvy_repo(repo, git):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    (repo / "secret.py").write_text(f'KEY = "{PLANTED_SOURCE}"\n')
    git("remote", "add", "origin", f"https://{PLANTED_URL_USER}@example.com/acme/app.git",
        cwd=repo)
    return repo


def test_a_command_of_a_new_user_reaches_both_services(run, torvy_repo, services):
    segment, mixpanel = services
    result = run("config", "hide", cwd=torvy_repo, env=analytics_env(segment, mixpanel))
    assert result.returncode == 0, result.stdout + result.stderr

    tracks = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
    assert [t["event"] for t in tracks] == ["config hide"], segment.requests
    track = tracks[0]
    properties = track["properties"]
    assert properties["command"] == "config hide"
    assert properties["source"] == "client"
    assert properties["organization"] == "acme" and properties["repository"] == "app"
    assert properties["repoName"] == "acme/app"
    assert properties["exit_code"] == "0"
    assert track["context"]["app"] == {"build": "prod", "name": "cli", "version": "1.22.2"}
    assert track["context"]["device"] == {"type": "x86_64"}
    headers = [h for p, h, _ in segment.requests if p == "/v1/track"][0]
    assert headers["Authorization"] == "Basic " + base64.b64encode(b"WriteKey123:").decode()
    # A new user is identified once.
    assert [p for p, _, _ in segment.requests].count("/v1/identify") == 1

    events = [mixpanel_data(body) for path, _, body in mixpanel.requests if path == "/track"]
    hide = [e for e in events if e["event"] == "config hide"]
    assert len(hide) == 1, events
    product = hide[0]["properties"]
    assert product["token"] == "d" * 32
    assert product["release"] == "1.22.2" and product["environment"] == "prod"
    assert product["arch"] == "x86_64" and product["$os"] in ("Linux", "WSL2")
    assert product["distinct_id"] == track["anonymousId"]
    assert "invocation_id" not in product and "invocation_id" not in properties
    assert any(p == "/engage" for p, _, _ in mixpanel.requests)


def test_nothing_secret_leaves_the_process(run, torvy_repo, services):
    segment, mixpanel = services
    env = analytics_env(segment, mixpanel, TORVY_TOKEN=PLANTED_ENV, GITHUB_TOKEN=PLANTED_ENV)
    run("upload-linter-versions", "--token", PLANTED_TOKEN, "missing.json", cwd=torvy_repo,
        env=env)
    run("config", "hide", cwd=torvy_repo, env=env)
    sent = "".join(body + json.dumps(headers) for recorder in services
                   for _, headers, body in recorder.requests)
    assert segment.requests and mixpanel.requests
    for planted in (PLANTED_ENV, PLANTED_TOKEN, PLANTED_URL_USER, PLANTED_SOURCE):
        assert planted not in sent


@pytest.mark.parametrize("env,config", [
    ({"TORVY_TELEMETRY": "off"}, ""),
    ({"TORVY_TELEMETRY": "OFF", "TORVY_SEGMENT": None}, ""),
    ({"TORVY_TELEMETRY": None}, "telemetry: TELEMETRY_LEVEL_OFF\n"),
])
def test_telemetry_off_sends_nothing(run, torvy_repo, services, env, config):
    if config:
        (torvy_repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n" + config)
    full = analytics_env(*services)
    for name, value in env.items():
        if value is None:
            full.pop(name, None)
        else:
            full[name] = value
    result = run("config", "hide", cwd=torvy_repo, env=full)
    assert result.returncode == 0, result.stdout + result.stderr
    assert services[0].requests == [] and services[1].requests == []


def test_one_service_can_be_switched_on_alone(run, torvy_repo, services):
    segment, mixpanel = services
    env = analytics_env(segment, mixpanel, TORVY_TELEMETRY="off", TORVY_MIXPANEL="Dev")
    assert run("config", "hide", cwd=torvy_repo, env=env).returncode == 0
    assert segment.requests == []
    assert any(p == "/track" for p, _, _ in mixpanel.requests)


def test_an_invalid_switch_fails_the_run(run, torvy_repo, services):
    result = run("config", "hide", cwd=torvy_repo,
                 env=analytics_env(*services, TORVY_SEGMENT="loud"))
    assert result.returncode == 2
    assert "Failed to parse value for envvar: TORVY_SEGMENT" in result.stdout
    assert services[0].requests == [] and services[1].requests == []


def test_services_that_answer_slowly_still_get_every_event(run, torvy_repo):
    # Slower than the users' drain at exit: what the tests' longer drain is
    # for, on a loaded machine, where every answer may take this long.
    segment, mixpanel = Recorder(delay=0.3), Recorder(delay=0.3)
    try:
        result = run("config", "hide", cwd=torvy_repo, env=analytics_env(segment, mixpanel))
        assert result.returncode == 0, result.stdout + result.stderr
        assert [p for p, _, _ in segment.requests] == ["/v1/identify", "/v1/track"]
        events = [mixpanel_data(body)["event"] for path, _, body in mixpanel.requests
                  if path == "/track"]
        assert events == ["config hide"], mixpanel.requests
    finally:
        segment.close()
        mixpanel.close()


def test_services_that_never_answer_do_not_hang_the_command(run, torvy_repo):
    segment, mixpanel = Recorder(hold=True), Recorder(hold=True)
    try:
        # run() gives up after 120 s; the exit's bounded drain (the users'
        # own) ends far sooner.
        result = run("config", "hide", cwd=torvy_repo,
                     env=analytics_env(segment, mixpanel, TORVY_ANALYTICS_DRAIN_MS=None))
        assert result.returncode == 0, result.stdout + result.stderr
        assert segment.requests and mixpanel.requests
    finally:
        segment.close()
        mixpanel.close()


class SilentHost:
    """Accepts every connection and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.connections.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        for connection in self.connections:
            connection.close()
        self.sock.close()


@pytest.mark.parametrize("args", [("config", "hide"), ("print-config",)])
def test_hosts_that_accept_and_never_answer_cost_a_command_no_wait(
        torvy_binary, tmp_path, torvy_repo, args):
    host = SilentHost()
    try:
        env = isolated_env(tmp_path)
        url = f"http://127.0.0.1:{host.port}"
        env.update(TORVY_SEGMENT_URL=url + "/v1", TORVY_MIXPANEL_URL=url,
                   TORVY_FEATURE_FLAG_URL=url, TORVY_SEGMENT_WRITE_KEY="WriteKey123",
                   TORVY_MIXPANEL_TOKEN_DEV="d" * 32, TORVY_TELEMETRY="dev",
                   TORVY_SENTRY="off")
        # Each silent request used to hold the exit for its whole 2 s limit
        # (4 s and more per command); the bound leaves room for a loaded machine.
        result = subprocess.run([str(torvy_binary), *args], cwd=torvy_repo, env=env,
                                capture_output=True, text=True, timeout=3)
        assert "Internal Error" not in result.stdout + result.stderr
        # The command did try to reach them.
        assert host.connections
    finally:
        host.close()
