"""`torvy upgrade` run as a user would, against a real daemon whose every
source is on 127.0.0.1: a package index and a stand-in backend for linter
versions, a release site signed with the test's key for the program itself,
and an `on-upgrade` stand-in (TORVY_OVERRIDE_ON_UPGRADE_PATH) that records
what it was handed."""

import hashlib
import io
import json
import os
import re
import select
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from release_site import ReleaseSite
from test_analytics import Recorder, analytics_env
from test_upgrade_apply import LAUNCHER, RELEASE, release_key, sign  # noqa: F401
from test_upgrade_discovery import (LINT_COMMAND, LINT_CONFIG, UpgradeDaemon,  # noqa: F401
                                    host, lint_sources)

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text: str) -> str:
    return ANSI.sub("", text)


# The linter discovery's configuration with comments above, beside and
# inside the lists an upgrade touches.
def commented_config(enabled=("pyup@1.0.0", "pyheld@1.0.0!")):
    text = LINT_CONFIG.format(
        cmd=LINT_COMMAND, enabled="\n".join(f"    - {e}" for e in enabled) or "    []")
    text = text.replace("version: 0.1\n", "version: 0.1\n# Settings of the team.\n", 1)
    text = text.replace("  enabled:\n    - pyup@1.0.0",
                        "  # what we run\n  enabled:\n    - pyup@1.0.0 # moves", 1)
    text = text.replace("  disabled:\n    - off", "  disabled:\n    - off # too slow", 1)
    return text


# Python files for the linters worth enabling; no configuration file, so
# the linters that only a configuration suggests stay out.
FILES = {"a.py": "print(1)\n", "pkg/b.py": "print(2)\n"}

COMMENTS = ["# Settings of the team.", "  # what we run", "    - off # too slow"]


