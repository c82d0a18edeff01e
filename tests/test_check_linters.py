"""`torvy check enable`, `disable`, `list` and `query` through the real program
and daemon, in a repository with shell, C++, Python and YAML files, the
default plugin's linters and a local plugin whose linter ships a
configuration file."""

import json
import os
from pathlib import Path

import pytest

from fake_backend import FakeBackend, calls

SHELL = "#!/bin/bash\necho \"$1\"\n"

# A linter with a version needs something to install from; enabling it
# downloads nothing, and the address is a closed loopback port anyway.
PLUGIN = """\
version: 0.1
downloads:
  - name: mylint
    downloads:
      - os: linux
        url: http://127.0.0.1:1/mylint-${version}.tar.gz
lint:
  definitions:
    - name: mylint
      files: [python, yaml]
      download: mylint
      known_good_version: 1.2.3
      direct_configs: [.mylintrc]
      commands:
        - name: lint
          output: pass_fail
          run: "true"
          success_codes: [0, 1]
"""

CONFIG = """\
version: 0.1
plugins:
  sources:
    - id: mine
      local: mine
      import_to_global: true
lint:
  enabled:
    - clang-format
  definitions:
    - name: anyfile
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: "true"
          success_codes: [0, 1]
    - name: retired
      files: [ALL]
      deprecated: replaced by anyfile
      commands:
        - name: lint
          output: pass_fail
          run: "true"
          success_codes: [0, 1]
"""


