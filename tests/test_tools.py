"""The `tools` commands through the real program and its daemon, in a
repository whose tool downloads come from a server on 127.0.0.1: enable,
disable, install and list with their texts, failures, and the daemon
installing the tools when the configuration changes."""

import io
import re
import socket
import subprocess
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import isolated_env
from served import serve_in_background

ESC = "\x1b"
BOLD, GREEN, GREY, RED, CYAN, RESET = (f"{ESC}[1m", f"{ESC}[92m", f"{ESC}[90m",
                                       f"{ESC}[31m", f"{ESC}[96m", f"{ESC}[0m")


def greet_archive(version):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as archive:
        body = f"#!/bin/sh\necho greet {version} \"$@\"\n".encode()
        info = tarfile.TarInfo("greet")
        info.size = len(body)
        info.mode = 0o755
        archive.addfile(info, io.BytesIO(body))
    return data.getvalue()


class Downloads:
    """Serves greet-1.2.3 and greet-2.0.0; every other path is a 404."""

    def __init__(self):
        self.requests = []
        archives = {f"/greet-{v}.tar.gz": greet_archive(v) for v in ("1.2.3", "2.0.0")}
        served = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                served.requests.append(self.path)
                body = archives.get(self.path)
                self.send_response(200 if body else 404)
                body = body or b"missing"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        serve_in_background(self.server)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


CONFIG = """version: 0.1
daemon:
  idle_timeout: 300s
downloads:
  - name: greet
    downloads:
      - url: {url}/greet-${{version}}.tar.gz
tools:
  definitions:
    - {{name: greet, download: greet, known_good_version: 1.2.3, shims: [{{name: greet, target: "${{tool}}/greet"}}]}}
    - {{name: idle, download: greet, known_good_version: 1.2.3, shims: [{{name: idle, target: "${{tool}}/greet"}}]}}
    - {{name: broken, download: greet, known_good_version: 9.9.9, shims: [{{name: broken, target: "${{tool}}/greet"}}]}}
    - {{name: a.b, download: greet, known_good_version: 1.2.3, shims: [{{name: ab, target: "${{tool}}/greet"}}]}}
  enabled:
{enabled}"""


