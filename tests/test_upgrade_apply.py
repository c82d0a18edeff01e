"""Chosen upgrades written by the daemon's upgrade service
(ApplySpecifiedUpgrades, through torvy_upgrade_test_client --apply) into a
commented configuration: every line the upgrades do not name stays byte for
byte, a failing step writes nothing, linter configuration files come only
from the plugin that defines the linter, the program's own version only from
a release signed with the test's key, and only files inside the repository
are edited."""

import base64
import json
import subprocess
import time
from pathlib import Path

import pytest

from release_site import ReleaseSite

from test_upgrade_discovery import UpgradeDaemon

LINT_COMMAND = '{name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}'

# Comments above, beside and inside every list the upgrades touch; look-alike
# names and pre-release versions beside the entries that move.
CONFIG = f"""version: 0.1
# The program is pinned here.
cli:
  version: 1.22.2
  sha256:
    linux_x86_64: {"a" * 64}  # x86
daemon:
  idle_timeout: 300s
plugins:
  sources:
    # the bundled plugins; ref v1.2.1 for now
    - id: torvy
      uri: https://github.com/torvy-io/plugins
      ref: v1.2.1 # raised later
    - {{id: mine, local: mine}}
downloads:
  - name: nowhere
    downloads:
      - url: http://127.0.0.1:1/thing-${{version}}.tar.gz
runtimes:
  definitions:
    - {{type: python, download: nowhere, known_good_version: 3.11.0, system_version: allowed}}
    - {{type: go, download: nowhere, known_good_version: 1.22.0}}
  # go@1.22.0 is what CI has
  enabled:
    - go@1.21.0 # go@1.21.0 until CI moves
tools:
  definitions:
    - {{name: greet, download: nowhere, known_good_version: 1.0.0, shims: [greet]}}
    - {{name: greet-extra, download: nowhere, known_good_version: 1.0.0, shims: [greet-extra]}}
    - {{name: idle, download: nowhere, known_good_version: 1.0.0, shims: [idle]}}
  enabled:
    - greet-extra@1.0.0
    - greet@1.0.0 # the greeter
  disabled:
    - idle  # not yet
lint:
  definitions:
    - {{name: tidy, files: [ALL], download: nowhere, known_good_version: 8.0.0, commands: [{LINT_COMMAND}]}}
    - {{name: super-tidy, files: [ALL], download: nowhere, known_good_version: 8.0.0, commands: [{LINT_COMMAND}]}}
    - {{name: pytidy, files: [ALL], runtime: python, package: pytidy, known_good_version: 1.0.0, commands: [{LINT_COMMAND}]}}
  # tidy@8.0.0 is held back by the team
  enabled:
    - super-tidy@8.0.0
    # tidy@8.0.0-beta was tried
    - tidy@8.0.0 # tidy@8.0.0 for now
  disabled:
    - pytidy
"""

PLUGIN = f"""version: 0.1
lint:
  definitions:
    - {{name: minelint, files: [ALL], download: nowhere, known_good_version: 2.0.0, commands: [{LINT_COMMAND}]}}
"""


