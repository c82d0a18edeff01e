"""`torvy check` on small repositories whose linters report in SARIF, LSP
diagnostics and ESLint's JSON: the issues each report gives (file, line, rule
code, level), and the errors of broken reports. The default plugin's own
linters run in test_default_plugin.py."""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NPM_BIN = ROOT / ".cache" / "npm-tools" / "node_modules" / ".bin"

# An LSP diagnostic on 0-based lines.
def lsp_diagnostic(line, code, severity):
    return {"range": {"start": {"line": line, "character": 0},
                      "end": {"line": line, "character": 3}},
            "severity": severity, "code": code, "message": f"{code} here"}


LSP_OBJECT = json.dumps({"diagnostics": [lsp_diagnostic(0, "L1", "Warning"),
                                         lsp_diagnostic(1, "L2", "Error")]})
LSP_ARRAY = json.dumps([lsp_diagnostic(1, "L3", "Hint")])

SARIF_LOG = json.dumps({"version": "2.1.0", "runs": [{"results": [
    {"ruleId": "no space", "level": "warning", "message": {"text": "spaced"},
     "locations": [{"physicalLocation": {
         "artifactLocation": {"uri": "file://my%20dir/a.md"},
         "region": {"startLine": 2, "startColumn": 1, "endColumn": 3}}}]},
    {"ruleId": "quiet", "message": {"text": "suppressed"}, "suppressions": [{"kind": "inSource"}],
     "locations": [{"physicalLocation": {"artifactLocation": {"uri": "my%20dir/a.md"}}}]},
]}]})

DETEKT_LOG = json.dumps({"runs": [{"results": [
    {"ruleId": "detekt.style.MagicNumber", "level": "warning", "message": {"text": "magic"},
     "locations": [{"physicalLocation": {
         "artifactLocation": {"uri": "src/Main.java"},
         "region": {"startLine": 2, "startColumn": 5}}}]},
]}]})


def printing(text: str) -> str:
    return f"#!/bin/sh\ncat <<'EOF'\n{text}\nEOF\n"


def definition(name, files, run, output, codes="[0, 1]", extra=""):
    return f"""    - name: {name}
      files: [{files}]
      commands:
        - name: lint
          output: {output}
          run: {run}
          success_codes: {codes}
          read_output_from: stdout
          batch: false
          cache_results: false
{extra}"""


ESLINT_CONFIG = 'export default [{rules: {semi: "error", "no-unused-vars": "warn"}}];\n'
SARIF_FORMATTER = ROOT / ".cache" / "npm-tools" / "node_modules" / "@microsoft" / \
    "eslint-formatter-sarif" / "sarif.js"


def default_linter(name):
    """A linter of the default plugin, enabled as it stands."""
    return ("", name)


ROWS = [
    pytest.param(
        (definition("eslint-sarif", "javascript",
                    f"eslint --format {SARIF_FORMATTER} -- ${{target}}", "sarif",
                    extra="      direct_configs: [eslint.config.mjs]\n"), "eslint-sarif"),
        {"eslint.config.mjs": ESLINT_CONFIG, "web/a.js": "let a = 1\n"},
        {},
        [("web/a.js", 1, "no-unused-vars", "medium"), ("web/a.js", 1, "semi", "high")],
        id="eslint-sarif"),
    pytest.param(
        (definition("lsp-object", "markdown", "lspobj ${target}", "lsp_json"), "lsp-object"),
        {"notes.md": "one\ntwo\n"},
        {"lspobj": printing(LSP_OBJECT)},
        [("notes.md", 1, "L1", "medium"), ("notes.md", 2, "L2", "high")],
        id="lsp-json-object"),
    pytest.param(
        (definition("lsp-array", "markdown", "lsparr ${target}", "lsp_json"), "lsp-array"),
        {"notes.md": "one\ntwo\n"},
        {"lsparr": printing(LSP_ARRAY)},
        [("notes.md", 2, "L3", "low")],
        id="lsp-json-array"),
    pytest.param(
        (definition("sarif-uri", "markdown", "sarifout ${target}", "sarif_uri"), "sarif-uri"),
        {"my dir/a.md": "one\ntwo\n"},
        {"sarifout": printing(SARIF_LOG)},
        [("my dir/a.md", 2, "no-space", "medium")],
        id="sarif-uri"),
    pytest.param(
        (definition("detekt", "java", "gradle detekt", "detekt_gradle"), "detekt"),
        {"src/Main.java": "fun main() {\n    val x = 42\n}\n"},
        {"gradle": "#!/bin/sh\nmkdir -p build/reports/detekt\n"
                   f"cat > build/reports/detekt/detekt.sarif <<'EOF'\n{DETEKT_LOG}\nEOF\n"
                   "exit 1\n"},
        [("src/Main.java", 2, "detekt.style.MagicNumber", "medium")],
        id="detekt-gradle"),
]


