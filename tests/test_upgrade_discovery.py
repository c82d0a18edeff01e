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
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from release_site import ReleaseSite

from conftest import isolated_env
from fake_backend import calls
from served import serve_in_background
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


LOCAL_PLUGIN = """version: 0.1
tools:
  definitions:
    - {name: plugged, download: elsewhere, known_good_version: 3.0.0, shims: [{name: plugged, target: "${tool}/greet"}]}
  enabled:
    - plugged@1.0.0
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
    """`torvy daemon launch` in a repository with the configuration and files
    given, stopped by the fixture."""

    def __init__(self, torvy_binary, repo: Path, tmp_path: Path, config: str, env: dict,
                 files=None):
        self.repo = repo
        self.client_binary = torvy_binary.parent / "torvy_upgrade_test_client"
        assert self.client_binary.is_file(), (
            f"{self.client_binary} is missing: build torvy_upgrade_test_client")
        (repo / ".torvy").mkdir(exist_ok=True)
        (repo / ".torvy" / "torvy.yaml").write_text(config)
        (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
        for name, text in (files or {}).items():
            (repo / name).parent.mkdir(parents=True, exist_ok=True)
            (repo / name).write_text(text)
        self.env = isolated_env(tmp_path)
        self.env.update({"TORVY_TELEMETRY": "OFF", **env})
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
def releases():
    site = ReleaseSite({"latest": (b"version: 1.30.0\n", "c2lnbmVk"),
                        "latest-staging": (b"version: 1.31.0-rc.1\n", "c2lnbmVk")})
    yield site
    site.close()


@pytest.fixture
def daemon(torvy_binary, repo, tmp_path, host, backend, releases):
    # The backend knows no version of anything (NOT_FOUND): the code host
    # answers.
    address, _ = backend.start(code=5)
    sources = "\n".join(
        f"    - {{id: {name}, uri: '{host.origin}/acme/{name}', ref: '{ref}'}}"
        for name, (ref, _, _) in PLUGINS.items())
    # A plugin on disk is never queried; it enables a tool of its own.
    sources += "\n    - {id: mine, local: mine}"
    started = UpgradeDaemon(
        torvy_binary, repo, tmp_path, CONFIG.format(sources=sources, origin=host.origin),
        {"TORVY_API_ADDRESS": address, "TORVY_GITHUB_URL": host.origin,
         "TORVY_GITHUB_API_URL": host.origin, "SSL_CERT_FILE": str(host.ca),
         "TORVY_RELEASE_URL": releases.url},
        {"mine/plugin.yaml": LOCAL_PLUGIN})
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


def test_tool_upgrades_follow_the_apply_to_file(daemon, repo):
    _, final, _ = daemon.call("upgrade_tools", "apply_to=other/torvy.yaml")
    assert entries(final["result"], "tool_upgrades") == {}
    _, final, _ = daemon.call("upgrade_tools", "apply_to=.torvy/../.torvy/torvy.yaml")
    assert set(entries(final["result"], "tool_upgrades")) == {"greet", "local"}
    # The plugin's tool only when the plugin's own file is named.
    _, final, _ = daemon.call("upgrade_tools", f"apply_to={repo / 'mine' / 'plugin.yaml'}")
    assert entries(final["result"], "tool_upgrades") == {
        "plugged": {"tool": {"current": "1.0.0", "latest": "3.0.0"}}}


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


def test_the_programs_release_is_offered_from_its_channel(daemon, releases):
    _, final, out = daemon.call("upgrade_cli")
    assert final is not None, out
    assert final["result"]["upgrades"]["cli_upgrade"] == {
        "name": "cli", "current": "1.22.2", "latest": "1.30.0"}
    _, final, _ = daemon.call("upgrade_cli", "bleeding_edge")
    assert final["result"]["upgrades"]["cli_upgrade"]["latest"] == "1.31.0-rc.1"

    releases.close()
    _, final, _ = daemon.call("upgrade_cli")
    assert "cli_upgrade" not in final["result"]["upgrades"]
    # Nothing was downloaded: the message says why, not that it failed to
    # verify it.
    message = final["result"]["errors"]["cli_error"]["error_message"]
    assert message.startswith("Unable to get the latest torvy version: "), message
    assert "connect" in message and message.endswith(". Torvy was not updated."), message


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


# Linter discovery: versions from a package index of the test's own (the
# python runtime's registry protocol), the system's python3 as the runtime,
# validated versions from the stand-in backend behind a flag service.

LINT_COMMAND = '{name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}'

LINT_CONFIG = """version: 0.1
daemon:
  idle_timeout: 300s
downloads:
  - name: nowhere
    downloads:
      - url: http://127.0.0.1:1/thing-${{version}}.tar.gz
