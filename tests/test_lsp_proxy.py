"""`torvy lsp-proxy` through the real program and a real daemon, driven by a
language-server client on pipes: the `initialize` handshake and its version
checks, shutdown and exit, bad input, and the daemon's events."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env
from lsp_driver import LspDriver
# The daemon with local release site, code host and backend, and its parts.
from test_upgrade_discovery import daemon, host, releases  # noqa: F401

# An action that posts the notification "news" every second while enabled.
NEWS_ACTION = """actions:
  definitions:
    - id: news
      run: "printf 'notifications:\\\\n  - id: news\\\\n    priority: PRIORITY_HIGH\\\\n    title: Fresh\\\\n    message: fresh news\\\\n'"
      output_type: ACTION_OUTPUT_TYPE_NOTIFICATION_V1
      enabled: {news}
      triggers:
        - schedule: 1s
"""

CONFIG = """version: 0.1
daemon:
  idle_timeout: 120s
""" + NEWS_ACTION


def cache_dir(tmp_path: Path) -> Path:
    return tmp_path / "home" / ".cache" / "torvy"


def repo_files(tmp_path: Path):
    found = [p for p in cache_dir(tmp_path).glob("repos*/*") if p.is_dir()]
    return found[0] if len(found) == 1 else None


def daemon_pid(tmp_path: Path):
    files = repo_files(tmp_path)
    if files is None or not (files / "server.pid").exists():
        return None
    text = (files / "server.pid").read_text().split()
    return int(text[0]) if text else None


def alive(pid) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie no longer serves anything.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    # A process that ends between the open and the read gives ESRCH.
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_for(predicate, limit=60.0):
    end = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.05)


def commit_config(repo: Path, git, config: str, files=None) -> None:
    """Commits config as the repository's torvy.yaml (the rest of .torvy
    ignored), with files {relative name: text} beside it."""
    (repo / ".torvy").mkdir(exist_ok=True)
    (repo / ".torvy" / "torvy.yaml").write_text(config)
    (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
    for name, text in (files or {}).items():
        (repo / name).write_text(text)
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "set up", cwd=repo)


class Proxies:
    """Starts proxies in one repository; ends them and any daemon they left."""

    def __init__(self, torvy_binary, repo: Path, tmp_path: Path):
        self.torvy_binary = torvy_binary
        self.repo = repo
        self.tmp_path = tmp_path
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "OFF"
        self.started = []

    def start(self, *args, env=None) -> LspDriver:
        full_env = dict(self.env, **(env or {}))
        driver = LspDriver(self.torvy_binary, self.repo, full_env, args)
        self.started.append(driver)
        return driver

    def log(self) -> str:
        files = repo_files(self.tmp_path)
        path = files / "logs" / "lsp_proxy.log" if files else None
        return path.read_text() if path and path.exists() else ""

    def cleanup(self):
        for driver in self.started:
            driver.kill()
        pid = daemon_pid(self.tmp_path)
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)


def set_up(repo: Path, git, news: bool) -> None:
    (repo / ".torvy").mkdir(exist_ok=True)
    (repo / ".torvy" / "torvy.yaml").write_text(CONFIG.format(news="true" if news else "false"))
    (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "set up", cwd=repo)


@pytest.fixture
def proxies(torvy_binary, repo, tmp_path, git):
    set_up(repo, git, news=False)
    started = Proxies(torvy_binary, repo, tmp_path)
    yield started
    started.cleanup()


def test_initialize_answer_shutdown_and_exit(proxies):
    proxy = proxies.start()
    proxy.initialize(version="3.2.0", client_type="neovim")
    answer = proxy.response(1)
    result = answer["result"]
    capabilities = result["capabilities"]
    assert capabilities["textDocumentSync"] == {
        "change": 2, "openClose": True, "save": True, "willSave": False,
        "willSaveWaitUntil": False}
    assert capabilities["codeActionProvider"] == {
        "codeActionKinds": ["quickfix", "source.fixAll"], "resolveProvider": False}
    assert capabilities["documentFormattingProvider"] is True
    experimental = capabilities["experimental"]
    assert "torvyId" not in experimental
    assert experimental["torvyLauncherVersion"] == ""
    assert set(experimental["telemetryMetadata"]) == {
        "remoteName", "remoteUrl", "organization", "repository", "userName", "userEmail"}
    assert result["serverInfo"]["name"] == "torvy-lsp-proxy"
    assert result["serverInfo"]["version"]
    proxy.notify("initialized")
    # Until documents are handled, other requests are unknown methods.
    proxy.request(2, "textDocument/hover", {"textDocument": {"uri": "file:///x"}})
    assert proxy.response(2)["error"] == {
        "code": -32601, "message": "LSP method [textDocument/hover] not supported by server",
        "data": None}
    proxy.request(3, "shutdown")
    assert proxy.response(3) == {"jsonrpc": "2.0", "id": 3, "result": None}
    proxy.notify("exit")
    assert proxy.wait() == 0
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]
    # The proxy launched the daemon and asks it to stop again.
    wait_for(lambda: not alive(daemon_pid(proxies.tmp_path)))
    assert "lsp.initialize" not in proxy.stderr.decode()


@pytest.mark.parametrize("version,client_type,refused", [
    ("3.1.9", None, "Incompatible VSCode extension version. Expected: >=3.2.0-rc.2, "
                    "Received: 3.1.9"),
    ("3.1.9", "neovim", None),
    ("3.2.0-rc.1", "vscode", "Incompatible VSCode extension version. Expected: "
                             ">=3.2.0-rc.2, Received: 3.2.0-rc.1"),
    ("3.2.0-rc", "vscode", "Incompatible VSCode extension version. Expected: "
                           ">=3.2.0-rc.2, Received: 3.2.0-rc"),
    ("3.2.0-beta.5", "vscode", "Incompatible VSCode extension version. Expected: "
                               ">=3.2.0-rc.2, Received: 3.2.0-beta.5"),
    ("3.2.0-rc.2", None, None),
    ("3.2.0-rc.10", "vscode", None),
    ("3.10.0", "vscode", None),
    ("abc", "neovim", "semver::version::from_string invalid version."),
])
def test_the_extension_version_table(proxies, version, client_type, refused):
    proxy = proxies.start()
    proxy.initialize(version=version, client_type=client_type, id=7)
    answer = proxy.response(7)
    if refused:
        assert answer["error"] == {"code": -32602, "message": refused, "data": None}
        assert proxy.wait() == 0
        assert "Failed to initialize server state: " + refused in proxies.log()
    else:
        assert "result" in answer and "error" not in answer
        # The editor goes away without a shutdown: an orderly end.
        proxy.close_input()
        assert proxy.wait() == 0


@pytest.mark.parametrize("first,expected_id,method", [
    ({"jsonrpc": "2.0", "id": 1, "method": "shutdown"}, 1, "shutdown"),
    # Without an id the answer goes to id -1.
    ({"jsonrpc": "2.0", "method": "initialize", "params": {}}, -1, "initialize"),
    ({"jsonrpc": "2.0", "id": 4, "result": None}, 4, ""),
])
def test_a_first_message_other_than_initialize_is_refused(proxies, first, expected_id, method):
    proxy = proxies.start()
    proxy.send(first)
    assert proxy.response(expected_id)["error"] == {
        "code": -32002, "message": f"unexpected method name for initialize request: [{method}]",
        "data": None}
    assert proxy.wait() == 0
    # The daemon that this run launched is asked to stop.
    wait_for(lambda: not alive(daemon_pid(proxies.tmp_path)))


@pytest.mark.parametrize("params", [
    {"capabilities": {}},
    {"initializationOptions": {"clientType": "neovim"}},
])
def test_initialize_without_a_version_takes_the_current_one(proxies, params):
    proxy = proxies.start()
    proxy.request(1, "initialize", params)
    answer = proxy.response(1)
    assert "error" not in answer, answer
    assert answer["result"]["serverInfo"]["name"] == "torvy-lsp-proxy"
    shut_down(proxy)
    assert "Failed to initialize server state" not in proxies.log()


@pytest.mark.parametrize("params", [
    {"initializationOptions": {"version": 3}},
])
def test_initialize_without_usable_options_is_refused_as_bad_params(proxies, params):
    proxy = proxies.start()
    proxy.request(1, "initialize", params)
    assert proxy.response(1)["error"]["code"] == -32602
    assert proxy.wait() == 0
    assert "Failed to initialize server state" in proxies.log()
    assert "Internal Error" not in proxy.stderr.decode()


def shut_down(proxy, id=99):
    """An orderly end that also shows the session still answers."""
    proxy.request(id, "shutdown")
    assert proxy.response(id) == {"jsonrpc": "2.0", "id": id, "result": None}
    proxy.notify("exit")
    assert proxy.wait() == 0


def start_initialized(proxies):
    proxy = proxies.start()
    proxy.initialize()
    proxy.response(1)
    proxy.notify("initialized")
    return proxy


def framed(body: bytes) -> bytes:
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


@pytest.mark.parametrize("bad_input,code_text,failed", [
    # A whole frame whose body is not JSON: the next message is still found.
    (framed(b'{"a": tru'), "parse error", '{"a": tru'),
    # Not UTF-8: answered all the same, the bytes escaped.
    (framed(b'{"jsonrpc": "2.0", "id": 5, "method": "x\xff\xfe"}'), "UTF-8",
     '{"jsonrpc": "2.0", "id": 5, "method": "x\\xFF\\xFE"}'),
])
def test_a_frame_that_is_not_json_is_reported_and_the_session_goes_on(
        proxies, bad_input, code_text, failed):
    proxy = start_initialized(proxies)
    proxy.notify("textDocument/didSave", {"textDocument": {"uri": "file:///a"}})
    proxy.send_raw(bad_input)
    report = proxy.notification("$torvy/log.Error")
    params = report["params"]
    assert params["code"] == -32700
    assert code_text in params["message"]
    # It names the message that failed, not the one before it.
    assert params["data"] == {"failedMessage": failed}
    shut_down(proxy)
    assert "Torvy Internal Error" not in proxy.stderr.decode()


@pytest.mark.parametrize("bad_input,code_text,failed", [
    (b"Content-Length: lots\r\n\r\n{}", "content length", "Content-Length: lots\r\n"),
    (b"Content-Type: text/plain\r\n\r\n{}", "content type", "Content-Type: text/plain\r\n"),
])
def test_a_broken_frame_ends_the_proxy_with_an_error_report(proxies, bad_input, code_text,
                                                            failed):
    proxy = start_initialized(proxies)
    proxy.notify("textDocument/didSave", {"textDocument": {"uri": "file:///a"}})
    proxy.send_raw(bad_input)
    report = proxy.notification("$torvy/log.Error")
    params = report["params"]
    assert params["code"] == -32700
    assert code_text in params["message"]
    assert params["data"] == {"failedMessage": failed}
    assert proxy.wait() == 0
    assert "Message processing failed: " in proxies.log()


@pytest.mark.parametrize("bad_input,code_text", [
    (b"Content-Length: 9\r\n\r\n{\"a\": tru", "parse error"),
    (b"Content-Length: lots\r\n\r\n{}", ""),
])
def test_a_malformed_first_message_ends_the_proxy_with_an_error_report(proxies, bad_input, code_text):
    proxy = proxies.start()
    proxy.send_raw(bad_input)
    report = proxy.notification("$torvy/log.Error")
    assert report["params"]["code"] == -32700
    assert code_text in report["params"]["message"]
    assert report["params"]["data"]["failedMessage"] in ('{"a": tru', "Content-Length: lots\r\n")
    assert proxy.wait() == 0
    assert "Torvy Internal Error" not in proxy.stderr.decode()


def test_end_of_input_ends_the_proxy_in_order(proxies):
    proxy = proxies.start()
    proxy.initialize()
    proxy.response(1)
    proxy.close_input()
    assert proxy.wait() == 0
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]
    assert "LSP connection got closed" not in proxy.stderr.decode()


def test_input_closed_before_any_byte(proxies):
    proxy = proxies.start("--debug")
    proxy.close_input()
    assert proxy.wait() == 0
    assert proxy.received == []
    assert "Transport got closed: input stream got closed. Shutting down." in proxies.log()


def test_jobs_must_be_at_least_one(proxies):
    proxy = proxies.start("--jobs", "0")
    assert proxy.wait() != 0
    assert proxy.received == []
    assert "--jobs" in proxy.stderr.decode()


def test_the_command_is_listed_at_no_visibility_level(proxies):
    def help_text(level):
        env = dict(proxies.env, TORVY_CLI_VISIBILITY=level)
        done = subprocess.run([str(proxies.torvy_binary), "--help"], cwd=proxies.repo, env=env,
                              capture_output=True, text=True, timeout=60)
        return done.stdout
    for level in ("preview", "hidden", "internal"):
        text = help_text(level)
        assert "get-identity" in text or level == "preview"
        assert "lsp-proxy" not in text, level


def watch_until_seen(proxy, path: Path):
    """Writes `path` until the daemon's file event for it arrives: the watch
    starts with the worker threads."""
    deadline = time.monotonic() + 60
    while True:
        assert time.monotonic() < deadline
        path.write_text(str(time.monotonic()))
        try:
            return proxy.notification("$torvy/publishFileWatcherEvent",
                                      lambda p: path.name in p["modified"], timeout=2)
        except AssertionError:
            pass


def test_file_changes_reach_the_editor(proxies):
    proxy = proxies.start()
    proxy.initialize()
    proxy.response(1)
    proxy.notify("initialized")
    path = proxies.repo / "fresh.txt"
    event = watch_until_seen(proxy, path)
    assert set(event["params"]) == {"modified", "deleted"}
    path.unlink()
    proxy.notification("$torvy/publishFileWatcherEvent", lambda p: "fresh.txt" in p["deleted"])
    proxy.request(2, "shutdown")
    proxy.response(2)
    proxy.notify("exit")
    assert proxy.wait() == 0


def test_action_notifications_reach_the_editor(torvy_binary, repo, tmp_path, git):
    set_up(repo, git, news=True)
    proxies = Proxies(torvy_binary, repo, tmp_path)
    try:
        proxy = proxies.start()
        proxy.initialize()
        proxy.response(1)
        proxy.notify("initialized")
        batch = proxy.notification(
            "$torvy/publishNotification",
            lambda p: any(n.get("id") == "news" for n in p["notifications"]))
        news = [n for n in batch["params"]["notifications"] if n.get("id") == "news"][0]
        assert news["title"] == "Fresh"
        assert news["message"] == "fresh news"
        assert news["commands"] == []
        assert "icon" not in news
        proxy.close_input()
        assert proxy.wait() == 0
    finally:
        proxies.cleanup()


def test_a_killed_daemon_ends_the_proxy(proxies):
    proxy = proxies.start()
    proxy.initialize()
    proxy.response(1)
    proxy.notify("initialized")
    # Once events flow, every daemon stream of the proxy is open.
    watch_until_seen(proxy, proxies.repo / "fresh.txt")
    pid = daemon_pid(proxies.tmp_path)
    assert pid and alive(pid)
    os.kill(pid, signal.SIGKILL)
    # The connection monitor sees it long before the next keep-alive ping.
    report = proxy.notification("$torvy/log.Error", timeout=20)
    assert report["params"] == {"code": -32603, "message": "torvy daemon is not running",
                                "data": None}
    # The editor keeps its end open; the proxy ends all the same.
    assert proxy.wait(timeout=30) == 0


def test_outside_a_repository_nothing_reaches_standard_output(torvy_binary, tmp_path):
    plain = tmp_path / "plain"
    plain.mkdir()
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF")
    done = subprocess.run([str(torvy_binary), "lsp-proxy"], cwd=plain, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert done.stdout == ""
    assert "torvy init" in done.stderr


def test_a_real_editor(proxies):
    """Headless neovim starts the proxy itself, gets its answer and the
    daemon's file events, and shuts it down with shutdown and exit."""
    result = proxies.tmp_path / "neovim.txt"
    env = dict(proxies.env, TORVY_BINARY=str(proxies.torvy_binary), LSP_REPO=str(proxies.repo),
               LSP_RESULT=str(result))
    script = Path(__file__).parent / "data" / "lsp" / "neovim_client.lua"
    done = subprocess.run(["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n",
                           "-c", f"luafile {script}"],
                          cwd=proxies.repo, env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    records = {}
    for line in result.read_text().splitlines():
        kind, value = line.split(" ", 1)
        records.setdefault(kind, json.loads(value))
    assert records["client"] is True
    init = records["init"]
    assert init["serverInfo"]["name"] == "torvy-lsp-proxy"
    assert init["capabilities"]["textDocumentSync"]["change"] == 2
    assert records["attached"] is True
    assert "edited.txt" in records["watch"]["modified"]
    assert records["exit"] == {"code": 0, "signal": 0}
    assert "Failed" not in proxies.log()


def readme_neovim_configuration() -> str:
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    start = readme.index("A minimal neovim set-up")
    block = readme.index("```lua\n", start) + len("```lua\n")
    return readme[block:readme.index("```\n", block)]


# Unformatted for shfmt, and SC2086 (an unquoted variable) for shellcheck.
README_SCRIPT = "#!/bin/bash\nif true; then\necho $1\nfi\n"


def test_the_readme_neovim_configuration_works(proxies, git):
    """The README's neovim set-up, as a user puts it in init.lua, with torvy
    on PATH and no handler of the test's own: opening a file of the
    repository starts the proxy, a saved script gets shellcheck's finding
    and the end of the round's progress, formatting gives shfmt's text, and
    neovim shows no error on the way."""
    commit_config(proxies.repo, git, "version: 0.1\nlint:\n  enabled: [shellcheck, shfmt]\n",
                  {"run.sh": "#!/bin/bash\necho \"$1\"\n"})
    init = proxies.tmp_path / "init.lua"
    init.write_text(readme_neovim_configuration())
    bin_dir = proxies.tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "torvy").symlink_to(proxies.torvy_binary)
    result = proxies.tmp_path / "neovim.txt"
    env = dict(proxies.env, LSP_REPO=str(proxies.repo), LSP_RESULT=str(result),
               LSP_BAD=README_SCRIPT,
               PATH=f"{bin_dir}:{proxies.env.get('PATH', os.environ['PATH'])}")
    probe = Path(__file__).parent / "data" / "lsp" / "neovim_readme_probe.lua"
    done = subprocess.run(["nvim", "--headless", "-u", str(init), "-i", "NONE", "-n",
                           "run.sh", "-c", f"luafile {probe}"],
                          cwd=proxies.repo, env=env, capture_output=True, text=True,
                          timeout=400)
    assert done.returncode == 0, done.stdout + done.stderr
    records = {}
    for line in result.read_text().splitlines():
        kind, value = line.split(" ", 1)
        records.setdefault(kind, json.loads(value))
    assert records["initialized"] is True, done.stdout + done.stderr
    assert Path(records["client"]["root"]) == proxies.repo
    assert "Error" not in records["messages"] + done.stderr, records["messages"] + done.stderr
    assert records["errmsg"] == "", records
    assert {"source": "shellcheck", "code": "SC2086", "lnum": 2} in records["diagnostics"], records
    assert records["ended"] is True, (records, proxies.log())
    formatted = subprocess.run(["shfmt", "-"], input=README_SCRIPT, capture_output=True,
                               text=True, check=True).stdout
    assert formatted != README_SCRIPT
    assert records["formatted"] == formatted
    assert records["stopped"] is True
    assert "Failed" not in proxies.log()


