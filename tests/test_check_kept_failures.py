"""A file whose own run the tool refuses (a syntax error, say) fails the same
way while nothing of its run changes: a warm `torvy check` replays the failure
from the result cache instead of running the tool on it again."""

import json
import os
from pathlib import Path

import pytest

from test_tool_parsers import NPM_BIN

# Logs each file it is given; fails on a file holding BROKEN the way the
# file's content says, passes (or prints the file, as a formatter) otherwise.
PICK = """#!/bin/sh
mode=$1
shift
for f in "$@"; do echo "$f" >> "%LOG%"; done
for f in "$@"; do
  if grep -q BROKEN "$f"; then
    case "$(cat "$f")" in
      *signal*) kill -KILL $$ ;;
      *missing*) echo "pick: not found" >&2; exit 127 ;;
      *disk*) echo "write failed: No space left on device" >&2; exit 2 ;;
    esac
    echo "SyntaxError: $f: unexpected token (1:7)" >&2
    exit 2
  fi
done
[ "$mode" = format ] && cat "$1"
exit 0
"""

FORMATTER = """version: 0.1
lint:
  definitions:
    - name: pick
      files: [ALL]
      commands:
        - name: format
          output: rewrite
          formatter: true
          run: "%PICK% format ${target}"
          success_codes: [0]
          read_output_from: stdout
          in_place: false
          batch: false
          cache_results: true
          disable_upstream: true
  enabled: [pick]
"""

BATCH_LINTER = """version: 0.1
lint:
  definitions:
    - name: pick
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: "%PICK% lint ${target}"
          success_codes: [0, 1]
          batch: true
          cache_results: true
          disable_upstream: true
  enabled: [pick]
"""


@pytest.fixture
def pick_repo(tmp_path, git, torvy):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "pick.log"
    (bin_dir / "pick").write_text(PICK.replace("%LOG%", str(log)))
    (bin_dir / "pick").chmod(0o755)
    log.touch()
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    git("init", "-q", "-b", "main", cwd=root)
    (root / "a.txt").write_text("fine\n")
    (root / "b.txt").write_text("also fine\n")

    def configure(config: str, broken: str = "BROKEN {\n"):
        (root / ".torvy" / "torvy.yaml").write_text(
            config.replace("%PICK%", str(bin_dir / "pick")))
        (root / "bad.txt").write_text(broken)
        git("add", "-A", cwd=root)
        git("commit", "-q", "-m", "set up", cwd=root)
        return root, log

    yield configure
    torvy("daemon", "shutdown", cwd=root)


def check(torvy, root, *args):
    result = torvy("check", "--all", "--no-progress", "--output=json", *args, cwd=root,
                   env={"TORVY_TELEMETRY": "OFF"})
    state = json.loads(result.stdout[result.stdout.index("{"):])
    failures = [(f["name"], f["message"]) for f in state.get("taskFailures", [])]
    return result, failures


def runs_of(log: Path) -> list:
    return [Path(line).name for line in log.read_text().splitlines()]


@pytest.mark.parametrize("config", [FORMATTER, BATCH_LINTER], ids=["formatter", "batch"])
def test_a_failure_of_the_files_own_run_is_replayed_until_the_file_changes(
        pick_repo, torvy, config):
    root, log = pick_repo(config)
    cold, failures = check(torvy, root)
    assert cold.returncode == 1, cold.stdout + cold.stderr
    assert len(failures) == 1 and failures[0][0] == "pick", failures
    assert "bad.txt" in runs_of(log)

    before = log.read_text()
    warm, warm_failures = check(torvy, root)
    assert warm.returncode == 1, warm.stdout + warm.stderr
    assert warm_failures == failures
    assert log.read_text() == before, "the tool ran again on an unchanged file"
    # The row still leads to the run's report with the tool's own words.
    report = json.loads(warm.stdout[warm.stdout.index("{"):])["taskFailures"][0]
    assert "unexpected token" in Path(report["detailPath"]).read_text()

    # Without the cache the tool is asked again, and so it is once the cache
    # was cleaned; the next check replays again.
    def runs():
        return runs_of(log).count("bad.txt")

    before = runs()
    assert check(torvy, root, "--cache=false")[1] == failures
    assert runs() > before
    cleaned = torvy("cache", "clean", cwd=root, env={"TORVY_TELEMETRY": "OFF"})
    assert cleaned.returncode == 0, cleaned.stdout + cleaned.stderr
    before = runs()
    assert check(torvy, root)[1] == failures
    assert runs() > before
    before = runs()
    assert check(torvy, root)[1] == failures
    assert runs() == before

    # Once the file is mended its new content runs, and the failure is gone.
    (root / "bad.txt").write_text("mended\n")
    before = log.read_text()
    mended, mended_failures = check(torvy, root)
    assert mended_failures == [], mended.stdout
    assert mended.returncode == 0, mended.stdout + mended.stderr
    assert runs_of(log)[len(before.splitlines()):].count("bad.txt") >= 1


@pytest.mark.parametrize("broken", [
    "BROKEN by a signal\n",
    "BROKEN: the program is missing\n",
    "BROKEN: a full disk\n",
], ids=["signal", "exit-127", "full-disk"])
def test_failures_that_say_nothing_of_the_file_run_again(pick_repo, torvy, broken):
    root, log = pick_repo(FORMATTER, broken)
    _, failures = check(torvy, root)
    assert [name for name, _ in failures] == ["pick"], failures
    before = runs_of(log).count("bad.txt")
    _, again = check(torvy, root)
    assert [name for name, _ in again] == ["pick"], again
    assert runs_of(log).count("bad.txt") == before + 1


def test_a_file_prettier_cannot_parse_is_not_formatted_again_on_a_warm_check(
        tmp_path, git, torvy):
    """The default plugin's Prettier, run through a shim that logs its runs."""
    prettier = NPM_BIN / "prettier"
    assert prettier.exists(), "scripts/setup installs the npm tools"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "prettier.log"
    log.touch()
    (bin_dir / "prettier").write_text(
        f'#!/bin/sh\necho "$*" >> "{log}"\nexec "{prettier}" "$@"\n')
    (bin_dir / "prettier").chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "TORVY_TELEMETRY": "OFF"}
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\nlint:\n  enabled: [prettier]\n")
    (root / "good.js").write_text("const a = 1;\n")
    (root / "broken.js").write_text("const = ;\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "set up", cwd=root)

    def run():
        result = torvy("check", "--all", "--no-progress", "--output=json", cwd=root, env=env)
        state = json.loads(result.stdout[result.stdout.index("{"):])
        return result, [(f["name"], f["message"]) for f in state.get("taskFailures", [])]

    try:
        cold, failures = run()
        assert [name for name, _ in failures] == ["prettier"], cold.stdout + cold.stderr
        assert "broken.js" in failures[0][1]
        runs = len(log.read_text().splitlines())
        warm, again = run()
        assert again == failures, warm.stdout
        # Nothing but, at most, a version query.
        new = log.read_text().splitlines()[runs:]
        assert all("--version" in line for line in new), new

        (root / "broken.js").write_text("const b = 2;\n")
        mended, left = run()
        assert left == [], mended.stdout
        assert "broken.js" in log.read_text().splitlines()[-1]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