class Upgrade:
    """A repository with a daemon and the program run in it."""

    def __init__(self, torvy_binary, repo, tmp_path, env, config, files=None):
        self.binary = torvy_binary
        self.daemon = UpgradeDaemon(torvy_binary, repo, tmp_path, config, env,
                                    {**FILES, **(files or {})})
        self.repo = repo
        self.env = dict(self.daemon.env)

    def run(self, *args, cwd=None, env=None, input=""):
        full = {**self.env, **(env or {})}
        return subprocess.run([str(self.binary), "upgrade", *args], cwd=cwd or self.repo,
                              env=full, input=input, capture_output=True, text=True,
                              timeout=300)

    def run_in_terminal(self, *args, answer):
        """Runs in a pseudo-terminal, answering the first question; returns
        (exit code, everything the terminal showed)."""
        main, secondary = os.openpty()
        process = subprocess.Popen([str(self.binary), "upgrade", *args], cwd=self.repo,
                                   env=self.env, stdin=secondary, stdout=secondary,
                                   stderr=secondary)
        os.close(secondary)
        shown = b""
        answered = False
        end = time.monotonic() + 300
        while time.monotonic() < end:
            ready, _, _ = select.select([main], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(main, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            if not answered and b"Would you like to enable" in shown:
                os.write(main, answer.encode() + b"\n")
                answered = True
            if process.poll() is not None and not ready:
                break
        process.wait(timeout=60)
        os.close(main)
        return process.returncode, plain(shown.decode(errors="replace")).replace("\r\n", "\n")

    def config(self) -> str:
        return (self.repo / ".torvy" / "torvy.yaml").read_text()

    def stop(self):
        self.daemon.stop()


@pytest.fixture
def upgrades(torvy_binary, repo, tmp_path, lint_sources):
    started = []

    def start(config=None, files=None, extra_env=None):
        env, _ = lint_sources(flag_on=False)
        env.update(extra_env or {})
        up = Upgrade(torvy_binary, repo, tmp_path, env, config or commented_config(), files)
        started.append(up)
        return up

    yield start
    for up in started:
        up.stop()


def enabled_lines(text: str, section: str):
    """The entries of `section` -> enabled, comments stripped."""
    lines = text.split("\n")
    start = lines.index(f"{section}:")
    entries, inside = [], False
    for line in lines[start + 1:]:
        if line and not line.startswith(" "):
            break
        if line.strip() == "enabled:":
            inside = True
            continue
        if inside:
            if line.startswith("    - "):
                entries.append(line[len("    - "):].split(" #")[0])
            elif not line.strip().startswith("#"):
                inside = False
    return entries


# The default plugin's own linters are offered by bare name, its npm ones
# with the version the Node runtime installs.
NEW_LINTERS = {"pynew@3.1.0", "pyfmt@0.5.0", "bandit", "markdownlint"}


def bare(names):
    """The names, with the npm linters' versions left off."""
    return {n.split("@")[0] if n.startswith("markdownlint@") else n for n in names}


# The last answer flag given wins.
@pytest.mark.parametrize("how", ["-y", "-n", "-y -n", "-n -y", "piped", "terminal yes",
                                 "terminal no"])
def test_new_linters_and_tools_follow_the_answer(upgrades, how):
    up = upgrades()
    before = up.config()
    if how.startswith("terminal"):
        code, shown = up.run_in_terminal("check", "--no-progress",
                                         answer="y" if how.endswith("yes") else "n")
        assert code == 0, shown
        assert "4 new linters detected:" in shown, shown
        assert "  pynew 3.1.0 (2 python files)\n" in shown, shown
        # Without a version the name stands alone.
        assert "  bandit (2 python files)\n" in shown, shown
        assert "1 new tool detected:" in shown and "  helper 0.9.0" in shown, shown
        assert "Would you like to enable 4 new linters and 1 new tool" in shown, shown
        output = shown
    else:
        answer = [] if how == "piped" else how.split()
        result = up.run("check", "--no-progress", *answer, input="y\ny\n")
        assert result.returncode == 0, result.stdout + up.daemon.log()[-4000:]
        output = plain(result.stdout)
        # Without a terminal nothing is asked.
        assert "Would you like" not in output
    after = up.config()
    lint = enabled_lines(after, "lint")
    tools = enabled_lines(after, "tools")
    enabled = how in ("-y", "-n -y", "terminal yes")
    # The upgrade of an enabled linter is applied whatever the answer.
    assert "pyup@2.0.0" in lint and "pyup@1.0.0" not in lint, after
    assert "pyheld@1.0.0!" in lint, after
    if enabled:
        assert NEW_LINTERS <= bare(lint), after
        assert "helper@0.9.0" in tools, after
    else:
        assert not NEW_LINTERS & bare(lint), after
        assert "helper@0.9.0" not in tools, after
    if how == "terminal no":
        assert "Run torvy check disable <linter> to not ask again" in output
    for comment in COMMENTS:
        assert comment in after, after
    # Lines the upgrade did not name stay as they were.
    untouched = [line for line in before.split("\n")
                 if "pyup" not in line and not line.startswith("    - ")]
    for line in untouched:
        assert line in after.split("\n"), line
    # The summary of what was done.
    assert "pyup" in output and "2.0.0" in output, output


def test_a_dry_run_only_lists(upgrades):
    up = upgrades()
    before = up.config()
    result = up.run("check", "--dry-run", "--no-progress")
    assert result.returncode == 0, result.stdout + result.stderr
    text = plain(result.stdout)
    assert "pyup" in text and "2.0.0" in text and "pynew" in text, text
    assert text.endswith("Run torvy upgrade to upgrade\n"), text
    assert up.config() == before

    nothing = up.run("tools", "--dry-run", "--no-progress")
    assert nothing.returncode == 0, nothing.stdout + nothing.stderr
    assert plain(nothing.stdout) == "Already up to date\n"
    assert up.config() == before


def test_the_apply_to_file_is_taken_from_the_current_directory(upgrades):
    # The user's own layer of the configuration holds the linter to move.
    mine = "version: 0.1\nlint:\n  # ours\n  enabled:\n    - pyup@1.0.0 # mine\n"
    up = upgrades(config=commented_config(enabled=("pyheld@1.0.0!",)),
                  files={".torvy/user.yaml": mine})
    before = up.config()
    result = up.run("check", "-n", "--no-progress", "--filter", "pyup",
                    "--apply-to", "user.yaml", cwd=up.repo / ".torvy")
    assert result.returncode == 0, result.stdout + result.stderr
    changed = (up.repo / ".torvy" / "user.yaml").read_text()
    assert "    - pyup@2.0.0 # mine\n" in changed and "  # ours\n" in changed, (
        changed + result.stdout + up.daemon.log()[-3000:])
    assert up.config() == before

    (up.repo / "sub").mkdir()
    outside = up.repo.parent / "outside.yaml"
    outside.write_text("lint: {}\n")
    # A link inside whose file is outside: the edit would leave the repository.
    (up.repo / "sub" / "link.yaml").symlink_to(outside)
    for argument, message in [("../../outside.yaml",
                                "'../../outside.yaml' is not in the repository"),
                              ("link.yaml", f"'link.yaml' leads out of the repository "
                                            f"(to {outside.resolve()}); name a file inside it"),
                              ("missing.yaml", "'missing.yaml' does not exist")]:
        refused = up.run("check", "--apply-to", argument, cwd=up.repo / "sub")
        assert refused.returncode == 1, refused.stdout + refused.stderr
        assert message in plain(refused.stdout), refused.stdout
    assert outside.read_text() == "lint: {}\n"


def test_scope_and_filter_mistakes_stop_before_any_work(torvy, repo, tmp_path):
    (repo / ".torvy").mkdir()
    config = commented_config() + "plugins:\n  sources:\n    - {id: mine, local: mine}\n"
    (repo / ".torvy" / "torvy.yaml").write_text(config)
    (repo / "mine").mkdir()
    (repo / "mine" / "plugin.yaml").write_text("version: 0.1\n")
    cases = [
        (["plugins", "--filter", "pyup"], 2, "Cannot specify a linter and a non-check scope"),
        (["check", "--filter", "mine"], 2, "Cannot specify a plugin and a non-plugins scope"),
        (["check", "--filter", "helper"], 2, "Cannot specify a tool and a non-tools scope"),
        (["tools", "--filter", "python"], 2,
         "Cannot specify a runtime and a non-runtimes scope"),
        (["--filter", "ghost"], None, "ghost must be a valid linter, plugin, tool, or runtime name"),
        # A runtime type counts only when a definition of it exists.
        (["--filter", "rust"], None, "rust must be a valid linter, plugin, tool, or runtime name"),
        (["linters"], None, "linters"),
    ]
    for args, code, message in cases:
        result = torvy("upgrade", "--no-progress", *args, cwd=repo)
        output = plain(result.stdout + result.stderr)
        if code is None:
            assert result.returncode >= 100, (args, output)
        else:
            assert result.returncode == code, (args, output)
        assert message in output, (args, output)
    assert (repo / ".torvy" / "torvy.yaml").read_text() == config
    # No daemon was started for any of them.
    assert not list((tmp_path / "home").rglob("server.pid"))


# The program's own upgrade, from a release signed with the test's key, and
# the hand-off to `on-upgrade`, played by a script that records its
# arguments and its directory and exits as told.

ON_UPGRADE = """#!/bin/sh
printf '%s\\n' "$PWD" "$@" > "$TORVY_TEST_RECORD"
exit "$TORVY_TEST_EXIT"
"""


@pytest.fixture
def program_upgrade(upgrades, release_key, tmp_path):
    private, public = release_key
    site = ReleaseSite()
    site.files["latest"] = (RELEASE, sign(RELEASE, private))
    site.files["torvy"] = (LAUNCHER, sign(LAUNCHER, private))
    staging = b"version: 1.31.0-rc.1\n"
    site.files["latest-staging"] = (staging, sign(staging, private))
    script = tmp_path / "on-upgrade.sh"
    script.write_text(ON_UPGRADE)
    script.chmod(0o755)
    config = commented_config().replace(
        "version: 0.1\n", "version: 0.1\ncli:\n  version: 1.22.2\n"
        f"  sha256:\n    linux_x86_64: {'a' * 64}\n", 1)
    up = upgrades(config=config, extra_env={
        "TORVY_RELEASE_URL": site.url, "TORVY_RELEASE_KEY_FILE": str(public),
        "TORVY_OVERRIDE_ON_UPGRADE_PATH": str(script),
        "TORVY_TEST_RECORD": str(tmp_path / "record.txt")})
    up.record = tmp_path / "record.txt"
    yield up
    site.close()


def reports(up):
    return list((up.daemon.cache).glob("repos*/*/out/*.yaml"))


@pytest.mark.parametrize("child_exit", [0, 2, 100])
def test_the_program_is_pinned_then_on_upgrade_takes_over(program_upgrade, child_exit):
    up = program_upgrade
    result = up.run("--no-progress", env={"TORVY_TEST_EXIT": str(child_exit)})
    output = plain(result.stdout)
    assert result.returncode == child_exit, output + result.stderr
    config = up.config()
    assert "  version: 1.30.0\n" in config and "b" * 64 in config, config
    for comment in COMMENTS:
        assert comment in config
    # Only the program moved: the linters are the new version's business.
    assert "pyup@1.0.0 # moves" in config
    recorded = up.record.read_text().splitlines()
    assert recorded == [str(up.repo), "on-upgrade", "--scope=check,plugins,runtimes,tools",
                        "--old-cli=1.22.2", "--print-summary", "--no-progress"]
    # The launcher the override stands in for is still installed.
    assert list(up.daemon.cache.glob("launchers/torvy-*.sh"))
    if child_exit == 2:
        found = reports(up)
        assert len(found) == 1, output
        assert f"Encountered errors while applying upgrades {found[0]}" in output, output
        assert "Upgrade incomplete" in found[0].read_text()
        assert found[0].stat().st_mode & 0o777 == 0o600
    else:
        assert not reports(up), output
        assert "Encountered errors" not in output


def test_the_hand_off_passes_the_users_choices(program_upgrade):
    up = program_upgrade
    result = up.run("check", "cli", "-y", "--filter", "pyup", "--no-progress",
                    env={"TORVY_TEST_EXIT": "0"})
    assert result.returncode == 0, plain(result.stdout) + result.stderr
    assert up.record.read_text().splitlines()[1:] == [
        "on-upgrade", "-y", "--filter=pyup", "--scope=check,cli", "--old-cli=1.22.2",
        "--print-summary", "--no-progress"]


def test_without_on_upgrade_the_run_ends_after_the_program(program_upgrade):
    up = program_upgrade
    result = up.run("--on-upgrade=false", "--no-progress", env={"TORVY_TEST_EXIT": "3"})
    assert result.returncode == 0, plain(result.stdout) + result.stderr
    assert "  version: 1.30.0\n" in up.config()
    assert not up.record.exists()


def test_a_dry_run_of_the_program_lists_its_release(program_upgrade):
    up = program_upgrade
    before = up.config()
    result = up.run("cli", "--dry-run", "--no-progress")
    assert result.returncode == 0, plain(result.stdout) + result.stderr
    text = plain(result.stdout)
    assert "1.22.2" in text and "1.30.0" in text, text
    assert text.endswith("Run torvy upgrade to upgrade\n"), text
    assert up.config() == before

    # The staging channel with --bleeding-edge.
    staging = plain(up.run("cli", "--dry-run", "--bleeding-edge", "--no-progress").stdout)
    assert "1.31.0-rc.1" in staging, staging

    everything = plain(up.run("--dry-run", "--no-progress").stdout)
    assert everything.endswith(
        "Run torvy upgrade to upgrade all\n or torvy upgrade cli to just upgrade torvy\n"), (
        everything)
    assert up.config() == before
    assert not up.record.exists()


def build_archive(version: str, script: str) -> bytes:
    """A release archive whose program is `script`."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        info = tarfile.TarInfo(f"torvy-{version}/torvy")
        info.size, info.mode = len(script), 0o755
        archive.addfile(info, io.BytesIO(script.encode()))
    return out.getvalue()


@pytest.mark.parametrize("tampered, pinned", [(False, False), (True, False), (True, True)],
                         ids=["genuine", "tampered", "tampered-pinned-before"])
def test_an_upgrade_runs_only_the_archive_the_signed_release_names(upgrades, release_key,
                                                                    tmp_path, tampered,
                                                                    pinned):
    private, public = release_key
    marker = tmp_path / "ran"
    genuine = build_archive("1.30.0", f'#!/bin/sh\necho "genuine $*"\n')
    bad = build_archive("1.30.0", f'#!/bin/sh\ntouch {marker}\necho "tampered $*"\n')
    digest = hashlib.sha256(genuine).hexdigest()
    info = f"version: 1.30.0\nsha256:\n  linux_x86_64: {digest}\n".encode()
    site = ReleaseSite()
    site.files["latest"] = (info, sign(info, private))
    site.files["torvy"] = (LAUNCHER, sign(LAUNCHER, private))
    site.files["1.30.0/torvy-1.30.0-linux-x86_64.tar.gz"] = (bad if tampered else genuine, {})
    # As `torvy init` writes it (no digests), or as `init --lock` does.
    cli = "cli:\n  version: 1.22.2\n" + (f"  sha256:\n    linux_x86_64: {'a' * 64}\n"
                                           if pinned else "")
    config = commented_config().replace("version: 0.1\n", "version: 0.1\n" + cli, 1)
    up = upgrades(config=config, extra_env={"TORVY_RELEASE_URL": site.url,
                                            "TORVY_RELEASE_KEY_FILE": str(public)})
    try:
        result = up.run("cli", "-y", "--no-progress")
    finally:
        site.close()
    assert not marker.exists()
    if tampered:
        assert result.returncode == 1, plain(result.stdout) + result.stderr
        assert "Verifying Torvy sha256... FAILED" in result.stderr
        assert "tampered" not in result.stdout
        # The release that could not be installed is no longer pinned.
        assert up.config() == config
        assert "Torvy 1.30.0 could not be installed" in result.stdout
    else:
        assert result.returncode == 0, plain(result.stdout) + result.stderr
        assert "genuine on-upgrade" in result.stdout
        assert f"  version: 1.30.0\n  sha256:\n    linux_x86_64: {digest}\n" in up.config()


def test_an_upgrade_asks_only_https_or_this_machine(upgrades, release_key):
    private, public = release_key
    site = ReleaseSite()
    info = RELEASE
    site.files["latest"] = (info, sign(info, private))
    port = site.server.server_address[1]
    config = commented_config().replace("version: 0.1\n",
                                        "version: 0.1\ncli:\n  version: 1.22.2\n", 1)
    up = upgrades(config=config, extra_env={
        "TORVY_RELEASE_URL": "http://releases.example/releases/",
        "TORVY_RELEASE_KEY_FILE": str(public),
        # A proxy on this machine would carry the plain http request away.
        "http_proxy": f"http://127.0.0.1:{port}", "no_proxy": "127.0.0.1,localhost"})
    try:
        result = up.run("cli", "--dry-run", "--no-progress")
    finally:
        site.close()
    assert site.requests == []
    assert "1.30.0" not in plain(result.stdout)
    assert up.config() == config
    # The refusal is the reason given; nothing was downloaded to verify.
    assert ("The release site http://releases.example/releases/ is neither an https address "
            "nor http to this machine") in plain(result.stdout), result.stdout
    assert "Unable to verify" not in result.stdout


def test_notify_prints_only_the_notification(upgrades):
    up = upgrades()
    result = up.run("check", "--notify", "--no-progress")
    assert result.returncode == 0, result.stdout + result.stderr
    # Nothing but the action output: one YAML document with the counts.
    assert result.stdout.startswith("notifications:\n"), result.stdout
    assert "id: torvy-upgrade\n" in result.stdout, result.stdout
    assert 'message: " 5 linter upgrades\\n 1 tool upgrade\\n"' in result.stdout, (
        result.stdout)
    # The program's release cannot be looked up (closed port): an error
    # of the query gives exit code 1 and no output at all.
    failing = up.run("--notify", "--no-progress")
    assert failing.returncode == 1, failing.stdout + failing.stderr
    assert failing.stdout == ""


def test_single_player_only_outside_single_player_does_nothing(upgrades):
    segment, mixpanel = Recorder(), Recorder()
    try:
        up = upgrades()
        before = up.config()
        exclude = up.repo / ".git" / "info" / "exclude"
        exclude_before = exclude.read_text() if exclude.exists() else None
        result = up.run("check", "-y", "--single-player-only",
                        env=analytics_env(segment, mixpanel))
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout == ""
        assert up.config() == before
        assert (exclude.read_text() if exclude.exists() else None) == exclude_before
        tracks = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
        assert "upgrade" not in [t["event"] for t in tracks]

        # A dry run reports its event, with what was asked.
        dry = up.run("check", "--dry-run", "--no-progress", "--filter", "pyup",
                     env=analytics_env(segment, mixpanel))
        assert dry.returncode == 0, dry.stdout + dry.stderr
        tracks = [json.loads(body) for path, _, body in segment.requests
                  if path == "/v1/track"]
        events = [t for t in tracks if t["event"] == "upgrade"]
        assert len(events) == 1, tracks
        properties = events[0]["properties"]
        assert properties["dry-run"] == "1" and properties["scopes"] == "check"
        assert properties["filters"] == "pyup"
        assert properties["duration_ms"].isdigit()
    finally:
        segment.close()
        mixpanel.close()


# Plugins from a code host of the test's own, a tool released there and a
# runtime with a newer known good version, upgraded without the program.
COMPONENTS = """version: 0.1
# Settings of the team.
daemon:
  idle_timeout: 300s
plugins:
  sources:
    # ours
    - {{id: fresh, uri: '{origin}/acme/fresh', ref: 'v1.0.0'}} # pinned
downloads:
  - name: hosted
    downloads:
      - url: {origin}/acme/greet/releases/download/v${{version}}/greet.tar.gz
  - name: node
    downloads:
      - url: http://127.0.0.1:1/node-${{version}}.tar.gz
runtimes:
  definitions:
    - {{type: node, download: node, known_good_version: 20.1.0}}
  enabled:
    - node@18.0.0 # the old one
tools:
  definitions:
    - {{name: greet, download: hosted, known_good_version: 1.0.0, shims: [greet]}}
  enabled:
    - greet@1.0.0 # by hand
"""


def test_plugins_runtimes_and_tools_without_the_program(torvy_binary, repo, tmp_path, host,
                                                         backend):
    address, _ = backend.start(code=5)
    config = COMPONENTS.format(origin=host.origin)
    daemon = UpgradeDaemon(torvy_binary, repo, tmp_path, config, {
        "TORVY_API_ADDRESS": address, "TORVY_GITHUB_URL": host.origin,
        "TORVY_GITHUB_API_URL": host.origin, "SSL_CERT_FILE": str(host.ca)})
    try:
        result = subprocess.run(
            [str(torvy_binary), "upgrade", "plugins", "runtimes", "tools", "-y",
             "--no-progress"], cwd=repo, env=daemon.env, capture_output=True, text=True,
            timeout=300)
        output = plain(result.stdout)
        assert result.returncode == 0, output + result.stderr + daemon.log()[-3000:]
        after = (repo / ".torvy" / "torvy.yaml").read_text()
        assert changed_lines(config, after) == [
            (f"    - {{id: fresh, uri: '{host.origin}/acme/fresh', ref: 'v1.0.0'}} # pinned",
             f"    - {{id: fresh, uri: '{host.origin}/acme/fresh', ref: 'v2.0.0'}} # pinned"),
            ("    - node@18.0.0 # the old one", "    - node@20.1.0 # the old one"),
            ("    - greet@1.0.0 # by hand", "    - greet@1.5.0 # by hand"),
        ]
        # The summary after an empty line.
        assert output.startswith("\n") or "\n\n" in output, output
        for piece in ("fresh", "v2.0.0", "node", "20.1.0", "greet", "1.5.0"):
            assert piece in output, output
    finally:
        daemon.stop()


def test_a_failed_plugin_look_up_is_said_and_the_upgrade_goes_on(torvy_binary, repo, tmp_path,
                                                                   host, backend):
    address, _ = backend.start(code=5)
    config = ("version: 0.1\ndaemon:\n  idle_timeout: 300s\nplugins:\n  sources:\n"
              f"    - {{id: fresh, uri: '{host.origin}/acme/fresh', ref: 'v1.0.0'}}\n")
    daemon = UpgradeDaemon(torvy_binary, repo, tmp_path, config, {
        "TORVY_API_ADDRESS": address, "TORVY_GITHUB_URL": host.origin,
        "TORVY_GITHUB_API_URL": host.origin, "SSL_CERT_FILE": str(host.ca)})

    def upgrade(*args):
        return subprocess.run([str(torvy_binary), "upgrade", "plugins", *args, "--no-progress"],
                              cwd=repo, env=daemon.env, capture_output=True, text=True,
                              timeout=300)

    try:
        offered = upgrade("--dry-run")
        assert offered.returncode == 0, offered.stdout + offered.stderr
        assert "v2.0.0" in plain(offered.stdout)
        # The code host goes away; the release in use stays in the cache.
        host.close()
        for args in (["--dry-run"], ["-y"]):
            result = upgrade(*args)
            output = plain(result.stdout)
            # Still usable offline, but never said to be up to date.
            assert result.returncode == 0, output + result.stderr + daemon.log()[-3000:]
            assert "Already up to date" not in output, output
            assert "Could not look up the latest release of plugin acme/fresh: GitHub " \
                   "releases lookup failed for 'acme/fresh': " in output, output
        assert (repo / ".torvy" / "torvy.yaml").read_text() == config
    finally:
        daemon.stop()


def changed_lines(before: str, after: str):
    old, new = before.split("\n"), after.split("\n")
    assert len(old) == len(new), after
    return [(a, b) for a, b in zip(old, new) if a != b]


def test_a_file_the_daemon_cannot_write_is_named(upgrades):
    # New linters cannot be added to a flow-style list of the user's layer.
    mine = "version: 0.1\nlint: {enabled: [pyup@1.0.0]}\n"
    up = upgrades(config=commented_config(enabled=("pyheld@1.0.0!",)),
                  files={".torvy/user.yaml": mine})
    before = up.config()
    result = up.run("check", "-y", "--no-progress", "--apply-to", ".torvy/user.yaml")
    output = plain(result.stdout)
    assert result.returncode == 1, output + result.stderr + up.daemon.log()[-3000:]
    # Error tracking is off: no reference follows the support address.
    assert output.endswith(
        "Something went wrong while updating .torvy/user.yaml - please try again or "
        "reach out at https://community.torvy.dev"), output
    assert (up.repo / ".torvy" / "user.yaml").read_text() == mine
    assert up.config() == before


ESLINT8_CONFIG = """version: 0.1
cli:
  version: 1.22.2
runtimes:
  enabled:
    - node@>=18.0.0
lint:
  enabled:
    - eslint@8.47.0
"""


def eslint_lock(version):
    return json.dumps({"name": "app", "lockfileVersion": 3, "packages": {
        "": {"name": "app"}, "node_modules/eslint": {"version": version}}})


@pytest.mark.parametrize("files, offered", [
    ({"package.json": '{"devDependencies": {"eslint": "8.47.0"}}'}, None),
    ({"package.json": '{"devDependencies": {"eslint": "^8.40.0"}}',
      "package-lock.json": eslint_lock("8.57.1")}, "8.57.1"),
    # The project is behind, but its range takes a newer version of ours.
    ({"package.json": '{"devDependencies": {"eslint": "^8.40.0"}}',
      "package-lock.json": eslint_lock("8.46.0")}, "8.57.1"),
    # Versions none of ours is: older, unreadable or not released.
    ({"package.json": '{"devDependencies": {"eslint": "8.46.0"}}'}, None),
    ({"package.json": '{"devDependencies": {"eslint": "1.0.0-0"}}'}, None),
    ({"package.json": '{"devDependencies": {"eslint": "9.99.0"}}'}, None),
    # Naming no version, the project's settings still hold ESLint to 8.
    ({}, "8.57.1"),
    ({"package.json": '{"name": "app"}'}, "8.57.1"),
], ids=["same-version", "project-moved-on", "project-behind-range", "project-behind",
        "unreadable", "unreleased", "no-package-json", "not-named"])
def test_eslint_upgrades_only_as_far_as_the_project(torvy, git, tmp_path, files, offered):
    """ESLint 9 and later refuse the settings of ESLint 8: an upgrade past
    the version the project installs would fail every check."""
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(ESLINT8_CONFIG)
    for name, text in {**files, ".eslintrc.yml": "root: true\n", "a.js": "let a;\n"}.items():
        (root / name).write_text(text)
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    try:
        result = torvy("upgrade", "check", "--dry-run", "--no-progress", "--color=false", cwd=root)
    finally:
        torvy("daemon", "shutdown", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    moves = re.findall(r"^\s*eslint 8\.47\.0 \u2192 (\S+)$", plain(result.stdout), re.M)
    assert moves == ([offered] if offered else []), result.stdout