class Repo:
    def __init__(self, torvy_binary, repo: Path, tmp_path: Path, downloads: Downloads):
        self.binary = torvy_binary
        self.root = repo
        self.downloads = downloads
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "OFF"
        self.env["TORVY_CACHE"] = str(tmp_path / "cache")
        (repo / ".torvy").mkdir(exist_ok=True)

    def configure(self, enabled=("greet@1.2.3",)):
        lines = "".join(f"    - {entry}\n" for entry in enabled)
        self.config_path.write_text(CONFIG.format(url=self.downloads.url, enabled=lines))

    @property
    def config_path(self) -> Path:
        return self.root / ".torvy" / "torvy.yaml"

    def torvy(self, *args, color=False, env=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        color_flag = ["--color"] if color else ["--color=false"]
        return subprocess.run([str(self.binary), *color_flag, *args], cwd=self.root,
                              env=full_env, capture_output=True, text=True, timeout=300)

    def shutdown(self):
        subprocess.run([str(self.binary), "daemon", "shutdown"], cwd=self.root, env=self.env,
                       capture_output=True, timeout=120)

    def tools_list(self, key):
        text = self.config_path.read_text()
        match = re.search(rf"^  {key}:\n((?:    - .*\n)*)", text, re.M)
        return [] if not match else [line[6:] for line in match.group(1).splitlines()]


@pytest.fixture
def project(torvy_binary, repo, tmp_path):
    downloads = Downloads()
    project = Repo(torvy_binary, repo, tmp_path, downloads)
    project.configure()
    yield project
    project.shutdown()
    downloads.close()


def test_enable_reports_new_updated_known_and_undefined_tools(project):
    result = project.torvy("tools", "enable", "idle", "greet@2.0.0", "ghost", "zed")
    assert result.returncode == 1, result.stderr
    assert result.stdout == ("1 tool was enabled:\n"
                             "  idle 1.2.3\n"
                             "1 tool was updated:\n"
                             "  greet 1.2.3 → 2.0.0\n"
                             "\n"
                             "2 errors enabling tools:\n"
                             "  ghost is not a defined tool\n"
                             "  zed is not a defined tool\n")
    assert project.tools_list("enabled") == ["greet@2.0.0", "idle@1.2.3"]

    result = project.torvy("tools", "enable", "idle", "a.b@1.2.3", color=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"{BOLD}2 tools were enabled:\n{RESET}"
                             f"  a.b{GREEN} 1.2.3{RESET}\n"
                             f"  idle{GREY} (already enabled)\n{RESET}")

    result = project.torvy("tools", "enable", "ghost", color=True)
    assert result.returncode == 1
    assert result.stdout == (f"{BOLD}{RED}1 error enabling tools:\n{RESET}"
                             f"{RED}  ghost is not a defined tool\n{RESET}")


@pytest.mark.parametrize("args, message", [
    ((), "Must specify at least one tool name to enable."),
    (("idle", "idle@1.0"), "Cannot enable multiple versions of the same tool: idle"),
])
def test_enable_refusals_leave_the_file(project, args, message):
    before = project.config_path.read_text()
    result = project.torvy("tools", "enable", *args)
    assert result.returncode == 2
    assert message in result.stdout + result.stderr
    assert project.config_path.read_text() == before


def test_disable_and_already_disabled(project):
    project.configure(("greet@1.2.3", "idle@1.2.3"))
    result = project.torvy("tools", "disable", "idle", "ghost")
    assert result.returncode == 1, result.stderr
    assert result.stdout == ("1 tool was disabled:\n"
                             "  idle\n"
                             "\n"
                             "1 error disabling tools:\n"
                             "  ghost is not a defined tool\n")
    assert project.tools_list("enabled") == ["greet@1.2.3"]
    assert project.tools_list("disabled") == ["idle"]

    result = project.torvy("tools", "disable", "idle", "a.b", color=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"{BOLD}2 tools were disabled:\n{RESET}"
                             f"  a.b\n"
                             f"  idle{GREY} (already disabled)\n{RESET}")
    assert project.tools_list("disabled") == ["a.b", "idle"]
    # The tool list follows, enabled tools marked.
    result = project.torvy("tools", "list")
    assert result.stdout == ("All Tools:\n"
                             "  a.b\n"
                             "  broken\n"
                             "✔ greet\n"
                             "  idle\n"
                             "\n"
                             "Run torvy tools enable <tool> to enable new tools\n")

    result = project.torvy("tools", "disable")
    assert result.returncode == 2
    assert "Must specify at least one tool name to disable." in result.stdout + result.stderr


def test_list_in_colour(project):
    result = project.torvy("tools", "list", color=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"{BOLD}All Tools:\n{RESET}"
                             f"{GREY}  a.b\n{RESET}"
                             f"{GREY}  broken\n{RESET}"
                             f"{GREEN}✔{RESET} greet\n"
                             f"{GREY}  idle\n{RESET}"
                             f"{GREY}\nRun {RESET}{CYAN}torvy tools enable <tool>{RESET}"
                             f"{GREY} to enable new tools\n{RESET}")


def test_install_all_and_named_tools(project):
    project.configure(("greet@1.2.3", "idle@1.2.3"))
    result = project.torvy("tools", "install", "--no-progress")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Installed:\n  greet 1.2.3\n  idle 1.2.3\n"
    shim = project.root / ".torvy" / "tools" / "greet"
    ran = subprocess.run([str(shim), "hi"], capture_output=True, text=True, env=project.env)
    assert ran.stdout == "greet 1.2.3 hi\n", ran.stderr

    result = project.torvy("tools", "install", "idle", color=True, env={"TERM": "dumb"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"{BOLD}Installed:\n{RESET}  idle{GREEN} 1.2.3\n{RESET}")


def test_install_without_enabled_tools(project):
    project.configure(())
    result = project.torvy("tools", "install", "--no-progress")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "No tools to install\n"


@pytest.mark.parametrize("name, message", [
    ("ghost", "Tool 'ghost' is not defined"),
    ("idle", "Tool 'idle' is not enabled"),
])
def test_install_refuses_undefined_and_disabled_names_first(project, name, message):
    result = project.torvy("tools", "install", "greet", name)
    assert result.returncode == 2
    assert message in result.stdout + result.stderr
    assert "Installing Tools" not in result.stdout
    assert project.downloads.requests == []


@pytest.mark.parametrize("github", [False, True])
def test_a_failing_tool_is_listed_with_its_report(project, github):
    project.configure(("greet@1.2.3", "broken@9.9.9"))
    env = {"GITHUB_ACTIONS": "true"} if github else {}
    result = project.torvy("tools", "install", "--no-progress", env=env)
    assert result.returncode == 1, result.stderr
    match = re.fullmatch(r"Installed:\n  greet 1\.2\.3\n\nFailed:\n  broken 9\.9\.9 "
                         r"\((\.torvy/out/[^)]+)\)\n(.*)", result.stdout, re.S)
    assert match, result.stdout
    report = project.root / match.group(1)
    assert "greet-9.9.9" in report.read_text()
    if github:
        assert match.group(2) == (f"::group::{report}\n"
                                  f"{report.read_text()}\n::endgroup::\n")
    else:
        assert match.group(2) == ""
    # The broken tool's shim names the report.
    ran = subprocess.run([str(project.root / ".torvy" / "tools" / "broken")],
                         capture_output=True, text=True, env=project.env)
    assert ran.returncode == 1


def test_a_shim_installs_its_missing_tool_through_the_program(project, tmp_path):
    result = project.torvy("tools", "install", "--no-progress")
    assert result.returncode == 0, result.stderr
    shim = project.root / ".torvy" / "tools" / "greet"
    marker = Path(re.search(r"^marker_file='([^']+)';$", shim.read_text(), re.M).group(1))
    marker.unlink()
    requests = len(project.downloads.requests)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "torvy").symlink_to(project.binary)
    env = dict(project.env)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    ran = subprocess.run([str(shim), "again"], cwd=project.root, capture_output=True,
                         text=True, env=env, timeout=300)
    assert ran.stdout.endswith("greet 1.2.3 again\n"), ran.stdout + ran.stderr
    assert marker.exists()
    assert len(project.downloads.requests) == requests + 1


def wait_for(predicate, limit=120.0):
    end = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.1)


