"""The hidden `on-upgrade` command through the real program and its daemon,
in repositories whose every source is local: the raise of too-old plugin
refs, the default plugin and implied runtimes written out, the settings
directory's ignore file, the offer of the built-in actions and git-hook
management, the summary, the exit codes and the usage event."""

import hashlib
import io
import json
import re
import subprocess
import tarfile
from pathlib import Path

import pytest
import yaml

from conftest import isolated_env
from release_site import ReleaseSite
from test_analytics import Recorder, analytics_env
from test_fix_loop import Tmux, start_in_tmux
from test_launcher import KEY_BLOCK, LAUNCHER as LAUNCHER_SCRIPT, PLATFORM, PLATFORM_KEY
from test_upgrade_apply import openssl, sign

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ACTIONS = ROOT / "torvy" / "cli" / "actions" / "data" / "default_actions.yaml"

BUILT_IN = ["torvy-cache-prune", "torvy-share-with-everyone",
            "torvy-single-player-auto-upgrade", "torvy-single-player-auto-on-upgrade",
            "torvy-whoami"]

# The offered actions in place of the default plugin's definitions (whose
# commands would lint); only torvy-upgrade-available comes with the program
# itself.
OFFERED = """
    - id: torvy-check-pre-push
      description: Run torvy check before every push
      triggers:
        - git_hooks: [pre-push]
      run: "true"
    - id: torvy-fmt-pre-commit
      triggers:
        - git_hooks: [pre-commit]
      run: "true"
    - id: torvy-announce
      triggers:
        - git_hooks: [post-checkout]
      run: "true"
    - id: git-lfs
      triggers:
        - git_hooks: [post-merge]
      run: "true"
"""

# A commented configuration: the default plugin pinned below the oldest ref
# this program works with, and a runtime enabled by its definition only.
CONFIG = """version: 0.1
# The program this repository runs.
cli:
  version: 1.22.2
plugins:
  sources:
    # The default plugins, pinned long ago.
    - id: torvy
      uri: https://github.com/torvy-io/plugins
      ref: v1.0.0 # too old by now
downloads:
  - name: node
    downloads:
      - url: http://127.0.0.1:1/node-${version}.tar.gz
runtimes:
  definitions:
    # Enabled here only, never listed.
    - type: node
      download: node
      known_good_version: 20.1.0
      enabled: true
actions:
  disabled:
BUILT_IN
  definitions:
OFFERED"""

HOOK_ACTIONS = ["torvy-check-pre-push", "torvy-fmt-pre-commit", "torvy-announce"]
ESC = "\x1b"


def config_text(config=CONFIG):
    built_in = "\n".join(f"    - {name}" for name in BUILT_IN)
    return config.replace("BUILT_IN", built_in).replace("OFFERED", OFFERED.strip("\n") + "\n")


@pytest.fixture
def upgraded(tmp_path, repo, torvy_binary):
    """A repository with the commented configuration, its own home and
    cache, and a daemon stopped at the end."""
    settings = repo / ".torvy"
    settings.mkdir()
    (settings / "torvy.yaml").write_text(config_text())
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"

    def torvy(*args, extra_env=None, input=""):
        full = dict(env)
        full.update(extra_env or {})
        full = {k: v for k, v in full.items() if v is not None}
        return subprocess.run([str(torvy_binary), *args], cwd=repo, env=full, input=input,
                              capture_output=True, text=True, timeout=300)

    torvy.root = repo
    torvy.env = env
    yield torvy
    torvy("daemon", "shutdown")


def read_config(root):
    return (root / ".torvy" / "torvy.yaml").read_text()


def git_config(root, key):
    result = subprocess.run(["git", "config", "--get", key], cwd=root, capture_output=True,
                            text=True, env={"GIT_CONFIG_NOSYSTEM": "1", "HOME": str(root)})
    return result.stdout.strip()


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def program_version(upgraded):
    return upgraded("version").stdout.strip()


