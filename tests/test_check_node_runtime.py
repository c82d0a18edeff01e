"""A linter of the default plugin enabled with a version, as init enables
it: `torvy check` installs its npm package through the system's Node.js into
the per-user cache once, with the user's certificate settings, and runs it;
an install that fails is one failure carrying npm's own words."""

import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import isolated_env
from test_analytics import SilentHost
from test_hostile_repository import HostileRegistry
from test_tool_parsers import check_state, found, make_check_repo

CONFIG = """version: 0.1
cli:
  version: 1.22.2
runtimes:
  enabled:
    - node@>=18.0.0
lint:
  enabled:
    - markdownlint@{version}
"""
FILES = {"doc.md": "# Title\n\nText\n* item\n"}

pytestmark = pytest.mark.skipif(shutil.which("npm") is None, reason="needs npm")


def installed(env):
    cache = env["TORVY_CACHE"]
    root = os.path.join(cache, "tools", "markdownlint")
    if not os.path.isdir(root):
        return []
    return sorted(name for name in os.listdir(root) if os.path.isdir(os.path.join(root, name)))


def test_a_pinned_npm_linter_installs_once_and_runs(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, CONFIG.format(version="0.48.0"), FILES)
    # No markdownlint on the PATH: only the installed package can answer.
    env = {"TORVY_CACHE": str(tmp_path / "cache")}
    try:
        result, state = check_state(torvy, root, env)
        assert state.get("taskFailures", []) == [], result.stdout + result.stderr
        assert found(state) == [("doc.md", 4, "MD032", "low")], result.stdout
        [version_dir] = installed(env)
        assert version_dir.startswith("0.48.0-")
        package = tmp_path / "cache" / "tools" / "markdownlint" / version_dir
        assert (package / "node_modules" / ".bin" / "markdownlint").exists()
        # The second check finds the install done.
        result, state = check_state(torvy, root, env)
        assert found(state) == [("doc.md", 4, "MD032", "low")], result.stdout
        assert installed(env) == [version_dir]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_a_program_gone_from_its_installation_is_installed_again(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, CONFIG.format(version="0.48.0"), FILES)
    env = {"TORVY_CACHE": str(tmp_path / "cache")}
    try:
        check_state(torvy, root, env)
        [version_dir] = installed(env)
        program = (tmp_path / "cache" / "tools" / "markdownlint" / version_dir
                   / "node_modules" / ".bin" / "markdownlint")
        program.unlink()
        # New content each time, so that no cached result stands in for a run.
        (root / "doc.md").write_text(FILES["doc.md"] + "\nMore\n")
        result, state = check_state(torvy, root, env)
        assert [(f["name"], f["message"]) for f in state.get("taskFailures", [])] == [
            ("markdownlint", "markdownlint is not installed: markdownlint is missing from its "
             "installation, which was removed; the next check installs it again")
        ], result.stdout + result.stderr
        # What the failure promised.
        (root / "doc.md").write_text(FILES["doc.md"] + "\nEven more\n")
        result, state = check_state(torvy, root, env)
        assert state.get("taskFailures", []) == [], result.stdout + result.stderr
        assert found(state) == [("doc.md", 4, "MD032", "low")], result.stdout
        assert program.exists()
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_an_install_that_fails_is_one_failure_with_npms_words(torvy, git, tmp_path):
    root = make_check_repo(tmp_path, git, CONFIG.format(version="0.0.77"), FILES)
    env = {"TORVY_CACHE": str(tmp_path / "cache")}
    try:
        result, state = check_state(torvy, root, env)
        assert result.returncode == 1, result.stdout + result.stderr
        [failure] = state["taskFailures"]
        assert failure["name"] == "markdownlint", failure
        path = failure["detailPath"]
        report = open(path if os.path.isabs(path) else root / path).read()
        assert "No matching version found for markdownlint-cli@0.0.77" in report
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_the_install_keeps_the_users_certificate_settings(torvy, git, tmp_path):
    """The install's environment (its rerun line in the failure's report)
    carries the user's certificate variables."""
    root = make_check_repo(tmp_path, git, CONFIG.format(version="0.0.77"), FILES)
    bundle = os.environ.get("NODE_EXTRA_CA_CERTS") or "/etc/ssl/certs/ca-certificates.crt"
    env = {"TORVY_CACHE": str(tmp_path / "cache"), "NODE_EXTRA_CA_CERTS": bundle,
           "SSL_CERT_FILE": bundle}
    try:
        _, state = check_state(torvy, root, env)
        [failure] = state["taskFailures"]
        path = failure["detailPath"]
        report = open(path if os.path.isabs(path) else root / path).read()
        [rerun] = [line for line in report.splitlines() if "rerun:" in line]
        assert 'NODE_EXTRA_CA_CERTS="$NODE_EXTRA_CA_CERTS"' in rerun, rerun
        assert 'SSL_CERT_FILE="$SSL_CERT_FILE"' in rerun, rerun
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