def test_initialize_carries_the_analytics_identity_and_is_tracked(proxies, git):
    from test_analytics import Recorder, analytics_env, mixpanel_data
    git("remote", "add", "origin", "https://example.com/acme/app.git", cwd=proxies.repo)
    segment, mixpanel = Recorder(), Recorder()
    try:
        proxy = proxies.start(env=dict(analytics_env(segment, mixpanel),
                                       TORVY_LAUNCHER_VERSION="0.9.1"))
        proxy.initialize(version="3.4.0", client_type="neovim")
        experimental = proxy.response(1)["result"]["capabilities"]["experimental"]
        proxy.request(2, "shutdown")
        proxy.response(2)
        proxy.notify("exit")
        assert proxy.wait() == 0
        metadata = experimental["telemetryMetadata"]
        assert metadata["organization"] == "acme" and metadata["repository"] == "app"
        assert metadata["remoteName"] == "origin"
        assert experimental["torvyLauncherVersion"] == "0.9.1"
        events = [mixpanel_data(body) for path, _, body in mixpanel.requests if path == "/track"]
        initialize = [e for e in events if e["event"] == "lsp.initialize"]
        assert len(initialize) == 1, events
        properties = initialize[0]["properties"]
        assert properties["distinct_id"] == experimental["mixpanelId"]
        assert (properties["version"], properties["client_type"]) == ("3.4.0", "neovim")
        assert properties["client_description"] == "unknown"
        assert properties["client_version"] == "unknown"
        tracks = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
        assert any(t["event"] == "lsp.initialize" and t["anonymousId"] == experimental["segmentId"]
                   for t in tracks), tracks
    finally:
        segment.close()
        mixpanel.close()


