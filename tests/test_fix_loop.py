"""`torvy fmt`, `format-stdin` and the autofix loop of `torvy check` through the
real program and daemon, with real formatters of the default plugin (clang-format,
black) and, for the re-check bound, a formatter that never settles."""

import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env

UGLY_C = "int  main( ){return 0;}\n"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text: str) -> str:
    return ANSI.sub("", text)

CLANG_FORMAT = "BasedOnStyle: LLVM\n"


def clang_format(text: str, cwd: Path) -> str:
    """What clang-format itself makes of the text under the repository's style."""
    return subprocess.run(["clang-format", "--style=file", "--assume-filename=x.c"],
                          input=text, cwd=cwd, capture_output=True, text=True,
                          check=True).stdout


def make_repo(tmp_path, git, config: str, files: dict) -> Path:
    """main holds the configuration; the branch topic adds `files`."""
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(config)
    (root / ".clang-format").write_text(CLANG_FORMAT)
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "change", cwd=root)
    return root


@pytest.fixture
def fmt_repo(tmp_path, git, torvy):
    root = make_repo(tmp_path, git, "version: 0.1\nlint:\n  enabled: [clang-format, black]\n",
                     {"main.c": UGLY_C, "tool.py": "x = [1,2 ,3]\n"})
    yield root
    torvy("daemon", "shutdown", cwd=root)


