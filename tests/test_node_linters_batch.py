"""The npm linters of the default plugin lint many files in a few runs of the
tool, and `torvy check --all` gives each file the findings the tool gives it
run on that file alone, names with spaces included; a file the tool fails on
costs only that file."""

import json
import re
import subprocess
from pathlib import Path

import pytest

from conftest import isolated_env
from test_tool_parsers import NPM_BIN, check_state, config_of, default_linter, install_scripts, \
    make_check_repo

ESLINT_CONFIG = 'export default [{rules: {semi: "error", "no-unused-vars": "warn"}}];\n'
# A rule of the project's own that throws on files named "boom": ESLint then
# stops with exit code 2, whatever else it was given.
ESLINT_BOOM_CONFIG = """const boom = {create(context) {
  if (context.filename.includes("boom")) throw new Error("boom");
  return {};
}};
export default [{plugins: {local: {rules: {boom}}},
                 rules: {semi: "error", "local/boom": "error"}}];
"""
STYLELINT_CONFIG = '{"rules": {"color-no-invalid-hex": true, "block-no-empty": true}}\n'


def spread(names, texts):
    """Files named after `names`, each with one of `texts` in turn."""
    return {name: texts[i % len(texts)] for i, name in enumerate(names)}


NAMES = ["my notes/b c.{}", "a.{}", "sub/deep/d.{}", "e f g.{}", "sub/h.{}", "i.{}",
         "j.{}", "sub/k.{}", "l.{}", "m n/o.{}", "p.{}", "q.{}"]


def named(extension):
    return [n.format(extension) for n in NAMES]


def markdownlint_findings(done, root):
    return [(f["fileName"], f["lineNumber"], (f["errorRange"] or [0])[0], f["ruleNames"][0])
            for f in json.loads(done.stderr or "[]")]


def eslint_findings(done, root):
    out = []
    for entry in json.loads(done.stdout or "[]"):
        for m in entry["messages"]:
            if "File ignored" not in m["message"]:
                out.append((str(Path(entry["filePath"]).relative_to(root)), m["line"],
                            m["column"], m["ruleId"]))
    return out


def stylelint_findings(done, root):
    return [(str(Path(entry["source"]).relative_to(root)), w["line"], w["column"], w["rule"])
            for entry in json.loads(done.stderr or "[]") for w in entry["warnings"]]


def taplo_findings(done, root):
    # Each error's place, as codespan prints it below the headline.
    return [(str(Path(m[1]).relative_to(root)), int(m[2]), int(m[3]), "error")
            for m in re.finditer(r"^\s*\u250c\u2500 (.+):(\d+):(\d+)$", done.stderr, re.M)]


ROWS = [
    pytest.param("markdownlint", ["markdownlint", "--json", "--"], markdownlint_findings,
                 spread(named("md"), ["# T\n\nText.\n## Next\n\nEnd.\n", "# Fine\n\nText.\n",
                                      "#Bad\n\n* x\n+ y\n", "Text  \n"]),
                 id="markdownlint"),
    pytest.param("eslint", ["eslint", "--format", "json", "--"], eslint_findings,
                 {"eslint.config.mjs": ESLINT_CONFIG,
                  **spread(named("js"), ["let a = 1\n", "export const b = 2;\n",
                                         "const c = 1\nconsole.log(c)\n"])},
                 id="eslint"),
    pytest.param("stylelint", ["stylelint", "--formatter", "json", "--"], stylelint_findings,
                 {".stylelintrc.json": STYLELINT_CONFIG,
                  **spread(named("css"), ["a { color: #ggg; }\nb {}\n", "p { color: red; }\n",
                                          "q { \n"])},
                 id="stylelint"),
    pytest.param("taplo", ["taplo", "lint", "--colors", "never", "--no-schema", "--"],
                 taplo_findings,
                 # Errors the format command can step over: a syntax error
                 # fails it too.
                 spread(named("toml"), ["a = 1\nb = 2\na = 3\n", "ok = true\n",
                                        "[t]\nx = 1\n[t]\ny = 2\n"]),
                 id="taplo"),
]