def make_check_repo(tmp_path, git, config, files):
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(config)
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


def install_scripts(tmp_path, scripts) -> dict:
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, text in scripts.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    return {"PATH": f"{bin_dir}:{NPM_BIN}:{os.environ['PATH']}"}


def check_state(torvy, root, env, *args):
    result = torvy("check", "--all", "--no-progress", "--output=json", *args, cwd=root, env=env)
    assert result.stdout.strip(), result.stdout + result.stderr
    last = result.stdout.strip().splitlines()[-1]
    return result, json.loads(last[last.index("{"):])


def found(state):
    return sorted((i["file"], int(i.get("line", 0)), i.get("code", ""), i.get("level", "").lower().removeprefix("level_"))
                  for i in state.get("issues", []))


def config_of(linter):
    definitions, name = linter
    listed = f"  definitions:\n{definitions}" if definitions else ""
    return f"version: 0.1\nlint:\n{listed}  enabled: [{name}]\n"


@pytest.mark.parametrize("linter,files,scripts,expected", ROWS)
def test_reports_become_issues(torvy, git, tmp_path, linter, files, scripts, expected):
    config = config_of(linter)
    root = make_check_repo(tmp_path, git, config, files)
    env = install_scripts(tmp_path, scripts)
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == sorted(expected), result.stdout
        assert result.returncode == 1, result.stdout + result.stderr
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