def apply_client(daemon, request, deadline_ms=None):
    """Runs the client's apply mode: ("applied", response) or ("status", (code, message))."""
    args = [str(daemon.client_binary), "--apply"]
    if deadline_ms is not None:
        args.append(f"--deadline-ms={deadline_ms}")
    args.append(json.dumps(request))
    result = subprocess.run(args, cwd=daemon.repo, env=daemon.env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    line = result.stdout.strip()
    if line.startswith("applied "):
        return "applied", json.loads(line[len("applied "):])
    assert line.startswith("status "), line
    code, _, message = line[len("status "):].partition(" ")
    return "status", (int(code), message)


def applied(daemon, request):
    kind, response = apply_client(daemon, request)
    assert kind == "applied", response
    return response


def names(result, kind):
    found = {}
    for entry in result.get("upgrades", {}).get(kind, []):
        inner = entry.get("tool") or entry.get("linter") or entry
        found[inner["name"]] = entry
    return found


def changed_lines(before: str, after: str):
    """The lines that differ, as (old, new) pairs; both texts keep their line count."""
    old, new = before.split("\n"), after.split("\n")
    assert len(old) == len(new), after
    return [(a, b) for a, b in zip(old, new) if a != b]


@pytest.fixture
def daemon(torvy_binary, repo, tmp_path):
    files = {"mine/plugin.yaml": PLUGIN, "mine/configs/.minerc": "strict: true\n",
             "sub/torvy.yaml": "tools:\n  enabled:\n    - greet@1.0.0 # sub\n"}
    started = UpgradeDaemon(torvy_binary, repo, tmp_path, CONFIG, {}, files)
    yield started
    started.stop()


def config_text(daemon) -> str:
    return (daemon.repo / ".torvy" / "torvy.yaml").read_text()


def test_chosen_upgrades_change_only_their_own_lines(daemon):
    response = applied(daemon, {"upgrades": {
        "check_upgrades": [{"linter": {"name": "tidy", "current": "8.0.0", "latest": "8.1.0"}},
                           # Not in the file at that version: nothing moves.
                           {"linter": {"name": "super-tidy", "current": "7.0.0",
                                       "latest": "9.0.0"}}],
        "tool_upgrades": [{"tool": {"name": "greet", "current": "1.0.0", "latest": "1.5.0"}}],
        "runtime_upgrades": [{"name": "go", "current": "1.21.0", "latest": "1.22.0"}],
        "plugin_upgrades": [{"name": "torvy", "current": "v1.2.1", "latest": "v1.3.0"},
                            {"name": "mine", "current": "v1", "latest": "v2"}],
    }})
    assert response["updated_torvy_yaml"] is True
    after = config_text(daemon)
    # The comment above the source is not the source's own.
    assert changed_lines(CONFIG, after) == [
        ("      ref: v1.2.1 # raised later", "      ref: v1.3.0 # raised later"),
        ("    - go@1.21.0 # go@1.21.0 until CI moves", "    - go@1.22.0 # go@1.21.0 until CI moves"),
        ("    - greet@1.0.0 # the greeter", "    - greet@1.5.0 # the greeter"),
        ("    - tidy@8.0.0 # tidy@8.0.0 for now", "    - tidy@8.1.0 # tidy@8.0.0 for now"),
    ]
    result = response["result"]
    assert set(names(result, "check_upgrades")) == {"tidy"}
    assert set(names(result, "tool_upgrades")) == {"greet"}
    assert names(result, "runtime_upgrades") == {
        "go": {"name": "go", "current": "1.21.0", "latest": "1.22.0"}}
    assert set(names(result, "plugin_upgrades")) == {"torvy"}


def test_enabling_lists_the_new_entries_and_the_runtimes_they_need(daemon, torvy_binary):
    response = applied(daemon, {"upgrades": {
        "check_enables": [{"linter": {"name": "pytidy", "latest": "1.0.0"}}],
        "tool_enables": [{"tool": {"name": "idle", "latest": "1.0.0"}}],
    }})
    assert response["updated_torvy_yaml"] is True, response
    after = config_text(daemon)
    # pytidy runs on python, which nothing listed yet.
    assert "    - python@3.11.0\n    - go@1.21.0 # go@1.21.0 until CI moves\n" in after
    assert "  enabled:\n    - idle@1.0.0\n    - greet-extra@1.0.0\n" in after
    assert "    - pytidy@1.0.0\n    - super-tidy@8.0.0\n" in after
    # Both left their disabled lists, with nothing else.
    assert "idle  # not yet" not in after and "  disabled:\n    - pytidy\n" not in after
    for line in CONFIG.split("\n"):
        if line not in ("    - idle  # not yet", "    - pytidy", "  disabled:"):
            assert line in after.split("\n"), line
    result = response["result"]
    assert set(names(result, "check_enables")) == {"pytidy"}
    assert set(names(result, "tool_enables")) == {"idle"}
    assert "Detected 0 configs to write" in daemon.log()
    # The edited configuration loads, with the new tool enabled.
    listed = subprocess.run([str(torvy_binary), "tools", "list"], cwd=daemon.repo,
                            env=daemon.env, capture_output=True, text=True, timeout=120)
    assert listed.returncode == 0, listed.stdout + listed.stderr
    assert "✔ idle" in listed.stdout.replace("\x1b[0m", "").replace("\x1b[92m", ""), listed.stdout


def test_a_failing_step_writes_nothing_and_lists_nothing_as_applied(daemon):
    flow = CONFIG.replace("  enabled:\n    - super-tidy@8.0.0\n",
                          "  enabled: [\n    super-tidy@8.0.0\n  ]  # flow\n")
    flow = flow.replace("    # tidy@8.0.0-beta was tried\n    - tidy@8.0.0 # tidy@8.0.0 for now\n", "")
    (daemon.repo / ".torvy" / "torvy.yaml").write_text(flow)
    kind, response = apply_client(daemon, {"upgrades": {
        "runtime_upgrades": [{"name": "go", "current": "1.21.0", "latest": "1.22.0"}],
        "tool_upgrades": [{"tool": {"name": "greet", "current": "1.0.0", "latest": "1.5.0"}}],
        # A new entry cannot go into a flow list over several lines.
        "check_enables": [{"linter": {"name": "tidy", "latest": "8.1.0"}}],
    }})
    assert kind == "applied", response
    assert response.get("updated_torvy_yaml", False) is False
    assert config_text(daemon) == flow
    result = response["result"]
    assert "upgrades" not in result or not any(result["upgrades"].values()), result
    assert result["errors"]["check_errors"] == [
        {"name": "linters", "error_message": "Could not apply linter upgrades to .torvy/torvy.yaml"}]
    assert "Failed to update " in daemon.log()


@pytest.mark.parametrize("request_fields", [
    {"check_upgrades": [{"linter": {"name": "tidy", "current": "8.0.0"}}]},
    {"tool_upgrades": [{"tool": {"name": "greet", "current": "1.0.0",
                                 "latest": "1.5.0\n    - evil@1"}}]},
    {"plugin_upgrades": [{"name": "torvy", "current": "v1.2.1", "latest": "*alias"}]},
    # A linter no configuration defines does not validate.
    {"check_enables": [{"linter": {"name": "ghost", "latest": "1.0.0"}}]},
], ids=["no-latest", "injected-lines", "alias-ref", "unknown-linter"])
def test_bad_requests_leave_the_file_as_it_was(daemon, request_fields):
    response = applied(daemon, {"upgrades": request_fields})
    assert response.get("updated_torvy_yaml", False) is False
    assert config_text(daemon) == CONFIG
    assert "Encountered error while trying to edit torvy.yaml" in daemon.log()


def test_an_empty_request_rewrites_the_same_text(daemon):
    response = applied(daemon, {})
    assert response["updated_torvy_yaml"] is True
    assert config_text(daemon) == CONFIG
    assert "Detected 0 configs to write" in daemon.log()


def test_apply_to_edits_only_files_inside_the_repository(daemon, tmp_path):
    outside = tmp_path / "outside.yaml"
    outside.write_text("tools:\n  enabled:\n    - greet@1.0.0\n")
    (daemon.repo / "leaving.yaml").symlink_to(outside)
    upgrade = {"tool_upgrades": [{"tool": {"name": "greet", "current": "1.0.0",
                                           "latest": "1.5.0"}}]}
    for apply_to, refusal in [("../outside.yaml", "is not in the repository"),
                              (str(outside), "is not in the repository"),
                              ("leaving.yaml", "is not in the repository"),
                              ("sub/../../outside.yaml", "is not in the repository"),
                              ("missing.yaml", "does not exist")]:
        kind, (code, message) = apply_client(daemon, {"upgrades": upgrade, "apply_to": apply_to})
        assert (kind, code) == ("status", 3), (apply_to, message)
        assert refusal in message, message
    assert outside.read_text() == "tools:\n  enabled:\n    - greet@1.0.0\n"

    response = applied(daemon, {"upgrades": upgrade, "apply_to": "sub/torvy.yaml"})
    assert response["updated_torvy_yaml"] is True
    assert (daemon.repo / "sub" / "torvy.yaml").read_text() == (
        "tools:\n  enabled:\n    - greet@1.5.0 # sub\n")
    assert config_text(daemon) == CONFIG


def test_recommended_configurations_come_from_the_linters_plugin(daemon, tmp_path):
    secret = tmp_path / "secret.toml"
    secret.write_text("token = 1\n")
    plugin_file = daemon.repo / "mine" / "configs" / ".minerc"
    response = applied(daemon, {"upgrades": {"check_enables": [
        {"linter": {"name": "minelint", "latest": "2.0.0"}, "config_file": str(plugin_file)},
        # Not inside the plugin that defines the linter: never copied.
        {"linter": {"name": "pytidy", "latest": "1.0.0"}, "config_file": str(secret)},
    ]}})
    assert response["updated_torvy_yaml"] is True, response
    enables = names(response["result"], "check_enables")
    assert enables["minelint"]["config_file"] == ".torvy/configs/.minerc"
    assert "config_file" not in enables["pytidy"]
    assert (daemon.repo / ".torvy" / "configs" / ".minerc").read_text() == "strict: true\n"
    assert not (daemon.repo / ".torvy" / "configs" / "secret.toml").exists()
    assert "Detected 1 config to write" in daemon.log()

    # A second time the copy is there: it stays and is not counted.
    (daemon.repo / ".torvy" / "configs" / ".minerc").write_text("mine: 1\n")
    (daemon.repo / ".torvy" / "torvy.yaml").write_text(CONFIG)
    response = applied(daemon, {"upgrades": {"check_enables": [
        {"linter": {"name": "minelint", "latest": "2.0.0"}, "config_file": str(plugin_file),
         "config_name": "minelint"}]}})
    assert "config_file" not in names(response["result"], "check_enables")["minelint"]
    assert (daemon.repo / ".torvy" / "configs" / ".minerc").read_text() == "mine: 1\n"
    assert "Detected 0 configs to write" in daemon.log()


# The program's own upgrade: release information signed with the test's key.

def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True,
                          check=True).stdout