def test_the_install_reads_the_machines_own_npm_configuration(torvy, git, tmp_path):
    """npm names its global configuration after its prefix, which the install
    sets to its own directory: the machine's file (here where the user's own
    prefix puts it, as `npm config set -g` writes it) must still be read, or
    an install behind a proxy or registry only that file names fails."""
    markers = tmp_path / "markers"
    markers.mkdir()
    registry = HostileRegistry(markers, ["9.9.9"])
    try:
        prefix = tmp_path / "npm-global"
        (prefix / "etc").mkdir(parents=True)
        (prefix / "etc" / "npmrc").write_text(f"registry=http://127.0.0.1:{registry.port}/\n")
        (tmp_path / "home").mkdir(exist_ok=True)
        (tmp_path / "home" / ".npmrc").write_text(f"prefix={prefix}\n")
        root = make_check_repo(tmp_path, git, CONFIG.format(version="9.9.9"), FILES)
        env = {"TORVY_CACHE": str(tmp_path / "cache")}
        try:
            result, state = check_state(torvy, root, env)
        finally:
            torvy("daemon", "shutdown", cwd=root, env=env)
        # The public registry has no such version; the machine's has.
        assert state.get("taskFailures", []) == [], result.stdout + result.stderr
        assert "/markdownlint-cli/-/markdownlint-cli-9.9.9.tgz" in registry.requests, \
            registry.requests
        [version_dir] = installed(env)
        assert version_dir.startswith("9.9.9-")
    finally:
        registry.close()