def test_the_monitoring_daemon_installs_tools_when_the_configuration_changes(project):
    project.configure(())
    daemon = subprocess.Popen([str(project.binary), "daemon", "launch"], cwd=project.root,
                              env=project.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        shims = project.root / ".torvy" / "tools"
        log = lambda: "\n".join(p.read_text() for p in
                                (project.root / ".torvy" / "logs").glob("daemon*.log"))
        wait_for(lambda: "Monitor batch:" in log() or daemon.poll() is not None)
        assert daemon.poll() is None, daemon.communicate()
        project.configure(("greet@1.2.3",))
        wait_for(lambda: (shims / "greet").exists())
        assert "Tools config updated; updating tools" in log()
    finally:
        daemon.kill()
        daemon.wait(timeout=30)


class StallingHost:
    """Answers every request with a header and a few bytes of the body, then
    stays silent with the connection open."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.connections = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection = self.sock.accept()[0]
            except OSError:
                return
            self.connections.append(connection)
            connection.recv(65536)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n\x1f\x8b")

    def close(self):
        for connection in self.connections:
            connection.close()
        self.sock.close()


def test_a_download_server_that_stalls_fails_the_tool_at_once_and_is_named(project):
    host = StallingHost()
    try:
        project.config_path.write_text(CONFIG.format(url=host.url, enabled="    - greet@1.2.3\n"))
        # Stall limits of 1 s instead of 30 s; every attempt used to wait 60 s,
        # nine attempts in all.
        project.env["TORVY_TEST_NET_STALL_SECONDS"] = "1"
        result = project.torvy("tools", "install", "--no-progress")
        assert result.returncode == 1, result.stdout + result.stderr
        match = re.search(r"Failed:\n  greet 1\.2\.3 \((\.torvy/out/[^)]+)\)", result.stdout)
        assert match, result.stdout
        report = (project.root / match.group(1)).read_text()
        assert f"The server {host.url} stalled during download of {host.url}/greet-1.2.3.tar.gz" \
            in report, report
    finally:
        host.close()