@pytest.fixture(scope="module")
def release_key(tmp_path_factory):
    folder = tmp_path_factory.mktemp("release-key")
    private = folder / "key.pem"
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", str(private))
    public = folder / "key.pub.pem"
    public.write_bytes(openssl("pkey", "-in", str(private), "-pubout"))
    return private, public


def sign(body: bytes, private: Path) -> str:
    return base64.b64encode(openssl("dgst", "-sha256", "-sign", str(private), data=body)).decode()


NEW_DIGEST = "b" * 64
RELEASE = f"version: 1.30.0\nsha256:\n  linux_x86_64: {NEW_DIGEST}\n".encode()
LAUNCHER = b"#!/usr/bin/env bash\necho launcher\n"


@pytest.fixture
def cli_daemon(torvy_binary, repo, tmp_path, release_key):
    private, public = release_key
    site = ReleaseSite()
    site.files["latest"] = (RELEASE, sign(RELEASE, private))
    site.files["torvy"] = (LAUNCHER, sign(LAUNCHER, private))
    started = UpgradeDaemon(
        torvy_binary, repo, tmp_path, CONFIG,
        {"TORVY_RELEASE_URL": site.url, "TORVY_RELEASE_KEY_FILE": str(public)},
        {"mine/plugin.yaml": PLUGIN})
    started.site, started.private = site, private
    yield started
    started.stop()
    site.close()


