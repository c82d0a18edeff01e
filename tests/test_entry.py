"""The command line of the built program: help, version, configuration
commands, and the exit code of every way a run can end."""

import json
import os
import re
from pathlib import Path

import pytest

GOLDEN = Path(__file__).parent / "golden"
VERSION_RE = r"\d+\.\d+\.\d+(-(alpha|beta|rc)(\.\d+)?)?\n"
INIT_FAILURE = "Please run 'torvy init' to setup torvy in this repository."


@pytest.fixture
def torvy_repo(repo):
    """A git repository set up for torvy, with analytics off."""
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\ncli:\n  version: 1.22.2\n")
    return repo


def test_bare_invocation_prints_golden_help(torvy, tmp_path):
    result = torvy(cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (GOLDEN / "help.txt").read_text()
    assert torvy("--help", cwd=tmp_path).stdout == result.stdout


@pytest.mark.parametrize("args", [["--help"], ["check", "--help"], []])
def test_help_under_no_color_is_plain_text(torvy, tmp_path, args):
    plain = torvy(*args, cwd=tmp_path, env={"NO_COLOR": "1"})
    assert plain.returncode == 0, plain.stderr
    assert "learn more" in plain.stdout
    assert "\x1b" not in plain.stdout, plain.stdout
    # The same words as with colour.
    styled = torvy(*args, cwd=tmp_path, env={"TORVY_CLI_COLOR": "1"})
    assert "\x1b[1mlearn more" in styled.stdout, styled.stdout
    assert re.sub("\x1b\\[[0-9;]*m", "", styled.stdout) == plain.stdout


def test_help_is_styled_on_a_terminal_and_plain_in_a_pipe(torvy, on_terminal, tmp_path):
    code, shown = on_terminal("--help", cwd=tmp_path)
    assert code == 0, shown
    assert "\x1b[1mlearn more" in shown, shown
    piped = torvy("--help", cwd=tmp_path)
    assert "learn more" in piped.stdout and "\x1b" not in piped.stdout, piped.stdout
    # Asked for on the command line, before the help flag is seen.
    assert "\x1b[1mlearn more" in torvy("--color", "--help", cwd=tmp_path).stdout


def test_root_option_alone_runs_nothing_and_prints_no_help(torvy, torvy_repo):
    result = torvy("--ci", cwd=torvy_repo)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("args", [["--version"], ["version"], ["version", "--bogus"]])
def test_version_outside_any_repository(torvy, tmp_path, args):
    result = torvy(*args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(VERSION_RE, result.stdout), result.stdout


def test_print_config_prints_merged_configuration(torvy, torvy_repo):
    result = torvy("print-config", cwd=torvy_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith("\n")
    # The repository's own value and the built-in defaults are both there.
    assert re.search(r"^cli:\n  version: 1\.22\.2$", result.stdout, re.M), result.stdout
    assert "lint:" in result.stdout
    # Same text from the other spelling and from another run: map entries
    # come out in key order, never in hash order.
    assert torvy("config", "print", cwd=torvy_repo).stdout == result.stdout
    assert torvy("print-config", cwd=torvy_repo).stdout == result.stdout


@pytest.mark.parametrize("damage", ["another build", "cut short", "none"])
def test_print_config_is_the_same_from_the_kept_built_in_configuration(
        torvy, torvy_repo, tmp_path, damage):
    first = torvy("print-config", cwd=torvy_repo)
    assert first.returncode == 0, first.stdout + first.stderr
    kept = tmp_path / "tmp" / f"torvy-{os.geteuid()}" / "built-in-configuration.binpb"
    assert kept.stat().st_mode & 0o777 == 0o600
    written = kept.read_bytes()
    header, _, payload = written.partition(b"\n")
    if damage == "another build":
        kept.write_bytes(b"0" * 40 + header[header.index(b" "):] + b"\n" + payload)
    elif damage == "cut short":
        kept.write_bytes(written[:-5])
    again = torvy("print-config", cwd=torvy_repo)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout == first.stdout
    # A damaged copy is replaced by the program's own.
    assert kept.read_bytes().partition(b"\n")[0] == header
    assert len(kept.read_bytes()) == len(written)


def test_configuration_error_names_file_line_and_column(torvy, torvy_repo):
    (torvy_repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\ncli:\n  version: [\n")
    result = torvy("--color", "print-config", cwd=torvy_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("\x1b[1m\x1b[31m✖ "), result.stdout
    assert re.search(r"^\.torvy/torvy\.yaml:4:1: ", result.stdout, re.M), result.stdout


@pytest.mark.parametrize(
    "args, code",
    [
        (["--nope"], 109),  # an unknown option
        (["nope"], 109),  # an unknown command
        (["plugins", "add"], 106),  # a required argument missing
        (["--monitor"], 114),  # a missing value
    ],
)
def test_parse_errors_go_to_stderr_with_clis_code(torvy, torvy_repo, args, code):
    result = torvy(*args, cwd=torvy_repo)
    assert result.returncode == code, result.stdout + result.stderr
    assert result.stdout == ""
    assert result.stderr.endswith("Run with --help for more information.\n")


@pytest.mark.parametrize("args, env, styled", [
    ((), {}, False),
    (("--color",), {}, True),
    ((), {"TORVY_CLI_COLOR": "1"}, True),
    ((), {"TORVY_CLI_COLOR": "0"}, False),
])
def test_rejected_value_is_a_failure_line_styled_when_asked(torvy, torvy_repo, args, env, styled):
    result = torvy(*args, "--output", "yaml", "print-config", cwd=torvy_repo, env=env)
    assert result.returncode == 105, result.stderr
    line = "✖ Invalid argument for "
    assert result.stderr.startswith("\x1b[1m\x1b[31m" + line if styled else line), result.stderr


def test_config_hide_and_share(torvy, torvy_repo):
    exclude = torvy_repo / ".git" / "info" / "exclude"
    steps = [
        (["config", "hide"], 0, "✔ Torvy configuration hidden"),
        (["config", "hide"], 1, "✖ Torvy configuration is already hidden"),
        (["config", "share"], 0, "✔ Torvy configuration shared."),
        (["config", "share"], 1, "✖ Torvy configuration is already being shared"),
    ]
    for args, code, line in steps:
        result = torvy(*args, "--color=false", cwd=torvy_repo)
        assert result.returncode == code, (args, result.stdout, result.stderr)
        assert result.stdout.startswith(line), (args, result.stdout)
    assert "/.torvy" not in exclude.read_text()


@pytest.mark.parametrize("own_line", ["/.torvy\n", "/.torvy"])
def test_config_share_names_the_users_own_hiding_line(torvy, torvy_repo, own_line):
    exclude = torvy_repo / ".git" / "info" / "exclude"
    exclude.write_text("*.log\n" + own_line)
    hidden = torvy("config", "hide", cwd=torvy_repo)
    if own_line.endswith("\n"):
        assert (hidden.returncode, hidden.stdout) == (
            1, "✖ Torvy configuration is already hidden, by your own line /.torvy in "
               ".git/info/exclude\n")
        start = "✖ The .torvy folder is hidden"
    else:
        # Not a line git or torvy reads as the pattern: torvy's pair follows.
        assert hidden.returncode == 0, hidden.stdout
        start = "✖ Removed torvy's own lines, but the .torvy folder is still hidden"
    # Not "already being shared": what hides it, and what to do.
    shared = torvy("config", "share", cwd=torvy_repo)
    assert (shared.returncode, shared.stdout) == (
        1, f"{start} by your own line /.torvy in .git/info/exclude; remove that line to "
           "share it\n")
    # The user's line is theirs: left in place (hiding ended it with a line feed).
    assert exclude.read_text() == "*.log\n/.torvy\n"


def test_config_share_notify_reports_without_changing_exclude(torvy, torvy_repo):
    shared = torvy("config", "share", "--notify", cwd=torvy_repo)
    assert shared.returncode == 0
    assert shared.stdout == "notifications_to_delete:\n  - torvy-share-with-everyone\n"
    torvy("config", "hide", cwd=torvy_repo)
    exclude = (torvy_repo / ".git" / "info" / "exclude").read_text()
    hidden = torvy("config", "share", "--notify", cwd=torvy_repo)
    assert hidden.returncode == 0
    assert "id: torvy-share-with-everyone" in hidden.stdout
    assert "run: torvy config share" in hidden.stdout
    assert (torvy_repo / ".git" / "info" / "exclude").read_text() == exclude


def test_single_player_mode_shows_in_help(torvy, torvy_repo):
    torvy("config", "hide", cwd=torvy_repo)
    result = torvy("--color", "--help", cwd=torvy_repo)
    assert result.stdout.startswith("\x1b[1mYou are in single player mode."), result.stdout
    plain = torvy("--help", cwd=torvy_repo)
    assert plain.stdout.startswith("You are in single player mode."), plain.stdout


@pytest.mark.parametrize("args", [["check"], ["fmt"], ["cache", "clean"], ["init", "-n"]])
def test_outside_a_repository_the_user_is_sent_to_git_init(torvy, tmp_path, args):
    # Sending the user to init there would only get init's refusal.
    outside = tmp_path / "plain"
    outside.mkdir()
    result = torvy("--color=false", *args, cwd=outside)
    assert result.returncode == 1
    assert result.stdout == ("✖ Not in a git repository: run 'git init' to make one, then "
                             "'torvy init'.\n")


@pytest.mark.parametrize("args, meant", [
    (["chek"], "check"), (["cache", "clen"], "clean"), (["frobnicate"], None),
])
def test_a_mistyped_command_is_answered_with_the_nearest_one(torvy, tmp_path, args, meant):
    result = torvy(*args, cwd=tmp_path)
    assert result.returncode != 0
    assert f"The following argument was not expected: {args[-1]}\n" in result.stderr
    if meant:
        assert f"Did you mean '{meant}'?\nRun with --help" in result.stderr
    else:
        assert "Did you mean" not in result.stderr


@pytest.mark.parametrize("args", [["config", "hide"], ["print-config"], ["plugins", "add", "x"]])
def test_commands_need_an_initialised_repository(torvy, repo, args):
    result = torvy("--color", *args, cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == f"\x1b[1m\x1b[31m✖ {INIT_FAILURE}\x1b[0m\n"
    # In a pipe, without the option, the same line in plain text.
    assert torvy(*args, cwd=repo).stdout == f"✖ {INIT_FAILURE}\n"
    assert not (repo / ".git" / "info" / "exclude").exists() or "/.torvy" not in (
        repo / ".git" / "info" / "exclude"
    ).read_text()


def test_completion_request_prints_candidates(torvy, torvy_repo):
    result = torvy("--bash-complete", "con", cwd=torvy_repo)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "config"


def test_configured_arguments_are_added_and_can_be_skipped(torvy, torvy_repo):
    (torvy_repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\ncli:\n  version: 1.22.2\n  options:\n"
        "    - commands: [PRINT-CONFIG]\n      args: --nope\n"
    )
    assert torvy("print-config", cwd=torvy_repo).returncode == 109
    assert torvy("version", cwd=torvy_repo).returncode == 0
    skipped = torvy("print-config", cwd=torvy_repo, env={"TORVY_DAEMON_ARGS_SKIP": "TRUE"})
    assert skipped.returncode == 0, skipped.stdout + skipped.stderr


def test_configured_arguments_that_do_not_split_are_a_configuration_error(torvy, torvy_repo):
    (torvy_repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\ncli:\n  version: 1.22.2\n  options:\n"
        "    - commands: [ALL]\n      args: \"'open\"\n"
    )
    result = torvy("--color", "print-config", cwd=torvy_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("\x1b[1m\x1b[31m✖ ")
    assert ".torvy/torvy.yaml:5:7: cli.options args: Unterminated single quote" in result.stdout
    assert "Internal Error" not in result.stdout


def test_unwritable_results_file_is_an_internal_error(torvy, torvy_repo, tmp_path):
    result = torvy("--output-file", str(tmp_path / "missing" / "r.json"), "print-config",
                   cwd=torvy_repo)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "✖ " in result.stdout


def test_start_up_failure_is_printed_with_exit_code_2(torvy_binary, torvy_repo, tmp_path):
    import subprocess

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TORVY_TELEMETRY": "OFF",
           "TMPDIR": str(tmp_path)}
    result = subprocess.run([str(torvy_binary), "print-config"], cwd=torvy_repo, env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "$HOME must be set" in result.stdout


def test_log_files_of_the_client_run(torvy, torvy_repo, tmp_path):
    result = torvy("--nope", "--token", "s3cr3t", cwd=torvy_repo)
    assert result.returncode == 109
    torvy("print-config", "--log-level", "info", cwd=torvy_repo)
    cli_log = (torvy_repo / ".torvy" / "logs" / "cli.log").read_bytes().decode()
    assert "Ran command: 'print-config --log-level info' LogLevel:info" in cli_log
    assert "Ran command: '--nope --token ****" in cli_log
    assert re.search(r"\[execute\.cc:\d+\] Ran command", cli_log), cli_log
    assert "s3cr3t" not in cli_log
    # What ran before the command line was parsed went to this run's own
    # temporary root, privately; records logged without a source location
    # carry no empty "[:]", and the merged configuration is not dumped into
    # this file that every process of the user shares.
    startup = tmp_path / "tmp" / f"torvy-{os.geteuid()}" / "startup.log"
    assert startup.stat().st_mode & 0o777 == 0o600
    lines = startup.read_bytes().splitlines()
    assert [line for line in lines if b"AppContext created" in line], lines
    assert not [line for line in lines if b"[:]" in line], lines
    assert not [line for line in lines if b"dumped config" in line], lines


def test_concurrent_runs_share_the_startup_log_intact(torvy_binary, torvy_repo, tmp_path):
    import subprocess

    from conftest import isolated_env

    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    runs = [subprocess.Popen([str(torvy_binary), "print-config"], cwd=torvy_repo, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in range(8)]
    outputs = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0] * len(runs), outputs
    assert len({out for out, _ in outputs}) == 1
    startup = tmp_path / "tmp" / f"torvy-{os.geteuid()}" / "startup.log"
    record = re.compile(rb"\[\d\d-\d\d \d\d:\d\d:\d\d\] ")
    lines = startup.read_bytes().splitlines()
    starts = [line for line in lines if record.match(line)]
    # Every run wrote its records whole, none inside another's.
    assert len(starts) >= len(runs)
    assert not [line for line in lines if record.search(line, 1)], lines


@pytest.mark.parametrize("variable", ["TORVY_TELEMETRY", "TORVY_LAUNCHER_VERSION"])
def test_environment_values_stay_out_of_logs(run, torvy_repo, tmp_path, variable):
    result = run("print-config", "--log-level", "debug", cwd=torvy_repo,
                 env={variable: "off-s3cr3t", "TORVY_CACHE": str(tmp_path / "cache")})
    assert "s3cr3t" not in result.stdout + result.stderr
    written = [p for p in tmp_path.rglob("*") if p.is_file() and not p.is_symlink()
               and b"s3cr3t" in p.read_bytes()]
    assert written == []
    if variable == "TORVY_TELEMETRY":
        assert result.returncode == 2
        assert "Failed to parse value for envvar: TORVY_TELEMETRY." in result.stdout


def chown_tree(root, uid):
    for path in [root, *root.rglob("*")]:
        os.lchown(path, uid, uid)


@pytest.fixture
def foreign_repo(torvy, torvy_repo, git):
    """The repository, owned by a user id that is not the one running the
    tests: git calls it of dubious ownership, as for a checkout mounted into
    a container or a CI job's workspace."""
    git("add", "-A", cwd=torvy_repo)
    git("commit", "-q", "-m", "set up torvy", cwd=torvy_repo)
    if os.geteuid() != 0:
        pytest.skip("giving the repository to another user takes root")
    chown_tree(torvy_repo, 12345)
    yield torvy_repo
    torvy("daemon", "shutdown", cwd=torvy_repo)
    chown_tree(torvy_repo, os.geteuid())


def test_a_repository_of_another_user_is_a_plain_error_with_gits_remedy(
        torvy, foreign_repo, git):
    remedy = f"git config --global --add safe.directory {foreign_repo}"
    for args in (["daemon", "status"], ["check", "--no-progress"], ["daemon", "shutdown"]):
        result = torvy(*args, cwd=foreign_repo)
        assert result.returncode == 1, (args, result.returncode, result.stdout, result.stderr)
        assert result.stdout.startswith(
            f"✖ Git refuses to open the repository at {foreign_repo}: it belongs to user id "
            "12345, not to you"), (args, result.stdout)
        assert "dubious ownership" in result.stdout
        assert remedy in result.stdout
        assert "Internal Error" not in result.stdout + result.stderr
    # The remedy it names is the one that works.
    git(*remedy.split()[1:], cwd=foreign_repo)
    checked = torvy("check", "--no-progress", cwd=foreign_repo)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_a_relative_cache_is_under_the_working_directory(torvy, torvy_repo, tmp_path):
    work = torvy_repo / "sub"
    work.mkdir()
    relative = {"TORVY_CACHE": "../../cache-rel"}
    checked = torvy("check", "--no-progress", cwd=work, env=relative)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Internal Error" not in checked.stdout
    cache = tmp_path / "cache-rel"
    assert (cache / "repos").is_dir()
    # The daemon, which works in a directory of its own, took the same cache:
    # the client finds it there from another directory.
    status = torvy("daemon", "status", cwd=torvy_repo,
                   env={"TORVY_CACHE": str(cache)})
    assert "Daemon running" in status.stdout, status.stdout + status.stderr
    stopped = torvy("daemon", "shutdown", cwd=work, env=relative)
    assert stopped.stdout == "✔ Daemon stopped\n", stopped.stdout


@pytest.mark.parametrize("variable, unset", [("TMPDIR", []), ("TMP", ["TMPDIR"])])
def test_a_missing_temporary_directory_names_its_variable(torvy, torvy_repo, tmp_path,
                                                          variable, unset):
    env = {variable: str(tmp_path / "nonexistent"), **{name: None for name in unset}}
    result = torvy("check", "--no-progress", cwd=torvy_repo, env=env)
    # A pipe gets plain text and nothing but the failure line.
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        f"✖ The temporary directory {tmp_path / 'nonexistent'} from {variable} cannot be "
        f"used: No such file or directory. Set {variable} to an existing directory you can "
        "write to, or unset it to use /tmp\n",
        "")


@pytest.mark.parametrize("args", [["--output=json"], ["-o", "json"], ["--output", "JSON"]])
def test_a_start_up_failure_under_json_output_is_a_json_document(torvy, torvy_repo, tmp_path,
                                                                 args):
    missing = tmp_path / "nonexistent"
    result = torvy("check", "--no-progress", *args, cwd=torvy_repo, env={"TMPDIR": str(missing)})
    assert result.returncode == 1, result.stdout + result.stderr
    said = f"The temporary directory {missing} from TMPDIR cannot be used"
    assert json.loads(result.stdout)["user_exception"].startswith(said), result.stdout
    assert result.stderr.startswith(f"\u2716 {said}"), result.stderr