def test_a_full_run_writes_out_the_configuration_and_keeps_its_comments(upgraded):
    result = upgraded("on-upgrade", "-n", "--no-progress", "--color=false",
                      "--scope=check,plugins,runtimes,tools", "--old-cli=1.0.0")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith(
        "Detected incompatible plugin version. Upgraded to v1.2.1\n")
    text = read_config(upgraded.root)
    # Every comment is still there, the ref raised in its own line.
    for comment in ["# The program this repository runs.", "# The default plugins, pinned long ago.",
                    "# Enabled here only, never listed."]:
        assert comment in text
    assert "ref: v1.2.1 # too old by now" in text
    assert "v1.0.0" not in text
    # The runtime enabled by its definition is listed now.
    parsed = yaml.safe_load(text)
    assert parsed["runtimes"]["enabled"] == ["node@20.1.0"]
    # Declined with -n: the hook actions will not be offered again.
    for action in HOOK_ACTIONS:
        assert action in parsed["actions"]["disabled"]
    # Enabled without a question.
    enabled = [e if isinstance(e, str) else e["name"] for e in parsed["actions"]["enabled"]]
    assert "torvy-upgrade-available" in enabled
    assert (upgraded.root / ".torvy" / ".gitignore").read_text() == (
        "*out\n*logs\n*actions\n*notifications\n*tools\nplugins\nuser_torvy.yaml\nuser.yaml\n"
        "tmp\n")
    # More than one scope: the summary closes the output, with the program
    # entry from the version that ran the upgrade.
    summary = result.stdout.split(" 3 actions were disabled\n", 1)[1]
    assert f"cli upgraded: 1.0.0 → {program_version(upgraded)}" in summary


@pytest.mark.parametrize("args, summary", [
    ([], False),
    (["--print-summary"], True),
    (["--scope=tools"], True),
])
def test_the_summary_for_one_scope_only_on_request(upgraded, args, summary):
    result = upgraded("on-upgrade", "-n", "--no-progress", "--color=false", "--old-cli=1.0.0",
                      *args)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ("cli upgraded: 1.0.0 → " in result.stdout) == summary


def test_failed_upgrades_print_the_summary_and_stop(upgraded):
    # A runtime whose known good version does not read cannot be checked.
    text = config_text().replace(
        "      enabled: true\n",
        "      enabled: true\n    - {type: ruby, download: node, known_good_version: latest}\n"
        "  enabled:\n    - ruby@3.0.0\n")
    (upgraded.root / ".torvy" / "torvy.yaml").write_text(text)
    result = upgraded("on-upgrade", "-n", "--no-progress", "--color=false", "--scope=runtimes",
                      "--old-cli=1.0.0")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Errors getting upgrades:\nruby: Failed to gather upgrade for ruby\n" in result.stdout
    assert "cli upgraded: 1.0.0 → " in result.stdout
    # The steps after the upgrades did not run; the ones before did.
    after = yaml.safe_load(read_config(upgraded.root))
    assert after["runtimes"]["enabled"] == ["ruby@3.0.0"]
    assert "torvy-check-pre-push" not in after["actions"]["disabled"]
    assert (upgraded.root / ".torvy" / ".gitignore").exists()