def counting(tmp_path, tool):
    """A PATH whose `tool` notes the first argument of each run in a log,
    then runs the tool of the test's npm packages."""
    log = tmp_path / f"{tool}.runs"
    script = f'#!/bin/sh\necho "$1" >> "{log}"\nexec "{NPM_BIN / tool}" "$@"\n'
    return install_scripts(tmp_path, {tool: script}), log


def runs(log, first):
    """The runs of the command whose first argument is `first`."""
    return log.read_text().splitlines().count(first) if log.exists() else 0


def direct(tmp_path, root, argv, name):
    """The tool run by hand from the repository root on one file."""
    env = isolated_env(tmp_path)
    env["PATH"] = f"{NPM_BIN}:{env['PATH']}"
    return subprocess.run([*argv, name], cwd=root, env=env, capture_output=True, text=True,
                          timeout=300)


def issues(state, linter):
    return sorted((i["file"], int(i.get("line", 0)), int(i.get("column", 0)), i["code"])
                  for i in state.get("issues", []) if i.get("linter") == linter)


def failed(state):
    return sorted(f["message"] for f in state.get("taskFailures", []))


@pytest.mark.parametrize("tool,argv,read,files", ROWS)
def test_many_files_few_runs_each_with_its_own_findings(torvy, git, tmp_path, tool, argv, read,
                                                        files):
    root = make_check_repo(tmp_path, git, config_of(default_linter(tool)), files)
    targets = [n for n in files if not n.startswith(".")]
    expected = []
    for name in targets:
        done = direct(tmp_path, root, argv, name)
        assert done.returncode in (0, 1, 2), done.stdout + done.stderr
        expected += read(done, root)
    assert any(" " in f for f, *_ in expected)
    assert len(expected) > len(targets) // 2

    env, log = counting(tmp_path, tool)
    try:
        result, state = check_state(torvy, root, env, "--jobs=2")
        assert failed(state) == [], result.stdout + result.stderr
        assert issues(state, tool) == sorted(expected), result.stdout
        ran = runs(log, argv[1])
        assert 0 < ran <= 4, f"{ran} runs for {len(targets)} files"
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


FAILING_ROWS = [
    # Not UTF-8: taplo names the file invalid but points at no place in it.
    pytest.param("taplo", ["taplo", "lint", "--colors", "never", "--no-schema", "--"],
                 taplo_findings, {"bad bytes.toml": b'a = "\xff"\n'},
                 {"a.toml": "a = 1\nb = 2\na = 3\n", "ok.toml": "ok = 1\n",
                  "sub/c d.toml": "[t]\nx = 1\n[t]\ny = 2\n"},
                 id="taplo"),
    pytest.param("eslint", ["eslint", "--format", "json", "--"], eslint_findings,
                 {"web/boom.js": b"let b = 1\n"},
                 {"eslint.config.mjs": ESLINT_BOOM_CONFIG, "web/a.js": "let a = 1\n",
                  "web/x y.js": "export const c = 1\n", "ok.js": "export const d = 1;\n"},
                 id="eslint"),
]


@pytest.mark.parametrize("tool,argv,read,bad,files", FAILING_ROWS)
def test_a_file_the_tool_fails_on_keeps_the_others_findings(torvy, git, tmp_path, tool, argv,
                                                            read, bad, files):
    root = make_check_repo(tmp_path, git, config_of(default_linter(tool)), files)
    for name, data in bad.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "bad", cwd=root)
    expected = []
    for name in files:
        done = direct(tmp_path, root, argv, name)
        assert done.returncode in (0, 1), done.stdout + done.stderr
        expected += read(done, root)
    assert expected
    for name in bad:
        done = direct(tmp_path, root, argv, name)
        # What the row stands for: alone, the tool fails with nothing to read.
        assert done.returncode in (1, 2) and read(done, root) == [], done.stdout + done.stderr

    env = install_scripts(tmp_path, {})
    try:
        result, state = check_state(torvy, root, env)
        # Its format command may fail on the file as well.
        assert set(failed(state)) == set(bad), result.stdout + result.stderr
        assert issues(state, tool) == sorted(expected), result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


