"""`torvy check` through the real program and daemon, in real git repositories
with the default plugin's linters: what is queued, what holds the line, the
git states and hook inputs that skip a check, and the errors a user meets."""

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env
from test_fix_loop import tmux  # noqa: F401  (fixture)

CONFIG = "version: 0.1\nlint:\n  enabled: [shellcheck]\n"
# SC2086: an unquoted variable.
BAD_SCRIPT = "#!/bin/bash\necho $1\n"
GOOD_SCRIPT = '#!/bin/bash\necho "$1"\n'


@pytest.fixture
def check_repo(tmp_path, git, torvy):
    """main holds old.sh with an issue; the branch topic adds new.sh with one."""
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(CONFIG)
    (root / "old.sh").write_text(BAD_SCRIPT)
    (root / "sub").mkdir()
    (root / "sub" / "keep.txt").write_text("x\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    (root / "new.sh").write_text(BAD_SCRIPT)
    git("add", "new.sh", cwd=root)
    git("commit", "-q", "-m", "add new.sh", cwd=root)
    yield root
    # The check launched a daemon for this repository.
    torvy("daemon", "shutdown", cwd=root)


def issues_of(result):
    assert result.stdout.strip(), result.stdout + result.stderr
    # CI progress frames may share the line; the results start at the brace.
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    return sorted((issue["file"], issue.get("code", "")) for issue in state.get("issues", []))


def daemon_running(torvy, root) -> bool:
    status = torvy("daemon", "status", cwd=root)
    return "Daemon running" in status.stdout


def test_only_the_change_is_reported_and_all_reports_everything(torvy, check_repo):
    changed = torvy("check", "--output=json", "--no-progress", cwd=check_repo)
    assert changed.returncode == 1, changed.stdout + changed.stderr
    assert issues_of(changed) == [("new.sh", "SC2086")]

    everything = torvy("check", "--all", "--output=json", "--no-progress", cwd=check_repo)
    assert everything.returncode == 1, everything.stdout + everything.stderr
    assert issues_of(everything) == [("new.sh", "SC2086"), ("old.sh", "SC2086")]

    text = torvy("check", "--no-progress", cwd=check_repo)
    assert text.returncode == 1, text.stdout + text.stderr
    assert "new.sh" in text.stdout
    assert "old.sh" not in text.stdout


def test_a_fixed_change_passes(torvy, git, check_repo):
    (check_repo / "new.sh").write_text(GOOD_SCRIPT)
    result = torvy("check", "--output=json", "--no-progress", cwd=check_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert issues_of(result) == []


def test_paths_are_taken_relative_to_where_the_user_stands(torvy, check_repo):
    (check_repo / "sub" / "deep.sh").write_text(BAD_SCRIPT)
    result = torvy("check", "--output=json", "--no-progress", "../new.sh", "./deep.sh",
                   cwd=check_repo / "sub")
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("new.sh", "SC2086"), ("sub/deep.sh", "SC2086")]


@pytest.mark.parametrize("typed,message", [
    ("../outside.sh", "'../outside.sh' is not in the repository"),
    ("missing.sh", "'missing.sh' does not exist"),
])
def test_bad_paths_are_refused_before_any_daemon(torvy, check_repo, tmp_path, typed, message):
    (tmp_path / "outside.sh").write_text(BAD_SCRIPT)
    result = torvy("check", typed, cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stdout
    assert not daemon_running(torvy, check_repo)


def test_a_check_during_a_rebase_is_skipped(torvy, git, check_repo):
    # A rebase stopped by a conflict in old.sh.
    git("checkout", "-q", "main", cwd=check_repo)
    (check_repo / "old.sh").write_text("#!/bin/bash\necho main\n")
    git("commit", "-qam", "main edit", cwd=check_repo)
    git("checkout", "-q", "topic", cwd=check_repo)
    (check_repo / "old.sh").write_text("#!/bin/bash\necho topic\n")
    git("commit", "-qam", "topic edit", cwd=check_repo)
    assert git("rebase", "main", cwd=check_repo, check=False).returncode != 0

    manual = torvy("check", cwd=check_repo)
    assert manual.returncode == 0, manual.stdout + manual.stderr
    assert "Rebase detected, use --ignore-git-state to continue anyway" in manual.stdout
    hook = torvy("check", "--trigger", "git-commit", cwd=check_repo)
    assert hook.returncode == 0, hook.stdout + hook.stderr
    assert "Rebase detected. Skipping torvy" in hook.stdout
    # Standard output carries JSON or nothing.
    skipped = torvy("check", "--output=json", cwd=check_repo)
    assert skipped.returncode == 0, skipped.stdout + skipped.stderr
    assert skipped.stdout == ""
    assert "Rebase detected, use --ignore-git-state to continue anyway" in skipped.stderr

    forced = torvy("check", "--ignore-git-state", "--all", "--output=json", "--no-progress",
                   cwd=check_repo)
    assert forced.returncode == 1, forced.stdout + forced.stderr
    assert ("new.sh", "SC2086") in issues_of(forced)


def test_without_configuration_the_user_is_sent_to_init(torvy, repo):
    result = torvy("check", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Please run 'torvy init' to setup torvy in this repository." in result.stdout


@pytest.mark.parametrize("args,message", [
    (["--output=json", "check", "--trigger", "git-push"],
     "--output=json is not valid when running as a git trigger"),
    (["--output=json", "check", "--analyze"],
     "--output=json is not valid when running analyze or ci modes"),
])
def test_json_output_is_refused_where_a_check_cannot_give_it(torvy, check_repo, args, message):
    result = torvy(*args, cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stdout
    assert not daemon_running(torvy, check_repo)


def test_an_empty_upstream_is_a_user_error(torvy, check_repo):
    result = torvy("check", "--upstream", "", cwd=check_repo)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "--upstream invalid. Branch cannot be empty string" in result.stdout


def test_the_upstream_can_be_named(torvy, git, check_repo):
    # Against topic itself nothing changed, so nothing is new.
    result = torvy("check", "--upstream=topic", "--output=json", "--no-progress",
                   cwd=check_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert issues_of(result) == []


@pytest.mark.parametrize("how", [
    pytest.param(["--commit-ref", "topic2", "--upstream", "main"], id="named-upstream"),
    pytest.param(["--commit-ref", "topic2"], id="found-upstream"),
    pytest.param(["--commit-ref", "topic2", "--cache=false"], id="no-cache"),
    pytest.param("pre-push", id="pre-push"),
])
def test_a_branch_not_checked_out_is_checked_against_its_own_upstream(
        torvy, git, check_repo, tmp_path, how):
    # topic2 adds a finding of its own while topic stays checked out.
    git("checkout", "-q", "-b", "topic2", "main", cwd=check_repo)
    (check_repo / "t2.sh").write_text("#!/bin/bash\necho $3\n")
    git("add", "t2.sh", cwd=check_repo)
    git("commit", "-q", "-m", "add t2.sh", cwd=check_repo)
    sha = git("rev-parse", "HEAD", cwd=check_repo).stdout.strip()
    git("checkout", "-q", "topic", cwd=check_repo)
    if how == "pre-push":
        line = f"refs/heads/topic2 {sha} refs/heads/topic2 {'0' * 40}\n"
        how = ["--commit-ref-from-pre-push", str(write_pre_push(tmp_path, line))]
    result = torvy("check", "--no-progress", "--output=json", *how, cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("t2.sh", "SC2086")]


def test_a_commit_branches_off_where_it_does_not_where_head_does(torvy, git, check_repo):
    # main gets x.sh with a finding after topic3 forked; topic3 adds the
    # same file. Against HEAD's branching point (main itself) topic3 would
    # change nothing.
    git("checkout", "-q", "-b", "topic3", "main", cwd=check_repo)
    git("checkout", "-q", "main", cwd=check_repo)
    for branch in ["main", "topic3"]:
        git("checkout", "-q", branch, cwd=check_repo)
        (check_repo / "x.sh").write_text(BAD_SCRIPT)
        git("add", "x.sh", cwd=check_repo)
        git("commit", "-q", "-m", f"x.sh on {branch}", cwd=check_repo)
    git("checkout", "-q", "main", cwd=check_repo)
    result = torvy("check", "--no-progress", "--output=json", "--commit-ref", "topic3",
                   cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("x.sh", "SC2086")]


def write_pre_push(tmp_path: Path, text: str) -> Path:
    path = tmp_path / "pre-push-input"
    path.write_text(text)
    return path


def test_pre_push_input_decides_what_is_checked(torvy, git, check_repo, tmp_path):
    sha = git("rev-parse", "HEAD", cwd=check_repo).stdout.strip()
    zeros = "0" * 40

    empty = torvy("check", "--commit-ref-from-pre-push",
                  str(write_pre_push(tmp_path, "\n")), cwd=check_repo)
    assert empty.returncode == 0, empty.stdout + empty.stderr
    assert "No changes to remote for push" in empty.stdout
    # Under --output=json it is a notice beside the output.
    empty = torvy("check", "--output=json", "--commit-ref-from-pre-push",
                  str(write_pre_push(tmp_path, "\n")), cwd=check_repo)
    assert empty.returncode == 0, empty.stdout + empty.stderr
    assert empty.stdout == "" and "No changes to remote for push" in empty.stderr, empty

    deleted = torvy("check", "--commit-ref-from-pre-push",
                    str(write_pre_push(tmp_path, f"refs/heads/gone {zeros} refs/heads/gone {sha}\n")),
                    cwd=check_repo)
    assert deleted.returncode == 0, deleted.stdout + deleted.stderr
    assert deleted.stdout == ""

    assert not daemon_running(torvy, check_repo)

    # An annotated tag takes its commit to the remote: checked as that commit.
    git("tag", "-a", "v1", "-m", "release", cwd=check_repo)
    tag = torvy("check", "--no-progress", "--output=json", "--commit-ref-from-pre-push",
                str(write_pre_push(tmp_path, f"v1 {sha} refs/tags/v1 {zeros}\n")),
                cwd=check_repo)
    assert tag.returncode == 1, tag.stdout + tag.stderr
    assert issues_of(tag) == [("new.sh", "SC2086")]

    # A branch is checked at its commit, whatever the working tree holds;
    # a deleted ref is not checked.
    (check_repo / "new.sh").write_text(GOOD_SCRIPT)
    pushed = torvy("check", "--no-progress", "--output=json", "--commit-ref-from-pre-push",
                   str(write_pre_push(tmp_path, f"topic {sha} refs/heads/topic {zeros}\n"
                                                f"main {zeros} refs/heads/main {sha}\n")),
                   cwd=check_repo)
    assert pushed.returncode == 1, pushed.stdout + pushed.stderr
    assert issues_of(pushed) == [("new.sh", "SC2086")]


def test_a_missing_pre_push_file_is_an_error(torvy, check_repo, tmp_path):
    result = torvy("check", "--commit-ref-from-pre-push", str(tmp_path / "none"),
                   cwd=check_repo)
    assert result.returncode == 2, result.stdout + result.stderr


def test_a_ci_check_stops_the_daemon_afterwards(torvy, check_repo):
    result = torvy("check", "--ci", "--output=json", cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("new.sh", "SC2086")]
    assert not daemon_running(torvy, check_repo)


def test_a_ci_check_stops_its_daemon_without_killing_it(torvy, check_repo, tmp_path):
    """A CI run asks its daemon to stop and waits until it is gone: it stops
    by itself, well before the wait ends in a kill, so back-to-back CI runs
    do not each sit out that wait. Nor does the run's own idle connection
    hold the stop up until the daemon's grace for running calls is over."""
    for _ in range(2):
        result = torvy("check", "--ci", "--no-progress", "--log-level=info", cwd=check_repo)
        assert result.returncode == 1, result.stdout + result.stderr
        assert not daemon_running(torvy, check_repo)
    logs_dir = tmp_path / "home" / ".cache" / "torvy"

    def read(pattern):
        return "".join(p.read_text() for p in logs_dir.glob("repos*/*/logs/" + pattern)
                       if p.suffix != ".lock")
    logs = read("cli.log*")
    assert "Ran command: 'check --ci" in logs
    assert "Daemon shutdown timed out" not in logs
    daemon_logs = read("daemon*.log*")
    assert daemon_logs.count("No call left; closing the idle connections") == 2, daemon_logs
    assert "Cancelling the calls still running" not in daemon_logs


def test_a_user_check_leaves_the_daemon_running(torvy, check_repo):
    result = torvy("check", "--no-progress", cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert daemon_running(torvy, check_repo)


def test_analyze_writes_lint_analytics(torvy_binary, check_repo, tmp_path):
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    out = subprocess.run([str(torvy_binary), "check", "--analyze", "--all", "--no-progress"],
                         cwd=check_repo, env=env, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    source = os.environ["TORVY_SOURCE_DIR"]
    decoded = subprocess.run(
        ["protoc", "-I", source, "--decode=torvy.cli.lint.proto.v1.LintAnalytics",
         "torvy/cli/lint/proto/v1/lint_analytics.proto"],
        cwd=source, input=out.stdout, capture_output=True, timeout=60)
    assert decoded.returncode == 0, decoded.stderr


@pytest.mark.parametrize("args,env,accepted", [
    (["--upload", "--token", "t"], {}, False),
    (["--series", "main"], {}, False),
    (["--replace"], {}, False),
    (["--trigger", "sometimes"], {}, False),
    (["--upload", "--series", "main"], {"TORVY_TOKEN": "t"}, True),
    (["--trigger", "GIT-PUSH", "--output=json"], {}, True),
])
def test_option_dependencies(torvy, check_repo, args, env, accepted):
    result = torvy("check", *args, cwd=check_repo, env=env)
    if accepted:
        # Parsed: what follows is the run's own answer, not a usage error.
        assert "Run with --help" not in result.stdout + result.stderr
        assert result.returncode in (1, 2), result.stdout + result.stderr
    else:
        assert result.returncode not in (0, 1, 2), result.stdout + result.stderr
        assert not daemon_running(torvy, check_repo)


def test_uploading_needs_a_remote_on_the_code_host(torvy, check_repo):
    result = torvy("check", "--upload", "--series", "main", "--no-progress", cwd=check_repo,
                   env={"TORVY_TOKEN": "t"})
    assert result.returncode == 2, result.stdout + result.stderr
    assert "Uploads are only supported with github" in result.stdout
    # --upload is a CI run, which stops its daemon.
    assert not daemon_running(torvy, check_repo)


def test_help_hides_ci_and_internal_options(torvy, check_repo):
    plain = torvy("check", "--help", cwd=check_repo)
    assert plain.returncode == 0, plain.stdout + plain.stderr
    for hidden in ["--github-token", "--analyze", "--trigger", "--upload-id",
                   "--htl-factories-path", "--dump-factories-path", "query", "upgrade",
                   "get-latest-raw-output", "finalize-github-check-run"]:
        assert hidden not in plain.stdout, hidden
    for shown in ["enable", "disable", "list", "github_annotate", "--upload", "--token"]:
        assert shown in plain.stdout, shown

    full = torvy("check", "--help", cwd=check_repo, env={"TORVY_CLI_VISIBILITY": "hidden"})
    for listed in ["--github-token", "--analyze", "query", "upgrade"]:
        assert listed in full.stdout, listed


def test_check_upgrade_points_to_the_upgrade_command(torvy, check_repo):
    result = torvy("check", "upgrade", cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert ("'torvy check upgrade' is deprecated. Please use 'torvy upgrade --filter=check' "
            "instead") in result.stdout


def test_two_checks_at_once_agree(torvy_binary, torvy, check_repo, tmp_path):
    for i in range(40):
        (check_repo / f"many{i}.sh").write_text(BAD_SCRIPT)
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    args = [str(torvy_binary), "check", "--all", "--no-progress", "--output=json"]
    runs = [subprocess.Popen(args, cwd=check_repo, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outputs = []
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert run.returncode == 1, out + err
        outputs.append(issues_of(subprocess.CompletedProcess(args, 1, out, err)))
    assert outputs[0] == outputs[1]
    assert len(outputs[0]) == 42
    # The results they cached are the same a third run reads back.
    again = torvy("check", "--all", "--no-progress", "--output=json", cwd=check_repo)
    assert issues_of(again) == outputs[0]


def test_a_killed_daemon_is_replaced_by_the_next_check(torvy_binary, torvy, check_repo,
                                                        tmp_path):
    import signal
    import time
    for i in range(150):
        (check_repo / f"many{i}.sh").write_text(BAD_SCRIPT)
    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    args = [str(torvy_binary), "check", "--all", "--no-progress", "--output=json",
            "--cache=false"]
    first = subprocess.Popen(args, cwd=check_repo, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    pid_files = []
    deadline = time.monotonic() + 60
    while not pid_files and time.monotonic() < deadline:
        pid_files = list((tmp_path / "home" / ".cache" / "torvy").glob("repos*/*/server.pid"))
        time.sleep(0.05)
    assert pid_files, "no daemon started"
    time.sleep(1.0)
    os.kill(int(pid_files[0].read_text().split()[0]), signal.SIGKILL)
    out, err = first.communicate(timeout=300)
    # Cut off mid-lint the check fails; had it finished, it reported normally.
    assert first.returncode in (1, 2), out + err

    second = torvy("check", "--all", "--no-progress", "--output=json", cwd=check_repo)
    assert second.returncode == 1, second.stdout + second.stderr
    assert len(issues_of(second)) == 152
    assert daemon_running(torvy, check_repo)


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_cache_entry_that_is_no_regular_file_is_rebuilt(torvy, check_repo, tmp_path, kind):
    first = torvy("check", "--all", "--no-progress", "--output=json", cwd=check_repo)
    expected = issues_of(first)
    assert expected, first.stdout
    cache = tmp_path / "home" / ".cache" / "torvy"
    entries = [p for p in cache.glob("repos*/*/results/*/*") if p.is_file()]
    assert entries, sorted(str(p) for p in cache.rglob("*"))
    for entry in entries:
        entry.unlink()
        if kind == "fifo":
            os.mkfifo(entry)
        else:
            (entry / "inner").mkdir(parents=True)
    # A new daemon reads the cache again; the running one would reuse its
    # last run. A FIFO would hold the check until it got a writer.
    torvy("daemon", "shutdown", cwd=check_repo)
    again = torvy("check", "--all", "--no-progress", "--output=json", cwd=check_repo)
    assert issues_of(again) == expected
    assert all(entry.is_file() and not entry.is_symlink() for entry in entries)


@pytest.mark.parametrize("terminal, env, args, styled", [
    # Pipes and files get plain text unless colour is asked for.
    (False, {}, (), False),
    (False, {"NO_COLOR": "1"}, (), False),
    (False, {"NO_COLOR": "1"}, ("--color=true",), True),
    (False, {}, ("--color",), True),
    (False, {"TORVY_CLI_COLOR": "true"}, (), True),
    # A terminal is coloured unless NO_COLOR (not empty) says otherwise.
    (True, {}, (), True),
    (True, {"NO_COLOR": ""}, (), True),
    (True, {"NO_COLOR": "1"}, (), False),
    (True, {}, ("--color=false",), False),
], ids=["pipe", "pipe-no-color", "pipe-asked-for-colour", "pipe-color-flag", "pipe-color-env",
        "terminal", "terminal-empty-no-color", "terminal-no-color", "terminal-color-off"])
def test_colour_only_on_a_terminal_or_when_asked(torvy, on_terminal, check_repo, terminal, env,
                                                 args, styled):
    # Without fixes a terminal is asked nothing.
    if terminal:
        code, out = on_terminal(*args, "check", "--no-progress", "--no-fix", cwd=check_repo,
                                env=env)
    else:
        result = torvy(*args, "check", "--no-progress", "--no-fix", cwd=check_repo, env=env)
        code, out = result.returncode, result.stdout
    assert code == 1, out
    assert "new.sh" in out
    assert ("\x1b[" in out) == styled, out


def test_a_hook_check_in_a_pipe_asks_for_no_key(torvy, check_repo):
    # The space key skips a hook's check on a terminal; a pipe has no keys.
    result = torvy("check", "--trigger", "git-commit", "--no-progress", cwd=check_repo)
    assert "new.sh" in result.stdout, result.stdout + result.stderr
    assert "Press spacebar" not in result.stdout + result.stderr
    assert "\x1b" not in result.stdout


def test_the_change_count_leaves_out_torvys_own_files(torvy, git, check_repo):
    (check_repo / ".torvy" / "torvy.yaml").write_text(CONFIG + "# edited\n")
    git("commit", "-q", "-am", "edit the settings", cwd=check_repo)
    result = torvy("check", "--no-progress", cwd=check_repo)
    assert "Checked 1 modified file\n" in result.stdout, result.stdout


def test_old_failure_reports_are_pruned(torvy, check_repo):
    """.torvy/out keeps the newest 500 reports and none older than a week."""
    torvy("check", "--no-progress", cwd=check_repo)
    out = check_repo / ".torvy" / "out"
    out.mkdir(exist_ok=True)
    # Reports of the first check are newer than any made here.
    existing = len(list(out.glob("*.yaml")))
    week_old = time.time() - 8 * 24 * 3600
    old = [out / f"old{i}.yaml" for i in range(3)]
    for path in old:
        path.write_text("title: old\n")
        os.utime(path, (week_old, week_old))
    fresh = []
    for i in range(503):
        path = out / f"fresh{i:03}.yaml"
        path.write_text("title: fresh\n")
        stamp = time.time() - 3600 + i
        os.utime(path, (stamp, stamp))
        fresh.append(path)
    keep = out / "notes.txt"
    keep.write_text("not a report\n")
    result = torvy("check", "--no-progress", cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    # Pruned beside the run, which does not wait for it.
    deadline = time.monotonic() + 30
    while any(path.exists() for path in old) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(path.exists() for path in old)
    # The oldest of the fresh ones go; the newest 500 reports stay.
    kept = 500 - existing
    assert [p.exists() for p in fresh] == [False] * (503 - kept) + [True] * kept
    assert keep.exists()


LONG_DIR = "a/rather/long/directory/that/goes/on/and/on/for/quite/a/while/longer/still"


def ghost_config(version_command: bool) -> str:
    """shellcheck and a linter whose program is on no PATH."""
    version = ("      version_command: {run: ghost-bin --version, parse_regex: '${semver}'}\n"
               if version_command else "")
    return f"""version: 0.1
lint:
  definitions:
    - name: ghost
      files: [shell]
{version}      commands:
        - name: lint
          output: pass_fail
          run: ghost-bin ${{target}}
          success_codes: [0, 1]
  enabled: [shellcheck, ghost]
"""


def add_long_scripts(root: Path, git, count: int = 3):
    folder = root / LONG_DIR
    folder.mkdir(parents=True)
    for i in range(count):
        (folder / f"script_with_a_long_name_{i}.sh").write_text(BAD_SCRIPT)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "long paths", cwd=root)


def failure_rows(text: str) -> list:
    section = text.split("  FAILURES  \n\n", 1)[1].split("\n\n", 1)[0]
    return section.splitlines()


@pytest.mark.parametrize("version_command", [True, False], ids=["version-command", "none"])
def test_a_missing_program_is_one_failure_per_linter_with_the_fix(
        torvy, git, check_repo, version_command):
    (check_repo / ".torvy" / "torvy.yaml").write_text(ghost_config(version_command))
    add_long_scripts(check_repo, git)
    result = torvy("check", "--all", "--no-progress", "--color=false", cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    rows = failure_rows(result.stdout)
    assert len(rows) == 1, result.stdout
    assert rows[0].startswith(" ghost  ghost is not installed: ghost-bin is not on the PATH  "), rows
    assert "Binary not found" not in result.stdout and "repair" not in result.stdout
    # shellcheck still ran on every script.
    assert "SC2086" in result.stdout

    state = json.loads(torvy("check", "--all", "--no-progress", "--output=json",
                             cwd=check_repo).stdout)
    assert [(f["name"], f["message"]) for f in state["taskFailures"]] == \
        [("ghost", "ghost is not installed: ghost-bin is not on the PATH")]


def test_a_package_enabled_without_a_version_is_the_copy_on_the_path(torvy, git, check_repo):
    """Torvy installs nothing for it, so no run says it will."""
    (check_repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  enabled: [markdownlint]\n")
    (check_repo / "README.md").write_text("# Title\n\ntext  \n")
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "docs", cwd=check_repo)
    path = os.pathsep.join(d for d in os.environ["PATH"].split(os.pathsep)
                           if not (Path(d) / "markdownlint").exists())
    for _ in range(2):
        result = torvy("check", "--all", "--no-progress", "--color=false", cwd=check_repo,
                       env={"PATH": path})
        assert result.returncode == 1, result.stdout + result.stderr
        rows = failure_rows(result.stdout)
        assert len(rows) == 1, result.stdout
        assert rows[0].startswith(
            " markdownlint  markdownlint is not installed: markdownlint is not on the PATH "
            "(npm install -g markdownlint-cli, or enable it as markdownlint@"), rows
        assert "and Torvy installs it)" in rows[0], rows
        assert "installs it again" not in result.stdout


def test_failure_rows_keep_their_paths_whole(torvy, git, check_repo):
    (check_repo / ".torvy" / "torvy.yaml").write_text(
        ghost_config(False).replace("run: ghost-bin ${target}", "run: sh -c 'exit 7' ${target}"))
    add_long_scripts(check_repo, git)
    result = torvy("check", "--all", "--no-progress", "--color=false", cwd=check_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    rows = failure_rows(result.stdout)
    # Output that is no terminal: one whole line per failure, however long.
    cells = [row.split() for row in rows]
    assert [c[1] for c in cells] == [f"{LONG_DIR}/script_with_a_long_name_{i}.sh"
                                     for i in range(3)] + ["new.sh", "old.sh"], result.stdout
    for row in cells:
        assert len(row) == 3 and row[0] == "ghost", rows
        assert Path(row[2]).is_file() and row[2].endswith(".yaml"), rows


ANY_FILE_CONFIG = """version: 0.1
lint:
  definitions:
    - name: anyfile
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: "true"
          success_codes: [0, 1]
  enabled: [shellcheck, anyfile]
"""


def test_text_and_json_count_the_same_checked_files(torvy, git, check_repo):
    """The project's files that were checked; Torvy's own .torvy files are not among them."""
    (check_repo / ".torvy" / "torvy.yaml").write_text(ANY_FILE_CONFIG)
    git("commit", "-q", "-am", "lint every file", cwd=check_repo)
    text = torvy("check", "--all", "--no-progress", cwd=check_repo)
    assert text.returncode == 1, text.stdout + text.stderr
    assert "Checked 3 files\n" in text.stdout, text.stdout
    state = json.loads(torvy("check", "--all", "--no-progress", "--output=json",
                             cwd=check_repo).stdout)
    linted = {path for action in state["lintActions"] for path in action.get("paths", [])}
    assert ".torvy/torvy.yaml" in linted
    assert state["checkStats"]["fileCount"] == "3", state["checkStats"]


REGEX_LINTER = """    - name: {name}
      files: [shell]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\\\d+):(?P<col>\\\\d+): (?P<code>\\\\S+) (?P<message>.*)"
          run: {name}-bin ${{target}}
          success_codes: [0, 1]
          cache_results: false
"""

# Two findings at one position, the later code first.
REGEX_BIN = ('#!/bin/sh\necho "$1:2:1: B2 second of $(basename "$0")"\n'
             'echo "$1:2:1: A1 first of $(basename "$0")"\nexit 1\n')


def test_findings_at_one_position_come_in_a_fixed_order(torvy, check_repo, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("zeta", "alpha"):
        (bin_dir / f"{name}-bin").write_text(REGEX_BIN)
        (bin_dir / f"{name}-bin").chmod(0o755)
    (check_repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  definitions:\n" + REGEX_LINTER.format(name="zeta")
        + REGEX_LINTER.format(name="alpha") + "  enabled: [zeta, alpha]\n")
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    expected = [("alpha", "A1"), ("alpha", "B2"), ("zeta", "A1"), ("zeta", "B2")]
    try:
        for _ in range(3):
            state = json.loads(torvy("check", "--no-progress", "--output=json",
                                     cwd=check_repo, env=env).stdout)
            assert [(i["linter"], i["code"]) for i in state["issues"]] == expected, state
            text = torvy("check", "--no-progress", "--color=false", cwd=check_repo, env=env)
            codes = [line.split()[-1] for line in text.stdout.splitlines()
                     if line.startswith(" 2:1 ")]
            assert codes == ["alpha/A1", "alpha/B2", "zeta/A1", "zeta/B2"], text.stdout
    finally:
        torvy("daemon", "shutdown", cwd=check_repo, env=env)


@pytest.mark.parametrize("env, args", [
    ({"NO_COLOR": "1"}, ()),
    ({}, ("--color=false",)),
], ids=["no-color", "color-false"])
def test_without_colour_no_output_has_an_escape_code(torvy, git, check_repo, env, args):
    (check_repo / ".torvy" / "torvy.yaml").write_text(ghost_config(True))
    add_long_scripts(check_repo, git, count=1)
    commands = [
        ("check", "--all", "--ci"),           # progress frames and the CI report
        ("check", "--all", "--no-progress"),  # issues, failures, notices, summary
        ("check", "--no-progress", "--output=json"),
        ("fmt", "--all"),
        ("check", "list"),
    ]
    for command in commands:
        result = torvy(*args, *command, cwd=check_repo, env=env)
        assert result.stdout.strip(), (command, result.stderr)
        assert "\x1b" not in result.stdout + result.stderr, (command, result.stdout + result.stderr)


def test_a_directive_edited_behind_an_unchanged_size_and_time_is_seen(torvy, check_repo):
    """The daemon keeps the parsed directives of unchanged files between
    checks; an edit of the same size that puts the modification time back
    must still be read."""
    script = check_repo / "new.sh"
    covered = "#!/bin/bash\n# torvy-ignore(shellcheck)\necho $1\n"
    uncovered = "#!/bin/bash\necho $1\n# torvy-ignore(shellcheck)\n"
    assert len(covered) == len(uncovered)
    script.write_text(covered)
    # Only content at least two seconds old is remembered.
    time.sleep(2.2)
    for _ in range(2):
        quiet = torvy("check", "--output=json", "--no-progress", cwd=check_repo)
        assert ("new.sh", "SC2086") not in issues_of(quiet), quiet.stdout
    written = script.stat()
    script.write_text(uncovered)
    os.utime(script, ns=(written.st_atime_ns, written.st_mtime_ns))
    assert script.stat().st_size == written.st_size
    seen = torvy("check", "--output=json", "--no-progress", cwd=check_repo)
    assert seen.returncode == 1, seen.stdout + seen.stderr
    assert ("new.sh", "SC2086") in issues_of(seen)


# Refuses every batch; alone it reports each file, and fails outright on a
# file named broken.sh. Every run's arguments go to $RUNS.
PICKY_BIN = """#!/bin/sh
echo "$*" >> "$RUNS"
[ $# -gt 1 ] && exit 9
[ "$(basename "$1")" = broken.sh ] && { echo "cannot read $1" >&2; exit 7; }
echo "$1:1:1: P1 seen alone"
exit 1
"""


def test_a_refused_batch_is_linted_file_by_file(torvy, git, check_repo, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "picky").write_text(PICKY_BIN)
    (bin_dir / "picky").chmod(0o755)
    runs = tmp_path / "runs"
    (check_repo / ".torvy" / "torvy.yaml").write_text("""version: 0.1
lint:
  definitions:
    - name: picky
      files: [shell]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\\\n]+):(?P<line>\\\\d+):(?P<col>\\\\d+): (?P<code>\\\\S+) (?P<message>.*)"
          run: picky ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
  enabled: [picky]
""")
    (check_repo / "broken.sh").write_text(BAD_SCRIPT)
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "picky", cwd=check_repo)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "RUNS": str(runs)}
    try:
        for attempt in ("cold", "warm"):
            result = torvy("check", "--all", "--no-progress", "--output=json",
                           cwd=check_repo, env=env)
            assert result.returncode == 1, (attempt, result.stdout + result.stderr)
            state = json.loads(result.stdout)
            # An empty list is left out of the JSON: the assertion then shows
            # the whole state and the runs made.
            assert sorted((i["file"], i["code"]) for i in state.get("issues", [])) == [
                ("new.sh", "P1"), ("old.sh", "P1")], (
                    attempt, state, runs.read_text() if runs.exists() else None)
            failures = state.get("taskFailures", [])
            assert [f["name"] for f in failures] == ["picky"] and \
                "broken.sh" in failures[0]["message"] + failures[0].get("detailPath", ""), \
                (attempt, failures)
            if attempt == "cold":
                lines = runs.read_text().splitlines()
                assert sorted(lines) == sorted(
                    ["broken.sh new.sh old.sh", "broken.sh", "new.sh", "old.sh"]), lines
                runs.unlink()
        # The warm check ran the linter on nothing: the results were stored,
        # and so was broken.sh's failure, which its own run's exit code gave.
        assert not runs.exists(), runs.read_text()
    finally:
        torvy("daemon", "shutdown", cwd=check_repo, env=env)


# A linter over every Python file at once, as pylint and mypy run, and one
# that runs once per file. Each run appends "<name> <targets> <runs going>"
# to $RUNS, the runs going being those live in $LIVE when it started or
# within a second after. With $SINGLES set, the whole run lasts until that
# many single runs are done.
WHOLE_BIN = """#!/bin/sh
touch "$LIVE/$$"
echo "whole $# $(ls "$LIVE" | wc -l)" >> "$RUNS"
i=0
while [ "$(grep -c '^single' "$RUNS")" -lt "${SINGLES:-0}" ] && [ $i -lt 600 ]; do
  sleep 0.05; i=$((i + 1))
done
rm "$LIVE/$$"
"""
SINGLE_BIN = """#!/bin/sh
touch "$LIVE/$$"
most=0
i=0
while [ $i -lt 20 ]; do
  n=$(ls "$LIVE" | wc -l)
  [ "$n" -gt "$most" ] && most=$n
  [ "$most" -ge 3 ] && break
  sleep 0.05; i=$((i + 1))
done
rm "$LIVE/$$"
echo "single $# $most" >> "$RUNS"
"""
SCHEDULE_CONFIG = """version: 0.1
lint:
  definitions:
    - name: single
      files: [python]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:]+):(?P<line>[0-9]+):(?P<col>[0-9]+): (?P<code>[^ ]+) (?P<message>.*)"
          run: single ${target}
          batch: false
          cache_results: true
          success_codes: [0]
    - name: whole
      files: [python]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:]+):(?P<line>[0-9]+):(?P<col>[0-9]+): (?P<code>[^ ]+) (?P<message>.*)"
          run: whole ${target}
          batch: true
          cache_results: true
          reads_repository: true
          success_codes: [0]
  enabled: [single, whole]
"""


def schedule_repo(tmp_path, git, files):
    root = tmp_path / "sched"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(SCHEDULE_CONFIG)
    for i in range(files):
        (root / f"m{i}.py").write_text(f"X{i} = {i}\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("whole", WHOLE_BIN), ("single", SINGLE_BIN)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    (tmp_path / "live").mkdir()
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "RUNS": str(tmp_path / "runs"),
           "LIVE": str(tmp_path / "live")}
    return root, env


def test_the_run_over_every_file_starts_first(torvy, git, tmp_path):
    """One job: the runs start one after another, in the order the engine
    chose. The run that cannot be split starts first, though its linter is
    listed last and every file is queried for the other first."""
    root, env = schedule_repo(tmp_path, git, 4)
    try:
        result = torvy("check", "--all", "--jobs=1", "--no-progress", "--output=json",
                       cwd=root, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        runs = (tmp_path / "runs").read_text().splitlines()
        assert [line.rsplit(" ", 1)[0] for line in runs] == \
            ["whole 4"] + ["single 1"] * 4, runs
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_while_a_run_over_every_file_goes_on_no_run_waits_for_a_processor(
        torvy, torvy_binary, git, tmp_path):
    """Three jobs on two processors: beside the long run, one other runs at a
    time, so the long run keeps a processor of its own."""
    processors = sorted(os.sched_getaffinity(0))
    if len(processors) < 2:
        pytest.skip("needs two processors")
    root, env = schedule_repo(tmp_path, git, 4)
    env["SINGLES"] = "4"
    pinned = ["taskset", "-c", f"{processors[0]},{processors[1]}"]
    try:
        result = subprocess.run(
            pinned + [str(torvy_binary), "check", "--all", "--jobs=3", "--no-progress",
                      "--output=json"],
            cwd=root, env={**isolated_env(tmp_path), "TORVY_TELEMETRY": "OFF", **env},
            capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        runs = (tmp_path / "runs").read_text().splitlines()
        assert [line.rsplit(" ", 1)[0] for line in runs if line.startswith("whole ")] \
            == ["whole 4"], runs
        singles = [int(line.rsplit(" ", 1)[1]) for line in runs if line.startswith("single 1 ")]
        assert len(singles) == 4, runs
        # Two runs may have started before the long one's process did (its
        # job first reads the tree); every run that starts beside it waits
        # for a free processor, so it sees the long run and itself alone.
        # Without that wait a third process runs beside it all along.
        assert sum(most <= 2 for most in singles) >= 2, runs
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


REUSED = "Reusing the last run of this request"


def daemon_log(tmp_path):
    [log] = (tmp_path / "home" / ".cache" / "torvy").glob("repos*/*/logs/daemon.log")
    return log.read_text()


def same_size_edit(root):
    """A fix of the same size whose modification time is put back: only the
    change time tells."""
    script = root / "new.sh"
    before = script.stat()
    script.write_text("#!/bin/bash\necho hi\n")
    assert script.stat().st_size == before.st_size
    os.utime(script, ns=(before.st_atime_ns, before.st_mtime_ns))


def ignored_settings_file(root):
    """A settings file git ignores: the tree git lists stays the same."""
    (root / ".shellcheckrc").write_text("disable=SC2086\n")


def narrower_configuration(root):
    (root / ".torvy" / "torvy.yaml").write_text(
        CONFIG + "  ignore:\n    - linters: [ALL]\n      paths: [old.sh]\n")


@pytest.mark.parametrize("edit,expected", [
    pytest.param(same_size_edit, [("old.sh", "SC2086")], id="same-size-edit"),
    pytest.param(ignored_settings_file, [], id="ignored-settings-file"),
    pytest.param(narrower_configuration, [("new.sh", "SC2086")], id="configuration"),
])
def test_a_repeated_check_reuses_its_last_run_until_anything_it_read_changes(
        torvy, git, check_repo, tmp_path, edit, expected):
    (check_repo / ".gitignore").write_text(".shellcheckrc\n")
    git("add", ".gitignore", cwd=check_repo)
    git("commit", "-q", "-m", "ignore settings", cwd=check_repo)
    args = ("check", "--all", "--output=json", "--no-progress")
    both = [("new.sh", "SC2086"), ("old.sh", "SC2086")]
    # A run is kept once its files are older than a clock step: the third
    # check reuses a run at the latest.
    for _ in range(3):
        result = torvy(*args, cwd=check_repo)
        assert result.returncode == 1, result.stdout + result.stderr
        assert issues_of(result) == both
    reused = daemon_log(tmp_path).count(REUSED)
    assert reused >= 1

    edit(check_repo)
    result = torvy(*args, cwd=check_repo)
    assert issues_of(result) == expected
    assert daemon_log(tmp_path).count(REUSED) == reused
    # A request for other files is another request.
    assert issues_of(torvy("check", "--output=json", "--no-progress", cwd=check_repo)) == [
        i for i in expected if i[0] == "new.sh"]


PARTLY_REUSED = "changed files of the last run of this request"


def fix_a_script(root):
    (root / "old.sh").write_text(GOOD_SCRIPT)


def fix_two_scripts(root):
    (root / "old.sh").write_text(GOOD_SCRIPT)
    (root / "sub" / "deep.sh").write_text(GOOD_SCRIPT + "echo $2\n")


def empty_a_script(root):
    (root / "old.sh").write_text("")


def shebang_makes_a_script(root):
    (root / "tool").write_text(BAD_SCRIPT)


def settings_every_script_reads(root):
    (root / ".shellcheckrc").write_text("disable=SC2086\n")


def replace_a_script(root):
    (root / "old.sh").unlink()
    (root / "old.sh").write_text(GOOD_SCRIPT)


def save_a_script_through_a_new_file(root):
    # As editors save and git checks a file out: a new file put in its place.
    (root / "sub" / ".deep.sh.swp").write_text(GOOD_SCRIPT)
    os.replace(root / "sub" / ".deep.sh.swp", root / "sub" / "deep.sh")


def add_a_file_beside_a_script(root):
    (root / "sub" / "deep.sh").write_text(GOOD_SCRIPT)
    (root / "sub" / "notes.txt").write_text("a new file a linter may read\n")


def checked_on_top_and_afresh(torvy, repo, tmp_path, args, partly):
    """The check after an edit (on top of the last run, in part when
    `partly`), the same once more from the run just made, and one of a new
    daemon with the results cached: all three find the same."""
    seen = torvy(*args, cwd=repo)
    assert (PARTLY_REUSED in daemon_log(tmp_path)) == partly
    again = torvy(*args, cwd=repo)
    torvy("daemon", "shutdown", cwd=repo)
    fresh = torvy(*args, cwd=repo)
    state = lambda result: {k: v for k, v in json.loads(result.stdout).items()
                            if k != "lintActions"}
    assert state(seen) == state(again) == state(fresh)
    return seen, fresh


@pytest.mark.parametrize("edit,partly", [
    pytest.param(fix_a_script, True, id="one-target-edited"),
    pytest.param(fix_two_scripts, True, id="two-targets-edited"),
    pytest.param(empty_a_script, True, id="target-emptied"),
    pytest.param(shebang_makes_a_script, False, id="target-becomes-a-script"),
    pytest.param(settings_every_script_reads, False, id="shared-settings-edited"),
    pytest.param(replace_a_script, True, id="target-replaced"),
    pytest.param(save_a_script_through_a_new_file, True, id="target-saved-through-a-new-file"),
    pytest.param(add_a_file_beside_a_script, False, id="file-added-beside-a-target"),
])
def test_a_check_after_an_edit_lints_only_the_edited_targets_when_nothing_else_depends_on_them(
        torvy, git, check_repo, tmp_path, edit, partly):
    (check_repo / "sub" / "deep.sh").write_text(BAD_SCRIPT)
    (check_repo / "tool").write_text("plain words\n")
    (check_repo / ".shellcheckrc").write_text("# nothing disabled\n")
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "more files", cwd=check_repo)
    args = ("check", "--all", "--output=json", "--no-progress")
    for _ in range(3):
        result = torvy(*args, cwd=check_repo)
        assert issues_of(result) == [("new.sh", "SC2086"), ("old.sh", "SC2086"),
                                     ("sub/deep.sh", "SC2086")]
    assert daemon_log(tmp_path).count(REUSED) >= 1

    edit(check_repo)
    seen, fresh = checked_on_top_and_afresh(torvy, check_repo, tmp_path, args, partly)
    assert issues_of(seen) != [("new.sh", "SC2086"), ("old.sh", "SC2086"),
                               ("sub/deep.sh", "SC2086")]


def test_checks_each_on_top_of_the_last_keep_every_other_files_findings(
        torvy, git, check_repo, tmp_path):
    (check_repo / "sub" / "deep.sh").write_text(BAD_SCRIPT)
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "more files", cwd=check_repo)
    counts = {"new.sh": 1, "old.sh": 1, "sub/deep.sh": 1}
    for _ in range(2):
        torvy(*ALL, cwd=check_repo)
    # Each check runs on top of the one before, itself a run on top: the
    # edited script's findings are its new ones, the others' as they were.
    steps = [("old.sh", BAD_SCRIPT + "echo $2\n", 2), ("sub/deep.sh", GOOD_SCRIPT, 0),
             ("new.sh", BAD_SCRIPT + "echo $2\necho $3\n", 3), ("old.sh", GOOD_SCRIPT, 0),
             ("sub/deep.sh", BAD_SCRIPT, 1)]
    for name, text, count in steps:
        (check_repo / name).write_text(text)
        counts[name] = count
        result = torvy(*ALL, cwd=check_repo)
        assert issues_of(result) == sorted(
            (file, "SC2086") for file, n in counts.items() for _ in range(n)), name
    assert daemon_log(tmp_path).count(PARTLY_REUSED) >= len(steps)
    torvy("daemon", "shutdown", cwd=check_repo)
    assert issues_of(torvy(*ALL, cwd=check_repo)) == issues_of(result)


READER_CONFIG = "version: 0.1\nlint:\n  enabled: [pylint, shellcheck]\n"
# Each run of pylint appends its arguments to $RUNS.
PYLINT_WRAPPER = '#!/bin/sh\necho "$*" >> "$RUNS"\nexec {pylint} "$@"\n'


def test_an_edit_of_a_file_pylint_does_not_read_leaves_its_results_as_they_were(
        torvy, git, tmp_path):
    """pylint reads the whole repository, yet its key covers only the Python
    and settings files: after an edit of a script the check lints the script
    alone; after an edit of a module or of pylint's settings it runs whole and
    pylint again. Each state is what a new daemon finds."""
    root = tmp_path / "reader"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(READER_CONFIG)
    (root / "helper.py").write_text('"""Helper."""\nVALUE = 1\n')
    (root / "main.py").write_text('"""Main."""\nfrom helper import VALUE, OTHER\n\n'
                                  'print(VALUE, OTHER)\n')
    (root / "run.sh").write_text(BAD_SCRIPT)
    (root / "setup.cfg").write_text("[metadata]\nname = reader\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pylint = shutil.which("pylint")
    assert pylint, "pylint must be installed"
    (bin_dir / "pylint").write_text(PYLINT_WRAPPER.format(pylint=pylint))
    (bin_dir / "pylint").chmod(0o755)
    runs = tmp_path / "runs"
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "RUNS": str(runs)}
    args = ("check", "--all", "--output=json", "--no-progress")

    def check():
        result = torvy(*args, cwd=root, env=env)
        assert result.returncode in (0, 1), result.stdout + result.stderr
        return issues_of(result)

    def afresh():
        torvy("daemon", "shutdown", cwd=root, env=env)
        return check()

    def pylint_runs():
        return runs.read_text().splitlines() if runs.exists() else []

    try:
        for _ in range(3):
            first = check()
        assert ("main.py", "E0611") in first and ("run.sh", "SC2086") in first, first
        assert daemon_log(tmp_path).count(REUSED) >= 1
        ran = len(pylint_runs())

        (root / "run.sh").write_text(GOOD_SCRIPT)
        seen = check()
        assert PARTLY_REUSED in daemon_log(tmp_path)
        assert len(pylint_runs()) == ran
        assert ("run.sh", "SC2086") not in seen
        assert seen == afresh() == [i for i in first if i[0] != "run.sh"]
        for _ in range(2):
            check()

        # A module pylint reads through the import: its run over every file
        # runs again and finds the name.
        partly = daemon_log(tmp_path).count(PARTLY_REUSED)
        (root / "helper.py").write_text('"""Helper."""\nVALUE = 1\nOTHER = 2\n')
        seen = check()
        assert ("main.py", "E0611") not in seen
        assert len(pylint_runs()) == ran + 1, pylint_runs()
        assert daemon_log(tmp_path).count(PARTLY_REUSED) == partly
        assert seen == afresh()
        for _ in range(2):
            check()

        # Its settings, which no linter takes as a target.
        ran = len(pylint_runs())
        partly = daemon_log(tmp_path).count(PARTLY_REUSED)
        (root / "setup.cfg").write_text("[metadata]\nname = reader2\n")
        seen = check()
        assert len(pylint_runs()) == ran + 1, pylint_runs()
        assert daemon_log(tmp_path).count(PARTLY_REUSED) == partly
        assert seen == afresh()
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# A linter's result that depends on files besides its target: another
# module (mypy, pylint), a sourced script, or settings in the user's home
# ("~/" stands for HOME, "$XDG/" for XDG_CONFIG_HOME). Per case: the
# linter, the files the check finds, its target, the files the edit writes
# (None removes one), and the findings before and after the edit.
BEYOND_THE_TARGET = [
    pytest.param(
        "mypy",
        {"pkg/__init__.py": "", "pkg/a.py": "from pkg.b import f\n\nX: int = f()\n",
         "pkg/b.py": "def f() -> int:\n    return 1\n"},
        "pkg/a.py", {"pkg/b.py": 'def f() -> str:\n    return "x"\n'},
        [], [("pkg/a.py", "assignment")], id="mypy-imported-type-changed"),
    pytest.param(
        "pylint",
        {".pylintrc": "[MESSAGES CONTROL]\ndisable=all\nenable=no-name-in-module\n",
         "pkg/__init__.py": "", "pkg/a.py": "from pkg.b import g\n\nprint(g)\n",
         "pkg/b.py": "g = 1\n"},
        "pkg/a.py", {"pkg/b.py": "h = 1\n"},
        [], [("pkg/a.py", "E0611")], id="pylint-imported-name-removed"),
    pytest.param(
        "shellcheck",
        {".shellcheckrc": "external-sources=true\n",
         "main.sh": '#!/bin/bash\nsource ./lib.sh\necho "$name"\n',
         "lib.sh": "name=x\nexport name\n"},
        "main.sh", {"lib.sh": "other=x\nexport other\n"},
        [], [("main.sh", "SC2154")], id="shellcheck-sourced-variable-removed"),
    pytest.param(
        "shellcheck",
        {".shellcheckrc": "external-sources=true\n",
         "main.sh": '#!/bin/bash\nsource ./lib.sh\necho "$name"\n',
         "lib.sh": "other=x\nexport other\n"},
        "main.sh", {"lib.sh": "name=x\nexport name\n"},
        [("main.sh", "SC2154")], [], id="shellcheck-sourced-variable-added"),
    pytest.param(
        "shellcheck",
        {"~/.shellcheckrc": "external-sources=true\n",
         "main.sh": '#!/bin/bash\nsource ./lib.sh\necho "$name"\n',
         "lib.sh": "name=x\nexport name\n"},
        "main.sh", {"lib.sh": "other=x\nexport other\n"},
        [], [("main.sh", "SC2154")], id="home-shellcheckrc-lets-scripts-source-files"),
    pytest.param(
        "shellcheck", {"~/.shellcheckrc": "disable=SC2086\n", "run.sh": BAD_SCRIPT},
        "run.sh", {"~/.shellcheckrc": None},
        [], [("run.sh", "SC2086")], id="home-shellcheckrc-removed"),
    pytest.param(
        "shellcheck", {"run.sh": BAD_SCRIPT},
        "run.sh", {"$XDG/shellcheckrc": "disable=SC2086\n"},
        [("run.sh", "SC2086")], [], id="config-home-shellcheckrc-added"),
    pytest.param(
        "yamllint",
        {"$XDG/yamllint/config": "extends: default\nrules:\n  trailing-spaces: disable\n",
         "a.yaml": "---\nkey: value  \n"},
        "a.yaml", {"$XDG/yamllint/config": None},
        [], [("a.yaml", "trailing-spaces")], id="config-home-yamllint-removed"),
]


@pytest.mark.parametrize("linter,files,target,edit,before,after", BEYOND_THE_TARGET)
def test_a_repeated_check_finds_what_the_linter_finds_after_a_file_it_read_beyond_its_target_changed(
        torvy, git, tmp_path, linter, files, target, edit, before, after):
    """The check of an unchanged target after an edit of another file its
    linter reads gives the linter's own findings: from the daemon that kept
    the last run, with the result cache off, and from a new daemon."""
    root = tmp_path / "repo"
    xdg = tmp_path / "config"
    env = {"XDG_CONFIG_HOME": str(xdg)}

    def place(name):
        if name.startswith("~/"):
            return tmp_path / "home" / name[2:]
        if name.startswith("$XDG/"):
            return xdg / name[len("$XDG/"):]
        return root / name

    def write(tree):
        for name, text in tree.items():
            path = place(name)
            if text is None:
                path.unlink()
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)

    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(
        f"version: 0.1\nlint:\n  enabled: [{linter}]\n")
    (root / "README.md").write_text("hello\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    # Left uncommitted: every finding is new, none held back as an old one.
    write(files)
    args = ("check", "--output=json", "--no-progress", target)

    def check(*extra):
        result = torvy(*args, *extra, cwd=root, env=env)
        issues = issues_of(result)
        assert result.returncode == (1 if issues else 0), result.stdout + result.stderr
        return issues

    try:
        # A run is kept once its files are older than a clock step.
        for _ in range(3):
            assert check() == before
        assert daemon_log(tmp_path).count(REUSED) >= 1

        write(edit)
        assert check() == after
        assert check("--cache=false") == after
        torvy("daemon", "shutdown", cwd=root, env=env)
        assert check() == after
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_a_target_saved_just_before_a_check_is_linted_on_top_again_by_the_next(
        torvy, check_repo, tmp_path):
    args = ("check", "--all", "--output=json", "--no-progress")
    for _ in range(3):
        torvy(*args, cwd=check_repo)
    assert daemon_log(tmp_path).count(REUSED) >= 1
    # Stamped in whole seconds just before the check, as by a file system
    # whose clock steps by seconds: a later change within the step would
    # leave the stat as it is, so it cannot be trusted.
    (check_repo / "new.sh").write_text(GOOD_SCRIPT)
    # Early in a second, so that the check starts well within the step.
    time.sleep(1 - time.time() % 1)
    second = int(time.time()) * 1_000_000_000
    os.utime(check_repo / "new.sh", ns=(second, second))
    first = torvy(*args, cwd=check_repo)
    partly = daemon_log(tmp_path).count(PARTLY_REUSED)
    assert partly == 1
    # The run on top is kept: the next check lints the file on top of it
    # rather than every file anew.
    second = torvy(*args, cwd=check_repo)
    assert daemon_log(tmp_path).count(PARTLY_REUSED) == partly + 1
    torvy("daemon", "shutdown", cwd=check_repo)
    fresh = torvy(*args, cwd=check_repo)
    state = lambda result: {k: v for k, v in json.loads(result.stdout).items()
                            if k != "lintActions"}
    assert state(first) == state(second) == state(fresh)
    assert issues_of(fresh) == [("old.sh", "SC2086")]


UNUSED_DIRECTIVE = '#!/bin/bash\necho "$1"\n# torvy-ignore(shellcheck)\n'


def finding_added(root):
    (root / "new.sh").write_text(BAD_SCRIPT + "echo $2\n")


def finding_removed(root):
    (root / "new.sh").write_text(GOOD_SCRIPT)


def new_finding_beside_an_old_one(root):
    (root / "old.sh").write_text(BAD_SCRIPT + "echo $2\n")


def new_finding_fixed(root):
    (root / "old.sh").write_text(BAD_SCRIPT + "echo ok\n")


def ignore_directive_added(root):
    (root / "new.sh").write_text("#!/bin/bash\n# torvy-ignore(shellcheck)\necho $1\n")


def unused_directive_added(root):
    (root / "new.sh").write_text(GOOD_SCRIPT + "# torvy-ignore(shellcheck)\n")


ALL = ("check", "--all", "--output=json", "--no-progress")
CHANGED = ("check", "--output=json", "--no-progress")


# Expected: (file, code, class); a check of all files compares nothing, and
# a check of the changed files compares with the commit before the last.
NEW_SH, OLD_SH = ("new.sh", "SC2086"), ("old.sh", "SC2086")


@pytest.mark.parametrize("args,edit,expected", [
    pytest.param(ALL, finding_added, [NEW_SH, NEW_SH, OLD_SH], id="all-finding-added"),
    pytest.param(ALL, finding_removed, [OLD_SH], id="all-finding-removed"),
    pytest.param(ALL, ignore_directive_added, [OLD_SH], id="all-ignore-added"),
    pytest.param(ALL, unused_directive_added, [("new.sh", "ignore-does-nothing"), OLD_SH],
                 id="all-unused-added"),
    pytest.param(CHANGED, finding_added, [NEW_SH + ("existing",), NEW_SH + ("new",),
                                          OLD_SH + ("existing",)], id="changed-finding-added"),
    pytest.param(CHANGED, new_finding_beside_an_old_one,
                 [NEW_SH + ("existing",), OLD_SH + ("existing",), OLD_SH + ("new",)],
                 id="changed-new-finding-beside-an-existing-one"),
    pytest.param(CHANGED, new_finding_fixed, [NEW_SH + ("existing",), OLD_SH + ("existing",)],
                 id="changed-new-finding-fixed"),
    pytest.param(CHANGED, ignore_directive_added, [OLD_SH + ("existing",)],
                 id="changed-ignore-added"),
])
def test_a_check_on_top_of_its_last_run_finds_what_a_new_daemon_finds(
        torvy, git, check_repo, tmp_path, args, edit, expected):
    # Changed on the branch: old.sh keeps the upstream's finding on a line
    # of its own; unused.sh holds a directive that suppresses nothing and
    # that no edit touches.
    (check_repo / "old.sh").write_text(BAD_SCRIPT + "echo ok\n")
    (check_repo / "unused.sh").write_text(UNUSED_DIRECTIVE)
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "more", cwd=check_repo)
    if edit is new_finding_fixed:
        new_finding_beside_an_old_one(check_repo)
    for _ in range(3):
        torvy(*args, cwd=check_repo)
    edit(check_repo)
    seen, fresh = checked_on_top_and_afresh(torvy, check_repo, tmp_path, args, True)
    assert seen.returncode == fresh.returncode
    unused = ("unused.sh", "ignore-does-nothing") + (("new",) if args == CHANGED else ())
    assert classified(seen) == sorted(e if len(e) == 3 else e + ("",)
                                      for e in expected + [unused])


def classified(result):
    return sorted((i["file"], i.get("code", ""),
                   i.get("issueClass", "").removeprefix("ISSUE_CLASS_").lower())
                  for i in json.loads(result.stdout)["issues"])


# Each edit comes right after a check of the changed files, with the daemon
# running: the next check must see it, however the file watcher hears of it.
def append_to_tracked(root, tmp_path):
    with (root / "old.sh").open("a") as script:
        script.write("echo $2\n")


def edit_in_an_ignored_directory(root, tmp_path):
    (root / "gen" / "made.sh").write_text(BAD_SCRIPT)


def exclude_in_git_directory(root, tmp_path):
    with (root / ".git" / "info" / "exclude").open("a") as exclude:
        exclude.write("extra.sh\n")


def users_excludes_file(root, tmp_path):
    (tmp_path / "user-excludes").write_text("extra.sh\n")


def rename_a_changed_file(root, tmp_path):
    (root / "new.sh").rename(root / "moved.sh")


def add_a_file(root, tmp_path):
    (root / "another.sh").write_text(BAD_SCRIPT)


def add_a_directory(root, tmp_path):
    (root / "more").mkdir()
    (root / "more" / "deep.sh").write_text(BAD_SCRIPT)


def what_a_check_saw(result):
    assert result.stdout.strip(), result.stdout + result.stderr
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    return (issues_of(result), state.get("checkStats", {}).get("fileCount"),
            sorted(i["path"] for i in state.get("ignores", [])))


@pytest.mark.parametrize("edit", [
    pytest.param(append_to_tracked, id="tracked-file-edited"),
    pytest.param(edit_in_an_ignored_directory, id="tracked-file-in-ignored-directory"),
    pytest.param(exclude_in_git_directory, id="git-exclude-file"),
    pytest.param(users_excludes_file, id="users-excludes-file"),
    pytest.param(rename_a_changed_file, id="changed-file-renamed"),
    pytest.param(add_a_file, id="file-added"),
    pytest.param(add_a_directory, id="directory-added"),
])
def test_a_check_of_changed_files_sees_each_change_made_since_the_last(
        torvy, git, check_repo, tmp_path, edit):
    if edit is edit_in_an_ignored_directory:
        # The upstream holds a tracked file in an ignored directory.
        git("checkout", "-q", "main", cwd=check_repo)
        (check_repo / ".gitignore").write_text("gen/\n")
        (check_repo / "gen").mkdir()
        (check_repo / "gen" / "made.sh").write_text(GOOD_SCRIPT)
        git("add", ".gitignore", cwd=check_repo)
        git("add", "-f", "gen/made.sh", cwd=check_repo)
        git("commit", "-q", "-m", "generated script", cwd=check_repo)
        git("checkout", "-q", "topic", cwd=check_repo)
        git("merge", "-q", "--no-edit", "main", cwd=check_repo)
    (tmp_path / "user-excludes").write_text("")
    git("config", "--global", "core.excludesFile", str(tmp_path / "user-excludes"),
        cwd=check_repo)
    # Untracked, so it is a change of the branch too.
    (check_repo / "extra.sh").write_text(BAD_SCRIPT)
    args = ("check", "--output=json", "--no-progress")
    before = ([("extra.sh", "SC2086"), ("new.sh", "SC2086")], "2", [])
    # The first check may come before the watcher has looked at every
    # directory; the later ones may reuse the status of the tree.
    for _ in range(3):
        assert what_a_check_saw(torvy(*args, cwd=check_repo)) == before
    edit(check_repo, tmp_path)
    seen = what_a_check_saw(torvy(*args, cwd=check_repo))
    # A new daemon lists the tree afresh.
    torvy("daemon", "shutdown", cwd=check_repo)
    assert seen == what_a_check_saw(torvy(*args, cwd=check_repo)) != before


# Reports one finding per file; on slow.md it first touches `started`, then
# waits while `hold` exists.
HOLDING_BIN = """#!/bin/sh
case "$1" in
  *slow.md) touch {started}; while [ -e {hold} ]; do sleep 0.1; done ;;
esac
echo "$1:1:1: S1 seen by holdmd"
exit 1
"""

HOLDING_CONFIG = """version: 0.1
lint:
  definitions:
    - name: holdmd
      files: [markdown]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\\\n]+):(?P<line>\\\\d+):(?P<col>\\\\d+): (?P<code>\\\\S+) (?P<message>.*)"
          run: holdmd ${target}
          success_codes: [0, 1]
          cache_results: true
  enabled: [holdmd]
"""


def holding_linter(root, git, tmp_path):
    """A cached linter that holds on slow.md while tmp_path/hold exists; one
    Markdown file committed, two untracked. Returns the linter's environment
    and the paths `started` and `hold`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    started, hold = tmp_path / "started", tmp_path / "hold"
    (bin_dir / "holdmd").write_text(HOLDING_BIN.format(started=started, hold=hold))
    (bin_dir / "holdmd").chmod(0o755)
    (root / ".torvy" / "torvy.yaml").write_text(HOLDING_CONFIG)
    (root / "notes.md").write_text("# Notes\n")
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "notes", cwd=root)
    (root / "slow.md").write_text("# Slow\n")
    (root / "more.md").write_text("# More\n")
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}, started, hold


def wait_until(predicate, shown):
    deadline = time.monotonic() + 60
    while not predicate():
        assert time.monotonic() < deadline, shown()
        time.sleep(0.05)


def wait_for_the_cut_run(tmp_path):
    """Until the daemon has ended the run whose client went away: it decides
    then what to keep of it, before the next check asks."""
    wait_until(lambda: "status=CANCELLED" in daemon_log(tmp_path), lambda: daemon_log(tmp_path))


HELD_FINDINGS = [("more.md", "S1"), ("notes.md", "S1"), ("slow.md", "S1")]


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGKILL], ids=["interrupted", "killed"])
def test_a_check_cut_off_mid_lint_is_not_replayed_as_a_pass(torvy_binary, torvy, git,
                                                             check_repo, tmp_path, how):
    extra, started, hold = holding_linter(check_repo, git, tmp_path)
    env = isolated_env(tmp_path)
    env.update(extra, TORVY_TELEMETRY="OFF")
    args = ("check", "--all", "--no-progress", "--output=json")
    try:
        hold.touch()
        cut = subprocess.Popen([str(torvy_binary), *args], cwd=check_repo, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: started.exists() or cut.poll() is not None, cut.communicate)
        assert cut.poll() is None, cut.communicate()
        cut.send_signal(how)
        cut.communicate(timeout=120)
        assert cut.returncode != 0
        wait_for_the_cut_run(tmp_path)
        hold.unlink()
        # Once more with nothing changed: the linter runs on slow.md at last,
        # and the two results kept before the cut are still right.
        for _ in range(2):
            again = torvy(*args, cwd=check_repo, env=extra)
            assert again.returncode == 1, again.stdout + again.stderr
            assert issues_of(again) == HELD_FINDINGS
    finally:
        torvy("daemon", "shutdown", cwd=check_repo, env=extra)


REFUSING_BIN = """#!/bin/sh
[ $# -gt 1 ] && exit 9
echo $$ > {pids}/"$(basename "$1")"
exec sleep 300
"""

REFUSING_CONFIG = """version: 0.1
lint:
  definitions:
    - name: onebyone
      files: [markdown]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:]+):(?P<line>\\\\d+):(?P<col>\\\\d+): (?P<code>\\\\S+) (?P<message>.*)"
          run: onebyone ${target}
          success_codes: [0, 1]
          batch: true
  enabled: [onebyone]
"""


def test_an_interrupted_check_stops_the_runs_of_a_batch_the_linter_refused(
        torvy_binary, torvy, git, check_repo, tmp_path):
    """The linter refuses a run of several files, so each is run alone once
    the batch is done; the interrupt stops those runs too, not only the
    client."""
    bin_dir, pids = tmp_path / "bin", tmp_path / "pids"
    bin_dir.mkdir()
    pids.mkdir()
    (bin_dir / "onebyone").write_text(REFUSING_BIN.format(pids=pids))
    (bin_dir / "onebyone").chmod(0o755)
    (check_repo / ".torvy" / "torvy.yaml").write_text(REFUSING_CONFIG)
    for name in ("a.md", "b.md", "c.md"):
        (check_repo / name).write_text("# Title\n")
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "notes", cwd=check_repo)
    extra = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    env = isolated_env(tmp_path)
    env.update(extra, TORVY_TELEMETRY="OFF")

    def running():
        alive = []
        for record in pids.iterdir():
            text = record.read_text().strip()
            if text and Path(f"/proc/{text}").exists():
                alive.append(record.name)
        return sorted(alive)

    try:
        cut = subprocess.Popen([str(torvy_binary), "check", "--all", "--no-progress"],
                               cwd=check_repo, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        wait_until(lambda: running() or cut.poll() is not None,
                   lambda: f"{running()} {cut.poll()}")
        assert cut.poll() is None, cut.communicate()
        cut.send_signal(signal.SIGINT)
        cut.communicate(timeout=120)
        assert cut.returncode != 0
        wait_until(lambda: running() == [], lambda: f"still running alone: {running()}")
    finally:
        torvy("daemon", "shutdown", cwd=check_repo, env=extra)


def test_a_configuration_broken_while_a_check_runs_is_reported_where_it_breaks(
        torvy_binary, torvy, git, check_repo, tmp_path):
    """The check ends with the configuration's parse error as its issue, at
    the place the reader names, never an internal error nor a pass."""
    extra, started, hold = holding_linter(check_repo, git, tmp_path)
    env = isolated_env(tmp_path)
    env.update(extra, TORVY_TELEMETRY="OFF")
    try:
        hold.touch()
        run = subprocess.Popen([str(torvy_binary), "check", "--all", "--no-progress",
                                "--output=json"], cwd=check_repo, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: started.exists() or run.poll() is not None, run.communicate)
        (check_repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\nlint:\n  enabled: [a\n")
        hold.unlink()
        out, err = run.communicate(timeout=120)
        assert run.returncode == 1, out + err
        assert "Internal Error" not in out + err
        state = json.loads(out[out.index("{"):])
        found = [(i["file"], i["linter"], i["code"]) for i in state["issues"]]
        assert found == [(".torvy/torvy.yaml", "torvy", "config-error")], state
        assert int(state["issues"][0]["line"]) >= 3, state
    finally:
        hold.unlink(missing_ok=True)
        (check_repo / ".torvy" / "torvy.yaml").write_text(HOLDING_CONFIG)
        torvy("daemon", "shutdown", cwd=check_repo, env=extra)


def test_a_hook_check_skipped_with_the_space_bar_is_not_replayed_as_a_pass(
        tmux, torvy_binary, torvy, git, check_repo, tmp_path):
    extra, started, hold = holding_linter(check_repo, git, tmp_path)
    tmux.env["PATH"] = extra["PATH"]
    hold.touch()
    # Both checks in one terminal, the second once the hold is gone.
    script = tmp_path / "run.sh"
    script.write_text(f"cd {check_repo}\n{torvy_binary} check --trigger git-commit --no-progress\n"
                      f"echo EXIT=$?\nwhile [ -e {hold} ]; do sleep 0.1; done\n"
                      f"{torvy_binary} check --no-progress --color=false\necho AGAIN=$?\n"
                      "sleep 60\n")
    try:
        assert tmux.run("new-session", "-d", "-x", "150", "-y", "50",
                        f"sh {script}").returncode == 0
        tmux.wait_for("Press spacebar to skip checks")
        wait_until(started.exists, tmux.screen)
        tmux.keys("Space")
        screen = tmux.wait_for("EXIT=")
        assert "Check run skipped by user" in screen and "EXIT=0" in screen, screen
        wait_for_the_cut_run(tmp_path)
        hold.unlink()
        screen = tmux.wait_for("AGAIN=").split("EXIT=0", 1)[1]
        assert "AGAIN=1" in screen, screen
        assert [line.split(":")[0] for line in screen.splitlines()
                if line.endswith(".md:1:1")] == [name for name, _ in HELD_FINDINGS], screen
        assert screen.count("holdmd/S1") == len(HELD_FINDINGS), screen
    finally:
        torvy("daemon", "shutdown", cwd=check_repo, env=extra)


@pytest.mark.parametrize("command", ["check", "fmt"])
def test_a_tool_failing_alike_on_every_file_is_one_row_with_its_words(tmp_path, git, torvy,
                                                                       command):
    root = tmp_path / "settings"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  enabled:\n    - clang-format\n")
    # A key clang-format does not know: it refuses every file.
    (root / ".clang-format").write_text("BasedOnStyle: Google\nNoSuchKeyOfClangFormat: 1\n")
    for name in ["a.cc", "b.cc", "c.cc"]:
        (root / name).write_text("int  x;\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    try:
        result = torvy(command, "--all", "--no-progress", cwd=root,
                       env={"TORVY_CLI_COLOR": "false"})
    finally:
        torvy("daemon", "shutdown", cwd=root)
    failures = result.stdout.split("FAILURES", 1)[1].split("NOTICES", 1)[0]
    rows = [line for line in failures.splitlines() if "clang-format" in line]
    assert len(rows) == 1, result.stdout
    assert ".clang-format:2:1: error: unknown key 'NoSuchKeyOfClangFormat' (in 3 runs)" in rows[0]
    assert "1 failure" in result.stdout


@pytest.mark.parametrize("enabled, said", [
    (["shellcheck"], "No formatter is enabled in .torvy/torvy.yaml, so there is nothing to format."),
    # A formatter without files to format is another matter.
    (["shellcheck", "clang-format"], "Found no applicable linters for anything in your repository"),
])
def test_fmt_without_a_formatter_says_how_to_enable_one(tmp_path, git, torvy, enabled, said):
    root = tmp_path / "nofmt"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  enabled:\n" + "".join(f"    - {name}\n" for name in enabled))
    (root / "run.sh").write_text("#!/bin/bash\necho \"$1\"\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    try:
        result = torvy("fmt", "--all", "--no-progress", cwd=root, env={"TORVY_CLI_COLOR": "false"})
    finally:
        torvy("daemon", "shutdown", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert said in result.stdout, result.stdout
    assert ("torvy check enable" in result.stdout) == (len(enabled) == 1), result.stdout


# Reports, for each target it is given, the first word of the file, whether
# the file it reads is a link or a file of its own, and the peek.cfg beside
# it; each run appends its targets to $RUNS.
PEEK_BIN = """#!/bin/sh
echo "$*" >> "$RUNS"
for f in "$@"; do
  kind=file
  [ -L "$f" ] && kind=link
  cfg=none
  [ -f "$(dirname "$f")/peek.cfg" ] && cfg=$(cat "$(dirname "$f")/peek.cfg")
  echo "$f:1:1: P$(head -n 1 "$f") $kind $cfg"
done
exit 1
"""
PEEK_CONFIG = """version: 0.1
lint:
  definitions:
    - name: peek
      files: [shell]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\\\n]+):(?P<line>\\\\d+):(?P<col>\\\\d+): (?P<code>\\\\S+) (?P<message>.*)"
          run: peek ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
      affects_cache: [peek.cfg]
  enabled: [peek]
"""


def test_stored_results_of_nested_targets_serve_a_new_daemon(torvy, git, tmp_path):
    root = tmp_path / "nested"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(PEEK_CONFIG)
    targets = {"top.sh": "T0", "a/x.sh": "X1", "a/b/y.sh": "Y2", "a/b/c/z.sh": "Z3",
               "a/b/c/w.sh": "W4"}
    for name, word in targets.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(f"{word}\n")
    (root / "a" / "b" / "peek.cfg").write_text("cfg1\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "peek").write_text(PEEK_BIN)
    (bin_dir / "peek").chmod(0o755)
    runs = tmp_path / "runs"
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "RUNS": str(runs)}

    def found():
        result = torvy("check", "--all", "--no-progress", "--output=json", cwd=root, env=env)
        assert result.returncode == 1, result.stdout + result.stderr
        state = json.loads(result.stdout)
        return sorted((i["file"], i["code"], i["message"]) for i in state.get("issues", [])
                      if i.get("linter") == "peek")

    def linted():
        names = {w for line in runs.read_text().splitlines() for w in line.split()}
        runs.unlink()
        return names

    def expected(cfg):
        # Each target is read as a file of its own with its content, and sees
        # the configuration of its own directory.
        return sorted((name, f"P{word}", f"file {cfg if name == 'a/b/y.sh' else 'none'}")
                      for name, word in targets.items())

    try:
        assert found() == expected("cfg1")
        assert linted() == set(targets)
        # A new daemon finds every stored result: nothing runs again.
        torvy("daemon", "shutdown", cwd=root, env=env)
        assert found() == expected("cfg1")
        assert not runs.exists(), runs.read_text()
        # The configuration is an input of the targets at and below its
        # directory only.
        (root / "a" / "b" / "peek.cfg").write_text("cfg2\n")
        assert found() == expected("cfg2")
        assert linted() == {"a/b/y.sh", "a/b/c/z.sh", "a/b/c/w.sh"}
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


HINT = "It looks like you just enabled torvy"


def test_the_new_user_hint_is_shown_once_per_repository(tmp_path, git, torvy):
    # Set up but never committed: every change still adds .torvy/torvy.yaml.
    root = tmp_path / "repo"
    root.mkdir()
    (root / "old.sh").write_text(GOOD_SCRIPT)
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    (root / ".torvy").mkdir()
    (root / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  enabled: [shellcheck, shfmt]\n")
    (root / "new.sh").write_text(BAD_SCRIPT)
    try:
        first = torvy("check", "--no-progress", cwd=root)
        assert first.returncode == 1, first.stdout + first.stderr
        assert first.stdout.count(HINT) == 1, first.stdout
        for restart, command in [(False, "check"), (True, "fmt"), (True, "check")]:
            if restart:
                assert torvy("daemon", "shutdown", cwd=root).returncode == 0
            (root / "new.sh").write_text("#!/bin/bash\nif true;   then\n echo $1\nfi\n")
            later = torvy(command, "--no-progress", cwd=root)
            assert later.returncode == (0 if command == "fmt" else 1), later.stdout
            assert "new.sh" in later.stdout, (command, later.stdout, later.stderr)
            assert HINT not in later.stdout, (restart, command, later.stdout)
    finally:
        torvy("daemon", "shutdown", cwd=root)


def test_a_changed_file_left_unchecked_for_its_size_is_said(torvy, git, check_repo):
    (check_repo / ".torvy" / "torvy.yaml").write_text(CONFIG + "  default_max_file_size: 64\n")
    (check_repo / "big.sh").write_text(BAD_SCRIPT + "# " + "x" * 100 + "\n")
    git("add", "-A", cwd=check_repo)
    git("commit", "-q", "-m", "big", cwd=check_repo)
    result = torvy("check", "--no-progress", "--color=false", cwd=check_repo)
    assert "big.sh" in result.stdout and "ignored large file [shellcheck]" in result.stdout, \
        result.stdout
    assert "--force" in result.stdout, result.stdout