def test_with_apply_to_the_runtimes_go_to_that_file(upgraded):
    (upgraded.root / "conf").mkdir()
    extra = upgraded.root / "conf" / "extra.yaml"
    extra.write_text("version: 0.1\n# Upgrades land here.\n")
    # Without the source in the file, the default plugin would be added.
    text = config_text().replace(
        "plugins:\n  sources:\n    # The default plugins, pinned long ago.\n"
        "    - id: torvy\n      uri: https://github.com/torvy-io/plugins\n"
        "      ref: v1.0.0 # too old by now\n", "")
    (upgraded.root / ".torvy" / "torvy.yaml").write_text(text)
    result = upgraded("on-upgrade", "-n", "--no-progress", "--apply-to=conf/extra.yaml",
                      extra_env={"TORVY_PLUGIN_REF": "v1.4.0"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "# Upgrades land here." in extra.read_text()
    assert yaml.safe_load(extra.read_text())["runtimes"]["enabled"] == ["node@20.1.0"]
    config = yaml.safe_load(read_config(upgraded.root))
    assert "plugins" not in config
    assert "enabled" not in config["runtimes"]


def test_the_raise_happens_once_and_the_default_plugin_is_written_out_later(upgraded):
    first = upgraded("on-upgrade", "-n", "--no-progress",
                     extra_env={"TORVY_PLUGIN_REF": "v1.4.0"})
    assert first.returncode == 0, first.stdout + first.stderr
    assert "Upgraded to v1.2.1" in first.stdout
    second = upgraded("on-upgrade", "-n", "--no-progress",
                      extra_env={"TORVY_PLUGIN_REF": "v1.4.0"})
    assert second.returncode == 0, second.stdout + second.stderr
    assert "Detected incompatible plugin version" not in second.stdout
    # The source is declared now, so nothing more is added.
    sources = yaml.safe_load(read_config(upgraded.root))["plugins"]["sources"]
    assert [s["ref"] for s in sources] == ["v1.2.1"]


def test_the_default_plugin_is_written_out_when_only_implied(upgraded):
    text = config_text().replace(
        "plugins:\n  sources:\n    # The default plugins, pinned long ago.\n"
        "    - id: torvy\n      uri: https://github.com/torvy-io/plugins\n"
        "      ref: v1.0.0 # too old by now\n", "")
    (upgraded.root / ".torvy" / "torvy.yaml").write_text(text)
    result = upgraded("on-upgrade", "-n", "--no-progress",
                      extra_env={"TORVY_PLUGIN_REF": "v1.4.0"})
    assert result.returncode == 0, result.stdout + result.stderr
    after = read_config(upgraded.root)
    assert "# The program this repository runs." in after
    sources = yaml.safe_load(after)["plugins"]["sources"]
    assert sources == [{"id": "torvy", "uri": "https://github.com/torvy-io/plugins",
                        "ref": "v1.4.0"}]


def test_the_users_lines_of_the_ignore_file_are_kept(upgraded):
    ignore = upgraded.root / ".torvy" / ".gitignore"
    ignore.write_text("# mine\nsecrets.env\n*out\nplugins\nlocal-notes/\n")
    result = upgraded("on-upgrade", "-n", "--no-progress")
    assert result.returncode == 0, result.stdout + result.stderr
    assert ignore.read_text() == (
        "# mine\nsecrets.env\n*out\nplugins\nlocal-notes/\n"
        "*logs\n*actions\n*notifications\n*tools\nuser_torvy.yaml\nuser.yaml\ntmp\n")


def test_an_ignore_file_that_cannot_be_written_is_reported(upgraded):
    ignore = upgraded.root / ".torvy" / ".gitignore"
    ignore.mkdir()
    result = upgraded("on-upgrade", "-n", "--no-progress", "--color=false")
    # The other steps went through.
    assert result.returncode == 0, result.stdout + result.stderr
    assert "✖ Could not update .torvy/.gitignore:" in result.stdout
    assert "node@20.1.0" in read_config(upgraded.root)


def test_outside_single_player_mode_nothing_happens(upgraded):
    before = read_config(upgraded.root)
    exclude = upgraded.root / ".git" / "info" / "exclude"
    exclude_before = exclude.read_text() if exclude.exists() else None
    result = upgraded("on-upgrade", "--single-player-only", "-n", "--no-progress")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""
    assert read_config(upgraded.root) == before
    assert not (upgraded.root / ".torvy" / ".gitignore").exists()
    assert (exclude.read_text() if exclude.exists() else None) == exclude_before


def test_in_single_player_mode_the_daily_action_runs(upgraded):
    """The argument list of the built-in daily action, taken from its
    definition, parses and runs."""
    definitions = yaml.safe_load(DEFAULT_ACTIONS.read_text())["definitions"]
    daily = next(d for d in definitions if d["id"] == "torvy-single-player-auto-on-upgrade")
    words = daily["run"].split()
    assert words[:2] == ["torvy", "on-upgrade"]
    exclude = upgraded.root / ".git" / "info" / "exclude"
    exclude.parent.mkdir(parents=True, exist_ok=True)
    exclude.write_text("# Torvy is in single player mode. See "
                       "https://docs.torvy.dev/single-player\n/.torvy\n")
    # The action runs inside the daemon, which it does not start.
    started = upgraded("daemon", "start")
    assert started.returncode == 0, started.stdout + started.stderr
    result = upgraded(*words[1:])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Detected incompatible plugin version. Upgraded to v1.2.1" in result.stdout
    assert (upgraded.root / ".torvy" / ".gitignore").exists()
    # --print-summary: the summary ends the output.
    assert "Already up to date" in result.stdout or "Upgraded" in result.stdout
    # The marker stays.
    assert "/.torvy\n" in exclude.read_text()


def test_single_player_gate_without_a_set_up_repository(tmp_path, repo, run):
    result = run("on-upgrade", "--single-player-only", cwd=repo)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "Torvy is not set up in this context. Cannot get repo paths." in result.stdout


@pytest.mark.parametrize("args, code, message", [
    (["--scope=check,everything"], 105,
     "everything not in {check,plugins,runtimes,tools,cli}"),
    (["--filter=nosuch"], 105, "nosuch must be a valid linter, plugin, tool, or runtime name"),
    (["--apply-to=missing.yaml"], 1, "'missing.yaml' does not exist"),
    (["not-there.yaml"], 1, "'not-there.yaml' does not exist"),
    # An existing directory beside the repository.
    (["../outside"], 1, "'../outside' is not in the repository"),
    (["--apply-to=../outside"], 1, "'../outside' is not in the repository"),
])
def test_arguments_that_do_not_parse_change_nothing(upgraded, args, code, message):
    (upgraded.root.parent / "outside").mkdir(exist_ok=True)
    before = read_config(upgraded.root)
    result = upgraded("on-upgrade", "-n", "--color=false", *args)
    assert result.returncode == code, result.stdout + result.stderr
    assert message in result.stdout + result.stderr
    assert read_config(upgraded.root) == before
    assert not (upgraded.root / ".torvy" / ".gitignore").exists()


def test_a_scope_that_excludes_a_filter_fails_before_any_change(upgraded):
    before = read_config(upgraded.root)
    result = upgraded("on-upgrade", "-n", "--scope=check", "--filter=node")
    assert result.returncode == 2, result.stdout + result.stderr
    assert "Cannot specify a runtime and a non-runtimes scope" in result.stdout
    assert read_config(upgraded.root) == before


def test_a_configuration_that_does_not_load_fails_the_run(upgraded):
    (upgraded.root / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  enabled: [no-such-linter]\n")
    result = upgraded("on-upgrade", "-n", "--no-progress", "--color=false")
    # Reported where the configuration is read, before any change.
    assert result.returncode == 1, result.stdout + result.stderr
    assert "'no-such-linter' is not a supported linter" in result.stdout
    assert not (upgraded.root / ".torvy" / ".gitignore").exists()


def test_yes_to_all_enables_the_hook_actions_and_manages_hooks(upgraded):
    result = upgraded("on-upgrade", "-y", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    # Every action enabled is named, the background upgrade check too.
    assert "✔ 4 actions were enabled (.torvy/torvy.yaml)" in out
    for action in HOOK_ACTIONS + ["torvy-upgrade-available"]:
        assert f"  {action} \n" in out
    assert "✔ Torvy is now managing your git hooks" in out
    hooks_path = git_config(upgraded.root, "core.hooksPath")
    assert hooks_path.endswith("git-hooks")
    assert (Path(hooks_path) / "pre-push").exists()
    enabled = yaml.safe_load(read_config(upgraded.root))["actions"]["enabled"]
    names = [e if isinstance(e, str) else e["name"] for e in enabled]
    assert set(HOOK_ACTIONS + ["torvy-upgrade-available"]) <= set(names)
    # Nothing is offered a second time.
    again = upgraded("on-upgrade", "-y", "--no-progress", "--color=false")
    assert again.returncode == 0, again.stdout + again.stderr
    assert "enabled" not in again.stdout
    assert "managing your git hooks" not in again.stdout


def test_yes_to_all_with_hooks_already_managed_prints_no_take_over(upgraded):
    # Hook management is on before the offer: a hook action already enabled.
    text = config_text().replace("  disabled:\n",
                                 "  enabled:\n    - torvy-fmt-pre-commit\n  disabled:\n")
    (upgraded.root / ".torvy" / "torvy.yaml").write_text(text)
    sync = upgraded("git-hooks", "sync", extra_env={"TORVY_SKIP_GITHOOK_BUILD_CHECK": "1"})
    assert sync.returncode == 0, sync.stdout + sync.stderr
    assert git_config(upgraded.root, "core.hooksPath").endswith("git-hooks")
    result = upgraded("on-upgrade", "-y", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "✔ 3 actions were enabled" in result.stdout
    assert "managing your git hooks" not in result.stdout


def test_without_an_answer_and_without_a_terminal_nothing_is_decided(upgraded):
    result = upgraded("on-upgrade", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    parsed = yaml.safe_load(read_config(upgraded.root))
    for action in HOOK_ACTIONS:
        assert action not in parsed["actions"]["disabled"]
    assert git_config(upgraded.root, "core.hooksPath") == ""


@pytest.mark.parametrize("where", [".gitattributes", "assets/.gitattributes"])
def test_an_lfs_repository_is_offered_the_lfs_hook(upgraded, where):
    attributes = upgraded.root / where
    attributes.parent.mkdir(parents=True, exist_ok=True)
    attributes.write_text("*.psd filter=lfs diff=lfs merge=lfs -text\n")
    result = upgraded("on-upgrade", "-y", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "✔ 5 actions were enabled" in result.stdout
    assert "  git-lfs \n" in result.stdout


def test_without_lfs_the_lfs_hook_is_not_offered(upgraded):
    result = upgraded("on-upgrade", "-n", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    parsed = yaml.safe_load(read_config(upgraded.root))
    assert "git-lfs" not in parsed["actions"]["disabled"]


@pytest.fixture
def tmux(tmp_path):
    terminal = Tmux(tmp_path)
    yield terminal
    terminal.run("kill-server")


@pytest.mark.parametrize("answer, managed", [("y", True), ("n", False), ("", True)])
def test_the_hook_question_in_a_terminal(upgraded, tmux, torvy_binary, answer, managed):
    start_in_tmux(tmux, torvy_binary, upgraded.root, "on-upgrade --no-progress --color=false")
    tmux.wait_for("→ Would you like Torvy to manage your git hooks and enable some built-in "
                  "hooks? (Y/n):")
    if answer:
        tmux.keys(answer, "Enter")
    else:
        tmux.keys("Enter")
    screen = tmux.wait_for("EXIT=")
    assert "EXIT=0" in screen
    parsed = yaml.safe_load(read_config(upgraded.root))
    if managed:
        assert "Torvy is now managing your git hooks" in screen
        assert git_config(upgraded.root, "core.hooksPath").endswith("git-hooks")
    else:
        assert "3 actions were disabled" in screen
        for action in HOOK_ACTIONS:
            assert action in parsed["actions"]["disabled"]
        assert git_config(upgraded.root, "core.hooksPath") == ""


def test_plain_actions_are_asked_in_one_question(upgraded, tmux, torvy_binary):
    # Plain definitions of two actions that are asked about: a file trigger
    # replaces the git hooks of the built-in definitions.
    plain_trigger = "      triggers:\n        - files: [never.txt]\n"
    text = config_text().replace("      triggers:\n        - git_hooks: [pre-push]\n",
                                 plain_trigger)
    text = text.replace("      triggers:\n        - git_hooks: [pre-commit]\n", plain_trigger)
    (upgraded.root / ".torvy" / "torvy.yaml").write_text(text)
    start_in_tmux(tmux, torvy_binary, upgraded.root, "on-upgrade --no-progress --color=false")
    screen = tmux.wait_for("(Y/n):")
    assert "Would you like to enable the following actions?" in screen
    assert "  - 'torvy-check-pre-push': Run torvy check before every push" in screen
    assert "  - 'torvy-fmt-pre-commit'" in screen
    tmux.keys("n", "Enter")
    # The hook question follows for the remaining hook action.
    tmux.wait_for("manage your git hooks")
    tmux.keys("n", "Enter")
    screen = tmux.wait_for("EXIT=")
    assert "EXIT=0" in screen
    disabled = yaml.safe_load(read_config(upgraded.root))["actions"]["disabled"]
    assert {"torvy-check-pre-push", "torvy-fmt-pre-commit", "torvy-announce"} <= set(disabled)


def test_the_usage_event(upgraded):
    segment, mixpanel = Recorder(), Recorder()
    try:
        env = analytics_env(segment, mixpanel)
        result = upgraded("on-upgrade", "-n", "--no-progress", "--scope=tools,check",
                          "--filter=node", "--scope=runtimes", extra_env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        events = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
        props = [e["properties"] for e in events if e["event"] == "on-upgrade"]
        assert len(props) == 1
        # Both --scope options count, "cli" joins them, in ascending order.
        assert props[0]["scopes"] == "check,cli,runtimes,tools"
        assert props[0]["filters"] == "node"
        assert props[0]["paths"] == ""
        assert re.fullmatch(r"\d+", props[0]["duration_ms"])
    finally:
        segment.close()
        mixpanel.close()


HIDDEN_FLAGS = {
    "upgrade": ["--bleeding-edge", "--notify", "--on-upgrade", "--disable", "--bypass-validated",
                "--single-player-only"],
    "on-upgrade": ["--disable", "--bypass-validated", "--single-player-only"],
}


@pytest.mark.parametrize("command", ["upgrade", "on-upgrade"])
def test_hidden_flags_are_listed_only_from_the_hidden_level(upgraded, command):
    default = upgraded(command, "--help", "--color=false")
    assert default.returncode == 0, default.stdout + default.stderr
    hidden = upgraded(command, "--help", "--color=false",
                      extra_env={"TORVY_CLI_VISIBILITY": "hidden"})
    assert hidden.returncode == 0, hidden.stdout + hidden.stderr
    listed = hidden.stdout.split("\nhidden flags\n", 1)[1]
    for flag in HIDDEN_FLAGS[command]:
        assert re.search(rf"\s{flag}\s", default.stdout) is None, flag
        assert re.search(rf"\s{flag}\s", listed), flag
    scope_help = "restrict the upgrade scope to {check | plugins | runtimes | tools | cli}"
    assert scope_help in default.stdout


def test_on_upgrade_is_listed_only_from_the_hidden_level(upgraded):
    default = upgraded("--help", "--color=false")
    assert "on-upgrade" not in default.stdout
    hidden = upgraded("--help", "--color=false", extra_env={"TORVY_CLI_VISIBILITY": "hidden"})
    section = hidden.stdout.split("\nhidden subcommands\n", 1)[1].split("\n\n", 1)[0]
    assert re.search(r"^  on-upgrade +run after upgrade operation to perform any post-upgrade "
                     r"operations$", section, re.M)


@pytest.mark.parametrize("args, message", [
    (["upgrade", "linters"], "The following argument was not expected: linters"),
    # A value is needed, and it must read as a boolean.
    (["upgrade", "--on-upgrade"], "1 required BOOLEAN missing"),
    (["upgrade", "--on-upgrade", "maybe"], "Could not convert"),
    (["on-upgrade", "--scope", "linters"], "linters not in {check,plugins,runtimes,tools,cli}"),
    (["on-upgrade", "--scope"], "--scope"),
])
def test_registration_refuses_what_it_does_not_take(upgraded, args, message):
    before = read_config(upgraded.root)
    result = upgraded("--no-progress", *args)
    # CLI11's parse errors: the command never ran.
    assert 100 <= result.returncode <= 127, result.stdout + result.stderr
    assert message in result.stdout + result.stderr
    assert read_config(upgraded.root) == before
    assert not (upgraded.root / ".torvy" / ".gitignore").exists()


# The whole road of a program upgrade: `torvy upgrade` pins a newer release
# signed with the test's key, the launcher fetches that build (a wrapper
# around this program, packed here) and its `on-upgrade` finishes the work.
NEW = "1.23.0"


def wrapper_build(real: Path, marker: Path) -> bytes:
    """The archive of the new build: records how it was started, then runs
    this program."""
    script = f'#!/bin/sh\necho "$*" >> "{marker}"\nexec "{real}" "$@"\n'.encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        info = tarfile.TarInfo(f"torvy-{NEW}/torvy")
        info.size, info.mode = len(script), 0o755
        archive.addfile(info, io.BytesIO(script))
    return out.getvalue()


def test_upgrade_hands_over_to_the_new_builds_on_upgrade(upgraded, torvy_binary, tmp_path):
    private = tmp_path / "release.pem"
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", str(private))
    public = tmp_path / "release.pub.pem"
    public.write_bytes(openssl("pkey", "-in", str(private), "-pubout"))

    marker = tmp_path / "new-build-ran"
    archive = wrapper_build(Path(torvy_binary).resolve(), marker)
    digest = hashlib.sha256(archive).hexdigest()
    release = f"version: {NEW}\nsha256:\n  {PLATFORM_KEY}: {digest}\n".encode()
    launcher = KEY_BLOCK.sub(lambda _: public.read_text().strip(),
                             LAUNCHER_SCRIPT.read_text()).encode()
    site = ReleaseSite()
    site.files["latest"] = (release, sign(release, private))
    site.files["torvy"] = (launcher, sign(launcher, private))
    site.files[f"{NEW}/torvy-{NEW}-{PLATFORM}.tar.gz"] = (archive, "")
    try:
        config = config_text().replace(
            "cli:\n  version: 1.22.2\n",
            f"cli:\n  version: 1.22.2\n  sha256:\n    {PLATFORM_KEY}: {'a' * 64}\n")
        (upgraded.root / ".torvy" / "torvy.yaml").write_text(config)
        ignore = upgraded.root / ".torvy" / ".gitignore"
        ignore.write_text("# mine\n*out\nkeep-me/\n")
        env = {"TORVY_RELEASE_URL": site.url, "TORVY_RELEASE_KEY_FILE": str(public),
               "TORVY_CACHE": str(tmp_path / "cache")}
        result = upgraded("upgrade", "-n", "--no-progress", "--color=false", extra_env=env)
        assert result.returncode == 0, result.stdout + result.stderr

        # The new build ran `on-upgrade` with the user's answer and the
        # version that ran before.
        assert marker.read_text().splitlines() == [
            "on-upgrade -n --scope=check,plugins,runtimes,tools "
            f"--old-cli={program_version(upgraded)} --print-summary --no-progress"]
        text = read_config(upgraded.root)
        assert f"  version: {NEW}\n" in text
        assert f"    {PLATFORM_KEY}: {digest}\n" in text
        # ... and finished the upgrade: plugins, runtimes, actions, comments.
        assert "ref: v1.2.1 # too old by now" in text
        assert "# Enabled here only, never listed." in text
        parsed = yaml.safe_load(text)
        assert parsed["runtimes"]["enabled"] == ["node@20.1.0"]
        for action in HOOK_ACTIONS:
            assert action in parsed["actions"]["disabled"]
        # The child prints in the terminal's colours: --color is not handed over.
        out = plain(result.stdout)
        assert "Detected incompatible plugin version. Upgraded to v1.2.1" in out
        assert f"cli upgraded: {program_version(upgraded)} → " in out
        # The user's lines of the ignore file are still there.
        lines = ignore.read_text().splitlines()
        assert lines[:3] == ["# mine", "*out", "keep-me/"]
        assert set(lines) >= {"*logs", "plugins", "user.yaml", "tmp"}
        # The launcher fetched the pinned build from the release site.
        assert (tmp_path / "cache" / "cli" / f"{NEW}-{PLATFORM}" / "torvy").is_file()
    finally:
        upgraded("daemon", "shutdown", extra_env={"TORVY_CACHE": str(tmp_path / "cache")})
        site.close()