def test_a_daemon_that_was_already_running_is_left_running(proxies):
    started = subprocess.run([str(proxies.torvy_binary), "daemon", "start"], cwd=proxies.repo,
                             env=proxies.env, capture_output=True, text=True, timeout=120)
    assert started.returncode == 0, started.stdout + started.stderr
    pid = daemon_pid(proxies.tmp_path)
    assert pid and alive(pid)
    proxy = proxies.start("--jobs", "2")
    proxy.initialize()
    proxy.response(1)
    proxy.request(2, "shutdown")
    proxy.response(2)
    proxy.notify("exit")
    assert proxy.wait() == 0
    # The proxy's run asks a daemon it launched to stop before it ends.
    assert "Shutdown daemon" not in (repo_files(proxies.tmp_path) / "logs" / "daemon.log").read_text()
    assert alive(pid)
    assert daemon_pid(proxies.tmp_path) == pid


DOC = "first line\nsecond \u00e9 line\nthird \U0001F600 line\n"


def test_the_proxys_copy_follows_the_editors_buffer(proxies, git):
    """Headless neovim edits, saves and closes a document through a relay
    that records what it sends; replayed into the notification handler, the
    recording gives neovim's buffer after every change."""
    (proxies.repo / "doc.txt").write_text(DOC, encoding="utf-8")
    git("add", "doc.txt", cwd=proxies.repo)
    git("commit", "-q", "-m", "doc", cwd=proxies.repo)
    data = Path(__file__).parent / "data" / "lsp"
    result = proxies.tmp_path / "neovim.txt"
    recording = proxies.tmp_path / "recording.jsonl"
    env = dict(proxies.env, TORVY_BINARY=str(proxies.torvy_binary), LSP_REPO=str(proxies.repo),
               LSP_RESULT=str(result), LSP_RECORD=str(recording),
               LSP_RELAY=str(data / "relay.py"))
    done = subprocess.run(["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n",
                           "-c", f"luafile {data / 'neovim_documents.lua'}"],
                          cwd=proxies.repo, env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    records = [line.split(" ", 1) for line in result.read_text(encoding="utf-8").splitlines()]
    buffers = {}
    for kind, value in records:
        if kind == "text":
            value = json.loads(value)
            buffers[value["tick"]] = value["text"]
    assert [json.loads(v) for k, v in records if k == "exit"] == [{"code": 0, "signal": 0}]
    assert "Failed" not in proxies.log()

    sent = [json.loads(line) for line in recording.read_text(encoding="utf-8").splitlines()]
    changes = [m for m in sent if m.get("method") == "textDocument/didChange"]
    # Incremental changes, one notification carrying several.
    assert all("range" in c for m in changes for c in m["params"]["contentChanges"])
    assert max(len(m["params"]["contentChanges"]) for m in changes) >= 2
    assert [m["method"] for m in sent if m.get("method", "").startswith("textDocument/")][-1] \
        == "textDocument/didClose"

    replay = subprocess.run([os.environ["TORVY_LSP_REPLAY"], str(proxies.repo), str(recording)],
                            capture_output=True, text=True, timeout=60)
    assert replay.returncode == 0, replay.stderr
    states = [json.loads(line) for line in replay.stdout.splitlines()]
    assert states[0]["method"] == "textDocument/didOpen"
    assert states[0]["text"] == DOC
    compared = 0
    for state in states:
        if state["method"] == "textDocument/didChange":
            assert state["text"] == buffers[state["version"]], state
            compared += 1
        if state["method"] == "textDocument/didSave":
            assert not state["pending"]
    assert compared == len(changes) >= 6
    # Closed and not a changed file of the daemon's: forgotten.
    assert states[-1] == {"method": "textDocument/didClose",
                          "uri": states[0]["uri"], "text": None}

    # The real proxy cleared the editor's diagnostics of the closed document.
    published = [json.loads(v) for k, v in records if k == "diagnostics"]
    assert {"uri": states[0]["uri"], "diagnostics": []} in published


def change(uri, text="x", line=0, character=0, version=2):
    position = {"line": line, "character": character}
    return {"textDocument": {"uri": uri, "version": version},
            "contentChanges": [{"range": {"start": position, "end": position}, "text": text}]}


def test_editor_mistakes_are_dropped_or_refused_and_the_session_goes_on(proxies):
    path = proxies.repo / "a.txt"
    path.write_text("abc\n")
    uri = path.resolve().as_uri()
    other = (proxies.repo / "b.txt").resolve().as_uri()
    proxy = start_initialized(proxies)
    proxy.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": "plaintext", "version": 1, "text": "abc\n"}})
    dropped = [
        # Never opened, as when a change races the close.
        ("textDocument/didChange", change(other)),
        ("textDocument/didSave", {"textDocument": {"uri": other}}),
        # Beyond the end of the document.
        ("textDocument/didChange", change(uri, line=7)),
        # Bad params.
        ("textDocument/didOpen", {"textDocument": {"uri": uri}}),
        ("textDocument/didChange", {"textDocument": {"uri": uri, "version": "two"}}),
        ("textDocument/didClose", {"textDocument": []}),
    ]
    for method, params in dropped:
        proxy.notify(method, params)
    proxy.send({"jsonrpc": "2.0", "method": 42, "params": {}})
    proxy.send({"jsonrpc": "2.0", "method": ["textDocument/didSave"]})
    # Requests get the protocol's errors.
    proxy.send({"jsonrpc": "2.0", "id": 2, "method": 7})
    assert proxy.response(2)["error"]["code"] == -32600
    proxy.send({"jsonrpc": "2.0", "id": {"nested": 1}, "method": "shutdown"})
    refused = proxy.next_message(lambda m: "error" in m and m.get("id") is None)
    assert refused["error"]["code"] == -32600
    proxy.request(3, "textDocument/codeAction", {"textDocument": {"uri": uri}})
    answer = proxy.response(3)["error"]
    assert answer["code"] == -32602, answer
    assert "range" in answer["message"]
    proxy.request(4, "textDocument/codeAction", {
        "textDocument": {"uri": uri}, "range": 5, "context": {"diagnostics": []}})
    assert proxy.response(4)["error"]["code"] == -32602
    proxy.request(5, "textDocument/formatting", {"textDocument": "a.txt"})
    assert proxy.response(5)["error"]["code"] == -32602
    # The document is as opened; a good change still applies.
    proxy.notify("textDocument/didChange", change(uri, "z"))
    proxy.request(6, "textDocument/formatting", {"textDocument": {"uri": uri}})
    assert proxy.response(6)["result"] == []
    shut_down(proxy)
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]
    log = proxies.log()
    assert log.count("Dropped notification") == len(dropped), log
    assert "Dropped a notification: invalid request: method is not a string: 42" in log
    assert "Torvy Internal Error" not in proxy.stderr.decode()


