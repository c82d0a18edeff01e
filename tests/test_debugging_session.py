"""Debugging sessions of `torvy breakpoint`: the relay of tests/fake_relay.py
plays the relay and the remote terminal, a scripted backend, an object store
and a code host of the test's own listen on 127.0.0.1."""

import base64
import hashlib
import json
import re
import subprocess
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import isolated_env
from fake_backend import FakeBackend, calls as backend_calls
from served import serve_in_background

TOKEN = "0123456789abcdef0123456789abcdef01234567"
SESSION_ID = re.compile(r"[A-Za-z0-9_-]{10}")


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def pb_string(number, text):
    data = text.encode() if isinstance(text, str) else text
    return varint(number << 3 | 2) + varint(len(data)) + data


def pb_strings(data):
    """The length-delimited fields of a message as {number: bytes}."""
    fields, i = {}, 0
    while i < len(data):
        key, shift = 0, 0
        while True:
            byte = data[i]
            i += 1
            key |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        number, wire = key >> 3, key & 7
        value, shift = 0, 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if wire == 2:
            fields[number] = data[i:i + value]
            i += value
        else:
            fields[number] = value
    return fields


def wait_for(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Relay:
    def __init__(self, proc, port):
        self.proc = proc
        self.base = f"ws://127.0.0.1:{port}"
        self.control = f"http://127.0.0.1:{port}/control"

    def log(self):
        with urllib.request.urlopen(self.control + "/log", timeout=10) as answer:
            return json.loads(answer.read())

    def emit(self, session, event, hex_payload=None, text=None):
        body = {"role": "source", "id": session, "event": event}
        if hex_payload is not None:
            body["hex"] = hex_payload
        if text is not None:
            body["text"] = text
        request = urllib.request.Request(self.control + "/emit", json.dumps(body).encode(),
                                         {"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()

    def sources(self):
        return [e["id"] for e in self.log()
                if e["type"] == "connect" and e["role"] == "source" and e["accepted"]]

    def terminal(self, session):
        """Everything the session's shell has sent to the remote terminal."""
        out = b""
        for e in self.log():
            if (e["type"] == "event" and e["role"] == "source" and e["id"] == session
                    and e["event"] == "COMMAND_OUTPUT"):
                out += pb_strings(bytes.fromhex(e["hex"])).get(1, b"")
        return out.decode(errors="replace")

    def type(self, session, line):
        self.emit(session, "COMMAND_INPUT", pb_string(1, line + "\n").hex())

    def wait_session(self, count=1):
        """The id of the count-th session once its shell knows the in-shell
        commands (typed into it before anything else)."""
        session = wait_for(lambda: len(self.sources()) >= count and self.sources()[count - 1],
                           "a session to connect")
        wait_for(lambda: "alias download=" in self.terminal(session), "the aliases")
        return session


@pytest.fixture
def relay():
    procs = []

    def _start():
        proc = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).parent / "fake_relay.py"),
                                 "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        line = proc.stdout.readline().strip()
        assert line.startswith("PORT "), line
        return Relay(proc, int(line[5:]))

    yield _start
    for proc in procs:
        proc.kill()
        proc.wait()


class Recorder:
    """An HTTP server that records requests and answers `status`."""

    def __init__(self, status=200):
        self.requests = []
        self.status = status
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def _record(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.requests.append({"method": self.command, "path": self.path,
                                       "headers": list(self.headers.items()), "body": body})
                self.send_response(outer.status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            do_PUT = _record
            do_POST = _record

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        serve_in_background(self.server)
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def servers():
    started = []

    def _start(status=200):
        server = Recorder(status)
        started.append(server)
        return server

    yield _start
    for server in started:
        server.close()


@pytest.fixture
def session_repo(repo, git):
    git("remote", "add", "origin", "https://github.com/acme/web.git", cwd=repo)
    return repo


class Step:
    """`torvy breakpoint --id B --org acme -- sh -c SCRIPT` running in the
    background; each run of the wrapped command appends a line to runs.txt."""

    def __init__(self, torvy_binary, repo, tmp_path, relay, backend_env, script, env,
                 flags):
        self.runs_file = tmp_path / "runs.txt"
        self.out_path = tmp_path / "step-out.txt"
        self.err_path = tmp_path / "step-err.txt"
        full_env = isolated_env(tmp_path)
        full_env.update(TORVY_TELEMETRY="off", SHELL="/bin/bash", TORVY_TOKEN=TOKEN,
                        TORVY_LOCAL_RELAY_URL=relay.base, TORVY_BREAKPOINT_ANSWER_TIMEOUT="60",
                        **backend_env)
        full_env.update(env)
        for name in [n for n, v in full_env.items() if v is None]:
            del full_env[name]
        command = f"echo ran >> {self.runs_file}; {script}"
        with self.out_path.open("w") as out, self.err_path.open("w") as err:
            self.proc = subprocess.Popen(
                [str(torvy_binary), "--color=false", *flags, "breakpoint", "--id", "B",
                 "--org", "acme",
                 "--", command], cwd=repo, env=full_env, stdin=subprocess.DEVNULL, stdout=out,
                stderr=err)

    def wait(self, timeout=120):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        return plain(self.out_path.read_text())

    def stderr(self):
        return self.err_path.read_text()

    def runs(self):
        return len(self.runs_file.read_text().splitlines()) if self.runs_file.exists() else 0

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def step(torvy_binary, session_repo, tmp_path):
    backends = FakeBackend(tmp_path)
    steps = []

    def _step(relay, fires="exit", script="exit 0", backend_script=None, env=None,
              flags=()):
        path = tmp_path / f"backend-script-{len(steps)}.json"
        path.write_text(json.dumps(backend_script or {}))
        address, log = backends.start(0, env={"FAKE_RULE_FIRES": fires,
                                              "FAKE_SCRIPT": str(path)})
        started = Step(torvy_binary, session_repo, tmp_path, relay,
                       {"TORVY_API_ADDRESS": address}, script, env or {}, flags)
        started.log = log
        steps.append(started)
        return started

    yield _step
    for started in steps:
        started.kill()
    backends.stop()


def requests_of(log, method):
    out = []
    for line in backend_calls(log, method):
        meta, _, body = line.partition(" {")
        out.append((meta, json.loads("{" + body)))
    return out


def run_in_shell(relay, session, line, marker):
    """Types `line` between two markers and returns what it printed."""
    relay.type(session, f"echo {marker}-A; {line}; echo {marker}-Z")
    pattern = re.compile(rf"{marker}-A\r?\n(.*?){marker}-Z\r?\n", re.S)
    match = wait_for(lambda: pattern.search(relay.terminal(session)), f"the output of {line!r}")
    return plain(match.group(1).replace("\r", ""))


def test_a_session_on_exit_answers_the_in_shell_commands(relay, step):
    r = relay()
    s = step(r, fires="exit", script="echo step-output; exit 3")
    session = r.wait_session()
    assert SESSION_ID.fullmatch(session), session
    # The shell is reachable: typed text runs and its output comes back.
    assert run_in_shell(r, session, "echo $((6 * 7))", "M1") == "42\n"
    assert run_in_shell(r, session, "getexit", "M2") == "3\n"
    # A retry runs the command again; its output reaches both sides.
    assert run_in_shell(r, session, "retry", "M3") == "step-output\n"
    assert s.runs() == 2
    assert run_in_shell(r, session, "setexit 5", "M4") == ""
    assert run_in_shell(r, session, "getexit", "M5") == "5\n"
    r.type(session, "continue")
    assert s.wait() == 5, s.stdout() + s.stderr()
    assert s.stdout().count("step-output\n") == 2
    assert s.runs() == 2
    # The backend heard of the session with its id, the rule and the metadata.
    ((meta, metadata),) = requests_of(s.log, "CreateDebuggerSessionMetadata")
    assert meta == f"x-api-token={TOKEN}"
    assert metadata["id"] == session
    assert metadata["breakpointId"] == {"value": "bp-1"}
    assert metadata["breakpointRuleId"] == {"value": "rule-1"}
    assert metadata["keyValues"]["exit_code"] == 3


def test_a_user_set_exit_code_survives_a_retry(relay, step):
    r = relay()
    s = step(r, fires="exit", script="exit 0")
    session = r.wait_session()
    assert run_in_shell(r, session, "setexit 7", "N1") == ""
    # The retry's own exit code is reported, the user's stays.
    assert run_in_shell(r, session, "retry; echo retried-$?", "N2") == "retried-0\n"
    assert run_in_shell(r, session, "getexit", "N3") == "7\n"
    r.type(session, "continue")
    assert s.wait() == 7


def test_a_rule_on_entry_runs_the_command_once_after_continue(relay, step):
    r = relay()
    s = step(r, fires="enter", script="exit 4")
    session = r.wait_session()
    assert s.runs() == 0
    # Before the command ran there is no exit code and nothing to retry.
    assert run_in_shell(r, session, "getexit", "E1") == "Could not get exit code\n"
    run_in_shell(r, session, "retry", "E2")
    assert s.runs() == 0
    r.type(session, "continue")
    assert s.wait() == 4
    assert s.runs() == 1


def test_two_sessions_in_one_run_have_their_own_ids(relay, step):
    r = relay()
    s = step(r, fires="enter,exit", script="exit 2")
    first = r.wait_session(1)
    r.type(first, "continue")
    second = r.wait_session(2)
    assert second != first and SESSION_ID.fullmatch(second)
    assert s.runs() == 1
    assert run_in_shell(r, second, "getexit", "T1") == "2\n"
    r.type(second, "exit")
    assert s.wait() == 2
    ids = [m["id"] for _, m in requests_of(s.log, "CreateDebuggerSessionMetadata")]
    assert ids == [first, second]


def test_download_uploads_the_file_and_prints_its_link(relay, step, servers, session_repo):
    store = servers(200)
    content = bytes(range(256)) * 40  # two chunks of the digest and a bit
    (session_repo / "logs").mkdir()
    (session_repo / "logs" / "build.txt").write_bytes(content)
    r = relay()
    s = step(r, backend_script={
        "CreateFilePutUrl": [{"response": {"url": store.url + "/put/obj?sig=1", "key": "k-1"}}],
        "CreateFileGetUrl": [{"response": {"url": "https://files.example/build.txt"}}]})
    session = r.wait_session()
    printed = run_in_shell(r, session, "download logs/build.txt", "D1")
    assert printed == "Download URL: https://files.example/build.txt\n"
    ((put_meta, put),) = requests_of(s.log, "CreateFilePutUrl")
    assert put_meta == f"x-api-token={TOKEN}"
    assert put == {"breakpointId": {"value": "bp-1"},
                   "checksumSha256": base64.b64encode(hashlib.sha256(content).digest()).decode(),
                   "contentLengthBytes": str(len(content))}
    ((_, get),) = requests_of(s.log, "CreateFileGetUrl")
    assert get == {"breakpointId": {"value": "bp-1"}, "key": "k-1", "fileName": "build.txt"}
    (upload,) = store.requests
    assert upload["method"] == "PUT" and upload["path"] == "/put/obj?sig=1"
    assert upload["body"] == content
    # Nothing of the API token goes to the object store.
    assert TOKEN not in json.dumps([list(h) for h in upload["headers"]])
    r.type(session, "continue")
    assert s.wait() == 0


@pytest.mark.parametrize("setup, status, job_line", [
    # One byte over the limit never reaches the backend.
    ("big", 200, "✖ Downloads are limited to 100mb: big.bin\n"),
    ("missing", 200, None),
    ("directory", 200, None),
    # Only 200 counts as stored.
    ("small", 201, None),
])
def test_refused_downloads(relay, step, servers, session_repo, setup, status, job_line):
    store = servers(status)
    name = {"big": "big.bin", "missing": "nothing.txt", "directory": "adir",
            "small": "small.txt"}[setup]
    if setup == "big":
        with (session_repo / name).open("wb") as f:
            f.truncate(104857601)
    elif setup == "directory":
        (session_repo / name).mkdir()
    elif setup == "small":
        (session_repo / name).write_text("x")
    r = relay()
    s = step(r, backend_script={
        "CreateFilePutUrl": [{"response": {"url": store.url + "/put", "key": "k"}}]})
    session = r.wait_session()
    printed = run_in_shell(r, session, f"download {name}", "R1")
    assert printed == (f"✖ Could not call download\n"
                       f"✖ You do not have permissions to download '{name}'\n")
    r.type(session, "continue")
    assert s.wait() == 0
    assert requests_of(s.log, "CreateFileGetUrl") == []
    if setup == "small":
        assert len(store.requests) == 1
    else:
        assert requests_of(s.log, "CreateFilePutUrl") == []
    if job_line:
        assert job_line in s.stdout()


def test_inactivity_ends_the_session_and_input_restarts_the_wait(relay, step):
    r = relay()
    s = step(r, script="exit 6", env={"TORVY_BREAKPOINT_INACTIVITY_TIMEOUT": "3"})
    session = r.wait_session()
    # Input every half second keeps the session open well past the limit.
    for _ in range(12):
        r.emit(session, "COMMAND_INPUT", pb_string(1, "").hex())
        time.sleep(0.5)
    assert s.proc.poll() is None, s.stdout()
    assert s.wait() == 6
    assert s.stdout().endswith("Timeout waiting for user interactions\n"), s.stdout()


GITHUB_CONTEXT = json.dumps({"job": "test", "event": {"number": 17,
                                                      "pull_request": {"html_url": "u"}}})


def github_env(code_host, **extra):
    env = {"GITHUB_ACTIONS": "true", "TORVY_GITHUB_CONTEXT": GITHUB_CONTEXT,
           "GH_TOKEN": "gh-secret-token", "TORVY_GITHUB_API_URL": code_host.url,
           "TORVY_GITHUB_DOCS_URL": "https://docs.example"}
    env.update(extra)
    return env


INIT_URL = "https://app.example/ci-debugger/S"


def announce(r, session):
    init = pb_string(1, session) + pb_string(2, INIT_URL)
    r.emit(session, "COMMAND_INIT", text=init.decode())


@pytest.mark.parametrize("status, printed", [
    (201, ""),
    (403, "! Failed to post comment to github. Github token only has read access. Update the "
          "permissions in the actions subsection of your github settings, remove "
          "'permissions: read-all' from your workflow YAML\n"
          "! More information available at https://docs.example/en/actions/security-guides/"
          "automatic-token-authentication#permissions-for-the-github_token\n"),
    (404, "✖ Failed to post comment to github. Service returned 404\n"),
])
def test_the_session_is_announced_on_the_pull_request(relay, step, servers, status, printed):
    code_host = servers(status)
    r = relay()
    s = step(r, env=github_env(code_host), flags=["--log-level", "debug"])
    session = r.wait_session()
    announce(r, session)
    wait_for(lambda: code_host.requests, "the comment")
    (post,) = code_host.requests
    assert post["method"] == "POST"
    assert post["path"] == "/repos/acme/web/issues/17/comments"
    headers = [(k.lower(), v) for k, v in post["headers"]]
    named = [h for h in headers if h[0] in ("accept", "content-type", "authorization")]
    assert named == [("accept", "application/vnd.github+json"),
                     ("content-type", "application/json"),
                     ("authorization", "Bearer gh-secret-token")]
    assert json.loads(post["body"]) == {"body": (
        f"Breakpoint **B** was triggered on exit. Click [here]({INIT_URL}) to connect to "
        "the session.")}
    wait_for(lambda: f"Breakpoint triggered: {INIT_URL}" in s.stdout(), "the init line")
    # The session goes on whatever the code host said.
    assert run_in_shell(r, session, "getexit", "G1") == "0\n"
    r.type(session, "continue")
    assert s.wait() == 0
    out = s.stdout()
    # Debug lines may come between; the user's lines are these.
    lines = [line for line in out.splitlines(keepends=True)
             if line.startswith(("✔ ", "! ", "✖ "))]
    assert "".join(lines) == f"✔ Breakpoint triggered: {INIT_URL}\n" + printed, out
    # Neither token shows in the output or the logs.
    home = Path(s.out_path).parent / "home"
    logs = "".join(p.read_text() for p in home.rglob("cli.log"))
    assert "Creating session metadata" in logs
    for text in (out, s.stderr(), logs):
        assert "gh-secret-token" not in text and TOKEN not in text


def test_without_gh_token_the_session_goes_on_with_a_warning(relay, step, servers):
    code_host = servers()
    r = relay()
    s = step(r, env=github_env(code_host, GH_TOKEN=None))
    session = r.wait_session()
    announce(r, session)
    assert run_in_shell(r, session, "getexit", "W1") == "0\n"
    r.type(session, "continue")
    assert s.wait() == 0
    assert s.stdout().startswith(
        "! GH_TOKEN environment variable is not set, skipping posting comment on PR\n")
    assert code_host.requests == []


def test_a_run_not_for_a_pull_request_posts_nothing(relay, step, servers):
    code_host = servers()
    r = relay()
    s = step(r, env=github_env(code_host, TORVY_GITHUB_CONTEXT='{"job": "j"}'))
    session = r.wait_session()
    announce(r, session)
    wait_for(lambda: "Breakpoint triggered" in s.stdout(), "the init line")
    assert run_in_shell(r, session, "getexit", "P1") == "0\n"
    r.type(session, "continue")
    assert s.wait() == 0
    assert code_host.requests == []


def test_an_unreachable_code_host_is_a_warning(relay, step):
    r = relay()
    s = step(r, env={"GITHUB_ACTIONS": "true", "TORVY_GITHUB_CONTEXT": GITHUB_CONTEXT,
                     "GH_TOKEN": "t", "TORVY_GITHUB_API_URL": "http://127.0.0.1:1"})
    session = r.wait_session()
    announce(r, session)
    wait_for(lambda: "Failed to post comment to github: " in s.stdout(), "the warning")
    assert run_in_shell(r, session, "getexit", "U1") == "0\n"
    r.type(session, "continue")
    assert s.wait() == 0


def test_a_refused_session_metadata_does_not_stop_the_session(relay, step):
    r = relay()
    s = step(r, script="exit 1",
             backend_script={"CreateDebuggerSessionMetadata": [{"code": 7}]})
    session = r.wait_session()
    assert run_in_shell(r, session, "getexit", "F1") == "1\n"
    r.type(session, "continue")
    assert s.wait() == 1
    assert len(requests_of(s.log, "CreateDebuggerSessionMetadata")) == 1


def test_a_malformed_setexit_request_changes_nothing(relay, step):
    r = relay()
    s = step(r, script="exit 2")
    session = r.wait_session()
    # As a destination would send it: a payload that is no message.
    r.emit(session, "COMMAND_SET_EXIT_CODE_REQUEST", "ff")
    wait_for(lambda: any(e["type"] == "event" and e["event"] == "COMMAND_SET_EXIT_CODE_RESPONSE"
                         for e in r.log()), "the answer")
    (answer,) = [e for e in r.log() if e["type"] == "event"
                 and e["event"] == "COMMAND_SET_EXIT_CODE_RESPONSE"]
    assert answer["role"] == "source" and answer["hex"] == ""
    assert run_in_shell(r, session, "getexit", "X1") == "2\n"
    r.type(session, "exit")
    assert s.wait() == 2
