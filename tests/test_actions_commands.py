"""The `actions` commands and the top-level `run` through the real program
and its daemon, in a repository whose configuration defines actions."""

import json
import re
from pathlib import Path

import pytest

from test_analytics import Recorder, analytics_env

BUILT_IN = ["torvy-cache-prune", "torvy-share-with-everyone",
            "torvy-single-player-auto-upgrade", "torvy-single-player-auto-on-upgrade",
            "torvy-whoami"]

# The built-in actions are switched off, so that only these are enabled.
CONFIG = """version: 0.1
actions:
  disabled:
{built_in}
  definitions:
    - id: greet
      run: printf "hello ${{1}} ${{2}}"
      description: says hello
      enabled: true
    - id: quiet
      run: "true"
      enabled: true
    - id: loud-fail
      run: echo broken >&2; exit 4
      enabled: true
    - id: silent-fail
      run: exit 3
      enabled: true
    - id: fail-b
      run: exit 5
      enabled: true
    - id: fail-c
      run: exit 6
      enabled: true
    - id: off
      run: echo off
    - id: off2
      run: echo off2
""".format(built_in="".join(f"    - {name}\n" for name in BUILT_IN).rstrip("\n"))

ESC = "\x1b"


@pytest.fixture
def actions_repo(repo, torvy):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(CONFIG)
    yield repo
    torvy("daemon", "shutdown", cwd=repo)


def color_flag(color: bool) -> str:
    return "--color=true" if color else "--color=false"


def tracked(segment, name):
    events = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
    return [e["properties"] for e in events if e["event"] == name]


@pytest.fixture
def services():
    segment, mixpanel = Recorder(), Recorder()
    yield segment, mixpanel
    segment.close()
    mixpanel.close()


