"""`torvy check` keeps every finding a linter of the default plugin prints,
compared with the same linter run by hand on the same files: whatever else
shares its run (ansible-lint), findings of one rule on one line at different
columns (markdownlint), one finding printed twice (codespell, pylint), and a
file whose name holds a line feed, which a line-by-line report cannot carry
and which fails rather than passes; so does a run that says it found
something and printed nothing that reads as a finding."""

import collections
import json
import os
import subprocess

import pytest
import yaml

from conftest import isolated_env
from test_tool_parsers import NPM_BIN, check_state, config_of, default_linter, make_check_repo


def linters_config(*names):
    return "version: 0.1\nlint:\n  enabled: [" + ", ".join(names) + "]\n"


def tool_env(tmp_path):
    env = isolated_env(tmp_path)
    env["PATH"] = f"{NPM_BIN}:{env['PATH']}"
    return env


def direct(tmp_path, root, *args):
    return subprocess.run(list(args), cwd=root, env=tool_env(tmp_path), capture_output=True,
                          text=True, timeout=300)


def checked(torvy, tmp_path, root, *args):
    env = {"PATH": tool_env(tmp_path)["PATH"]}
    try:
        return check_state(torvy, root, env, *args)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def issues_of(state, linter, with_message=False):
    """(file, line, column, code[, message]) of each issue, repeats kept."""
    return sorted((i["file"], int(i.get("line", 0)), int(i.get("column", 0)), i["code"],
                   *((i["message"],) if with_message else ()))
                  for i in state.get("issues", []) if i.get("linter") == linter)


def failed_files(state, linter):
    return sorted(f["message"] for f in state.get("taskFailures", []) if f["name"] == linter)


# An unresolvable role fails ansible-lint's syntax check of this playbook.
BROKEN = "---\n- name: Broken\n  hosts: all\n  roles:\n    - not.a.role\n"
# A task file of a role that the role lacks: ansible-playbook's syntax check
# exits 4, which ansible-lint reports as its "internal-error".
MISSING_TASKS = """---
- name: Missing
  hosts: all
  tasks:
    - name: Use the role
      ansible.builtin.import_role:
        name: web
        tasks_from: entrypoint
"""
ROLE = "---\n- name: Say hi\n  ansible.builtin.debug:\n    msg: hi\n"
SITE = """---
- name: Site
  hosts: all
  tasks:
    - shell: echo hi
    - name: copy it
      copy:
        src: a
        dest: /tmp/a
"""
# ansible-lint stops with a traceback on this task file, once its rules run.
CRASHING = "- name: Include\n  include_tasks:\n    file: 3\n"
OTHERS = {"site.yml": SITE, "tasks/main.yml": CRASHING}


def ansible_lint_alone(tmp_path, root, name):
    """ansible-lint on one file: its exit code and (file, line, code)."""
    done = direct(tmp_path, root, "ansible-lint", "--offline", "--nocolor", "-q", "-f", "sarif",
                  "--project-dir=.", "--", name)
    if done.returncode not in (0, 2):
        return done.returncode, []
    found = []
    for result in json.loads(done.stdout)["runs"][0]["results"]:
        physical = result["locations"][0]["physicalLocation"]
        found.append((physical["artifactLocation"]["uri"],
                      physical.get("region", {}).get("startLine", 1), result["ruleId"]))
    return done.returncode, found


@pytest.mark.parametrize("broken,stop", [
    pytest.param({"broken.yml": BROKEN}, ("broken.yml", 5, "syntax-check[specific]"),
                 id="syntax-check"),
    pytest.param({"broken.yml": MISSING_TASKS, "roles/web/tasks/main.yml": ROLE},
                 ("broken.yml", 1, "internal-error"), id="internal-error"),
])
def test_ansible_lint_findings_do_not_depend_on_the_files_sharing_a_run(torvy, git, tmp_path,
                                                                         broken, stop):
    playbooks = {**broken, **OTHERS}
    root = make_check_repo(tmp_path, git, config_of(default_linter("ansible-lint")), playbooks)
    expected, crashed = [], []
    for name in playbooks:
        code, found = ansible_lint_alone(tmp_path, root, name)
        expected += found
        if code not in (0, 2):
            crashed.append(name)
    # What the fixture stands for: run together, the syntax failure leaves
    # the other files without findings, and nothing crashes.
    together = direct(tmp_path, root, "ansible-lint", "--offline", "--nocolor", "-q", "-f",
                      "sarif", "--project-dir=.", "--", *playbooks)
    assert together.returncode == 2, together.stderr
    assert {r["ruleId"] for r in json.loads(together.stdout)["runs"][0]["results"]} == \
        {stop[2]}
    assert stop in expected
    assert any(f == "site.yml" for f, _, _ in expected) and crashed == ["tasks/main.yml"]

    result, state = checked(torvy, tmp_path, root)
    assert sorted((f, line, code) for f, line, _, code in issues_of(state, "ansible-lint")) == \
        sorted(expected), result.stdout
    # The crash is a failure of that file, not a pass.
    assert failed_files(state, "ansible-lint") == crashed, result.stdout
    assert result.returncode == 1


