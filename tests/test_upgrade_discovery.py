"""The daemon's upgrade service through a gRPC client of its own
(torvy_upgrade_test_client, built beside the program): plugin, runtime and
tool upgrades found in a repository whose every source is on 127.0.0.1 (an
HTTPS code host the program trusts through SSL_CERT_FILE, a stand-in
backend), streamed as progress and one final result."""

import io
import json
import os
import signal
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from conftest import isolated_env
from fake_backend import FakeBackend
from test_plugins_add_latest import CodeHost, make_certificates

# Each plugin repository: the ref in use, its latest release, and the
# program-version range the release requires.
PLUGINS = {
    "fresh": ("v1.0.0", "v2.0.0", ">=1.0.0"),
    # Tag and ref name the same release, one with a "v".
    "same": ("1.4.0", "v1.4.0", ""),
    # The ref in use is ahead of the latest release: no downgrade.
    "ahead": ("v3.1.0", "v3.0.0", ""),
    "picky": ("v1.0.0", "v2.0.0", ">=99.0.0"),
    "garbled": ("v1.0.0", "v2.0.0", "not a range"),
    "branch": ("main", "v0.5.0", ""),
}

CONFIG = """version: 0.1
cli:
  version: 1.22.2
daemon:
  idle_timeout: 300s
plugins:
  sources:
{sources}
downloads:
  - name: hosted
    downloads:
      - url: {origin}/acme/greet/releases/download/v${{version}}/greet.tar.gz
  - name: elsewhere
    downloads:
      - url: http://127.0.0.1:1/greet-${{version}}.tar.gz
  - name: node
    downloads:
      - url: http://127.0.0.1:1/node-${{version}}.tar.gz
runtimes:
  definitions:
    - {{type: node, download: node, known_good_version: 20.1.0}}
    - {{type: go, download: node, known_good_version: 1.21.0}}
    - {{type: ruby, download: node, known_good_version: latest}}
    - {{type: rust, download: node, known_good_version: 1.80.0}}
    - {{type: java, download: node, known_good_version: 21.0.0, system_version: allowed}}
  enabled:
    - node@18.0.0
    - go@1.22.0
    - ruby@3.0.0
    - rust@1.70.0!
    - java@17.0.0
tools:
  definitions:
    - {{name: broken, download: elsewhere, known_good_version: 2.0.0, shims: [{{name: broken, target: "${{tool}}/greet"}}]}}
    - {{name: greet, download: hosted, known_good_version: 1.0.0, shims: [{{name: greet, target: "${{tool}}/greet"}}]}}
    - {{name: local, download: elsewhere, known_good_version: 2.0.0, shims: [{{name: local, target: "${{tool}}/greet"}}]}}
    - {{name: current, download: elsewhere, known_good_version: 1.0.0, shims: [{{name: current, target: "${{tool}}/greet"}}]}}
    - {{name: held, download: elsewhere, known_good_version: 2.0.0, shims: [{{name: held, target: "${{tool}}/greet"}}]}}
    - {{name: idle, download: hosted, known_good_version: 1.0.0, shims: [{{name: idle, target: "${{tool}}/greet"}}]}}
    - {{name: spare, download: elsewhere, known_good_version: 1.1.0, shims: [{{name: spare, target: "${{tool}}/greet"}}]}}
  enabled:
    - broken@not.a.version
    - greet@1.0.0
    - local@1.0.0
    - current@1.0.0
    - held@1.0.0!
"""


def plugin_zip(name, required):
    data = io.BytesIO()
    text = "version: '0.1'\n"
    if required:
        text += f"required_torvy_version: '{required}'\n"
    with zipfile.ZipFile(data, "w") as archive:
        archive.writestr(f"{name}-release/plugin.yaml", text)
    return data.getvalue()


def code_host_answers():
    answers = {
        "/repos/acme/greet/releases/latest": (200, json.dumps({"tag_name": "v1.5.0"}).encode()),
    }
    for name, (ref, latest, required) in PLUGINS.items():
        answers[f"/repos/acme/{name}/releases/latest"] = (
            200, json.dumps({"tag_name": latest}).encode())
        answers[f"/acme/{name}/archive/{latest}.zip"] = (200, plugin_zip(name, required))
        answers[f"/acme/{name}/archive/{ref}.zip"] = (200, plugin_zip(name, ""))
    return answers