runtimes:
  definitions:
    - type: python
      download: nowhere
      known_good_version: 3.11.0
      version: ">=3.0.0"
      system_version: allowed
      runtime_environment: [{{name: PATH, list: ["${{env.PATH}}"]}}]
      version_commands: [{{run: "python3 --version", parse_regex: "Python ${{semver}}"}}]
tools:
  definitions:
    - {{name: helper, download: nowhere, known_good_version: 0.9.0, shims: [{{name: helper, target: "${{tool}}/helper"}}]}}
    - {{name: pynew, download: nowhere, known_good_version: 9.9.9, shims: [{{name: pynew, target: "${{tool}}/pynew"}}]}}
lint:
  shared_configs:
    - {{file: team.cfg, regex: "use (\\\\S+)"}}
    - {{file: missing.cfg, regex: "use (\\\\S+)"}}
  definitions:
    - {{name: pyup, files: [python], runtime: python, package: pyup, known_good_version: 1.0.0, commands: [{cmd}]}}
    - {{name: pyheld, files: [python], runtime: python, package: pyheld, known_good_version: 1.0.0, commands: [{cmd}]}}
    - {{name: pynew, files: [python], runtime: python, package: pynew, known_good_version: 1.0.0, suggest_if: files_present, tools: [helper, pynew], commands: [{cmd}]}}
    - {{name: pyfmt, files: [python], runtime: python, package: pyfmt, known_good_version: 1.0.0, suggest_if: files_present, commands: [{{name: format, output: rewrite, formatter: true, run: "true", success_codes: [0]}}]}}
    - {{name: cfgonly, files: [yaml], known_good_version: 4.0.0, suggest_if: config_present, direct_configs: [.cfgonlyrc], commands: [{cmd}]}}
    - {{name: noconfig, files: [python], known_good_version: 4.0.0, suggest_if: config_present, direct_configs: [.noconfigrc], commands: [{cmd}]}}
    - {{name: shared, files: [yaml], known_good_version: 5.0.0, suggest_if: never, commands: [{cmd}]}}
    - {{name: off, files: [python], known_good_version: 5.0.0, suggest_if: files_present, commands: [{cmd}]}}
  enabled:
{enabled}
  disabled:
    - off
"""

LINT_FILES = {
    "a.py": "print(1)\n",
    "pkg/b.py": "print(2)\n",
    ".cfgonlyrc": "x: 1\n",
    "team.cfg": "use shared\nuse off\nuse ghost\n",
}

INDEX = {"pyup": "2.0.0", "pyheld": "2.0.0", "pynew": "3.1.0", "pyfmt": "0.5.0",
         "pyextra": "1.2.0", "pysame": "1.0.0"}


class Served:
    """A JSON answer per path on 127.0.0.1; 404 otherwise."""

    def __init__(self, answers):
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = answers.get(self.path)
                self.send_response(200 if body is not None else 404)
                data = json.dumps(body if body is not None else {}).encode()
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        serve_in_background(self.server)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def lint_sources(tmp_path, backend):
    """Starts the index, the flag service (flag on or off) and the backend,
    whose validated version of pyup is 1.5.0; returns the daemon's variables."""
    started = []

    def start(flag_on):
        index = Served({f"/pypi/{name}/json": {"info": {"version": version}}
                        for name, version in INDEX.items()})
        flags = Served({})
        # Every flag request gets the same answer, whatever user it names.
        flags.server.RequestHandlerClass.do_GET = _answer_flags(flag_on)
        started.extend([index, flags])
        script = tmp_path / "script.json"
        script.write_text(json.dumps({"GetLatestValidatedVersions": [{"response": {
            "results": [{"linter": "pyup", "version": "1.5.0"}, {"linter": "pynew"}]}}]}))
        address, log = backend.start(code=5, env={"FAKE_SCRIPT": str(script)})
        # Flags are asked only with telemetry on; its events go to closed
        # loopback ports.
        return {"TORVY_PYPI_URL": index.url, "TORVY_FEATURE_FLAG_URL": flags.url,
                "TORVY_API_ADDRESS": address, "TORVY_TELEMETRY": "prod",
                "TORVY_SENTRY": "off"}, log

    yield start
    for server in started:
        server.close()