def test_requests_after_shutdown_are_refused(proxies):
    proxy = start_initialized(proxies)
    proxy.request(2, "shutdown")
    assert proxy.response(2)["result"] is None
    proxy.request(3, "textDocument/formatting", {"textDocument": {"uri": "file:///x"}})
    proxy.request(4, "shutdown")
    for id in (3, 4):
        error = proxy.response(id)["error"]
        assert error["code"] == -32600, error
    proxy.notify("exit")
    assert proxy.wait() == 0


def test_exit_without_shutdown_exits_1(proxies):
    proxy = start_initialized(proxies)
    proxy.notify("exit")
    assert proxy.wait() == 1
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]
    assert "Internal Error" not in proxy.stderr.decode()


def test_header_names_are_matched_without_case(proxies):
    proxy = proxies.start()
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "capabilities": {}, "initializationOptions": {"version": "3.2.0",
                                                      "clientType": "neovim"}}}).encode()
    proxy.send_raw(b"content-length: %d\r\nCONTENT-TYPE: application/vscode-jsonrpc; "
                   b"charset=utf-8\r\n\r\n" % len(body) + body)
    assert "result" in proxy.response(1)
    body = b'{"jsonrpc": "2.0", "id": 2, "method": "shutdown"}'
    proxy.send_raw(b"Content-length:%d\r\n\r\n" % len(body) + body)
    assert proxy.response(2)["result"] is None
    proxy.notify("exit")
    assert proxy.wait() == 0