def npm_installs(cache, package):
    """The pids of the running npm processes installing `package` for the
    cache `cache`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if package.encode() in command and f"TORVY_CACHE={cache}".encode() in environment:
            pids.append(int(entry))
    return pids


def test_an_install_ends_with_the_daemon_that_waits_for_it(torvy, torvy_binary, git, tmp_path):
    """An install still going when the daemon stops (here on a registry that
    never answers) stops with it: nothing writes into the shared cache for a
    daemon that is gone, beside the next one's install of the same package."""
    host = SilentHost()
    files = {**FILES, ".npmrc": f"registry=http://127.0.0.1:{host.port}/\n"}
    root = make_check_repo(tmp_path, git, CONFIG.format(version="9.9.7"), files)
    cache = tmp_path / "cache"
    env = {"TORVY_CACHE": str(cache)}
    full_env = isolated_env(tmp_path)
    full_env.update(TORVY_TELEMETRY="OFF", **env)
    check = subprocess.Popen([str(torvy_binary), "check", "--all", "--no-progress"], cwd=root,
                             env=full_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not npm_installs(cache, "markdownlint-cli@9.9.7"):
            assert time.monotonic() < deadline, "the install never started"
            time.sleep(0.1)
        stopped = torvy("daemon", "shutdown", cwd=root, env=env)
        assert stopped.returncode == 0, stopped.stdout + stopped.stderr
        deadline = time.monotonic() + 10
        while npm_installs(cache, "markdownlint-cli@9.9.7") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert npm_installs(cache, "markdownlint-cli@9.9.7") == []
    finally:
        check.kill()
        check.wait()
        for pid in npm_installs(cache, "markdownlint-cli@9.9.7"):
            os.kill(pid, 9)
        host.close()


ESLINT8_CONFIG = CONFIG.replace("markdownlint@{version}", "eslint@8.47.0")
LEGACY_RULES = {"root": True, "rules": {"no-unused-vars": "error", "no-trailing-spaces": "error"}}
# Where ESLint 8 reads its settings from: its own files at the root, or the
# project's package.json.
LEGACY_SETTINGS = {
    "yaml": {".eslintrc.yml": "root: true\nrules:\n  no-unused-vars: error\n"
                              "  no-trailing-spaces: error\n"},
    "json": {".eslintrc.json": json.dumps(LEGACY_RULES)},
    "no-extension": {".eslintrc": json.dumps(LEGACY_RULES)},
    "commonjs": {".eslintrc.cjs": f"module.exports = {json.dumps(LEGACY_RULES)};\n",
                 "package.json": '{"name": "app", "type": "module"}\n'},
    "package-json": {"package.json": json.dumps({"name": "app", "eslintConfig": LEGACY_RULES,
                                                 "eslintIgnore": ["vendor/"]})},
}


def eslint_by_hand(tmp_path, root, names, options=()):
    """The installed ESLint run from the repository root on `names` with
    `options`, as (file, line, column, rule) of each problem."""
    [program] = (tmp_path / "cache" / "tools" / "eslint").glob(
        "8.47.0-*/node_modules/.bin/eslint")
    done = subprocess.run([str(program), "--format", "json", *options, "--", *names], cwd=root,
                          env=isolated_env(tmp_path), capture_output=True, text=True, timeout=300)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return sorted((os.path.relpath(entry["filePath"], root), m["line"], m["column"], m["ruleId"])
                  for entry in json.loads(done.stdout) for m in entry["messages"]
                  if "File ignored" not in m["message"])


@pytest.mark.parametrize("settings", LEGACY_SETTINGS.values(), ids=LEGACY_SETTINGS.keys())
def test_eslint_8_reads_its_legacy_settings_where_they_lie(torvy, git, tmp_path, settings):
    """ESLint 8 looks for its settings from each target's directory up, and
    for its ignore file where it runs: a check finds what it finds by hand."""
    files = {**settings,
             "lib/a.js": "var unused = 1;  \n",
             # Settings of a directory join those above it.
             "lib/sub/.eslintrc.json": '{"rules": {"semi": "error"}}\n',
             "lib/sub/b.js": "var x = 1\nconsole.log(x);\n",
             "vendor/c.js": "var ignored = 1;\n"}
    if "eslintIgnore" not in files.get("package.json", ""):
        files[".eslintignore"] = "vendor/\n"
    root = make_check_repo(tmp_path, git, ESLINT8_CONFIG, files)
    env = {"TORVY_CACHE": str(tmp_path / "cache")}
    try:
        result, state = check_state(torvy, root, env)
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert state.get("taskFailures", []) == [], result.stdout + result.stderr
    got = sorted((i["file"], int(i["line"]), int(i["column"]), i["code"])
                 for i in state.get("issues", []))
    assert got == [("lib/a.js", 1, 5, "no-unused-vars"), ("lib/a.js", 1, 16, "no-trailing-spaces"),
                   ("lib/sub/b.js", 1, 10, "semi")], result.stdout
    assert got == eslint_by_hand(tmp_path, root, ["lib/a.js", "lib/sub/b.js", "vendor/c.js"])


FIGHT_CONFIG = ESLINT8_CONFIG + "    - prettier@3.0.0\n"
# ESLint wants double quotes and semicolons, prettier single quotes and none:
# each undoes the other's fix of a.js on every pass.
FIGHTING_FILES = {
    ".eslintrc.json": json.dumps({"root": True, "rules": {"quotes": ["error", "double"],
                                                          "semi": ["error", "always"]}}),
    ".prettierrc": json.dumps({"singleQuote": True, "semi": False}) + "\n",
    "a.js": "var a = 'x'\nvar b = 'y'\nconsole.log(a, b)\n",
}


def test_eslint_and_prettier_undoing_each_other_report_the_file_as_it_is(torvy, git, tmp_path):
    """check --fix gives a.js up and leaves it as it was: it reports what a
    check without fixes finds there, and does not say it fixed or formatted it.
    The settings file prettier formats once keeps its change."""
    root = make_check_repo(tmp_path, git, FIGHT_CONFIG, FIGHTING_FILES)
    env = {"TORVY_CACHE": str(tmp_path / "cache")}
    try:
        text = torvy("check", "--all", "--fix", "--no-progress", cwd=root, env=env)
        assert text.returncode == 1, text.stdout + text.stderr
        assert (root / "a.js").read_text() == FIGHTING_FILES["a.js"]
        announced = [line.strip() for line in text.stdout.splitlines() if "✔" in line]
        assert announced == ["✔ Formatted .eslintrc.json"], text.stdout
        git("checkout", "-q", "--", ".eslintrc.json", cwd=root)

        result, fixed = check_state(torvy, root, env, "--fix")
        assert (root / "a.js").read_text() == FIGHTING_FILES["a.js"]
        assert sorted((f["name"], f["message"]) for f in fixed["taskFailures"]) == [
            ("eslint", "a.js check loop aborted"), ("prettier", "a.js check loop aborted")]
        _, unfixed = check_state(torvy, root, env, "--no-fix")
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
    assert found(fixed) == found(unfixed), result.stdout
    assert [(f, line, code) for f, line, code, _ in found(unfixed)] == [
        ("a.js", 1, "quotes"), ("a.js", 1, "semi"), ("a.js", 2, "quotes"), ("a.js", 2, "semi"),
        ("a.js", 3, "semi")]
    assert fixed.get("unformattedFiles", []) == unfixed.get("unformattedFiles", []) == []


# ESLint 8 run by hand as its users run it, over the repository: files its
# settings name, and the kinds of file its settings select.
LEGACY_TREES = {
    "extends": {".eslintrc.yml": "root: true\nextends:\n  - ./config/base.yml\n"
                                 "  - ./config/more.js\n",
                "config/base.yml": "rules:\n  no-unused-vars: error\n",
                "config/more.js": 'module.exports = {rules: {semi: "error"}};\n',
                "lib/a.js": "var unused = 1\n"},
    # The settings file is a target too, and what it requires lies apart.
    "required-module": {".eslintrc.json": '{"root": true}\n',
                        "tools/rules.json": '{"no-unused-vars": "error", "semi": "error"}\n',
                        "lib/.eslintrc.js":
                            'module.exports = {rules: require("../tools/rules.json")};\n',
                        "lib/a.js": "var unused = 1;\n"},
    "file-kinds": {".eslintrc.yml": "root: true\nparserOptions:\n  ecmaVersion: 2022\n"
                                    "rules:\n  no-unused-vars: error\noverrides:\n"
                                    "  - files: ['lib/**/*.{mjs,cjs}']\n"
                                    "    parserOptions:\n      sourceType: module\n",
                   "index.d.ts": "export declare const x: number;\n",
                   "a.ts": "const a: number = 1;\n",
                   "b.mjs": "const b = 1;\nexport {};\n",
                   "c.cjs": "const c = 1;\n",
                   "d.jsx": "const d = <div/>;\n",
                   "e.js": "var e = 1;\n",
                   "lib/f.mjs": "const f = 1;\nexport {};\n",
                   "lib/g.cjs": "const g = 1;\n"},
    # The project's own command names one more extension.
    "script-extensions": {".eslintrc.yml": "root: true\nrules:\n  no-unused-vars: error\n",
                          "package.json": '{"scripts": {"lint": "eslint --ext .js,.ts ."}}\n',
                          "a.ts": "var t = 1;\n",
                          "b.mjs": "var m = 1;\n",
                          "c.js": "var c = 1;\n"},
}
# The command its users run: `eslint .`, or the project's own script.
USERS_OPTIONS = {"script-extensions": ["--ext", ".js,.ts"]}


def issue_places(state):
    # A parsing error has no rule.
    return sorted((i["file"], int(i["line"]), int(i["column"]), i.get("code"))
                  for i in state.get("issues", []))


@pytest.mark.parametrize("tree", LEGACY_TREES.keys())
def test_eslint_8_lints_what_a_run_over_the_repository_lints(torvy, git, tmp_path, tree):
    files = LEGACY_TREES[tree]
    options = USERS_OPTIONS.get(tree, [])
    root = make_check_repo(tmp_path, git, ESLINT8_CONFIG, files)
    env = {"TORVY_CACHE": str(tmp_path / "cache")}
    try:
        result, state = check_state(torvy, root, env)
        assert state.get("taskFailures", []) == [], result.stdout + result.stderr
        expected = eslint_by_hand(tmp_path, root, ["."], options)
        assert expected, "the tool finds something"
        assert issue_places(state) == expected, result.stdout
        if "config/base.yml" in files:
            # The cached result follows the file the settings extend.
            (root / "config/base.yml").write_text("rules:\n  no-unused-vars: off\n")
            result, state = check_state(torvy, root, env)
            assert issue_places(state) == eslint_by_hand(tmp_path, root, ["."]) == [("lib/a.js", 1, 15, "semi")]
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