class UpgradeDaemon:
    """`torvy daemon launch` in a repository configured from CONFIG."""

    def __init__(self, torvy_binary, repo: Path, tmp_path: Path, host, ca, backend):
        self.repo = repo
        self.client_binary = torvy_binary.parent / "torvy_upgrade_test_client"
        assert self.client_binary.is_file(), (
            f"{self.client_binary} is missing: build torvy_upgrade_test_client")
        sources = "\n".join(
            f"    - {{id: {name}, uri: '{host.origin}/acme/{name}', ref: '{ref}'}}"
            for name, (ref, _, _) in PLUGINS.items())
        (repo / ".torvy").mkdir(exist_ok=True)
        (repo / ".torvy" / "torvy.yaml").write_text(
            CONFIG.format(sources=sources, origin=host.origin))
        (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
        self.env = isolated_env(tmp_path)
        self.env.update({
            "TORVY_TELEMETRY": "OFF",
            "TORVY_API_ADDRESS": backend,
            "TORVY_GITHUB_URL": host.origin,
            "TORVY_GITHUB_API_URL": host.origin,
            "SSL_CERT_FILE": str(ca),
        })
        for args in (["add", "-A"], ["commit", "-q", "-m", "set up"]):
            subprocess.run(["git", *args], cwd=repo, env=self.env, check=True,
                           capture_output=True)
        self.process = subprocess.Popen([str(torvy_binary), "daemon", "launch"],
                                        cwd=repo, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.cache = tmp_path / "home" / ".cache" / "torvy"
        end = time.monotonic() + 60
        while not any(self.cache.glob("repos*/*/server.port")):
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                pytest.fail(f"the daemon ended: {out}{err}")
            assert time.monotonic() < end, "the daemon did not start"
            time.sleep(0.05)

    def call(self, *fields, cancel=False):
        """Runs the client; returns (progress lines, final message or None, output)."""
        args = [str(self.client_binary), *(["--cancel"] if cancel else []), *fields]
        result = subprocess.run(args, cwd=self.repo, env=self.env, capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        lines = result.stdout.splitlines()
        progress = [line.split() for line in lines if line.startswith("progress ")]
        final = [json.loads(line[len("final "):]) for line in lines if line.startswith("final ")]
        assert len(final) <= 1, lines
        return progress, (final[0] if final else None), result.stdout

    def log(self) -> str:
        return "".join(p.read_text(errors="replace") for p in self.cache.glob("repos*/*/logs/daemon.log"))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=30)


@pytest.fixture
def host(tmp_path):
    directory = tmp_path / "certs"
    directory.mkdir()
    ca, cert, key = make_certificates(directory)
    served = CodeHost(cert, key, code_host_answers())
    served.ca = ca
    yield served
    served.close()


@pytest.fixture
def backend(tmp_path):
    servers = FakeBackend(tmp_path)
    yield servers
    servers.stop()


@pytest.fixture
def daemon(torvy_binary, repo, tmp_path, host, backend):
    # The backend knows no version of anything (NOT_FOUND): the code host
    # answers.
    address, _ = backend.start(code=5)
    started = UpgradeDaemon(torvy_binary, repo, tmp_path, host, host.ca, address)
    yield started
    started.stop()


def entries(result, kind):
    """The entries of one list by name; a tool or linter entry's name is on
    its inner entry."""
    found = {}
    for entry in result.get("upgrades", {}).get(kind, []):
        inner = entry.get("tool") or entry.get("linter") or entry
        name = inner.pop("name")
        found[name] = entry
    return found


def is_empty(result):
    return all(not value for value in result.values())


def errors(result, kind):
    return {e["name"]: e["error_message"] for e in result.get("errors", {}).get(kind, [])}


def test_plugin_releases_are_offered_by_version_order_and_program_range(daemon):
    progress, final, out = daemon.call("upgrade_plugins")
    assert final is not None, out
    result = final["result"]
    assert entries(result, "plugin_upgrades") == {
        "fresh": {"current": "v1.0.0", "latest": "v2.0.0", "display_name": "acme/fresh"},
        "branch": {"current": "main", "latest": "v0.5.0", "display_name": "acme/branch"},
    }
    assert errors(result, "plugin_errors") == {
        "garbled": "Failed to parse required_torvy_version not a range"}
    # The final status holds the plugin task, done.
    block = final["status"]["blocks"]["Querying plugin versions"]
    assert [job["name"] for job in block["jobs"].values()] == ["fetching plugins"]
    assert block["finished"] == block["total"] == "1"
    assert "upgrades" not in result or "tool_upgrades" not in result["upgrades"]

    # Named plugins only, and a release outside the program's range when
    # the caller bypasses it.
    _, final, _ = daemon.call("upgrade_plugins", "plugins=picky", "plugins=ghost",
                              "bypass_plugin_constraint")
    assert entries(final["result"], "plugin_upgrades") == {
        "picky": {"current": "v1.0.0", "latest": "v2.0.0", "display_name": "acme/picky"}}
    assert errors(final["result"], "plugin_errors") == {}


def test_tool_upgrades_skip_what_cannot_move_and_go_on_after_a_bad_version(daemon):
    _, final, out = daemon.call("upgrade_tools")
    assert final is not None, out
    result = final["result"]
    # broken's version does not read: it is logged, and the tools after it
    # are still looked at. held is held, current is at its known-good version.
    assert entries(result, "tool_upgrades") == {
        "greet": {"tool": {"current": "1.0.0", "latest": "1.5.0"}},
        "local": {"tool": {"current": "1.0.0", "latest": "2.0.0"}},
    }
    assert "tool_enables" not in result.get("upgrades", {})
    assert "Error gathering upgrade for tool broken" in daemon.log()

    # Naming tools that are not enabled gives the version to enable: the
    # queried one where the tool can be queried, else its known-good one.
    _, final, _ = daemon.call("upgrade_tools", "tools=idle", "tools=spare", "tools=greet")
    result = final["result"]
    assert entries(result, "tool_enables") == {
        "idle": {"tool": {"latest": "1.5.0"}},
        "spare": {"tool": {"latest": "1.1.0"}},
    }
    assert entries(result, "tool_upgrades") == {
        "greet": {"tool": {"current": "1.0.0", "latest": "1.5.0"}}}

    # Tool names without the tool flag look at no tool.
    _, final, _ = daemon.call("tools=idle")
    assert is_empty(final["result"])


def test_tool_upgrades_follow_the_apply_to_file(daemon):
    _, final, _ = daemon.call("upgrade_tools", "apply_to=other/torvy.yaml")
    assert entries(final["result"], "tool_upgrades") == {}
    _, final, _ = daemon.call("upgrade_tools", "apply_to=.torvy/../.torvy/torvy.yaml")
    assert set(entries(final["result"], "tool_upgrades")) == {"greet", "local"}


def test_runtimes_move_to_newer_known_good_versions(daemon):
    _, final, out = daemon.call("upgrade_runtimes")
    assert final is not None, out
    result = final["result"]
    # go's known-good version is older, rust is held, java may use the
    # system's; ruby's known-good version does not read.
    assert entries(result, "runtime_upgrades") == {
        "node": {"current": "18.0.0", "latest": "20.1.0"}}
    assert errors(result, "runtime_errors") == {"ruby": "Failed to gather upgrade for ruby"}

    _, final, _ = daemon.call("upgrade_runtimes", "runtimes=go", "runtimes=python")
    assert is_empty(final["result"])


def test_every_kind_at_once_streams_progress_then_one_result(daemon):
    progress, final, out = daemon.call("upgrade_plugins", "upgrade_runtimes", "upgrade_tools")
    assert final is not None, out
    durations = [int(p[1]) for p in progress]
    assert durations == sorted(durations), progress
    # The final message carries no duration; its status holds the three tasks.
    assert "duration_ms" not in final
    assert set(final["status"]["blocks"]) == {
        "Querying plugin versions", "Querying runtime versions", "Querying tool versions"}
    result = final["result"]
    assert set(entries(result, "plugin_upgrades")) == {"fresh", "branch"}
    assert set(entries(result, "runtime_upgrades")) == {"node"}
    assert set(entries(result, "tool_upgrades")) == {"greet", "local"}


def test_a_request_without_flags_runs_nothing(daemon):
    progress, final, out = daemon.call()
    assert final is not None, out
    assert is_empty(final["result"])
    assert final.get("status", {}).get("blocks", {}) == {}


def test_a_client_that_cancels_gets_cancelled_after_the_work_ended(daemon):
    _, final, out = daemon.call("upgrade_plugins", "upgrade_tools", cancel=True)
    assert final is None, out
    assert out.splitlines()[-1].startswith("status 1 "), out
    # The daemon answered CANCELLED once its discovery was done.
    end = time.monotonic() + 90
    while "Deadline exceeeded or Client cancelled" not in daemon.log():
        assert time.monotonic() < end, daemon.log()[-3000:]
        time.sleep(0.1)
    log = daemon.log()
    assert log.rindex("Querying latest version for plugin branch") < log.index(
        "Deadline exceeeded or Client cancelled")