def test_closing_a_document_clears_its_diagnostics(proxies):
    (proxies.repo / "a.txt").write_text("abc\n")
    proxy = proxies.start()
    proxy.initialize()
    proxy.response(1)
    proxy.notify("initialized")
    uri = (proxies.repo / "a.txt").resolve().as_uri()
    proxy.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": "plaintext", "version": 1, "text": "abc\n"}})
    proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}, "text": "abc\n"})
    proxy.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
    published = proxy.notification("textDocument/publishDiagnostics")
    assert published["params"] == {"uri": uri, "diagnostics": []}
    proxy.request(2, "shutdown")
    proxy.response(2)
    proxy.notify("exit")
    assert proxy.wait() == 0
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]



def test_an_editor_asks_for_the_available_upgrades(torvy_binary, daemon, tmp_path):
    """Against a daemon whose release site, code host and backend are local,
    the editor gets the program's and the plugins' upgrades; runtimes and
    tools are not asked for."""
    proxies = Proxies(torvy_binary, daemon.repo, tmp_path)
    proxies.env = dict(daemon.env)
    try:
        proxy = proxies.start()
        proxy.initialize()
        proxy.response(1)
        proxy.notify("initialized")
        proxy.notify("$torvy/getAvailableUpgrades")
        answer = proxy.notification("$torvy/availableUpgrades", timeout=120)
        upgrades = answer["params"]["upgrades"]
        assert upgrades["cliUpgrade"] == {"name": "cli", "current": "1.22.2", "latest": "1.30.0"}
        assert {p["name"]: p["latest"] for p in upgrades["pluginUpgrades"]} == {
            "fresh": "v2.0.0", "branch": "v0.5.0"}
        assert "toolUpgrades" not in upgrades and "runtimeUpgrades" not in upgrades
        assert answer["params"]["errors"]["pluginErrors"][0]["name"] == "garbled"
        proxy.request(2, "shutdown")
        proxy.response(2)
        proxy.notify("exit")
        assert proxy.wait() == 0
    finally:
        proxies.cleanup()
