"""`torvy check` on small repositories whose linters report in SARIF, LSP
diagnostics and ESLint's JSON: the issues each report gives (file, line, rule
code, level), and the errors of broken reports. The default plugin's own
linters run in test_default_plugin.py."""

import json
import os
import shutil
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
        # The configuration file is a JavaScript target too.
        assert sorted(f["message"] for f in failures) == ["a.js", "eslint.config.cjs"], state
        for failure in failures:
            assert failure["name"] == "eslint"
            details = Path(failure["detailPath"]).read_text()
            assert "Eslint could not resolve dependencies; try running `npm install`" \
                in details, details
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