def test_markdownlint_findings_of_one_rule_on_one_line_stay_apart(torvy, git, tmp_path):
    files = {"doc.md": "# Title\n\nSome <b>bold</b> and <i>italic</i> words\n"}
    root = make_check_repo(tmp_path, git, config_of(default_linter("markdownlint")), files)
    done = direct(tmp_path, root, "markdownlint", "--json", "--", "doc.md")
    assert done.returncode == 1, done.stderr
    expected = []
    for f in json.loads(done.stderr):
        message = f["ruleDescription"] + (f" [{f['errorDetail']}]" if f["errorDetail"] else "")
        expected.append((f["fileName"], f["lineNumber"], f["errorRange"][0], f["ruleNames"][0],
                         message))
    assert [e[3] for e in expected] == ["MD033", "MD033"]

    result, state = checked(torvy, tmp_path, root)
    assert state.get("taskFailures", []) == [], result.stdout
    assert issues_of(state, "markdownlint", with_message=True) == sorted(expected), \
        result.stdout


def printed_twice(tmp_path, root, args, pattern):
    """How often each line containing `pattern` of a direct run repeats."""
    done = direct(tmp_path, root, *args)
    return collections.Counter(line for line in done.stdout.splitlines() if pattern in line)


def test_a_finding_printed_twice_is_kept_twice(torvy, git, tmp_path):
    files = {"spell.txt": "teh cat and teh dog\n",
             "defaults.py": '"""Defaults."""\n\n\ndef pair(left=[], right=[]):\n'
                            '    """Both."""\n    return left, right\n'}
    root = make_check_repo(tmp_path, git, linters_config("codespell", "pylint"), files)
    assert printed_twice(tmp_path, root, ["codespell", "--disable-colors", "--", "spell.txt"],
                         "teh") == {"spell.txt:1: teh ==> the": 2}
    assert list(printed_twice(tmp_path, root, ["pylint", "--", "defaults.py"],
                              "W0102").values()) == [2]

    result, state = checked(torvy, tmp_path, root)
    assert issues_of(state, "codespell") == [("spell.txt", 1, 1, "teh")] * 2, result.stdout
    assert [i for i in issues_of(state, "pylint") if i[3] == "W0102"] == \
        [("defaults.py", 4, 0, "W0102")] * 2, result.stdout