def _answer_flags(flag_on):
    def do_GET(self):
        data = json.dumps({"enableCliValidatedVersionQuery": {"value": flag_on}}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    return do_GET


def lint_daemon(torvy_binary, repo, tmp_path, env, enabled=("pyup@1.0.0", "pyheld@1.0.0!")):
    """`enabled` entries of the lint section, one per line."""
    config = LINT_CONFIG.format(
        cmd=LINT_COMMAND, enabled="\n".join(f"    - {e}" for e in enabled) or "    []")
    return UpgradeDaemon(torvy_binary, repo, tmp_path, config, env, LINT_FILES)


@pytest.fixture
def stoppable():
    daemons = []
    yield daemons.append
    for daemon in daemons:
        daemon.stop()


def linter(entry):
    """A linter entry without its file counts, and the counts apart."""
    counts = {c["name"]: int(c["num_files"]) for c in entry.pop("file_type_counts", [])}
    return entry, counts


def test_linters_are_upgraded_and_found_in_the_repository(torvy_binary, repo, tmp_path,
                                                           lint_sources, stoppable):
    env, _ = lint_sources(flag_on=False)
    daemon = lint_daemon(torvy_binary, repo, tmp_path, env)
    stoppable(daemon)
    progress, final, out = daemon.call("upgrade_check")
    assert final is not None, out
    result = final["result"]
    # pyheld is held at its version: no entry.
    upgrades = entries(result, "check_upgrades")
    assert upgrades == {"pyup": {"linter": {"current": "1.0.0", "latest": "2.0.0"}}}
    enables = entries(result, "check_enables")
    pynew, counts = linter(enables["pynew"])
    assert pynew == {"linter": {"latest": "3.1.0"}}
    assert counts == {"python": 2}
    # A direct configuration in the repository; a shared configuration
    # naming the linter; never a disabled linter or one whose configuration
    # is missing.
    # Neither installs anything, so neither gets a version: the configuration
    # would refuse one, and applying the enable would fail.
    assert linter(enables["cfgonly"])[0] == {"linter": {}}
    assert linter(enables["shared"])[0] == {"linter": {}}
    assert "pyfmt" in enables
    assert not {"off", "noconfig", "pyup", "pyheld"} & set(enables)
    # pynew needs helper, which is not enabled; its own name is no tool.
    assert entries(result, "tool_enables") == {"helper": {"tool": {"latest": "0.9.0"}}}
    # The scan, the queries and the preparation of the runtimes they ask
    # (node for the default plugin's markdownlint).
    assert set(final["status"]["blocks"]) == {"Analyzing repository",
                                              "Querying latest versions", "python", "node"}
    jobs = final["status"]["blocks"]["Querying latest versions"]["jobs"]
    assert {"pyup", "pynew", "cfgonly", "shared"} <= {j["name"] for j in jobs.values()}

    # Formatters only when detected by their configuration.
    _, final, _ = daemon.call("upgrade_check", "only_detected_fmt")
    enables = entries(final["result"], "check_enables")
    assert "pyfmt" not in enables and "pynew" in enables
    _, final, _ = daemon.call("upgrade_check", "only_detected_lint")
    enables = entries(final["result"], "check_enables")
    assert "pyfmt" in enables and "pynew" not in enables and "cfgonly" in enables


@pytest.mark.parametrize("flag_on, bypass, expected", [
    (True, False, "1.5.0"),
    (True, True, "2.0.0"),
    (False, False, "2.0.0"),
])
def test_validated_versions_come_first_behind_the_flag(torvy_binary, repo, tmp_path,
                                                       lint_sources, stoppable, flag_on,
                                                       bypass, expected):
    env, log = lint_sources(flag_on=flag_on)
    daemon = lint_daemon(torvy_binary, repo, tmp_path, env)
    stoppable(daemon)
    fields = ["upgrade_check", "linters=pyup", "linters=pynew"]
    _, final, out = daemon.call(*fields, *(["bypass_validated"] if bypass else []))
    assert final is not None, out
    result = final["result"]
    assert entries(result, "check_upgrades") == {
        "pyup": {"linter": {"current": "1.0.0", "latest": expected}}}
    # Named linters skip the scan: only the named one to enable is offered,
    # without file counts.
    assert entries(result, "check_enables") == {"pynew": {"linter": {"latest": "3.1.0"}}}
    asked = calls(log, "GetLatestValidatedVersions")
    assert len(asked) == (1 if flag_on and not bypass else 0)


def test_unknown_linter_names_are_the_linters_error(torvy_binary, repo, tmp_path, lint_sources,
                                                   stoppable):
    env, _ = lint_sources(flag_on=False)
    daemon = lint_daemon(torvy_binary, repo, tmp_path, env)
    stoppable(daemon)
    _, final, _ = daemon.call("upgrade_check", "upgrade_tools", "linters=ghost",
                              "linters=pyup")
    assert errors(final["result"], "check_errors") == {"linters": "Unknown linter: ghost"}
    assert entries(final["result"], "check_upgrades") == {}
    _, final, _ = daemon.call("upgrade_check", "linters=ghost", "linters=phantom",
                              "linters=ghost")
    message = errors(final["result"], "check_errors")["linters"]
    assert message in ("Unknown linters: ghost, phantom", "Unknown linters: phantom, ghost")


def test_linter_upgrades_follow_the_apply_to_file(torvy_binary, repo, tmp_path, lint_sources,
                                                  stoppable):
    env, _ = lint_sources(flag_on=False)
    daemon = lint_daemon(torvy_binary, repo, tmp_path, env)
    stoppable(daemon)
    _, final, _ = daemon.call("upgrade_check", "apply_to=sub/torvy.yaml")
    assert entries(final["result"], "check_upgrades") == {}
    _, final, _ = daemon.call("upgrade_check", "linters=pyup", "apply_to=.torvy/torvy.yaml")
    assert set(entries(final["result"], "check_upgrades")) == {"pyup"}


def test_a_held_linter_moves_its_packages_only(torvy_binary, repo, tmp_path, lint_sources,
                                               stoppable):
    env, _ = lint_sources(flag_on=False)
    daemon = lint_daemon(torvy_binary, repo, tmp_path, env, enabled=(
        "pyheld@1.0.0!: {packages: [pyextra@1.0.0, pysame@1.0.0]}",
        "pyup@1.0.0: {packages: [pyextra@1.0.0]}"))
    stoppable(daemon)
    _, final, out = daemon.call("upgrade_check")
    assert final is not None, out
    # The held linter stays at its version while its package moves; a
    # package already at its latest version is left out.
    assert entries(final["result"], "check_upgrades") == {
        "pyheld": {"linter": {"current": "1.0.0", "latest": "1.0.0"},
                   "packages": [{"name": "pyextra", "current": "1.0.0", "latest": "1.2.0"}]},
        "pyup": {"linter": {"current": "1.0.0", "latest": "2.0.0"},
                 "packages": [{"name": "pyextra", "current": "1.0.0", "latest": "1.2.0"}]},
    }


def test_a_runtime_that_is_not_enabled_is_asked_through_a_copy(torvy_binary, repo, tmp_path,
                                                                lint_sources, stoppable):
    env, _ = lint_sources(flag_on=False)
    daemon = lint_daemon(torvy_binary, repo, tmp_path, env, enabled=())
    stoppable(daemon)
    for _ in range(2):
        _, final, out = daemon.call("upgrade_check")
        assert final is not None, out
        enables = entries(final["result"], "check_enables")
        assert linter(enables["pynew"])[0] == {"linter": {"latest": "3.1.0"}}
    # Each call enables a copy of its own, which looks for the system's
    # python once: the daemon's runtime object stays as it was.
    assert daemon.log().count("Checking for system version '>=3.0.0' of 'python'") == 2


NODE_CONFIG = """version: 0.1
daemon:
  idle_timeout: 300s
runtimes:
  definitions:
    - type: node
      known_good_version: 20.0.0
      version: ">=18.0.0"
      system_version: allowed
      runtime_environment: [{name: PATH, list: ["${env.PATH}"]}]
      version_commands: [{run: "node --version", parse_regex: "v${semver}"}]
lint:
  definitions:
    - {name: jsup, files: [javascript], runtime: node, package: jsup, known_good_version: 1.0.0, commands: [{name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}]}
  enabled:
    - jsup@1.0.0
"""


def test_npm_is_asked_once_for_the_same_package_in_a_few_minutes(torvy_binary, repo, tmp_path,
                                                                  stoppable):
    """The daemon's upgrade check asks npm what the registry holds; the same
    question again soon after (an upgrade check right after `init` chose a
    version) takes the answer it got, not another npm start."""
    bin_dir = tmp_path / "npm-bin"
    bin_dir.mkdir()
    asked = tmp_path / "npm.asked"
    # An npm of its own that answers `npm show NAME version` as the registry
    # would, and notes each question.
    (bin_dir / "npm").write_text(
        "#!/usr/bin/env node\n"
        f"require('fs').appendFileSync({json.dumps(str(asked))}, process.argv.slice(2).join(' ') + '\\n');\n"
        "if (process.argv[2] === 'show') console.log('2.0.0');\n")
    (bin_dir / "npm").chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    daemon = UpgradeDaemon(torvy_binary, repo, tmp_path, NODE_CONFIG, env, {"a.js": "x;\n"})
    stoppable(daemon)
    for _ in range(2):
        _, final, out = daemon.call("upgrade_check")
        assert final is not None, out
        assert entries(final["result"], "check_upgrades") == {
            "jsup": {"linter": {"current": "1.0.0", "latest": "2.0.0"}}}, out
    # The default plugin's linters for the repository's README are asked
    # about too, each once.
    questions = asked.read_text().splitlines()
    assert "show jsup version" in questions
    assert sorted(questions) == sorted(set(questions)), questions