PRETTIER_FILES = {
    # The project's ignore file: its entry stays as it is, unreported.
    ".prettierignore": "vendor/\n",
    "vendor/lib.js": "const v = {a:1}\n",
    "my notes/a b.md": "#  Title\n\n*  one\n*  two\n",
    "docs/ok.md": "# Fine\n\n- one\n",
    "web/a.js": 'const a = {b:1,\n  c:"x"}\n',
    "web/c d.ts": "let t : number = 1\n",
    "web/ok.js": "export const ok = 1;\n",
    "conf/b.json": '{"a":1,\n"b":[1,2]}\n',
    "conf/e f.yaml": "k:   v\nl:\n    - 1\n",
    "style/s.css": "a{color:red}\n",
    "site/i.html": "<p>\nhi</p>\n",
    # Markdown, as its name says: as JSON it would change.
    "notes.md": '{"a":1}\n',
    "docs/more.md": "Text\n* a\n",
    "docs/sub/x y.md": "# X\n\n1)  one\n",
    "web/e.js": "if(a){b()}\n",
    "web/lib/f g.js": "export default function(){return 1}\n",
    "conf/g.json": "[1,\n2]\n",
    "conf/h.yml": "a: [1,2]\n",
}


def formatted_alone(tmp_path, root, name, command):
    """A formatter on one file by hand, reading it on standard input from the
    repository root."""
    env = isolated_env(tmp_path)
    env["PATH"] = f"{NPM_BIN}:{env['PATH']}"
    with open(root / name, "rb") as source:
        done = subprocess.run(command, cwd=root, env=env, stdin=source,
                              capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def prettier_alone(tmp_path, root, name):
    return formatted_alone(tmp_path, root, name, ["prettier", f"--stdin-filepath={name}"])


def test_prettier_formats_many_files_in_few_runs_as_it_formats_each_alone(torvy, git,
                                                                          tmp_path):
    root = make_check_repo(tmp_path, git, config_of(default_linter("prettier")),
                           PRETTIER_FILES)
    targets = [n for n in PRETTIER_FILES if not n.startswith(".")]
    formatted = {n: prettier_alone(tmp_path, root, n) for n in targets}
    changed = sorted(n for n in targets if formatted[n] != (root / n).read_bytes())
    assert {"vendor/lib.js", "docs/ok.md", "notes.md"}.isdisjoint(changed)
    assert "my notes/a b.md" in changed

    env, log = counting(tmp_path, "prettier")
    try:
        result, state = check_state(torvy, root, env, "--jobs=2")
        assert failed(state) == [], result.stdout + result.stderr
        assert sorted(i["file"] for i in state.get("unformattedFiles", [])) == changed, \
            result.stdout
        ran = runs(log, "--no-color")
        # Files of every kind share the runs: one a job, to keep both busy.
        assert 0 < ran <= 2, f"{ran} runs for {len(targets)} files"
        # The check rewrote only its sandbox's copies.
        assert git("status", "--porcelain", "--", ":!.torvy", cwd=root).stdout.strip() == ""

        result = torvy("fmt", "--all", "--no-progress", cwd=root, env=env)
        for name in targets:
            assert (root / name).read_bytes() == formatted[name], name
        _, state = check_state(torvy, root, env)
        assert state.get("unformattedFiles", []) == [], state

        # A file Prettier cannot parse fails alone; the others of its run
        # are still told apart.
        git("checkout", "-q", "--", ".", cwd=root)
        (root / "web" / "bad.js").write_text("const = 1\n")
        git("add", "-A", cwd=root)
        git("commit", "-q", "-m", "bad", cwd=root)
        result, state = check_state(torvy, root, env, "--cache=false")
        assert failed(state) == ["web/bad.js"], result.stdout + result.stderr
        assert sorted(i["file"] for i in state.get("unformattedFiles", [])) == changed, \
            result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


TAPLO_FILES = {
    # The project's rules: a file's path picks them.
    ".taplo.toml": "[formatting]\nalign_entries = true\n",
    "a.toml": "a  =  1\nbb = 2\n",
    "ok.toml": "ok = true\n",
    "my conf/b c.toml": '[ t ]\nx="y"\n',
    "sub/deep/d.toml": "list = [1,\n2]\n",
}


def taplo_alone(tmp_path, root, name):
    return formatted_alone(tmp_path, root, name, ["taplo", "format", "--colors", "never",
                                                  f"--stdin-filepath={name}", "-"])


def test_taplo_formats_many_files_in_few_runs_as_it_formats_each_alone(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, config_of(default_linter("taplo")), TAPLO_FILES)
    targets = [n for n in TAPLO_FILES if not n.startswith(".")]
    formatted = {n: taplo_alone(tmp_path, root, n) for n in targets}
    changed = sorted(n for n in targets if formatted[n] != (root / n).read_bytes())
    assert "ok.toml" not in changed and "my conf/b c.toml" in changed
    # The project's rule shows.
    assert formatted["a.toml"] == b"a  = 1\nbb = 2\n"

    env, log = counting(tmp_path, "taplo")
    try:
        result, state = check_state(torvy, root, env, "--jobs=2")
        assert failed(state) == [], result.stdout + result.stderr
        assert sorted(i["file"] for i in state.get("unformattedFiles", [])) == changed, \
            result.stdout
        ran = runs(log, "format")
        assert 0 < ran <= 2, f"{ran} runs for {len(targets)} files"
        # The check rewrote only its sandbox's copies.
        assert git("status", "--porcelain", "--", ":!.torvy", cwd=root).stdout.strip() == ""

        torvy("fmt", "--all", "--no-progress", cwd=root, env=env)
        for name in targets:
            assert (root / name).read_bytes() == formatted[name], name
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_node_linter_runs_once_per_processor_not_per_job(torvy_binary, torvy, git, tmp_path):
    """A start of Node is costly: a processor's worth of files goes to one run,
    however many jobs the check has."""
    files = spread([f"d{i // 4}/n{i}.md" for i in range(16)],
                   ["# T\n\nText.\n## Next\n", "#Bad\n\n* x\n+ y\n"])
    root = make_check_repo(tmp_path, git, config_of(default_linter("markdownlint")), files)
    env, log = counting(tmp_path, "markdownlint")
    full_env = isolated_env(tmp_path)
    full_env.update(env, TORVY_TELEMETRY="OFF")
    try:
        # One processor, eight jobs: the daemon this starts has the one too.
        result = subprocess.run(["taskset", "-c", "0", str(torvy_binary), "check", "--all",
                                 "--no-progress", "--output=json", "--jobs=8"],
                                cwd=root, env=full_env, capture_output=True, text=True,
                                timeout=300)
        last = result.stdout.strip().splitlines()[-1]
        state = json.loads(last[last.index("{"):])
        assert failed(state) == [], result.stdout + result.stderr
        assert {i["file"] for i in state["issues"] if i["linter"] == "markdownlint"} \
            == set(files), result.stdout
        assert runs(log, "--json") == 1
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_files_of_several_kinds_share_a_run_and_each_keeps_its_kind(torvy, git, tmp_path):
    """JavaScript and TypeScript go to one ESLint run; each finding still
    names the kind of file it was found in."""
    config = 'export default [{files: ["**/*.js", "**/*.ts"], rules: {semi: "error"}}];\n'
    files = {"eslint.config.mjs": config, "web/a.js": "let a = 1\n", "web/b c.ts": "let b = 1\n",
             "d.js": "export const d = 1;\n", "e.ts": "const e = 1\nexport {e};\n"}
    root = make_check_repo(tmp_path, git, config_of(default_linter("eslint")), files)
    env, log = counting(tmp_path, "eslint")
    try:
        # The second check reads the results the first one kept.
        for _ in range(2):
            result, state = check_state(torvy, root, env, "--jobs=1")
            assert failed(state) == [], result.stdout + result.stderr
            kinds = sorted((i["file"], i["code"], i.get("targetType"))
                           for i in state.get("issues", []) if i.get("linter") == "eslint")
            assert kinds == [("e.ts", "semi", "typescript"), ("web/a.js", "semi", "javascript"),
                             ("web/b c.ts", "semi", "typescript")], result.stdout
            assert runs(log, "--format") == 1
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