CLI_UPGRADE = {"cli_upgrade": {"name": "cli", "current": "1.22.2", "latest": "1.30.0"}}


def test_the_program_moves_to_a_verified_release(cli_daemon):
    response = applied(cli_daemon, {"upgrades": CLI_UPGRADE})
    assert response["updated_torvy_yaml"] is True, response
    assert changed_lines(CONFIG, config_text(cli_daemon)) == [
        ("  version: 1.22.2", "  version: 1.30.0"),
        (f"    linux_x86_64: {'a' * 64}  # x86", f"    linux_x86_64: {NEW_DIGEST}  # x86"),
    ]
    upgrades = response["result"]["upgrades"]
    assert upgrades["cli_upgrade"] == {"name": "cli", "current": "1.22.2", "latest": "1.30.0"}
    assert upgrades["launcher_record"] == LAUNCHER.decode()


def test_a_release_that_does_not_verify_leaves_the_program_pinned(cli_daemon, tmp_path):
    stranger = tmp_path / "stranger.pem"
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", str(stranger))
    cli_daemon.site.files["latest"] = (RELEASE, sign(RELEASE, stranger))
    response = applied(cli_daemon, {"upgrades": {
        **CLI_UPGRADE,
        "tool_upgrades": [{"tool": {"name": "greet", "current": "1.0.0", "latest": "1.5.0"}}]}})
    assert response.get("updated_torvy_yaml", False) is False
    assert config_text(cli_daemon) == CONFIG
    result = response["result"]
    assert result["errors"]["cli_error"]["error_message"] == (
        "Failed to upgrade torvy. Invalid 'torvy.yaml', existing version or sha256s not found.")
    assert "upgrades" not in result or not any(result["upgrades"].values()), result
    assert "Unable to verify downloaded torvy release info." in cli_daemon.log()


def test_a_client_that_gives_up_is_answered_after_the_edit(cli_daemon):
    cli_daemon.site.delay = 2
    kind, (code, _) = apply_client(cli_daemon, {"upgrades": CLI_UPGRADE}, deadline_ms=300)
    # DEADLINE_EXCEEDED on the client's side.
    assert (kind, code) == ("status", 4)
    end = time.monotonic() + 60
    while "Deadline exceeeded or Client cancelled" not in cli_daemon.log():
        assert time.monotonic() < end, cli_daemon.log()[-3000:]
        time.sleep(0.1)
    log = cli_daemon.log()
    # The edit was not interrupted: the file holds the new version.
    assert log.index("Applying upgrade changes to torvy.yaml") < log.index(
        "Deadline exceeeded or Client cancelled")
    assert "  version: 1.30.0\n" in config_text(cli_daemon)