@pytest.fixture
def linters_repo(tmp_path, git, torvy):
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(CONFIG)
    (root / "mine").mkdir()
    (root / "mine" / "plugin.yaml").write_text(PLUGIN)
    (root / "mine" / ".mylintrc").write_text("strict: true\n")
    (root / "run.sh").write_text(SHELL)
    (root / "main.cc").write_text("int main() { return 0; }\n")
    for name in ["a.py", "b.py", "c.py"]:
        (root / name).write_text("x = 1\n")
    (root / "conf.yaml").write_text("a: 1\n")
    (root / "notes.txt").write_text("plain\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    yield root
    torvy("daemon", "shutdown", cwd=root)


# The daemon asks the backend and the code host for versions when a
# linter is enabled: the backend that is down of every test (a closed port
# would hold each enable for the client's channel wait) and closed loopback
# ports for the code host, unless a test serves them.
LOOPBACK = {"TORVY_GITHUB_API_URL": "http://127.0.0.1:1", "TORVY_GITHUB_URL": "http://127.0.0.1:1"}


@pytest.fixture
def coloured(torvy):
    def _coloured(*args, cwd, env=None):
        return torvy(*args, cwd=cwd, env={**LOOPBACK, **(env or {})})

    return _coloured


@pytest.fixture
def plain(coloured):
    """torvy with colour off, so that summaries compare as text."""

    def _plain(*args, cwd, env=None):
        return coloured(*args, cwd=cwd, env={"TORVY_CLI_COLOR": "false", **(env or {})})

    return _plain


def config_text(root):
    return (root / ".torvy" / "torvy.yaml").read_text()


def daemon_running(torvy, root) -> bool:
    return "Daemon running" in torvy("daemon", "status", cwd=root).stdout


def test_enable_a_linter_then_again(plain, linters_repo):
    first = plain("check", "enable", "shellcheck", cwd=linters_repo)
    assert first.returncode == 0, first.stdout + first.stderr
    assert first.stdout == "1 linter was enabled:\n  shellcheck\n"
    assert "shellcheck" in config_text(linters_repo)

    again = plain("check", "enable", "shellcheck", cwd=linters_repo)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout == "1 linter was enabled:\n  shellcheck (already enabled)\n"


def path_without(tmp_path, *hidden) -> str:
    """The PATH as one directory of links to its programs, less `hidden`."""
    bin_dir = tmp_path / "bin-without"
    bin_dir.mkdir()
    for directory in os.environ["PATH"].split(":"):
        if not Path(directory).is_dir():
            continue
        for program in Path(directory).iterdir():
            link = bin_dir / program.name
            if program.name not in hidden and not link.is_symlink():
                link.symlink_to(program)
    return str(bin_dir)


def test_enabling_a_tool_that_is_not_installed_says_how_to_get_it(plain, linters_repo,
                                                                  tmp_path):
    env = {"PATH": path_without(tmp_path, "shellcheck")}
    result = plain("check", "enable", "shellcheck", cwd=linters_repo, env=env)
    # Enabled as asked, with a warning that names the way to get the tool.
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ("1 linter was enabled:\n  shellcheck\n\n"
                             "! shellcheck is not installed (apt install shellcheck)\n")
    assert "shellcheck" in config_text(linters_repo)


def test_a_linter_without_a_source_is_enabled_without_its_known_good_version(
        plain, linters_repo):
    # It runs whatever the system has: the configuration takes no version for it.
    config = linters_repo / ".torvy" / "torvy.yaml"
    config.write_text(config.read_text().replace("  definitions:\n", """  definitions:
    - name: systemlint
      files: [ALL]
      known_good_version: 2.0.0
      commands:
        - name: lint
          output: pass_fail
          run: "true"
          success_codes: [0, 1]
""", 1))
    result = plain("check", "enable", "systemlint", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "1 linter was enabled:\n  systemlint\n"
    text = config_text(linters_repo)
    assert "- systemlint\n" in text and "systemlint@" not in text
    listed = plain("check", "list", cwd=linters_repo)
    assert listed.returncode == 0, listed.stdout + listed.stderr


def test_enable_with_a_version_and_a_created_configuration(plain, linters_repo):
    result = plain("check", "enable", "mylint", "clang-format", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    created = linters_repo / ".torvy" / "configs" / ".mylintrc"
    assert result.stdout == (
        "2 linters were enabled:\n"
        f"  mylint 1.2.3 (created {created})\n"
        "  clang-format (already enabled)\n")
    assert created.read_text() == "strict: true\n"
    assert "mylint@1.2.3" in config_text(linters_repo)


ESLINTRC = '{"root": true, "rules": {"no-unused-vars": "error"}}\n'


@pytest.mark.parametrize("files, version", [
    ({"package.json": '{"devDependencies": {"eslint": "8.47.0"}}'}, "8.47.0"),
    # The newest of ours that the range accepts, over a lock none of ours is.
    ({"package.json": '{"devDependencies": {"eslint": "^8.40.0"}}',
      "package-lock.json": json.dumps({"lockfileVersion": 3, "packages": {
          "": {}, "node_modules/eslint": {"version": "8.46.0"}}})}, "8.57.1"),
    # No version named: ESLint 8 still, the last that reads these settings.
    ({}, "8.57.1"),
], ids=["named", "locked", "unnamed"])
def test_enable_eslint_at_the_projects_version(plain, linters_repo, git, files, version):
    """Enabled at another major version, ESLint refuses the project's
    settings on every run; enable chooses as init does."""
    for name, text in {**files, ".eslintrc.json": ESLINTRC, "a.js": "var unused = 1;\n"}.items():
        (linters_repo / name).write_text(text)
    git("add", "-A", cwd=linters_repo)
    git("commit", "-q", "-m", "npm project", cwd=linters_repo)
    result = plain("check", "enable", "eslint", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == f"1 linter was enabled:\n  eslint {version}\n"
    assert f"- eslint@{version}\n" in config_text(linters_repo)


@pytest.mark.parametrize("args,expected", [
    (["nope"], "1 error enabling linters:\n  nope is not a defined linter\n"),
    (["shellcheck", "nope", "other"],
     "1 linter was enabled:\n  shellcheck\n\n2 errors enabling linters:\n"
     "  nope is not a defined linter\n  other is not a defined linter\n"),
])
def test_enable_undefined_names_fail(plain, linters_repo, args, expected):
    result = plain("check", "enable", *args, cwd=linters_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == expected


def test_enable_without_names_is_refused_by_the_daemon(plain, linters_repo):
    before = config_text(linters_repo)
    result = plain("check", "enable", cwd=linters_repo)
    assert result.returncode != 0, result.stdout + result.stderr
    assert "Must specify at least one linter to enable" in result.stdout
    assert "enabled:" not in result.stdout
    assert config_text(linters_repo) == before


def test_disable_a_linter_then_again(plain, linters_repo):
    first = plain("check", "disable", "clang-format", cwd=linters_repo)
    assert first.returncode == 0, first.stdout + first.stderr
    assert first.stdout == "1 linter was disabled:\n  clang-format\n"

    again = plain("check", "disable", "clang-format", "nope", cwd=linters_repo)
    assert again.returncode == 1, again.stdout + again.stderr
    assert again.stdout == ("1 linter was disabled:\n  clang-format (already disabled)\n\n"
                            "1 error disabling linters:\n  nope is not a defined linter\n")


@pytest.mark.parametrize("subcommand", [
    ["enable", "shellcheck"], ["disable", "clang-format"], ["list"],
])
def test_json_output_is_refused_before_the_daemon(torvy, coloured, linters_repo,
                                                  subcommand):
    before = config_text(linters_repo)
    result = coloured("--output=json", "check", *subcommand, cwd=linters_repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "--output=json is not valid for this subcommand" in result.stdout
    assert config_text(linters_repo) == before
    assert not daemon_running(torvy, linters_repo)


def test_list_marks_and_counts(plain, linters_repo):
    result = plain("check", "list", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "All linters:"
    assert "✔ clang-format (1 c++-source file)" in lines
    assert "◯ shellcheck (1 shell file)" in lines
    assert "◯ black (3 python files)" in lines
    assert "  gofmt" in lines
    # Deprecated definitions are left out; each linter has one line.
    assert not any("retired" in line for line in lines)
    names = [line[2:].split(" ")[0] for line in lines[1:-2]]
    assert names == sorted(names) and len(names) == len(set(names))
    assert lines[-2:] == ["", "Run torvy check enable <linter> to enable new linters"]
    assert "\x1b" not in result.stdout


@pytest.mark.parametrize("paths,expected", [
    (["a.py", "b.py", "c.py", "conf.yaml"],
     ["◯ mylint (3 python, 1 yaml file)", "◯ anyfile (4 files)"]),
    (["notes.txt"], ["◯ anyfile (1 file)", "  mylint", "✔ clang-format"]),
])
def test_list_counts_the_given_paths(plain, linters_repo, paths, expected):
    result = plain("check", *paths, "list", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in expected:
        assert line in result.stdout.splitlines(), result.stdout


@pytest.mark.parametrize("subcommand", ["list", "query"])
def test_a_missing_path_is_refused(plain, linters_repo, subcommand):
    result = plain("check", "gone.sh", subcommand, cwd=linters_repo)
    assert result.returncode != 0, result.stdout + result.stderr
    assert "'gone.sh' does not exist" in result.stdout
    assert "All linters" not in result.stdout and "[" not in result.stdout


def test_query_lists_changed_files_unless_all(plain, linters_repo):
    (linters_repo / "main.cc").write_text("int main() {return 1;}\n")
    (linters_repo / "run.sh").write_text(SHELL + "exit 0\n")
    (linters_repo / "notes.txt").write_text("changed\n")
    plain("check", "enable", "shellcheck", cwd=linters_repo)
    changed = plain("check", "query", cwd=linters_repo)
    assert changed.returncode == 0, changed.stdout + changed.stderr
    # Compact: one line, no blanks.
    assert changed.stdout.count("\n") == 1 and " " not in changed.stdout
    assert json.loads(changed.stdout) == [
        {"file": "main.cc", "linters": ["clang-format"]},
        {"file": "run.sh", "linters": ["shellcheck"]},
    ]

    everything = plain("check", "--all", "query", cwd=linters_repo)
    assert everything.returncode == 0, everything.stdout + everything.stderr
    files = {entry["file"]: entry["linters"] for entry in json.loads(everything.stdout)}
    assert files["main.cc"] == ["clang-format"] and files["run.sh"] == ["shellcheck"]
    # Files no enabled linter takes are not in the answer.
    assert "a.py" not in files


def test_query_without_changes_prints_an_empty_list(plain, linters_repo):
    result = plain("check", "query", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "[]\n"


def test_list_is_coloured_when_asked(coloured, linters_repo):
    result = coloured("--color", "check", "list", cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "\x1b[92m✔\x1b[0m clang-format" in result.stdout


def test_validated_versions_are_asked_for_unless_bypassed(plain, linters_repo, tmp_path):
    script = tmp_path / "backend-script.json"
    script.write_text(json.dumps({"GetLatestValidatedVersions": [
        {"response": {"results": [{"linter": "mylint", "version": "2.0.0"}]}}]}))
    servers = FakeBackend(tmp_path)
    try:
        address, log = servers.start(env={"FAKE_SCRIPT": str(script)})
        env = {"TORVY_API_ADDRESS": address}
        bypassed = plain("check", "enable", "--bypass-validated", "mylint", cwd=linters_repo,
                         env=env)
        assert bypassed.returncode == 0, bypassed.stdout + bypassed.stderr
        assert "  mylint 1.2.3 (created" in bypassed.stdout
        assert calls(log, "GetLatestValidatedVersions") == []

        disabled = plain("check", "disable", "mylint", cwd=linters_repo, env=env)
        assert disabled.returncode == 0, disabled.stdout + disabled.stderr
        validated = plain("check", "enable", "mylint", cwd=linters_repo, env=env)
        assert validated.returncode == 0, validated.stdout + validated.stderr
        # The copy made the first time is kept, so nothing is created now.
        assert validated.stdout == "1 linter was enabled:\n  mylint 2.0.0\n"
        asked = calls(log, "GetLatestValidatedVersions")
        assert len(asked) == 1 and '"linter":["mylint"]' in asked[0], asked
        assert "mylint@2.0.0" in config_text(linters_repo)
    finally:
        servers.stop()


@pytest.mark.parametrize("lists,args,enabled,disabled", [
    ("  enabled: [clang-format]\n", ["disable", "clang-format"], [], ["clang-format"]),
    ("  enabled:\n    - clang-format\n  disabled: [shellcheck]\n", ["enable", "shellcheck"],
     ["clang-format", "shellcheck"], []),
])
def test_a_flow_style_list_is_edited_and_still_loads(plain, linters_repo, lists, args, enabled,
                                                     disabled):
    import yaml
    config = linters_repo / ".torvy" / "torvy.yaml"
    config.write_text(CONFIG.replace("  enabled:\n    - clang-format\n", lists))
    result = plain("check", *args, cwd=linters_repo)
    assert result.returncode == 0, result.stdout + result.stderr
    lint = yaml.safe_load(config.read_text())["lint"]
    assert sorted(lint.get("enabled") or []) == enabled, config.read_text()
    assert sorted(lint.get("disabled") or []) == disabled, config.read_text()
    listed = plain("check", "list", cwd=linters_repo)
    assert listed.returncode == 0, listed.stdout + listed.stderr


def test_list_and_query_report_usage(plain, linters_repo):
    from test_analytics import Recorder, analytics_env
    segment, mixpanel = Recorder(), Recorder()
    try:
        env = analytics_env(segment, mixpanel)
        assert plain("check", "list", cwd=linters_repo, env=env).returncode == 0
        (linters_repo / "main.cc").write_text("int main() {return 1;}\n")
        assert plain("check", "query", cwd=linters_repo, env=env).returncode == 0
    finally:
        segment.close()
        mixpanel.close()
    tracks = {}
    for path, _, body in segment.requests:
        if path == "/v1/track":
            track = json.loads(body)
            tracks[track["event"]] = track["properties"]
    listed = tracks["check list"]
    assert listed["enabled_linters"] == ["clang-format"], listed
    assert "shellcheck" in listed["applicable_linters"]
    assert "clang-format" not in listed["applicable_linters"]
    assert float(listed["duration_ms"]) >= 0
    assert float(tracks["check query"]["query_results"]) == 1


def test_enable_and_disable_edit_a_flow_style_list(plain, linters_repo, git):
    config = config_text(linters_repo).replace(
        "lint:\n  enabled:\n    - clang-format\n",
        "lint:\n  enabled: [clang-format, anyfile]  # the team's\n")
    (linters_repo / ".torvy" / "torvy.yaml").write_text(config)
    enabled = plain("check", "enable", "shellcheck", cwd=linters_repo)
    assert enabled.returncode == 0, enabled.stdout + enabled.stderr
    assert enabled.stdout == "1 linter was enabled:\n  shellcheck\n"
    text = config_text(linters_repo)
    assert "  enabled: # the team's\n" in text
    for name in ("clang-format", "anyfile", "shellcheck"):
        assert f"    - {name}" in text, text

    disabled = plain("check", "disable", "anyfile", cwd=linters_repo)
    assert disabled.returncode == 0, disabled.stdout + disabled.stderr
    import yaml
    lint = yaml.safe_load(config_text(linters_repo))["lint"]
    assert lint["enabled"] == ["shellcheck", "clang-format"], lint
    assert lint["disabled"] == ["anyfile"], lint
    assert "  enabled: # the team's\n" in config_text(linters_repo)
    listed = plain("check", "list", cwd=linters_repo)
    assert listed.returncode == 0, listed.stdout + listed.stderr


def test_a_refused_enable_writes_nothing(plain, linters_repo):
    before = config_text(linters_repo)
    result = plain("check", "enable", "nosuchlinter", cwd=linters_repo)
    assert result.returncode == 1
    assert "nosuchlinter is not a defined linter" in result.stdout
    assert config_text(linters_repo) == before


def readme_zsh_definition() -> str:
    """The configuration the README gives for checking zsh scripts."""
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    section = readme[readme.index("## What Torvy does not do"):]
    lines = []
    for line in section[section.index("      lint:\n"):].splitlines():
        if line and not line.startswith("      "):
            break
        lines.append(line[6:])
    return "\n".join(lines).strip() + "\n"


def test_the_readmes_zsh_definition_checks_zsh_scripts(torvy, git, tmp_path):
    root = tmp_path / "zsh-repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\n" + readme_zsh_definition())
    (root / "fine.zsh").write_text("echo ${(U)1}\n")
    (root / "broken.zsh").write_text("if [[ -n $1\n")
    (root / "bin").mkdir()
    (root / "bin" / "tool").write_text("#!/bin/zsh\nfor x in 1; do\n")
    # Not a zsh script: left to the linters of its own type.
    (root / "run.sh").write_text("if [[ -n $1\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    try:
        result = torvy("check", "--all", "--no-progress", "--output=json", cwd=root)
        assert result.returncode == 1, result.stdout + result.stderr
        landing = json.loads(result.stdout)
        found = {(issue["file"], issue["linter"]) for issue in landing.get("issues", [])}
        assert found == {("broken.zsh", "zsh-syntax"), ("bin/tool", "zsh-syntax")}, landing
        assert int(landing["checkStats"]["fileCount"]) == 3, landing
        assert not landing.get("taskFailures"), landing
    finally:
        torvy("daemon", "shutdown", cwd=root)
