"""Linters that read more than their targets (imported modules, headers, roles,
project settings) find through `torvy check --all` and `torvy fmt` exactly
what they find run directly from the repository root, also after an input
that is not a target changes."""

import json
import re
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import isolated_env
from test_tool_parsers import NPM_BIN, check_state, config_of, default_linter, found, \
    install_scripts, make_check_repo


def direct(tmp_path, root, argv, stdin=None):
    """The tool run from the repository root, as a user would run it."""
    result = subprocess.run(argv, cwd=root, env=isolated_env(tmp_path), input=stdin,
                            capture_output=True, text=True, timeout=300)
    return result


def counting(tmp_path, tool):
    """An environment whose PATH starts with a wrapper of `tool` that notes
    each run (version probes aside) in a log, then runs the tool."""
    real = shutil.which(tool)
    assert real, f"{tool} is needed"
    log = tmp_path / f"{tool}.runs"
    script = (f'#!/bin/sh\ncase "$1" in --version*) ;; *) echo "run $*" >> "{log}" ;; esac\n'
              f'exec "{real}" "$@"\n')
    return install_scripts(tmp_path, {tool: script}), log


def runs(log):
    return len(log.read_text().splitlines()) if log.exists() else 0


def issues(state):
    return sorted((file, line, code) for file, line, code, _ in found(state))


def checked(torvy, root, env, *args):
    result, state = check_state(torvy, root, env, *args)
    assert not state.get("taskFailures"), state
    return issues(state), result


_MYPY_SEEDS = {}