@pytest.mark.parametrize("output,message", [
    ("not json", "Linter did not produce valid JSON"),
    (json.dumps([{**lsp_diagnostic(0, "X", "Warning"), "tags": [1]}]),
     "Linter did not produce valid LSP JSON, error was:\nAt /diagnostics/0 of "),
    (json.dumps([{k: v for k, v in lsp_diagnostic(0, "X", "Warning").items()
                  if k != "severity"}]), "invalid severity value: 0"),
])
def test_broken_lsp_reports_fail_the_linter(torvy, git, tmp_path, output, message):
    config = config_of((definition("lsp", "markdown", "lsp ${target}", "lsp_json"), "lsp"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": "one\n"})
    env = install_scripts(tmp_path, {"lsp": printing(output)})
    try:
        result, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        assert [f["name"] for f in failures] == ["lsp"], state
        details = failures[0]["message"] + Path(failures[0]["detailPath"]).read_text()
        # The report quotes the text, line feeds escaped.
        for part in message.split("\n"):
            assert part in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_eslint_fixes_apply(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, config_of(default_linter("eslint")),
                           {"eslint.config.mjs": ESLINT_CONFIG,
                            "web/a.js": "const a = 1\nconsole.log(a)\n"})
    env = install_scripts(tmp_path, {})
    try:
        result = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        assert (root / "web" / "a.js").read_text() == "const a = 1;\nconsole.log(a);\n", \
            result.stdout + result.stderr
        _, state = check_state(torvy, root, env)
        assert found(state) == []
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_eslint_without_its_dependencies_suggests_an_install(torvy, git, tmp_path):
    # CommonJS, whose loader reports "Cannot find module".
    config = 'module.exports = [require("eslint-plugin-missing")];\n'
    root = make_check_repo(tmp_path, git, config_of(default_linter("eslint")),
                           {"eslint.config.cjs": config, "package-lock.json": "{}\n",
                            "a.js": "let a = 1\n"})
    env = install_scripts(tmp_path, {})
    try:
        result, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        # The configuration file is a JavaScript target too; both runs fail
        # with the same words from eslint, so they share one row.
        assert [f["message"] for f in failures] == [
            "Oops! Something went wrong! :( (in 2 runs)"], state
        for failure in failures:
            assert failure["name"] == "eslint"
            details = Path(failure["detailPath"]).read_text()
            assert "Eslint could not resolve dependencies; try running `npm install`" \
                in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# A tab, "é" and an emoji before the findings, on each line that has one.
WIDE_TEXT = ("title\n"
             "\t\u00e9\U0001F600 bad\n"
             "\tx\t\U0001F600 \u00e9 bad and bad\n"
             "fine\n")

# A linter of its own that reports each "bad" in SARIF with a fix to "good",
# counting columns as the kind named in its first argument says; with "fix"
# as its third argument it prints the file as its own fix leaves it.
BADWORD = r'''#!/usr/bin/env python3
import json, sys
kind, path = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
if sys.argv[3:] == ["fix"]:
    sys.stdout.write(text.replace("bad", "good"))
    sys.exit(0)
def units(s):
    return len(s) if kind == "unicodeCodePoints" else len(s.encode("utf-16-le")) // 2
results = []
for number, line in enumerate(text.split("\n"), 1):
    at = line.find("bad")
    while at >= 0:
        column = units(line[:at]) + 1
        region = {"startLine": number, "startColumn": column,
                  "endLine": number, "endColumn": column + 3}
        results.append({
            "ruleId": "no-bad", "level": "warning", "message": {"text": "bad word"},
            "locations": [{"physicalLocation": {"artifactLocation": {"uri": path},
                                                "region": region}}],
            "fixes": [{"description": {"text": "say good"}, "artifactChanges": [{
                "artifactLocation": {"uri": path},
                "replacements": [{"deletedRegion": region,
                                  "insertedContent": {"text": "good"}}]}]}]})
        at = line.find("bad", at + 3)
run = {"tool": {"driver": {"name": "badword"}}, "results": results}
if kind != "default":
    run["columnKind"] = kind
print(json.dumps({"version": "2.1.0", "runs": [run]}))
'''


@pytest.mark.parametrize("kind", ["default", "utf16CodeUnits", "unicodeCodePoints"])
def test_sarif_fixes_after_wide_characters_match_the_tools_own_fix(torvy, git, tmp_path, kind):
    config = config_of((definition("badword", "markdown", f"badword {kind} ${{target}}",
                                   "sarif"), "badword"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": WIDE_TEXT})
    env = install_scripts(tmp_path, {"badword": BADWORD})
    own_fix = subprocess.run([str(tmp_path / "bin" / "badword"), kind, "notes.md", "fix"],
                             cwd=root, capture_output=True, check=True).stdout
    try:
        _, state = check_state(torvy, root, env)
        # Shown columns count bytes: "bad" is byte 8 of line 2.
        assert sorted((int(i["line"]), int(i["column"])) for i in state["issues"]) == \
            [(2, 9), (3, 12), (3, 20)], state
        result = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        assert (root / "notes.md").read_bytes() == own_fix, result.stdout + result.stderr
        _, state = check_state(torvy, root, env)
        assert found(state) == [] and not state.get("taskFailures"), state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_shellcheck_fixes_after_wide_characters_match_its_own_diff(torvy, git, tmp_path):
    script = ("#!/bin/sh\n"
              "\tcat $x | grep \u00e9$x\n"
              "\tx\t\U0001F600 \u00e9\techo $y \u00e9 $z\n")
    root = make_check_repo(tmp_path, git, config_of(default_linter("shellcheck")),
                           {"t.sh": script})
    env = install_scripts(tmp_path, {})
    expected_dir = tmp_path / "expected"
    expected_dir.mkdir()
    (expected_dir / "t.sh").write_text(script)
    # Its diff needs a UTF-8 locale to write "é".
    subprocess.run("LANG=C.UTF-8 shellcheck -f diff t.sh | patch -s -p1", shell=True,
                   cwd=expected_dir, check=True)
    expected = (expected_dir / "t.sh").read_bytes()
    assert expected != script.encode()
    try:
        result = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        assert (root / "t.sh").read_bytes() == expected, result.stdout + result.stderr
        _, state = check_state(torvy, root, env)
        assert not [i for i in state.get("issues", []) if i.get("code") == "SC1135"], state
        assert not state.get("taskFailures"), state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# flake8's pycodestyle checks (E, W) count columns in characters, its
# pyflakes checks (F) in bytes; shown columns count bytes.
WIDE_PYTHON = 's = "\u00e9\U0001F600";import os\nt = "\U0001F600\U0001F600" ;y=1\n'


def test_flake8_columns_after_wide_characters_point_at_their_characters(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, config_of(default_linter("flake8")),
                           {"wide.py": WIDE_PYTHON})
    env = install_scripts(tmp_path, {})
    lines = WIDE_PYTHON.splitlines()
    own = subprocess.run(["flake8", "--jobs=1", "wide.py"], cwd=root, capture_output=True,
                         text=True, env=env).stdout
    # The premise: one report mixes both units.
    assert "wide.py:1:9: E702" in own and "wide.py:1:14: F401" in own, own

    def at(line, text):
        """The 1-based byte column of `text` on 1-based `line`."""
        return len(lines[line - 1][:lines[line - 1].index(text)].encode()) + 1

    try:
        _, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        shown = {(i["code"], int(i["line"]), int(i["column"]))
                 for i in state["issues"] if i.get("linter") == "flake8"}
        assert {("E702", 1, at(1, ";")), ("F401", 1, at(1, "import")),
                ("E203", 2, at(2, " ;")), ("E702", 2, at(2, ";")),
                ("E225", 2, at(2, "=1"))} <= shown, state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


# A SARIF fix whose range ends between the two UTF-16 units of an emoji.
SPLITTING_SARIF = json.dumps({"version": "2.1.0", "runs": [{"results": [
    {"ruleId": "split", "level": "warning", "message": {"text": "split"},
     "locations": [{"physicalLocation": {"artifactLocation": {"uri": "notes.md"},
                                         "region": {"startLine": 2, "startColumn": 1}}}],
     "fixes": [{"artifactChanges": [{"artifactLocation": {"uri": "notes.md"}, "replacements": [
         {"deletedRegion": {"startLine": 2, "startColumn": 2, "endLine": 2, "endColumn": 4},
          "insertedContent": {"text": "x"}}]}]}]},
]}]})


def test_a_fix_that_splits_a_character_is_a_task_failure(torvy, git, tmp_path):
    config = config_of((definition("splitter", "markdown", "splitter ${target}", "sarif"),
                        "splitter"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": WIDE_TEXT})
    env = install_scripts(tmp_path, {"splitter": printing(SPLITTING_SARIF)})
    try:
        result = torvy("check", "--all", "--fix", "--no-progress", "--output=json",
                       cwd=root, env=env)
        assert result.returncode == 1, result.stdout + result.stderr
        assert (root / "notes.md").read_text() == WIDE_TEXT
        state = json.loads(result.stdout[result.stdout.index("{"):])
        failures = state.get("taskFailures", [])
        assert [f["name"] for f in failures] == ["splitter"], state
        details = failures[0]["message"] + Path(failures[0]["detailPath"]).read_text()
        assert "splits a character" in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


@pytest.mark.parametrize("output", ["sarif", "sarif_uri"])
def test_a_sarif_linter_that_prints_nothing_fails(torvy, git, tmp_path, output):
    config = config_of((definition("silent", "markdown", "silent ${target}", output), "silent"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": "one\n"})
    env = install_scripts(tmp_path, {"silent": "#!/bin/sh\nexit 0\n"})
    try:
        result, state = check_state(torvy, root, env)
        assert result.returncode == 1, result.stdout + result.stderr
        failures = state.get("taskFailures", [])
        assert [f["name"] for f in failures] == ["silent"], state
        details = failures[0]["message"] + Path(failures[0]["detailPath"]).read_text()
        assert "printed no SARIF log" in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


MISSING_FILE_SARIF = json.dumps({"version": "2.1.0", "runs": [{"results": [
    {"ruleId": "R1", "level": "warning", "message": {"text": "real"},
     "locations": [{"physicalLocation": {"artifactLocation": {"uri": "notes.md"},
                                         "region": {"startLine": 1, "startColumn": 1,
                                                    "endColumn": 4}}}]},
    {"ruleId": "R2", "level": "error", "message": {"text": "made up"},
     "locations": [{"physicalLocation": {"artifactLocation": {"uri": "nowhere.md"},
                                         "region": {"startLine": 3, "startColumn": 2,
                                                    "endColumn": 5}}}]},
]}]})


def test_a_finding_on_a_missing_file_keeps_the_targets_others(torvy, git, tmp_path):
    config = config_of((definition("mixed", "markdown", "mixed ${target}", "sarif"), "mixed"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": "one\n"})
    env = install_scripts(tmp_path, {"mixed": printing(MISSING_FILE_SARIF)})
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures") and not state.get("discards"), state
        issues = state.get("issues", [])
        assert [i.get("code") for i in issues if i.get("file") == "notes.md"] == ["R1"], state
        # Told as a non-blocking note of the whole run.
        told = [i for i in issues if i.get("file") == "."]
        assert [(i.get("code"), i.get("level")) for i in told] == [("R2", "LEVEL_NOTE")], state
        assert "nowhere.md, which does not exist" in told[0]["message"], state
        assert len(issues) == 2, state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_regex_messages_keep_bytes_that_are_no_utf8(torvy, git, tmp_path):
    extra = ('          parse_regex: "(?P<path>[^:]+):(?P<line>\\\\d+):(?P<col>\\\\d+): '
             '(?P<message>.*)"\n')
    config = config_of((definition("bytes", "markdown", "bytes ${target}", "regex", extra=extra),
                        "bytes"))
    root = make_check_repo(tmp_path, git, config, {"a.md": "one\ntwo\n"})
    env = install_scripts(tmp_path, {"bytes": "#!/bin/sh\nprintf 'a.md:2:1: bad \\377\\376 bytes end\\n'\nexit 1\n"})
    try:
        _, state = check_state(torvy, root, env)
        assert [i["message"] for i in state.get("issues", [])] == \
            ["bad \ufffd\ufffd bytes end"], state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_a_failed_preparation_is_a_task_failure(torvy, git, tmp_path):
    extra = "          prepare_run: prep\n"
    config = config_of((definition("prepared", "markdown", "true", "regex",
                                   extra=extra + '          parse_regex: "(?P<path>x)"\n'),
                        "prepared"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": "one\n"})
    env = install_scripts(tmp_path, {"prep": "#!/bin/sh\necho 'no toolchain here'\nexit 4\n"})
    try:
        result, state = check_state(torvy, root, env)
        assert result.returncode == 1, result.stdout + result.stderr
        failures = state.get("taskFailures", [])
        assert [(f["name"], f["message"]) for f in failures] == \
            [("prepared", "Failed to prepare prepared")], state
        details = Path(failures[0]["detailPath"]).read_text()
        assert "exit_code: 4" in details and "no toolchain here" in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_a_timed_out_linter_leaves_no_helper_running(torvy, git, tmp_path):
    pid_file = tmp_path / "helper.pid"
    # A wrapper that starts the real work as a child and waits for it.
    wrapper = f"#!/bin/sh\nsleep 300 &\necho $! > {pid_file}\nwait\n"
    config = config_of((definition("slow", "markdown", "slow ${target}", "regex",
                                   extra='          parse_regex: "(?P<path>x)"\n'
                                         '      run_timeout: 2s\n'), "slow"))
    root = make_check_repo(tmp_path, git, config, {"notes.md": "one\n"})
    env = install_scripts(tmp_path, {"slow": wrapper})
    helper = None
    try:
        result, state = check_state(torvy, root, env)
        failures = state.get("taskFailures", [])
        assert [f["name"] for f in failures] == ["slow"], state
        helper = int(pid_file.read_text())
        deadline = time.monotonic() + 10
        while alive(helper) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(helper), "the linter's helper survived its time-out"
    finally:
        if helper is not None and alive(helper):
            os.kill(helper, 9)
        torvy("daemon", "shutdown", cwd=root, env=env)


def alive(pid: int) -> bool:
    """Whether the process runs: a zombie waiting for its reaper counts as ended."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"