def test_a_repeated_finding_once_more_than_upstream_is_one_new(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, linters_config("codespell"),
                           {"spell.txt": "teh and teh\n"})
    git("checkout", "-q", "-b", "more", cwd=root)
    (root / "spell.txt").write_text("teh and teh and teh\n")
    git("commit", "-q", "-am", "one more", cwd=root)
    env = {"PATH": tool_env(tmp_path)["PATH"]}
    try:
        result = torvy("check", "--output=json", "--no-progress", "--upstream=topic", cwd=root,
                       env=env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    last = result.stdout.strip().splitlines()[-1]
    issues = json.loads(last[last.index("{"):])["issues"]
    assert sorted((i["file"], i["code"], i["issueClass"]) for i in issues) == [
        ("spell.txt", "teh", "ISSUE_CLASS_EXISTING")] * 2 + [
        ("spell.txt", "teh", "ISSUE_CLASS_NEW")], result.stdout


def test_a_name_holding_a_line_feed_fails_instead_of_passing(torvy, git, tmp_path):
    name = "new\nline.py"
    root = make_check_repo(tmp_path, git, linters_config("flake8"),
                           {name: "import sys\n", "plain.py": "import os\n"})
    done = direct(tmp_path, root, "flake8", "--jobs=1", "--", name)
    assert done.returncode == 1 and "F401" in done.stdout, done.stdout

    result, state = checked(torvy, tmp_path, root)
    assert failed_files(state, "flake8") == [name], result.stdout
    [failure] = state["taskFailures"]
    path = failure["detailPath"]
    report = open(path if os.path.isabs(path) else root / path).read()
    assert "its name holds a line feed" in report
    # Its neighbour in the run keeps its finding.
    assert issues_of(state, "flake8") == [("plain.py", 1, 1, "F401")], result.stdout
    assert result.returncode == 1


# flake8 prints "path:row:col: code text", and its pattern's path stops at
# the first colon: a name holding one is read as the longest target name
# that begins the line, not cut short into a path that is no target.
@pytest.mark.parametrize("name", ["src/requests/g:c.py", "a:1:2.py"])
def test_a_name_holding_a_colon_keeps_its_findings(torvy, git, tmp_path, name):
    root = make_check_repo(tmp_path, git, linters_config("flake8"),
                           {name: "import os\nimport sys\n", "plain.py": "import os\n"})
    done = direct(tmp_path, root, "flake8", "--jobs=1", "--", name, "plain.py")
    assert f"{name}:2:1: F401" in done.stdout, done.stdout

    result, state = checked(torvy, tmp_path, root)
    assert issues_of(state, "flake8") == sorted(
        [(name, 1, 1, "F401"), (name, 2, 1, "F401"), ("plain.py", 1, 1, "F401")]), result.stdout
    assert not state.get("taskFailures"), result.stdout
    assert result.returncode == 1


# A finding for a path that is none of its run's targets (one the tool made
# up, or a name cut short) cannot be told as a target's: each file's run
# fails rather than passing the file, batched or not.
@pytest.mark.parametrize("batch", [True, False])
def test_a_finding_for_no_target_fails(torvy, git, tmp_path, batch):
    config = f"""version: 0.1
lint:
  definitions:
    - name: elsewhere
      files: [python]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\\\n]+):(?P<line>\\\\d+):(?P<message>.*)"
          run: sh -c 'for f; do echo "gone.py:1:made up"; done; exit 1' elsewhere ${{target}}
          success_codes: [0, 1]
          batch: {str(batch).lower()}
          read_output_from: stdout
  enabled: [elsewhere]
"""
    sources = {"a.py": "x = 1\n", "b.py": "y = 2\n"}
    root = make_check_repo(tmp_path, git, config, sources)
    result, state = checked(torvy, tmp_path, root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert state.get("issues", []) == [], result.stdout
    failures = state["taskFailures"]
    assert {f["name"] for f in failures} == {"elsewhere"}, failures
    reports = ""
    for failure in failures:
        path = failure["detailPath"]
        reports += open(path if os.path.isabs(path) else root / path).read()
    assert "reported a finding for 'gone.py', which is no target of its run and does not " \
        "exist" in reports, reports
    for name in sources:
        assert name in reports, reports


# A run that exits with its code for findings but prints none that can be
# read: flake8 stopped by a bad setting (a traceback on stderr, nothing on
# stdout, exit 1) and a tool printing text its regex does not match.
UNREAD_RUNS = [
    pytest.param(linters_config("flake8"), "flake8",
                 {".flake8": "[flake8]\nmax-line-length = abc\n"}, "invalid literal for int()",
                 id="flake8-bad-setting"),
    pytest.param("""version: 0.1
lint:
  definitions:
    - name: garbled
      files: [python]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\\\n]+):(?P<line>\\\\d+): (?P<message>.*)"
          run: sh -c 'echo "a.py:one finding, unreadable"; echo "garbled-stderr" >&2; exit 1' garbled ${target}
          success_codes: [0, 1]
          batch: true
          read_output_from: stdout
  enabled: [garbled]
""", "garbled", {}, "garbled-stderr", id="unparsable-text"),
    # A parser program between the tool and its pattern, which exits 0 with
    # nothing of what the tool found: nothing at all, or other text.
    *[pytest.param(f"""version: 0.1
lint:
  definitions:
    - name: filtered
      files: [python]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:\\\\n]+):(?P<line>\\\\d+):(?P<message>.*)"
          run: sh -c 'for f; do echo "$f:1:found"; done; echo "filtered-stderr" >&2; exit 1' filtered ${{target}}
          parser:
            run: {parser}
          success_codes: [0, 1]
          batch: true
          read_output_from: stdout
  enabled: [filtered]
""", "filtered", {}, "filtered-stderr", id=f"parser-{name}")
      for name, parser in [("silent", "'true'"), ("other-text", "echo nothing found")]],
]


@pytest.mark.parametrize("config,linter,extra,stderr", UNREAD_RUNS)
def test_a_findings_code_without_readable_findings_fails(torvy, git, tmp_path, config, linter,
                                                         extra, stderr):
    sources = {"a.py": "import os\n", "b.py": "import sys\n"}
    root = make_check_repo(tmp_path, git, config, {**sources, **extra})
    if linter == "flake8":
        done = direct(tmp_path, root, "flake8", "--jobs=1", "--", *sources)
        assert (done.returncode, done.stdout) == (1, ""), done.stdout + done.stderr
        assert "Traceback" in done.stderr and stderr in done.stderr, done.stderr

    result, state = checked(torvy, tmp_path, root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert state.get("issues", []) == [], result.stdout
    # The batch was refused and each file's own run failed: one row for
    # both, with what the tool wrote on stderr in its report.
    [failure] = state["taskFailures"]
    assert failure["name"] == linter and failure["message"].endswith(" (in 2 runs)"), failure
    path = failure["detailPath"]
    report = open(path if os.path.isabs(path) else root / path).read()
    assert "exit_code=1, its code for findings" in report and stderr in report, report
    # The report stays YAML and names each run the row stands for, so each
    # failed file is told.
    runs = yaml.safe_load(report)["runs"]
    assert sorted(f for f in sources if any(f in run.split() for run in runs)) == \
        sorted(sources) and len(runs) == 2, report

    # The same through the pre-push hook's path, as `git push` runs it.
    sha = git("rev-parse", "HEAD", cwd=root).stdout.strip()
    hook_input = tmp_path / "pre-push-input"
    hook_input.write_text(f"refs/heads/topic {sha} refs/heads/topic {'0' * 40}\n")
    env = {"PATH": tool_env(tmp_path)["PATH"]}
    try:
        pushed = torvy("check", "--no-progress", "--color=false", "--commit-ref-from-pre-push",
                       str(hook_input), cwd=root, env=env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert pushed.returncode == 1, pushed.stdout + pushed.stderr
    assert "✔" not in pushed.stdout and "✖ No issues, 1 failure" in pushed.stdout, pushed.stdout
    rows = pushed.stdout.split("  FAILURES  \n\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert [row.split()[0] for row in rows] == [linter] and "(in 2 runs)" in rows[0], rows


@pytest.mark.parametrize("args", [(), ("--commit-ref", "HEAD")])
def test_stored_findings_stand_beside_a_file_that_fails_again(torvy, git, tmp_path, args):
    # flake8 stops on the NUL byte with a traceback and no findings: the
    # batch is refused and that file's own run fails.
    sources = {f"src/gr{i}.py": "import os\n" for i in (1, 2, 3)}
    root = make_check_repo(tmp_path, git, linters_config("flake8"),
                           {**sources, "src/nul.py": "x = 1\0\n"})
    expected = [(name, 1, 1, "F401") for name in sorted(sources)]
    env = {"PATH": tool_env(tmp_path)["PATH"]}
    try:
        # The second check finds the three results stored and runs only
        # the failing file again.
        for attempt in ("cold", "warm"):
            result = torvy("check", "--no-progress", "--output=json", *args, cwd=root, env=env)
            last = result.stdout.strip().splitlines()[-1]
            state = json.loads(last[last.index("{"):])
            assert issues_of(state, "flake8") == expected, (attempt, result.stdout)
            assert {i["issueClass"] for i in state["issues"]} == {"ISSUE_CLASS_NEW"}
            assert failed_files(state, "flake8") == ["src/nul.py"], (attempt, result.stdout)
            assert result.returncode == 1, result.stdout + result.stderr
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