def mypy_cache(path, flags):
    """A new cache at `path` for a run by hand with `flags` that holds only
    the standard library's analysis, from one real run with those flags over
    an empty module, made once per test process: no run over a test's files
    wrote it, and mypy checks each entry against its source and options
    before it uses it."""
    if flags not in _MYPY_SEEDS:
        base = Path(tempfile.mkdtemp(prefix="mypy-seed-"))
        (base / "nothing_of_a_test.py").write_text("")
        result = subprocess.run(["mypy", *flags, f"--cache-dir={base / 'cache'}",
                                 "nothing_of_a_test.py"],
                                cwd=base, env=isolated_env(base), capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        for entry in (base / "cache").glob("*/nothing_of_a_test.*"):
            entry.unlink()
        _MYPY_SEEDS[flags] = base / "cache"
    # copytree keeps the mtimes that mypy checks its data files by.
    shutil.copytree(_MYPY_SEEDS[flags], path)
    return path


DIRECT_FLAGS = ("--show-column-numbers", "--show-error-codes", "--no-error-summary",
                "--no-pretty", "--no-color-output", "--follow-imports=silent")
OWN_FLAGS = ("--show-column-numbers", "--show-error-codes", "--no-error-summary",
             "--no-pretty", "--no-color-output")


def mypy_direct(tmp_path, root, files):
    """mypy as its users run it: once over the files, with a cache of its
    own that no earlier run over them wrote."""
    cache = mypy_cache(tmp_path / f"mypy-cache-{len(list(tmp_path.glob('mypy-cache-*')))}",
                       DIRECT_FLAGS)
    result = direct(tmp_path, root, ["mypy", *DIRECT_FLAGS, f"--cache-dir={cache}", "--", *files])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    out = set()
    for line in result.stdout.splitlines():
        # A column and a code only where mypy has them.
        m = re.fullmatch(r"(.+?):(\d+):(?:\d+:)? error: (.+?)(?:  \[(.+)\])?", line)
        if m:
            out.add((m[1], int(m[2]), m[4] or "error"))
    return sorted(out)


def test_mypy_resolves_relative_imports_and_reads_pyproject(torvy, git, tmp_path):
    files = {
        "pyproject.toml": "[tool.mypy]\ndisallow_untyped_defs = true\n",
        "pkg/__init__.py": "",
        "pkg/b.py": "def name() -> str:\n    return \"b\"\n",
        "pkg/a.py": "from .b import name\n\n\ndef count() -> int:\n    return name()\n\n\n"
                    "def untyped(x):\n    return x\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    env = install_scripts(tmp_path, {})
    python = sorted(p for p in files if p.endswith(".py"))
    try:
        expected = mypy_direct(tmp_path, root, python)
        assert expected == [("pkg/a.py", 5, "return-value"), ("pkg/a.py", 8, "no-untyped-def")]
        assert checked(torvy, root, env)[0] == expected
        # The imported module changes; the importer's finding follows it.
        (root / "pkg/b.py").write_text("def name() -> int:\n    return 1\n")
        expected = mypy_direct(tmp_path, root, python)
        assert expected == [("pkg/a.py", 8, "no-untyped-def")]
        assert checked(torvy, root, env)[0] == expected
        # So does a change of the project's settings.
        (root / "pyproject.toml").write_text("[tool.mypy]\n")
        assert mypy_direct(tmp_path, root, python) == []
        assert checked(torvy, root, env)[0] == []
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_mypy_checks_an_importer_against_the_module_a_check_changed(torvy, git, tmp_path):
    """A check of the edited module alone, then of everything: the importer,
    unchanged itself, is checked against the module as it is now."""
    files = {"a.py": "def name() -> str:\n    return 'b'\n",
             "z.py": "from a import name\n\n\ndef count() -> int:\n    return len(name())\n"}
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    git("checkout", "-q", "main", cwd=root)
    git("merge", "-q", "--ff-only", "topic", cwd=root)
    env = install_scripts(tmp_path, {})
    try:
        assert checked(torvy, root, env)[0] == []
        (root / "a.py").write_text("def name() -> int:\n    return 1\n")
        result = torvy("check", "--no-progress", "--output=json", cwd=root, env=env)
        last = result.stdout.strip().splitlines()[-1]
        actions = json.loads(last[last.index("{"):]).get("lintActions", [])
        assert "a.py" in {p for a in actions if not a.get("upstream") for p in a["paths"]}
        assert "z.py" not in {p for a in actions if not a.get("upstream") for p in a["paths"]}
        expected = mypy_direct(tmp_path, root, ["a.py", "z.py"])
        assert expected == [("z.py", 5, "arg-type")]
        assert checked(torvy, root, env)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def mypy_own(tmp_path, root):
    """The project's own run: mypy with no file named, as its settings say."""
    cache = tmp_path / "own-cache"
    if not cache.exists():
        mypy_cache(cache, OWN_FLAGS)
    result = direct(tmp_path, root, ["mypy", *OWN_FLAGS, f"--cache-dir={cache}"])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted((path, int(row), rest.rsplit("[", 1)[1].rstrip("]"))
                  for path, row, _, rest in (line.split(":", 3)
                                             for line in result.stdout.splitlines())
                  if " error: " in f" {rest}")


WRONG = "x: int = 'text'\n"


def test_mypy_checks_what_the_project_settings_select_in_one_run(torvy, git, tmp_path):
    """`files` and `exclude` of the project's settings decide what is checked,
    in one run; a file checked alone resolves the packages those settings
    name as the project's own run does."""
    files = {
        "pyproject.toml": "[tool.mypy]\nfiles = [\"src\", \"checks\"]\n"
                          "exclude = \"_generated\\\\.py$\"\n",
        "src/pkg/__init__.py": "",
        "src/pkg/core.py": "def name() -> str:\n    return 'b'\n",
        "checks/use.py": "from pkg.core import name\n\ncount: int = name()\n",
        "checks/other.py": WRONG,
        "src/pkg/table_generated.py": WRONG,
        "scripts/loose.py": WRONG,
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    env, log = counting(tmp_path, "mypy")
    try:
        expected = mypy_own(tmp_path, root)
        assert expected == [("checks/other.py", 1, "assignment"),
                            ("checks/use.py", 3, "assignment")]
        before = runs(log)
        assert checked(torvy, root, env)[0] == expected
        assert runs(log) - before == 1
        # The importer changes alone, and is checked alone: its package is
        # still the project's, not one mypy cannot find.
        git("checkout", "-q", "main", cwd=root)
        git("merge", "-q", "--ff-only", "topic", cwd=root)
        (root / "checks/use.py").write_text("from pkg.core import name\n\nflag: bool = name()\n")
        assert [f for f in mypy_own(tmp_path, root) if f[0] == "checks/use.py"] == \
            [("checks/use.py", 3, "assignment")]
        result = torvy("check", "--no-progress", "--output=json", cwd=root, env=env)
        last = result.stdout.strip().splitlines()[-1]
        state = json.loads(last[last.index("{"):])
        assert not state.get("taskFailures"), state
        assert {p for a in state.get("lintActions", []) for p in a["paths"]} == {"checks/use.py"}
        assert issues(state) == [("checks/use.py", 3, "assignment")]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_mypy_errors_without_a_column_or_a_code_are_issues(torvy, git, tmp_path):
    """mypy prints no column for some errors and no code for an unused
    "type: ignore"; each is a finding as mypy prints it."""
    files = {
        "mypy.ini": "[mypy]\nwarn_unused_ignores = True\n",
        "a.py": "import typing\nx: int = 1  # type: ignore\n\n\n"
                "def g() -> typing.Generator[int]:\n    yield 1\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    env = install_scripts(tmp_path, {})
    try:
        expected = mypy_direct(tmp_path, root, ["a.py"])
        assert expected == [("a.py", 2, "error"), ("a.py", 5, "type-arg")]
        assert checked(torvy, root, env)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_mypy_checks_two_scripts_of_one_name_in_separate_runs(torvy, git, tmp_path):
    """mypy refuses two modules of one name in a run: each gets its own."""
    files = {"one/tool.py": WRONG, "two/tool.py": WRONG, "main.py": WRONG}
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    env, log = counting(tmp_path, "mypy")
    try:
        together = direct(tmp_path, root, ["mypy", "--cache-dir=/dev/null", "--", *files])
        assert together.returncode == 2 and "Duplicate module" in together.stdout
        expected = sorted(mypy_direct(tmp_path, root, ["main.py", "one/tool.py"])
                          + mypy_direct(tmp_path, root, ["two/tool.py"]))
        assert len(expected) == 3
        before = runs(log)
        assert checked(torvy, root, env)[0] == expected
        assert runs(log) - before == 2
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_mypy_of_a_new_set_of_files_finds_the_standard_library_analysed(torvy, git, tmp_path):
    """A check over a set of files never checked before finds the standard
    library's analysis of the earlier set in mypy's cache, as mypy itself
    reports it, and still reports what mypy run by hand reports."""
    files = {"a.py": "import json\n\nx: int = json.dumps(1)\n", "b.py": WRONG}
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    real = shutil.which("mypy")
    log = tmp_path / "mypy.log"
    # mypy's own log of its cache, one block a run.
    env = install_scripts(tmp_path, {"mypy": (
        f'#!/bin/sh\ncase "$1" in --version*) exec "{real}" "$@" ;; esac\n'
        f'echo "run $*" >> "{log}"\nexec "{real}" -v "$@" 2>> "{log}"\n')})

    def last_run():
        return log.read_text().split("\nrun ")[-1]

    try:
        assert checked(torvy, root, env)[0] == mypy_direct(tmp_path, root, ["a.py", "b.py"])
        assert "Metadata fresh for builtins" not in last_run()
        (root / "c.py").write_text("import os\n\ny: str = os.getpid()\n")
        git("add", "c.py", cwd=root)
        git("commit", "-q", "-m", "c", cwd=root)
        expected = mypy_direct(tmp_path, root, ["a.py", "b.py", "c.py"])
        assert len(expected) == 3
        assert checked(torvy, root, env)[0] == expected
        run = last_run()
        assert "c.py" in run.splitlines()[0]
        for module in ("builtins", "json", "typing"):
            assert f"Metadata fresh for {module}:" in run, run
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


@pytest.mark.parametrize("damage", [
    # The bytes of another file, or of none: mypy's metastore cannot decode them.
    b"\xff\xfe\xfdgarbage",
    # A write cut short.
    b'{"path": "',
], ids=["not-utf-8", "cut-short"])
def test_a_damaged_mypy_cache_is_emptied_and_the_check_runs_again(torvy, git, tmp_path,
                                                                  damage):
    """Every file of mypy's cache under Torvy's is damaged; the next check
    (its own results cache off) still reports what mypy finds, not a failed
    run, and leaves a cache mypy reads again."""
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), {"b.py": WRONG})
    env = {}
    try:
        expected = checked(torvy, root, env)[0]
        assert expected == [("b.py", 1, "assignment")]
        cached = [p for p in tmp_path.rglob("*.json") if "/results/mypy-" in str(p)]
        assert cached, "mypy kept no cache under Torvy's"
        for path in cached:
            path.write_bytes(damage)
        assert checked(torvy, root, env, "--cache=false")[0] == expected
        rewritten = [p for p in tmp_path.rglob("*.meta.json") if "/results/mypy-" in str(p)]
        assert rewritten and all(json.loads(p.read_text()) for p in rewritten)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def pylint_direct(tmp_path, root, files):
    result = direct(tmp_path, root, ["pylint", "--output-format=json", "--", *files])
    assert result.returncode < 32, result.stdout + result.stderr
    return sorted((m["path"], m["line"], m["message-id"]) for m in json.loads(result.stdout))


def test_pylint_sees_siblings_its_settings_and_a_changed_import(torvy, git, tmp_path):
    """The stale importer: c.py is unchanged while b.py, which it imports,
    loses the name c.py uses; c.py's finding comes and goes with b.py."""
    files = {
        "pyproject.toml": "[tool.pylint.\"messages control\"]\n"
                          "disable = [\"missing-module-docstring\", "
                          "\"missing-function-docstring\"]\n",
        "b.py": "def greet():\n    return \"hi\"\n",
        "c.py": "import os\n\nimport b\n\n\ndef main():\n    return b.greet()\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("pylint")), files)
    env, log = counting(tmp_path, "pylint")
    try:
        expected = pylint_direct(tmp_path, root, ["b.py", "c.py"])
        assert expected == [("c.py", 1, "W0611")]
        assert checked(torvy, root, env)[0] == expected
        ran = runs(log)
        assert ran > 0
        # Nothing changed: served from the cache, pylint is not run.
        assert checked(torvy, root, env)[0] == expected
        assert runs(log) == ran

        (root / "b.py").write_text("def hello():\n    return \"hi\"\n")
        expected = pylint_direct(tmp_path, root, ["b.py", "c.py"])
        assert expected == [("c.py", 1, "W0611"), ("c.py", 7, "E1101")]
        assert checked(torvy, root, env)[0] == expected
        assert runs(log) > ran
        ran = runs(log)

        # Back as committed: the finding goes again, and the first run's
        # results, whose inputs are back, are served again.
        git("checkout", ".", cwd=root)
        assert pylint_direct(tmp_path, root, ["b.py", "c.py"]) == [("c.py", 1, "W0611")]
        assert checked(torvy, root, env)[0] == [("c.py", 1, "W0611")]
        assert runs(log) == ran
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# pylint finds mypkg under src/ only when a file of src/ shares its run; then
# it also sees that VALUE is no function.
SRC_LAYOUT = {
    "pyproject.toml": "[tool.pylint.\"messages control\"]\n"
                      "disable = [\"missing-module-docstring\"]\n",
    "src/mypkg/__init__.py": "VALUE = 1\n",
}
CALLS_VALUE = "from mypkg import VALUE\n\nVALUE()\n"


def test_pylint_runs_every_file_in_one_run_as_by_hand(torvy, git, tmp_path):
    """More files than one batch holds: a batch without src/ would not
    find the package."""
    files = dict(SRC_LAYOUT)
    files.update({f"tests/test_{i:02d}.py": CALLS_VALUE for i in range(70)})
    root = make_check_repo(tmp_path, git, config_of(default_linter("pylint")), files)
    env = install_scripts(tmp_path, {})
    try:
        expected = pylint_direct(tmp_path, root, sorted(p for p in files if p.endswith(".py")))
        assert expected == [(f"tests/test_{i:02d}.py", 3, "E1102") for i in range(70)]
        assert checked(torvy, root, env)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_pylint_of_a_changed_file_is_not_served_a_run_of_every_file(torvy, git, tmp_path):
    """A check of the changed file runs it alone on both sides, even right
    after a check of every file cached the result of a run of all of them:
    the line nobody touched is no new issue."""
    files = dict(SRC_LAYOUT)
    files["tests/test_a.py"] = CALLS_VALUE
    root = make_check_repo(tmp_path, git, config_of(default_linter("pylint")), files)
    git("branch", "-f", "main", "HEAD", cwd=root)
    env = install_scripts(tmp_path, {})
    try:
        (root / "tests/test_a.py").write_text(CALLS_VALUE + "# edited\n")
        assert pylint_direct(tmp_path, root, ["tests/test_a.py"]) == [
            ("tests/test_a.py", 1, "E0401")]
        assert [(f, line, code) for f, line, code in checked(torvy, root, env)[0]] == [
            ("tests/test_a.py", 3, "E1102")]
        result = torvy("check", "--no-progress", "--output=json", cwd=root, env=env)
        last = result.stdout.strip().splitlines()[-1]
        state = json.loads(last[last.index("{"):])
        assert not state.get("taskFailures"), state
        # pylint alone on either side: the import it cannot resolve, as before.
        assert [(i["file"], i["code"], i["issueClass"]) for i in state["issues"]] == [
            ("tests/test_a.py", "E0401", "ISSUE_CLASS_EXISTING")], state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def new_and_existing(torvy, root, env):
    result = torvy("check", "--no-progress", "--output=json", cwd=root, env=env)
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    assert not state.get("taskFailures"), state
    return sorted((i["file"], int(i.get("line", 0)), i["code"], i["issueClass"])
                  for i in state.get("issues", []))


def test_pylint_lints_the_upstream_side_of_a_changed_file_once(torvy, git, tmp_path):
    """The upstream side of a changed file is keyed on the upstream tree as
    the work tree is on its own: a second check of another edit is served
    that side from the cache and runs pylint on the edited side alone, and
    holds the line as the first did."""
    files = {
        "pyproject.toml": "[tool.pylint.\"messages control\"]\n"
                          "disable = [\"missing-module-docstring\", "
                          "\"missing-function-docstring\"]\n",
        "b.py": "def greet():\n    return \"hi\"\n",
        "c.py": "import os\n\nimport b\n\n\ndef main():\n    return b.greet()\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("pylint")), files)
    git("branch", "-f", "main", "HEAD", cwd=root)
    env, log = counting(tmp_path, "pylint")
    try:
        (root / "c.py").write_text(files["c.py"] + "import sys\n")
        expected = [("c.py", 1, "W0611", "ISSUE_CLASS_EXISTING"),
                    ("c.py", 8, "W0611", "ISSUE_CLASS_NEW")]
        assert [i for i in new_and_existing(torvy, root, env) if i[2] == "W0611"] == expected
        ran = runs(log)
        assert ran == 2, "pylint on each side"

        (root / "c.py").write_text(files["c.py"] + "import sys  # again\n")
        assert [i for i in new_and_existing(torvy, root, env) if i[2] == "W0611"] == expected
        assert runs(log) == ran + 1, "the upstream side was linted again"

        # The imported module changes on the work tree only: the upstream
        # side still sees the committed one and its result is served again.
        (root / "b.py").write_text("def hello():\n    return \"hi\"\n")
        ran = runs(log)
        found = new_and_existing(torvy, root, env)
        assert ("c.py", 7, "E1101", "ISSUE_CLASS_NEW") in found, found
        assert ("c.py", 1, "W0611", "ISSUE_CLASS_EXISTING") in found, found
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_init_scans_a_tree_equal_to_its_upstream_once(torvy, git, tmp_path):
    """init's first scan lints HEAD and its upstream, which here are the
    same files: pylint, which reads the whole repository, runs once over
    them (besides init's trial run on one file)."""
    root = tmp_path / "repo"
    root.mkdir()
    (root / ".pylintrc").write_text("[MESSAGES CONTROL]\ndisable=missing-module-docstring\n")
    (root / "a.py").write_text("import os\n")
    (root / "b.py").write_text("import a\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    env, log = counting(tmp_path, "pylint")
    try:
        result = torvy("init", "-y", "--no-progress", "--color=false", cwd=root, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "pylint" in (root / ".torvy" / "torvy.yaml").read_text()
        assert "✖ 2 total lint issues" in result.stdout, result.stdout
        scans = [line for line in log.read_text().splitlines()
                 if " a.py" in line and " b.py" in line]
        assert len(scans) == 1, log.read_text()
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_isort_keeps_first_party_imports_apart(torvy, git, tmp_path):
    files = {
        "mypkg/__init__.py": "",
        "mypkg/core.py": "import sys\nimport os\n\nVALUE = (os, sys)\n",
        "tests/test_core.py": "import pytest\n\nfrom mypkg import core\n\n\n"
                              "def test_value():\n    assert core.VALUE\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("isort")), files)
    env = install_scripts(tmp_path, {})
    sorted_text = {}
    for name in files:
        result = direct(tmp_path, root, ["isort", "--quiet", "-"], stdin=files[name])
        assert result.returncode == 0, result.stderr
        sorted_text[name] = result.stdout
    unsorted = sorted(n for n in files if sorted_text[n] != files[n])
    assert unsorted == ["mypkg/core.py"]
    try:
        _, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert sorted(i["file"] for i in state.get("unformattedFiles", [])) == unsorted, state
        result = torvy("fmt", "--all", "--no-progress", cwd=root, env=env)
        for name in files:
            assert (root / name).read_text() == sorted_text[name], result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def isort_direct(tmp_path, root, files):
    result = direct(tmp_path, root, ["isort", "--check-only", "--", *files])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted(str(Path(line.split()[1]).relative_to(root))
                  for line in result.stderr.splitlines()
                  if line.startswith("ERROR: ") and "incorrectly sorted" in line)


def unformatted(state):
    return sorted(i["file"] for i in state.get("unformattedFiles", []))


PYTHON_LINTER_ROWS = [
    # A module the target imports changes.
    pytest.param("mypy", {"pkg/__init__.py": "", "pkg/b.py": "def name() -> str:\n    return 'b'\n",
                          "pkg/a.py": "from .b import name\n\n\ndef count() -> int:\n"
                                      "    return len(name())\n"},
                 {"pkg/b.py": "def name() -> int:\n    return 1\n"}, id="mypy-import"),
    # The same, with the imported module checked before its importer.
    pytest.param("mypy", {"a.py": "def name() -> str:\n    return 'b'\n",
                          "z.py": "from a import name\n\n\ndef count() -> int:\n"
                                  "    return len(name())\n"},
                 {"a.py": "def name() -> int:\n    return 1\n"}, id="mypy-import-checked-first"),
    # The project's settings change.
    pytest.param("mypy", {"pyproject.toml": "[tool.mypy]\n",
                          "a.py": "def f(x):\n    return x\n"},
                 {"pyproject.toml": "[tool.mypy]\ndisallow_untyped_defs = true\n"},
                 id="mypy-settings"),
    # A module the target imports appears.
    pytest.param("pylint", {"pyproject.toml": "[tool.pylint.\"messages control\"]\n"
                                              "disable = [\"C\"]\n",
                            "c.py": "import helpers\n\nprint(helpers.VALUE)\n"},
                 {"helpers.py": "VALUE = 1\n"}, id="pylint-new-module"),
    # A settings file of a name only the repository-wide key covers.
    pytest.param("pylint", {"c.py": "import os\n"},
                 {"setup.cfg": "[pylint.messages_control]\ndisable = all\n"},
                 id="pylint-setup-cfg"),
    # A new package makes an import first-party.
    pytest.param("isort", {"tests/t.py": "import attr\nimport mypkg\n"},
                 {"mypkg/__init__.py": ""}, id="isort-new-package"),
    pytest.param("isort", {"t.py": "from os import path, sep\n\nprint(path, sep)\n"},
                 {"pyproject.toml": "[tool.isort]\nforce_single_line = true\n"},
                 id="isort-settings"),
]


@pytest.mark.parametrize("tool,files,edit", PYTHON_LINTER_ROWS)
def test_cached_results_follow_every_input_of_the_repository(torvy, git, tmp_path, tool, files,
                                                             edit):
    """A warm check is served from the cache without running the tool; an
    edit of a file that is not a target re-runs it, and the result is the
    tool's own, run directly."""
    root = make_check_repo(tmp_path, git, config_of(default_linter(tool)), files)
    env, log = counting(tmp_path, tool)

    def both():
        python = sorted(str(p.relative_to(root)) for p in root.rglob("*.py")
                        if ".torvy" not in p.parts)
        if tool == "isort":
            _, state = check_state(torvy, root, env)
            assert not state.get("taskFailures"), state
            return unformatted(state), isort_direct(tmp_path, root, python)
        if tool == "mypy":
            return checked(torvy, root, env)[0], mypy_direct(tmp_path, root, python)
        return checked(torvy, root, env)[0], pylint_direct(tmp_path, root, python)

    try:
        mine, theirs = both()
        assert mine == theirs
        before = mine
        ran = runs(log)
        assert ran > 0
        assert both()[0] == before
        assert runs(log) == ran, "a check with nothing changed ran the tool"

        for name, text in edit.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        mine, theirs = both()
        assert mine == theirs
        assert mine != before, "the edit does not change the tool's findings"
        assert runs(log) > ran
        ran = runs(log)
        assert both()[0] == mine
        assert runs(log) == ran
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


@pytest.mark.parametrize("tool", ["mypy", "pylint"])
def test_the_users_own_mypy_cache_does_not_rerun_what_reads_the_repository(
        torvy, git, tmp_path, tool):
    """mypy run by hand leaves its cache (a directory tagged CACHEDIR.TAG)
    in the work tree; it is no source, so the next check is served from the
    cache."""
    root = make_check_repo(tmp_path, git, config_of(default_linter(tool)),
                           {"a.py": "import os\n\n\ndef f(x):\n    return x\n"})
    env, log = counting(tmp_path, tool)
    try:
        before, _ = checked(torvy, root, env)
        ran = runs(log)
        assert ran > 0
        own = direct(tmp_path, root, ["mypy", "a.py"])
        assert own.returncode in (0, 1), own.stdout + own.stderr
        assert (root / ".mypy_cache" / "CACHEDIR.TAG").is_file()
        assert checked(torvy, root, env)[0] == before
        assert runs(log) == ran, "the user's mypy cache re-ran the tool"
        # A source beside it still counts.
        (root / "b.py").write_text("import a\n")
        checked(torvy, root, env)
        assert runs(log) > ran
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def cppcheck_direct(tmp_path, root, files):
    """Cppcheck as the definition runs it, one file at a time."""
    out = set()
    for name in files:
        result = direct(tmp_path, root, [
            "cppcheck", "--quiet", "--enable=warning",
            "--template={file}:{line}:{column}:{severity}:{id}:{message}", f"./{name}"])
        assert result.returncode == 0, result.stderr
        out |= {(f, int(line), code) for f, line, _, _, code, _ in
                (row.split(":", 5) for row in result.stderr.splitlines() if row)}
    return sorted(out)


def test_cppcheck_reads_the_included_header(torvy, git, tmp_path):
    files = {
        "src/slots.h": "#define SLOTS 3\n",
        "src/table.c": "#include \"slots.h\"\n\nint last(void) {\n"
                       "  int values[SLOTS] = {0};\n  return values[3];\n}\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("cppcheck")), files)
    env, log = counting(tmp_path, "cppcheck")
    try:
        expected = cppcheck_direct(tmp_path, root, sorted(files))
        assert expected == [("src/table.c", 5, "arrayIndexOutOfBounds")]
        assert checked(torvy, root, env)[0] == expected
        # Nothing changed: the kept results serve the check.
        ran = runs(log)
        assert checked(torvy, root, env)[0] == expected
        assert runs(log) == ran
        # Only the header changes; the finding in the source goes.
        (root / "src/slots.h").write_text("#define SLOTS 4\n")
        assert cppcheck_direct(tmp_path, root, sorted(files)) == []
        assert checked(torvy, root, env)[0] == []
        assert runs(log) > ran
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def run_targets(log, since=0):
    """The last word of each run after the first `since`: its target."""
    lines = log.read_text().splitlines() if log.exists() else []
    return sorted(line.split()[-1].removeprefix("./") for line in lines[since:])


def test_cppcheck_keeps_the_results_an_edit_elsewhere_leaves_alone(torvy, git, tmp_path):
    """A result is kept until a file its target includes changes, however
    deep, and an include named by a macro could be any file."""
    files = {
        "src/slots.h": '#include "deep/size.h"\n#define SLOTS SIZE\n',
        "src/deep/size.h": "#define SIZE 3\n",
        "src/table.c": '#include "slots.h"\n\nint last(void) {\n'
                       "  int values[SLOTS] = {0};\n  return values[3];\n}\n",
        "src/other.c": "int other(void) {\n  int v[2] = {0};\n  return v[2];\n}\n",
        "src/macro.c": '#define HEADER "slots.h"\n#include HEADER\nint m(void) { return 0; }\n',
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("cppcheck")), files)
    env, log = counting(tmp_path, "cppcheck")
    try:
        expected = cppcheck_direct(tmp_path, root, sorted(files))
        assert ("src/other.c", 3, "arrayIndexOutOfBounds") in expected
        assert ("src/table.c", 5, "arrayIndexOutOfBounds") in expected
        assert checked(torvy, root, env)[0] == expected
        ran = runs(log)
        # Only the edited file and the one whose includes are unknown run.
        (root / "src/other.c").write_text("int other(void) {\n  int v[3] = {0};\n"
                                          "  return v[2];\n}\n")
        expected = cppcheck_direct(tmp_path, root, sorted(files))
        assert checked(torvy, root, env)[0] == expected
        assert run_targets(log, ran) == ["src/macro.c", "src/other.c"]
        # A header two includes down runs the files that reach it.
        ran = runs(log)
        (root / "src/deep/size.h").write_text("#define SIZE 4\n")
        expected = cppcheck_direct(tmp_path, root, sorted(files))
        assert ("src/table.c", 5, "arrayIndexOutOfBounds") not in expected
        assert checked(torvy, root, env)[0] == expected
        assert run_targets(log, ran) == ["src/deep/size.h", "src/macro.c", "src/slots.h",
                                         "src/table.c"]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def sarif_direct(tmp_path, root, argv):
    result = direct(tmp_path, root, argv)
    assert result.returncode in (0, 2), result.stdout + result.stderr
    out = []
    for run in json.loads(result.stdout)["runs"]:
        for r in run["results"]:
            place = r["locations"][0]["physicalLocation"]
            out.append((place["artifactLocation"]["uri"], place["region"]["startLine"],
                        r["ruleId"]))
    return sorted(out)


def test_ansible_lint_finds_the_role_of_the_playbook(torvy, git, tmp_path):
    """The role lives where the project's ansible.cfg says."""
    files = {
        "ansible.cfg": "[defaults]\nroles_path = provision/roles\n",
        "site.yml": "---\n- name: Configure the hosts\n  hosts: all\n  roles:\n    - common\n",
        "provision/roles/common/tasks/main.yml":
            "---\n- name: Write the motd\n  ansible.builtin.copy:\n    content: hello\n"
            "    dest: /etc/motd\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("ansible-lint")), files)
    env = install_scripts(tmp_path, {})
    yaml_files = [".torvy/torvy.yaml", "provision/roles/common/tasks/main.yml", "site.yml"]
    try:
        expected = sarif_direct(tmp_path, root, [
            "ansible-lint", "--offline", "--nocolor", "-q", "-f", "sarif", "--project-dir=.",
            "--", *yaml_files])
        assert expected == [("provision/roles/common/tasks/main.yml", 2,
                             "risky-file-permissions")]
        assert checked(torvy, root, env)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def shellcheck_direct(tmp_path, root, files):
    """ShellCheck as the definition runs it, one file at a time."""
    out = set()
    for name in files:
        result = direct(tmp_path, root, ["shellcheck", "--format=json", "--", name])
        assert result.returncode in (0, 1), result.stderr
        out |= {(c["file"], c["line"], f"SC{c['code']}") for c in json.loads(result.stdout)}
    return sorted(out)


def test_shellcheck_follows_sources_where_its_rc_file_lets_it(torvy, git, tmp_path):
    """With external-sources=true ShellCheck reads what a script sources;
    the script's cached result follows the sourced file and the setting."""
    files = {
        ".shellcheckrc": "external-sources=true\n",
        "lib/common.sh": "#!/bin/bash\ngreeting=hello\n",
        "bin/main.sh": "#!/bin/bash\n# shellcheck source=lib/common.sh\n"
                       "source \"$(dirname \"$0\")/../lib/common.sh\"\necho \"$greeting\"\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("shellcheck")), files)
    env = install_scripts(tmp_path, {})
    scripts = ["bin/main.sh", "lib/common.sh"]
    try:
        steps = [
            # The sourced file assigns what the script reads.
            ("lib/common.sh", "#!/bin/bash\ngreeting=hello\n",
             [("lib/common.sh", 2, "SC2034")]),
            # Only the sourced file changes: the script now reads nothing.
            ("lib/common.sh", "#!/bin/bash\nsalute=hello\n",
             [("bin/main.sh", 4, "SC2154"), ("lib/common.sh", 2, "SC2034")]),
            # Without the setting the source is not followed at all.
            (".shellcheckrc", "external-sources=false\n",
             [("bin/main.sh", 3, "SC1091"), ("bin/main.sh", 4, "SC2154"),
              ("lib/common.sh", 2, "SC2034")]),
        ]
        for path, text, expected in steps:
            (root / path).write_text(text)
            assert shellcheck_direct(tmp_path, root, scripts) == expected, path
            assert checked(torvy, root, env)[0] == expected, (path, text)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# Scripts that source ./lib.sh, each spelt another way: each runs alone, so
# ShellCheck does not follow lib.sh and says so, as in the script's own run.
SOURCING = {
    "dot.sh": ". ./lib.sh\n",
    "escaped.sh": "\\. ./lib.sh\n",
    "spelt.sh": "so\\urce ./lib.sh\n",
    "assigned.sh": "LC_ALL=C . ./lib.sh\n",
    "substituted.sh": "x=$(. ./lib.sh)\necho \"$x\"\n",
    "guarded.sh": "[ -f ./lib.sh ] && . ./lib.sh\n",
    "dynamic.sh": "source \"$(dirname \"$0\")/lib.sh\"\n",
}
# Scripts that source nothing; a "." here is no command.
PLAIN = {
    "lib.sh": "#!/bin/bash\ngreeting=hello\n",
    "find.sh": "#!/bin/bash\nfind . -name $1\n",
    "cd.sh": "#!/bin/bash\ncd . || exit\nls $1\n",
    "grep.sh": "#!/bin/bash\ngrep -r foo . > $1\n",
    "loop.sh": "#!/bin/bash\nfor f in $(ls); do echo $f; done\n",
    "test.sh": "#!/bin/sh\n[ $1 == x ]\n",
    "unset.sh": "#!/bin/bash\necho \"$nowhere\"\n",
    "plain.sh": "#!/bin/bash\necho $1\n",
}


def shellcheck_runs(log):
    """The files of each ShellCheck run the wrapper saw."""
    out = []
    for line in log.read_text().splitlines() if log.exists() else []:
        words = line.split()
        out.append(sorted(w.rsplit("/", 1)[-1] for w in words[words.index("--") + 1:]))
    return out


def test_shellcheck_batches_only_scripts_that_source_nothing(torvy, git, tmp_path):
    """A batch holding lib.sh would let a script that sources it follow it;
    the scripts that source nothing still share runs."""
    files = {**PLAIN, **{name: "#!/bin/bash\n" + text + "echo \"$greeting\"\n"
                         for name, text in SOURCING.items()}}
    root = make_check_repo(tmp_path, git, config_of(default_linter("shellcheck")), files)
    env, log = counting(tmp_path, "shellcheck")
    try:
        expected = shellcheck_direct(tmp_path, root, sorted(files))
        for name in SOURCING:
            assert (name, 2, "SC1091") in expected, name
            assert (name, len(files[name].splitlines()), "SC2154") in expected, name
        assert checked(torvy, root, env)[0] == expected
        runs = shellcheck_runs(log)
        assert sorted(f for run in runs for f in run) == sorted(files)
        for name in SOURCING:
            assert [name] in runs, (name, runs)
        batched = [run for run in runs if set(run) <= set(PLAIN)]
        assert all(len(run) > 1 for run in batched) and len(batched) < len(PLAIN), runs

        # A script that starts to source lib.sh leaves its batch.
        (root / "plain.sh").write_text("#!/bin/bash\n. ./lib.sh\necho \"$greeting\"\n")
        log.unlink()
        expected = shellcheck_direct(tmp_path, root, sorted(files))
        assert ("plain.sh", 2, "SC1091") in expected
        assert checked(torvy, root, env)[0] == expected
        assert shellcheck_runs(log) == [["plain.sh"]]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


NO_LINKS = """    - name: flaws
      files: [c-source]
      commands:
        - name: lint
          output: sarif
          run: flawfinder --sarif -- ${target}
          success_codes: [0]
          read_output_from: stdout
          batch: false
          cache_results: true
"""


def test_a_tool_that_skips_links_still_reads_its_cached_target(torvy, git, tmp_path):
    """Flawfinder without --allowlink passes over a target that is a link
    and exits 0 as if it were clean."""
    files = {"src/copy.c": "#include <string.h>\nvoid f(char *d, char *s) { strcpy(d, s); }\n"}
    root = make_check_repo(tmp_path, git, config_of((NO_LINKS, "flaws")), files)
    env = install_scripts(tmp_path, {})
    try:
        expected = sarif_direct(tmp_path, root, ["flawfinder", "--sarif", "--", "src/copy.c"])
        assert [(f, line) for f, line, _ in expected] == [("src/copy.c", 2)]
        first, _ = checked(torvy, root, env)
        assert [(f, line) for f, line, _ in first] == [("src/copy.c", 2)]
        # Served from the cache the second time, with the same finding.
        assert checked(torvy, root, env)[0] == first
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


RUBY_SCRIPT = "#!/usr/bin/env ruby\n# frozen_string_literal: true\n\nputs 'run'\n"


def rubocop_direct(tmp_path, root, files):
    result = direct(tmp_path, root, ["rubocop", "--format", "json", "--cache", "false", "--",
                                     *files])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted((entry["path"], offense["location"]["start_line"], offense["cop_name"])
                  for entry in json.loads(result.stdout)["files"]
                  for offense in entry["offenses"])


@pytest.mark.parametrize("args", [(), ("--index",), ("--commit-ref", "HEAD")],
                         ids=["working-tree", "index", "commit"])
def test_rubocop_sees_the_execute_bit_of_a_script(torvy, git, tmp_path, args):
    """RuboCop flags a script with a shebang that cannot be run; the copy it
    checks has the mode of the file it stands for, on disk or in git."""
    files = {"bin/run.rb": RUBY_SCRIPT, "lib/tool.rb": RUBY_SCRIPT}
    root = make_check_repo(tmp_path, git, config_of(default_linter("rubocop")), files)
    (root / "bin/run.rb").chmod(0o755)
    git("commit", "-q", "-am", "executable", cwd=root)
    env = install_scripts(tmp_path, {})
    try:
        expected = rubocop_direct(tmp_path, root, sorted(files))
        assert expected == [("lib/tool.rb", 1, "Lint/ScriptPermission")]
        if args:
            # The working tree says otherwise of both files: the check sees
            # what the index or the commit holds.
            for name in files:
                (root / name).write_text(RUBY_SCRIPT + "puts 'more'\n")
            (root / "bin/run.rb").chmod(0o644)
            (root / "lib/tool.rb").chmod(0o755)
        assert checked(torvy, root, env, *args)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def rubocop_by_hand(tmp_path, root):
    return rubocop_direct(tmp_path, root, ["a.rb"])


def yamllint_by_hand(tmp_path, root):
    names = sorted(str(p.relative_to(root)) for p in root.rglob("*.yaml") if ".git" not in p.parts)
    result = direct(tmp_path, root, ["yamllint", "-f", "parsable", "--", *names])
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted((m[1], int(m[2]), m[3]) for m in
                  re.finditer(r"^(.+?):(\d+):\d+: \[\w+\] .*\((.+)\)$", result.stdout, re.M))


def markdownlint_by_hand(tmp_path, root):
    env = isolated_env(tmp_path)
    env["PATH"] = f"{NPM_BIN}:{env['PATH']}"
    result = subprocess.run(["markdownlint", "--json", "--", "a.md"], cwd=root, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted((f["fileName"], f["lineNumber"], f["ruleNames"][0])
                  for f in json.loads(result.stderr or "[]"))


# Settings that name other settings files, the edit of a named file that
# changes what the tool finds, and the tool run by hand from the root.
NAMED_SETTINGS_ROWS = [
    pytest.param("rubocop",
                 # The layout `rubocop --auto-gen-config` writes.
                 {".rubocop.yml": "inherit_from: .rubocop_todo.yml\nAllCops:\n  NewCops: disable\n"
                                  "  SuggestExtensions: false\n",
                  ".rubocop_todo.yml": "inherit_from: config/style.yml\n",
                  "config/style.yml": "Style/StringLiterals:\n  EnforcedStyle: double_quotes\n",
                  "a.rb": "# frozen_string_literal: true\n\nputs 'a'\n"},
                 ("config/style.yml", "Style/StringLiterals:\n  EnforcedStyle: single_quotes\n"),
                 rubocop_by_hand, id="rubocop-inherit_from"),
    pytest.param("yamllint",
                 {".yamllint": "extends: ci/base.yaml\n",
                  "ci/base.yaml": "extends: default\nrules:\n  document-start:\n"
                                  "    present: false\n",
                  "a.yaml": "---\na: 1\n"},
                 ("ci/base.yaml", "extends: default\nrules:\n  document-start: disable\n"),
                 yamllint_by_hand, id="yamllint-extends"),
    pytest.param("markdownlint",
                 {".markdownlint.json": '{"extends": "./docs/base.json"}\n',
                  "docs/base.json": '{"default": true, "MD041": false, "MD013": {"line_length": 10}}',
                  "a.md": "Some text that is long.\n"},
                 ("docs/base.json", '{"default": true}'),
                 markdownlint_by_hand, id="markdownlint-extends"),
]


@pytest.mark.parametrize("tool,files,edit,by_hand", NAMED_SETTINGS_ROWS)
def test_settings_files_that_settings_name_are_read_as_by_hand(torvy, git, tmp_path, tool, files,
                                                               edit, by_hand):
    """A check sees the settings file its settings extend or inherit from,
    and a cached result follows an edit of it."""
    root = make_check_repo(tmp_path, git, config_of(default_linter(tool)), files)
    env = install_scripts(tmp_path, {})
    try:
        expected = by_hand(tmp_path, root)
        assert expected, "the named settings decide what the tool finds"
        assert checked(torvy, root, env)[0] == expected
        (root / edit[0]).write_text(edit[1])
        edited = by_hand(tmp_path, root)
        assert edited != expected
        assert checked(torvy, root, env)[0] == edited
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_buf_compiles_the_imports_of_its_target(torvy, git, tmp_path):
    files = {
        "proto/buf.yaml": "version: v1\nlint:\n  use: [DEFAULT]\n",
        "proto/api/common/v1/stamp.proto": "syntax = \"proto3\";\n\npackage api.common.v1;\n\n"
                                        "message Stamp {\n  int64 seconds = 1;\n}\n",
        "proto/api/v1/event.proto": "syntax = \"proto3\";\n\npackage api.v1;\n\n"
                                    "import \"api/common/v1/stamp.proto\";\n\n"
                                    "message Event {\n  api.common.v1.Stamp When = 1;\n}\n",
    }
    root = make_check_repo(tmp_path, git, config_of(default_linter("buf")), files)
    env = install_scripts(tmp_path, {})
    try:
        expected = []
        for name in ("api/common/v1/stamp.proto", "api/v1/event.proto"):
            result = subprocess.run(["buf", "lint", "--error-format=json", f"--path={name}"],
                                    cwd=root / "proto", env={**isolated_env(tmp_path), **env},
                                    capture_output=True, text=True, timeout=300)
            assert result.returncode in (0, 100), result.stdout + result.stderr
            expected += [(f"proto/{f['path']}", f["start_line"], f["type"])
                         for f in map(json.loads, result.stdout.splitlines())]
        assert expected == [("proto/api/v1/event.proto", 8, "FIELD_LOWER_SNAKE_CASE")]
        assert checked(torvy, root, env)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# A source whose header the build generates (not there yet), a source the
# database lacks (its neighbours' commands define WITH_TOOL), and a plain one.
CXX_FILES = {
    ".gitignore": "build/\n",
    ".clang-tidy": "Checks: '-*,readability-braces-around-statements'\n",
    "src/count.cc": "#include \"gen/version.h\"\n\nint count(int n) {\n#if VERSION > 1\n"
                    "  if (n) return 1;\n#endif\n  return 0;\n}\n",
    "src/tool.cc": "#ifdef WITH_TOOL\nint tool(int n) {\n  if (n) return 1;\n  return 0;\n}\n"
                   "#endif\n",
    "src/plain.cc": "#include <vector>\n\nint plain(int n) {\n  while (n) n--;\n  return n;\n}\n",
}
CXX_SOURCES = ["src/count.cc", "src/plain.cc", "src/tool.cc"]


def cxx_repo(tmp_path, git, linter):
    """The files above, with a database in build/ for count.cc and plain.cc
    only, as a build system that knows nothing of tool.cc writes it."""
    root = make_check_repo(tmp_path, git, config_of(default_linter(linter)), CXX_FILES)
    build = root / "build"
    build.mkdir()
    entries = [{"directory": str(build), "file": str(root / name),
                "command": f"/usr/bin/c++ -DWITH_TOOL {flags}-o {Path(name).stem}.o "
                           f"-c {root / name}"}
               for name, flags in (("src/count.cc", f"-I{build} "), ("src/plain.cc", ""))]
    (build / "compile_commands.json").write_text(json.dumps(entries))
    return root


def generate_header(root, version):
    (root / "build/gen").mkdir(exist_ok=True)
    (root / "build/gen/version.h").write_text(f"#define VERSION {version}\n")


CLANG_FINDING = re.compile(r"^(.+?):(\d+):\d+: (?:warning|error): .* \[([^\],]+)[^\]]*\]$", re.M)


def clang_tidy_direct(tmp_path, root):
    """clang-tidy as the definition runs it, one file at a time, on the
    repository's own database."""
    out = set()
    for name in CXX_SOURCES:
        result = direct(tmp_path, root, ["clang-tidy", "--quiet", "-p", "build", f"./{name}"])
        assert result.returncode in (0, 1), result.stdout + result.stderr
        out |= {(str(Path(f).relative_to(root)), int(line), code)
                for f, line, code in CLANG_FINDING.findall(result.stdout)}
    return sorted(out)


def test_clang_tidy_runs_as_by_hand_without_a_command_or_a_generated_header(
        torvy, git, tmp_path):
    root = cxx_repo(tmp_path, git, "clang-tidy")
    env = install_scripts(tmp_path, {})
    try:
        expected = clang_tidy_direct(tmp_path, root)
        # tool.cc gets the inferred WITH_TOOL; the missing header is an error.
        assert expected == [("src/count.cc", 1, "clang-diagnostic-error"),
                            ("src/plain.cc", 4, "readability-braces-around-statements"),
                            ("src/tool.cc", 3, "readability-braces-around-statements")]
        assert checked(torvy, root, env)[0] == expected
        # The build writes the header: no result of the run without it stays.
        generate_header(root, 1)
        expected = clang_tidy_direct(tmp_path, root)
        assert [f for f in expected if f[0] == "src/count.cc"] == []
        assert checked(torvy, root, env)[0] == expected
        # Now it is a known input: its next content is seen too.
        generate_header(root, 2)
        expected = clang_tidy_direct(tmp_path, root)
        assert ("src/count.cc", 5, "readability-braces-around-statements") in expected
        assert checked(torvy, root, env)[0] == expected
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def iwyu_direct(tmp_path, root, name):
    """include-what-you-use with the file's compile command, from its
    directory: whether it suggests a change, or why it failed."""
    entry = next(e for e in json.loads((root / "build/compile_commands.json").read_text())
                 if e["file"] == str(root / name))
    words = shlex.split(entry["command"])[1:]
    out = words.index("-o")
    result = direct(tmp_path, entry["directory"],
                    ["include-what-you-use", *words[:out], *words[out + 2:]])
    return result.returncode, "should remove these lines:\n-" in result.stderr, result.stderr


def iwyu_failures(state):
    """Per failed task: (name, target, its report)."""
    return sorted((f["name"], f["message"], Path(f["detailPath"]).read_text())
                  for f in state.get("taskFailures", []))


def test_include_what_you_use_fails_plainly_under_its_own_name(torvy, git, tmp_path):
    root = cxx_repo(tmp_path, git, "include-what-you-use")
    env = install_scripts(tmp_path, {})
    try:
        code, changes, _ = iwyu_direct(tmp_path, root, "src/plain.cc")
        assert (code, changes) == (0, True)
        code, _, said = iwyu_direct(tmp_path, root, "src/count.cc")
        assert code == 1 and "'gen/version.h' file not found" in said, said

        _, state = check_state(torvy, root, env)
        assert issues(state) == [("src/plain.cc", 0, "incorrect-headers")]
        failures = iwyu_failures(state)
        assert [(name, target) for name, target, _ in failures] == [
            ("include-what-you-use", "src/count.cc"), ("include-what-you-use", "src/tool.cc")]
        assert "'gen/version.h' file not found" in failures[0][2], failures[0][2]
        assert "No compile commands found for file src/tool.cc" in failures[1][2], failures[1][2]

        generate_header(root, 1)
        assert iwyu_direct(tmp_path, root, "src/count.cc")[:2] == (0, False)
        _, state = check_state(torvy, root, env)
        assert issues(state) == [("src/plain.cc", 0, "incorrect-headers")]
        assert [(n, t) for n, t, _ in iwyu_failures(state)] == [
            ("include-what-you-use", "src/tool.cc")]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_mypy_runs_in_the_interpreter_its_script_names(torvy, git, tmp_path):
    """One interpreter a run: the one mypy's own script names runs the
    selection and mypy both, with mypy's findings."""
    files = {"a.py": WRONG, "pkg/__init__.py": "", "pkg/b.py": WRONG}
    root = make_check_repo(tmp_path, git, config_of(default_linter("mypy")), files)
    log = tmp_path / "python.starts"
    real_mypy = Path(shutil.which("mypy")).read_text()
    real_python = real_mypy.splitlines()[0].removeprefix("#!").split()[0]
    bin_dir = tmp_path / "interpreters"
    bin_dir.mkdir()
    # A python3 that notes each start, first on the PATH, and a mypy whose
    # script names it.
    python = bin_dir / "python3"
    python.write_text(f'#!/bin/sh\necho "$*" >> "{log}"\nexec "{real_python}" "$@"\n')
    python.chmod(0o755)
    mypy = bin_dir / "mypy"
    mypy.write_text(f"#!{python}\n" + "\n".join(real_mypy.splitlines()[1:]) + "\n")
    mypy.chmod(0o755)
    env = install_scripts(tmp_path, {})
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    try:
        expected = mypy_direct(tmp_path, root, ["a.py", "pkg/b.py"])
        assert len(expected) == 2
        log.unlink(missing_ok=True)
        assert checked(torvy, root, env)[0] == expected
        starts = [line for line in log.read_text().splitlines() if "--version" not in line]
        assert len(starts) == 1, starts
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