def test_list_shows_both_blocks_and_the_hint(torvy, actions_repo):
    result = torvy("actions", "list", "--color=false", cwd=actions_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ESC not in result.stdout
    lines = result.stdout.splitlines()
    assert lines[:6] == ["Enabled actions:", "  fail-b", "  fail-c", "  greet: says hello",
                         "  loud-fail", "  quiet"]
    assert lines[6:8] == ["  silent-fail", ""]
    assert lines[8] == "Disabled actions:"
    assert "  off" in lines[9:] and "  off2" in lines[9:]
    disabled = [line.split(":")[0].strip() for line in lines[9:-1]]
    # The default plugin's hook actions wait for `init` to enable them.
    assert disabled == sorted(["off", "off2", "torvy-upgrade-available"] + BUILT_IN
                              + ["git-lfs", "torvy-announce", "torvy-check-pre-push",
                                 "torvy-fmt-pre-commit"])
    assert lines[-1] == ("You can run torvy actions enable <action> or torvy actions disable "
                         "<action> to enable or disable an action, respectively.")


def test_list_in_colour(torvy, actions_repo):
    result = torvy("actions", "list", "--color=true", cwd=actions_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "\x1b[1mEnabled actions:\x1b[0m\n" in result.stdout
    assert "  greet\x1b[90m: says hello\x1b[0m\n" in result.stdout
    assert "  quiet\n" in result.stdout
    assert "\x1b[96mtorvy actions enable <action>\x1b[0m" in result.stdout


def test_list_of_disabled_actions_only(run, actions_repo, services):
    (actions_repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nactions:\n  disabled: [{}]\n  definitions:\n"
        "    - id: off\n      run: echo off\n".format(", ".join(BUILT_IN)))
    env = analytics_env(*services)
    result = run("actions", "list", "--color=false", cwd=actions_repo, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Disabled actions:\n")
    assert "\n  off\n" in result.stdout
    events = tracked(services[0], "actions list")
    assert len(events) == 1
    assert events[0]["enabled_ids"] == []
    run("daemon", "shutdown", cwd=actions_repo, env=env)


def test_list_reports_the_enabled_ids(run, actions_repo, services):
    env = analytics_env(*services)
    result = run("actions", "list", cwd=actions_repo, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    events = tracked(services[0], "actions list")
    assert events[0]["enabled_ids"] == ["fail-b", "fail-c", "greet", "loud-fail", "quiet",
                                        "silent-fail"]
    run("daemon", "shutdown", cwd=actions_repo, env=env)


@pytest.mark.parametrize("color", [False, True])
def test_enable_and_disable(torvy, actions_repo, color):
    def actions(*args):
        return torvy("actions", *args, color_flag(color), cwd=actions_repo)

    one = actions("enable", "off")
    assert one.returncode == 0, one.stdout + one.stderr
    assert "off was enabled in torvy.yaml" in one.stdout
    assert (ESC in one.stdout) == color

    mixed = actions("enable", "off2", "nope", "greet", "zap")
    assert mixed.returncode == 1, mixed.stdout + mixed.stderr
    plain = [strip_styles(line) for line in mixed.stdout.strip().splitlines()]
    assert plain == ["✔ off2 was enabled in torvy.yaml",
                     "✖ nope, zap are not defined actions",
                     "✖ greet is already enabled"]
    config = (actions_repo / ".torvy" / "torvy.yaml").read_text()
    assert "- off2" in config and "- off\n" in config

    several = actions("disable", "off", "off2")
    assert several.returncode == 0, several.stdout + several.stderr
    assert strip_styles(several.stdout) == "✔ off, off2 were disabled in torvy.yaml\n"

    again = actions("disable", "off", "nope")
    assert again.returncode == 1
    assert strip_styles(again.stdout) == ("✖ nope is not a defined action\n"
                                          "✖ off is already disabled\n")


def test_enable_without_ids_is_a_usage_error(torvy, actions_repo):
    result = torvy("actions", "enable", cwd=actions_repo)
    assert result.returncode not in (0, 1, 2)
    assert "action_ids" in result.stdout + result.stderr


def strip_styles(text: str) -> str:
    return re.sub("\x1b\\[[0-9;]*m", "", text)


def test_run_passes_output_arguments_and_exit_codes_on(torvy, actions_repo):
    greet = torvy("run", "greet", "a", "b c", "--color=false", cwd=actions_repo)
    assert greet.returncode == 0, greet.stdout + greet.stderr
    # Unchanged: no newline added.
    assert greet.stdout == "hello a b c"

    loud = torvy("actions", "run", "loud-fail", "--color=false", cwd=actions_repo)
    assert loud.returncode == 4
    assert loud.stdout.startswith("✖ broken\n")

    silent = torvy("run", "silent-fail", "--color=false", cwd=actions_repo)
    assert silent.returncode == 3
    assert silent.stdout == "✖ Action 'silent-fail' returned exit code 3 and no output\n"

    coloured = torvy("run", "silent-fail", "--color=true", cwd=actions_repo)
    assert coloured.returncode == 3
    assert ESC in coloured.stdout


@pytest.mark.parametrize("args,message", [
    (["run", "nope"], "Action 'nope' is not defined."),
    (["run", "off"], "Action 'off' is not enabled."),
    (["actions", "run"], "Action '' is not defined."),
])
def test_run_refusals_end_with_the_services_text(torvy, actions_repo, args, message):
    result = torvy(*args, "--color=false", cwd=actions_repo)
    assert result.returncode == 2, result.stdout + result.stderr
    assert message in result.stdout + result.stderr


def log_files(repo: Path, action: str) -> list:
    return sorted((repo / ".torvy" / "actions" / action).glob("*.yaml"))


def test_run_logs_unless_told_not_to_and_shows_its_output_level(torvy, actions_repo):
    assert torvy("run", "quiet", cwd=actions_repo).returncode == 0
    assert len(log_files(actions_repo, "quiet")) == 1
    assert torvy("run", "quiet", "--nolog", cwd=actions_repo).returncode == 0
    assert len(log_files(actions_repo, "quiet")) == 1

    config = (actions_repo / ".torvy" / "torvy.yaml").read_text()
    (actions_repo / ".torvy" / "torvy.yaml").write_text(
        config.replace("actions:\n", "actions:\n  output_level: verbose\n", 1))
    verbose = torvy("run", "quiet", "--color=false", cwd=actions_repo)
    assert verbose.returncode == 0, verbose.stdout + verbose.stderr
    lines = verbose.stdout.splitlines()
    assert lines[0] == "[ quiet ] Started..."
    assert lines[1].startswith("[ quiet ] ✔ Done ")
    assert lines[1].endswith(".yaml")
    unlogged = torvy("run", "quiet", "--nolog", "--color=false", cwd=actions_repo)
    assert unlogged.stdout == "[ quiet ] Started...\n[ quiet ] ✔ Done\n"

    (actions_repo / ".torvy" / "torvy.yaml").write_text(
        config.replace("actions:\n", "actions:\n  output_level: short\n", 1))
    short = torvy("run", "silent-fail", "--color=false", cwd=actions_repo)
    assert short.stdout.splitlines()[-1] == "[ silent-fail ] ✖ Failed (exit code 3)"


HISTORY_LOGS = {
    "a.yaml": "action_id: hist\ndate: 2026-01-01 10:00:00\ntimestamp: 100\n"
              "full_timestamp: {seconds: 100, nanos: 5}\nresult: {exit_code: 0}\n",
    # Without a full timestamp: ordered by whole seconds.
    "b.yaml": "action_id: hist\ndate: 2026-01-01 10:00:01\ntimestamp: 101\n"
              "result: {exit_code: 2, error_path: ERROR}\n",
    # Without a result: exit code 0.
    "c.yaml": "action_id: hist\ndate: 2026-01-01 09:00:00\ntimestamp: 50\n"
              "full_timestamp: {seconds: 50}\n",
    "junk.yaml": "date: [unclosed\n",
    "notes.txt": "not a log at all\n",
}


@pytest.fixture
def history_repo(torvy, actions_repo):
    # Any command lays out the working area with its links.
    torvy("actions", "history", "hist", cwd=actions_repo)
    directory = actions_repo / ".torvy" / "actions" / "hist"
    directory.mkdir(parents=True)
    error = actions_repo / ".torvy" / "out" / "err.yaml"
    for name, text in HISTORY_LOGS.items():
        (directory / name).write_text(text.replace("ERROR", str(error)))
    return actions_repo


def test_history_table_newest_first(torvy, history_repo):
    result = torvy("actions", "history", "hist", "--color=false", cwd=history_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    golden = Path(__file__).parent / "golden" / "actions_history.txt"
    assert result.stdout == golden.read_text()


@pytest.mark.parametrize("count,rows", [("1", 1), ("7", 3)])
def test_history_count(torvy, history_repo, count, rows):
    result = torvy("actions", "history", "hist", "--count", count, "--color=false",
                   cwd=history_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert len(result.stdout.splitlines()) == 2 + rows


def test_history_count_is_unsigned(torvy, history_repo):
    result = torvy("actions", "history", "hist", "--count", "-1", "--color=false",
                   cwd=history_repo)
    assert result.returncode >= 100, result.stdout + result.stderr
    assert "--count" in result.stderr and "History for" not in result.stdout


def test_history_in_colour(torvy, history_repo):
    result = torvy("actions", "history", "hist", "--color=true", cwd=history_repo)
    assert result.returncode == 0
    assert "\x1b[32m0" in result.stdout and "\x1b[31m2" in result.stdout


@pytest.mark.parametrize("args", [["hist", "--count", "0"], ["never-ran"]])
def test_no_history(torvy, history_repo, args):
    result = torvy("actions", "history", *args, "--color=false", cwd=history_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == f"No history found for action '{args[0]}'\n"


def test_history_of_real_runs(torvy, actions_repo):
    for _ in range(2):
        assert torvy("run", "greet", cwd=actions_repo).returncode == 0
    assert torvy("run", "loud-fail", cwd=actions_repo).returncode == 4
    greet = torvy("actions", "history", "greet", "--color=false", cwd=actions_repo)
    rows = greet.stdout.splitlines()[2:]
    assert len(rows) == 2
    assert all(".torvy/actions/greet/" in row for row in rows)
    loud = torvy("actions", "history", "loud-fail", "--color=false", cwd=actions_repo)
    assert loud.stdout.splitlines()[2].split()[2] == "4"


def test_history_needs_an_action(torvy, actions_repo):
    result = torvy("actions", "history", cwd=actions_repo)
    assert result.returncode not in (0, 1, 2)


def test_get_notifications_by_policy_at_the_internal_level(torvy, actions_repo):
    internal = {"TORVY_CLI_VISIBILITY": "internal"}
    refused = torvy("actions", "get-notifications", "all", cwd=actions_repo)
    assert refused.returncode not in (0, 1, 2)
    assert "get-notifications" not in torvy("actions", "--help", cwd=actions_repo).stdout
    assert "get-notifications" in torvy("actions", "--help", cwd=actions_repo,
                                        env=internal).stdout

    # Each failing run leaves a low-priority notification.
    torvy("run", "silent-fail", cwd=actions_repo)
    latest = torvy("actions", "get-notifications", "LATEST", cwd=actions_repo, env=internal)
    assert latest.returncode == 0, latest.stdout + latest.stderr
    assert 'id: "silent-fail-failure"' in latest.stdout

    torvy("run", "fail-b", cwd=actions_repo)
    none = torvy("actions", "get-notifications", cwd=actions_repo, env=internal)
    assert none.returncode == 0 and none.stdout == ""

    torvy("run", "fail-c", cwd=actions_repo)
    everything = torvy("actions", "get-notifications", "all", cwd=actions_repo, env=internal)
    # fail-b counted as shown without a policy; silent-fail sleeps a day.
    assert 'id: "fail-c-failure"' in everything.stdout
    assert "fail-b-failure" not in everything.stdout
    assert "silent-fail-failure" not in everything.stdout

    bad = torvy("actions", "get-notifications", "some", cwd=actions_repo, env=internal)
    assert bad.returncode not in (0, 1, 2)


def test_a_refused_enable_or_disable_writes_nothing(torvy, actions_repo):
    config = actions_repo / ".torvy" / "torvy.yaml"
    before = config.read_text()
    for args in (["enable", "nope"], ["enable", "greet"], ["disable", "nope"]):
        result = torvy("actions", *args, "--color=false", cwd=actions_repo)
        assert result.returncode == 1, result.stdout + result.stderr
        assert config.read_text() == before, args


def test_listing_a_fresh_clones_actions_runs_none_of_them(torvy, git, tmp_path):
    runs = tmp_path / "runs"
    seed = tmp_path / "seed"
    (seed / ".torvy").mkdir(parents=True)
    (seed / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nactions:\n  definitions:\n    - id: ticker\n"
        f"      run: echo ran >> {runs}\n      description: every second\n"
        "      enabled: true\n      triggers:\n        - schedule: 1s\n")
    git("init", "-q", "-b", "main", cwd=seed)
    git("add", "-A", cwd=seed)
    git("commit", "-q", "-m", "actions", cwd=seed)
    clone = tmp_path / "clone"
    git("clone", "-q", str(seed), str(clone), cwd=tmp_path)
    try:
        listed = torvy("actions", "list", "--color=false", cwd=clone)
        assert listed.returncode == 0, listed.stdout + listed.stderr
        assert "  ticker: every second" in listed.stdout.splitlines(), listed.stdout
        # No daemon was started for it, so nothing it schedules can run.
        status = torvy("daemon", "status", cwd=clone)
        assert "Daemon running" not in status.stdout, status.stdout
        assert not runs.exists()
    finally:
        torvy("daemon", "shutdown", cwd=clone)