def test_fmt_rewrites_the_changed_files(torvy, fmt_repo):
    expected_c = clang_format(UGLY_C, fmt_repo)
    assert expected_c != UGLY_C
    result = torvy("fmt", "--no-progress", cwd=fmt_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (fmt_repo / "main.c").read_text() == expected_c
    assert (fmt_repo / "tool.py").read_text() == "x = [1, 2, 3]\n"
    # Compact diffs under fmt: each file is announced, no diff is shown.
    out = plain(result.stdout)
    assert " ✔ Formatted main.c\n ✔ Formatted tool.py\n\nRe-checking autofixed files...\n" in out
    assert "AUTOFIXES" not in out

    again = torvy("fmt", "--no-progress", cwd=fmt_repo)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "Formatted" not in again.stdout


def test_fmt_of_named_files_and_with_full_diffs(torvy, fmt_repo):
    result = torvy("fmt", "--no-progress", "--diff=full", "main.c", cwd=fmt_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "AUTOFIXES" in plain(result.stdout)
    assert " ✔ Formatted main.c\n\n" in plain(result.stdout)
    assert (fmt_repo / "tool.py").read_text() == "x = [1,2 ,3]\n"


def test_fmt_without_applying_reports_unformatted_files(torvy, fmt_repo):
    result = torvy("fmt", "-n", "--no-progress", "--output=json", cwd=fmt_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert (fmt_repo / "main.c").read_text() == UGLY_C
    state = json.loads(result.stdout[result.stdout.index("{"):])
    assert sorted(issue["file"] for issue in state["unformattedFiles"]) == ["main.c", "tool.py"]


def test_text_results_on_screen_and_json_results_in_the_output_file(torvy, fmt_repo, tmp_path):
    results = tmp_path / "results.json"
    result = torvy("--output-file", str(results), "check", "--no-fix", "--no-progress",
                   cwd=fmt_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert '{"' not in result.stdout
    assert "main.c" in plain(result.stdout)
    text = results.read_text()
    assert text.endswith("}\n") and text.count("\n") == 1
    state = json.loads(text)
    assert sorted(issue["file"] for issue in state["unformattedFiles"]) == ["main.c", "tool.py"]


@pytest.mark.parametrize("args,message", [
    (["--fix"], "--fix"),
    (["--trigger", "git-push"], "git-push"),
    (["--trigger", "manual"], "manual"),
])
def test_fmt_refuses_options_it_does_not_have(torvy, fmt_repo, args, message):
    result = torvy("fmt", *args, cwd=fmt_repo)
    assert result.returncode != 0
    assert message in result.stdout + result.stderr
    assert (fmt_repo / "main.c").read_text() == UGLY_C


@pytest.mark.parametrize("args", [[], ["--trigger", "git-push"]], ids=["manual", "hook"])
def test_check_without_a_terminal_asks_nothing(torvy, fmt_repo, args):
    # Answers from a pipe and a question among the results in a file would
    # both be wrong: nothing is asked, nothing applied.
    result = torvy("check", "--no-progress", *args, cwd=fmt_repo, input="")
    out = plain(result.stdout + result.stderr)
    assert result.returncode == 1, out
    assert "main.c" in out
    for asked in ("→", "Apply formatting", "Apply autofix", "discarded", "Continue anyway"):
        assert asked not in out, out
    assert (fmt_repo / "main.c").read_text() == UGLY_C


def test_fmt_trigger_is_hidden_but_accepted_in_any_case(torvy, fmt_repo):
    help_text = torvy("fmt", "--help", cwd=fmt_repo)
    assert help_text.returncode == 0
    assert "--trigger" not in help_text.stdout
    assert "format all files instead of only changed files" in help_text.stdout
    assert "--fix" not in help_text.stdout

    result = torvy("fmt", "--trigger", "Git-Commit", "--no-progress", cwd=fmt_repo,
                   input="")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (fmt_repo / "main.c").read_text() == clang_format(UGLY_C, fmt_repo)


def test_format_stdin_formats_without_touching_the_repository(torvy, fmt_repo, tmp_path):
    # The buffer, not the file's contents, is formatted; the file stays.
    buffer = "int  other( ){return 1;}\n"
    result = torvy("format-stdin", "main.c", cwd=fmt_repo, input=buffer)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == clang_format(buffer, fmt_repo)
    assert (fmt_repo / "main.c").read_text() == UGLY_C

    # The path is taken from where the user stands; the global JSON output
    # changes nothing: the text is the result.
    as_json = torvy("--output=json", "format-stdin", "../tool.py", cwd=fmt_repo / ".torvy",
                    input="y = ( 1, )\n")
    assert as_json.returncode == 0, as_json.stdout + as_json.stderr
    assert as_json.stdout == "y = (1,)\n"
    assert (fmt_repo / "tool.py").read_text() == "x = [1,2 ,3]\n"

    # A file the repository does not have yet, as an editor's new buffer.
    fresh = torvy("format-stdin", "src/new.c", cwd=fmt_repo, input=buffer)
    assert fresh.returncode == 0, fresh.stdout + fresh.stderr
    assert fresh.stdout == clang_format(buffer, fmt_repo)
    assert not (fmt_repo / "src").exists()

    empty = torvy("format-stdin", "main.c", cwd=fmt_repo, input="")
    assert empty.returncode == 0, empty.stdout + empty.stderr
    assert empty.stdout == ""

    # A file outside the repository is the user's mistake, said plainly.
    for outside in ("../x.py", str(tmp_path / "x.py")):
        result = torvy("--color=false", "format-stdin", outside, cwd=fmt_repo,
                       input="x = 1\n")
        assert result.returncode == 1, result.stdout + result.stderr
        assert result.stdout.startswith(f"\u2716 {outside} is outside the repository"), \
            result.stdout
        assert "Internal Error" not in result.stdout


def test_check_fix_applies_and_passes(torvy, fmt_repo):
    result = torvy("check", "--fix", "--no-progress", cwd=fmt_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert " ✔ Formatted main.c" in plain(result.stdout)
    assert (fmt_repo / "main.c").read_text() == clang_format(UGLY_C, fmt_repo)


@pytest.mark.parametrize("args", [["--all"], ["--no-fix"]])
def test_a_check_that_asks_nothing_details_five_autofixes_and_counts_all(torvy, tmp_path,
                                                                         git, args):
    """Past five, the autofixes are not shown: the rest of the findings still
    count, in this check and in the next, and nothing is applied."""
    files = {f"f{i}.c": UGLY_C for i in range(8)}
    root = make_repo(tmp_path, git, "version: 0.1\nlint:\n  enabled: [clang-format]\n", files)
    try:
        first = torvy("check", "--no-progress", *args, cwd=root, input="y\ny\ny\n")
        out = plain(first.stdout)
        assert first.returncode == 1, out + first.stderr
        assert out.count("...Hiding additional autofix details (use --diff=full to print "
                         "all autofixes)...\n") == 1, out
        shown, hidden = out.split("...Hiding")
        assert sum(f"f{i}.c" in shown for i in range(8)) == 5, out
        assert "+int main() { return 0; }" not in hidden and "→" not in out, out
        assert "8 unformatted files" in out, out
        assert all((root / name).read_text() == UGLY_C for name in files)
        again = torvy("check", "--no-progress", *args, cwd=root)
        assert again.returncode == 1, again.stdout + again.stderr
        assert plain(again.stdout) == out
    finally:
        torvy("daemon", "shutdown", cwd=root)


def test_check_in_ci_mode_never_prompts(torvy, fmt_repo):
    failing = torvy("check", "--ci", "--no-progress", cwd=fmt_repo, input="y\ny\n")
    assert failing.returncode == 1, failing.stdout + failing.stderr
    assert "→" not in failing.stdout
    assert (fmt_repo / "main.c").read_text() == UGLY_C

    # A failing check run on the code host is reported and changes nothing else.
    annotated = torvy("check", "--ci", "--github-annotate", "--no-progress", cwd=fmt_repo,
                      env={"TORVY_GITHUB_API_URL": "http://127.0.0.1:1"})
    assert annotated.returncode == 1, annotated.stdout + annotated.stderr
    assert "Failed to post annotations to github" in annotated.stdout

    fixed = torvy("fmt", "--no-progress", cwd=fmt_repo)
    assert fixed.returncode == 0, fixed.stdout + fixed.stderr
    passing = torvy("check", "--ci", "--no-progress", cwd=fmt_repo)
    assert passing.returncode == 0, passing.stdout + passing.stderr


GROW = """#!/bin/sh
# Prints the file with one more line than it has: it never settles.
cat "$1"
echo "# again"
"""


def test_a_formatter_that_never_settles_stops_after_ten_passes(torvy, tmp_path, git):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "grow").write_text(GROW)
    (bin_dir / "grow").chmod(0o755)
    config = """version: 0.1
lint:
  definitions:
    - name: grow
      files: [python]
      commands:
        - name: format
          output: rewrite
          formatter: true
          run: grow ${target}
          success_codes: [0]
          read_output_from: stdout
          in_place: false
          batch: false
          cache_results: false
          disable_upstream: true
  enabled: [grow]
"""
    root = make_repo(tmp_path, git, config, {"a.py": "x = 1\n"})
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    try:
        result = torvy("check", "--fix", "--no-progress", "--output=json", cwd=root, env=env)
        assert result.returncode == 1, result.stdout + result.stderr
        assert (root / "a.py").read_text() == "x = 1\n"
        state = json.loads(result.stdout[result.stdout.index("{"):])
        failures = state["taskFailures"]
        assert [f["name"] for f in failures] == ["grow"]
        assert failures[0]["message"] == "a.py check loop aborted"
        report = Path(failures[0]["detailPath"]).read_text()
        assert "Check loop aborted after 10 iterations" in report

        text = torvy("check", "--fix", "--no-progress", cwd=root, env=env)
        assert text.returncode == 1
        assert text.stdout.count("Re-checking autofixed files...") == 9
        assert (root / "a.py").read_text() == "x = 1\n"
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


ADD_A = """#!/bin/sh
# Appends the line "# a" once.
cat "$1"
grep -qx '# a' "$1" || echo '# a'
"""

ADD_B = """#!/bin/sh
# Appends the line "# b" once "# a" is there: it has work only on the pass after add-a's.
cat "$1"
if grep -qx '# a' "$1" && ! grep -qx '# b' "$1"; then echo '# b'; fi
"""


def chained_formatter(name: str) -> str:
    return f"""    - name: {name}
      files: [python]
      commands:
        - name: format
          output: rewrite
          formatter: true
          run: {name} ${{target}}
          success_codes: [0]
          read_output_from: stdout
          in_place: false
          batch: false
          cache_results: false
          disable_upstream: true
"""


def test_fmt_names_each_formatted_file_once_over_its_passes(torvy, tmp_path, git):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("add-a", ADD_A), ("add-b", ADD_B)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    config = ("version: 0.1\nlint:\n  definitions:\n" + chained_formatter("add-a")
              + chained_formatter("add-b") + "  enabled: [add-a, add-b]\n")
    root = make_repo(tmp_path, git, config, {"a.py": "x = 1\n", "b.py": "y = 2\n"})
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    try:
        result = torvy("fmt", "--all", "--no-progress", cwd=root, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        # Both formatters did their part, on two passes.
        assert (root / "a.py").read_text() == "x = 1\n# a\n# b\n"
        assert (root / "b.py").read_text() == "y = 2\n# a\n# b\n"
        text = plain(result.stdout)
        assert text.count("Re-checking autofixed files...") >= 1, text
        assert [line for line in text.splitlines() if "Formatted" in line] == \
            [" ✔ Formatted a.py", " ✔ Formatted b.py"], text
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


SINGLE_QUOTES = """#!/usr/bin/env python3
# Flags each double quote in SARIF, with a single quote as its fix.
import json, sys
results = []
for path in sys.argv[1:]:
    for number, line in enumerate(open(path).read().split("\\n"), 1):
        for column, char in enumerate(line, 1):
            if char != '"':
                continue
            region = {"startLine": number, "startColumn": column,
                      "endLine": number, "endColumn": column + 1}
            location = {"artifactLocation": {"uri": path}, "region": region}
            change = {"artifactLocation": {"uri": path},
                      "replacements": [{"deletedRegion": region,
                                        "insertedContent": {"text": "'"}}]}
            results.append({"ruleId": "single-quotes", "message": {"text": "use single quotes"},
                            "locations": [{"physicalLocation": location}],
                            "fixes": [{"artifactChanges": [change]}]})
print(json.dumps({"version": "2.1.0", "runs": [{"results": results}]}))
"""

DOUBLE_QUOTES = """#!/bin/sh
# Prints the file with double quotes for single ones.
sed "s/'/\\"/g" "$1"
"""

FIGHT_CONFIG = """version: 0.1
lint:
  definitions:
    - name: sq
      files: [python]
      commands:
        - name: lint
          output: sarif
          run: sq ${target}
          success_codes: [0]
          read_output_from: stdout
          batch: false
          cache_results: false
          disable_upstream: true
""" + chained_formatter("dq") + chained_formatter("add-a") + "  enabled: [sq, dq, add-a]\n"

FIGHTING = "x = \"a\"\ny = 'b'\n"


def findings(state: dict) -> tuple:
    return (sorted((i["file"], int(i.get("line", 0)), int(i.get("column", 0)), i["linter"])
                   for i in state.get("issues", [])),
            sorted((i["file"], i["linter"]) for i in state.get("unformattedFiles", [])))


@pytest.mark.parametrize("output", ["text", "json"])
def test_fixes_that_never_settle_report_the_file_as_it_is_left(torvy, tmp_path, git, output):
    """A linter's fix and a formatter undo each other on a.py: the loop gives
    up and puts a.py back, so the check says nothing of fixing it and reports
    its findings as the next check without fixes finds them. b.py settles and
    keeps its fix."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("sq", SINGLE_QUOTES), ("dq", DOUBLE_QUOTES), ("add-a", ADD_A)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    root = make_repo(tmp_path, git, FIGHT_CONFIG, {"a.py": FIGHTING, "b.py": "z = 1\n"})
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    try:
        fixed = torvy("check", "--all", "--fix", "--no-progress", f"--output={output}",
                      cwd=root, env=env)
        assert fixed.returncode == 1, fixed.stdout + fixed.stderr
        assert (root / "a.py").read_text() == FIGHTING
        assert (root / "b.py").read_text() == "z = 1\n# a\n"
        unfixed = torvy("check", "--all", "--no-fix", "--no-progress", "--output=json",
                        cwd=root, env=env)
        assert unfixed.returncode == 1, unfixed.stdout + unfixed.stderr
        on_disk = json.loads(unfixed.stdout[unfixed.stdout.index("{"):])
        assert findings(on_disk) == ([("a.py", 1, 5, "sq"), ("a.py", 1, 7, "sq")],
                                     [("a.py", "add-a"), ("a.py", "dq")])
        if output == "json":
            state = json.loads(fixed.stdout[fixed.stdout.index("{"):])
            assert findings(state) == findings(on_disk)
            assert sorted((f["name"], f["message"]) for f in state["taskFailures"]) == [
                (name, "a.py check loop aborted") for name in ("add-a", "dq", "sq")]
        else:
            text = plain(fixed.stdout)
            assert [line for line in text.splitlines() if "✔" in line] == \
                [" ✔ Formatted b.py"], text
            assert "✖ 2 unformatted files\n✖ 2 lint issues" in text, text
            assert text.count("a.py check loop aborted") == 3, text
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


class Tmux:
    """A terminal of our own: a tmux server on a socket under the test's directory."""

    def __init__(self, tmp_path: Path):
        self.socket = str(tmp_path / "tmux.sock")
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "OFF"

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                              env=self.env, capture_output=True, text=True, timeout=30)

    def screen(self) -> str:
        return self.run("capture-pane", "-p", "-S", "-200").stdout

    def wait_for(self, needle: str, limit=60.0) -> str:
        end = time.monotonic() + limit
        screen = self.screen()
        while needle not in screen:
            assert time.monotonic() < end, f"no {needle!r} on the screen:\n{screen}"
            time.sleep(0.1)
            screen = self.screen()
        return screen

    def wait_until(self, predicate, limit=60.0) -> str:
        end = time.monotonic() + limit
        screen = self.screen()
        while not predicate(screen):
            assert time.monotonic() < end, f"the screen never matched:\n{screen}"
            time.sleep(0.1)
            screen = self.screen()
        return screen

    def keys(self, *keys):
        self.run("send-keys", *keys)


@pytest.fixture
def tmux(tmp_path):
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    terminal = Tmux(tmp_path)
    yield terminal
    terminal.run("kill-server")


def start_in_tmux(tmux, torvy_binary, root, args):
    script = root.parent / "run.sh"
    script.write_text(f"cd {root}\n{torvy_binary} {args}\necho EXIT=$?\nsleep 60\n")
    result = tmux.run("new-session", "-d", "-x", "150", "-y", "50", f"sh {script}")
    assert result.returncode == 0, result.stderr


def test_check_prompts_for_each_autofix_in_a_terminal(tmux, torvy_binary, torvy, fmt_repo):
    start_in_tmux(tmux, torvy_binary, fmt_repo, "check --no-progress")
    screen = tmux.wait_for("→ Apply formatting (Y/n/all/none):")
    assert "AUTOFIXES" in screen
    first_c = "main.c" in screen.split("AUTOFIXES")[1]
    # Apply the first formatter's change, refuse the second.
    tmux.keys("y", "Enter")
    tmux.wait_for("Formatting applied.")
    tmux.wait_until(lambda screen: screen.count("(Y/n/all/none):") == 2)
    tmux.keys("n", "Enter")
    screen = tmux.wait_for("EXIT=")
    assert "Formatting discarded." in screen
    assert "Re-checking autofixed files..." in screen
    formatted, refused = ("main.c", "tool.py") if first_c else ("tool.py", "main.c")
    assert (fmt_repo / refused).read_text() == {"main.c": UGLY_C,
                                                "tool.py": "x = [1,2 ,3]\n"}[refused]
    assert (fmt_repo / formatted).read_text() != {"main.c": UGLY_C,
                                                  "tool.py": "x = [1,2 ,3]\n"}[formatted]
    # The refused file stays unformatted, so the check does not pass.
    assert "EXIT=1" in screen


def test_a_failing_hook_check_asks_whether_to_continue(tmux, torvy_binary, torvy, fmt_repo):
    start_in_tmux(tmux, torvy_binary, fmt_repo, "check --no-fix --trigger git-commit --no-progress")
    screen = tmux.wait_for("Continue anyway? (Y/n):")
    assert "Press spacebar to skip checks" in screen
    tmux.keys("Enter")
    screen = tmux.wait_for("EXIT=")
    assert "EXIT=0" in screen
    assert (fmt_repo / "main.c").read_text() == UGLY_C


SLOW_CONFIG = """version: 0.1
lint:
  definitions:
    - name: slowfmt
      files: [python]
      commands:
        - name: format
          output: rewrite
          formatter: true
          run: slowfmt ${target}
          success_codes: [0]
          read_output_from: stdout
          in_place: false
          batch: false
          cache_results: false
          disable_upstream: true
  enabled: [slowfmt]
"""

SLOWFMT = """#!/bin/sh
sleep 20
cat "$1"
"""


def test_the_space_key_skips_a_hook_check(tmux, torvy_binary, torvy, tmp_path, git):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "slowfmt").write_text(SLOWFMT)
    (bin_dir / "slowfmt").chmod(0o755)
    root = make_repo(tmp_path, git, SLOW_CONFIG, {"a.py": "x = 1\n"})
    tmux.env["PATH"] = f"{bin_dir}:{tmux.env['PATH']}"
    try:
        start_in_tmux(tmux, torvy_binary, root, "check --trigger git-commit --no-progress")
        tmux.wait_for("Press spacebar to skip checks")
        started = time.monotonic()
        tmux.keys("Space")
        screen = tmux.wait_for("EXIT=", limit=15)
        assert "EXIT=0" in screen
        assert time.monotonic() - started < 15
    finally:
        torvy("daemon", "shutdown", cwd=root)
