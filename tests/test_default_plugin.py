"""Every linter and formatter of the default plugin, run for real by
`torvy check` (and `torvy fmt` or `torvy check --fix` where it rewrites files)
on a small repository made from a fixture directory of tests/data/default_plugin."""

import subprocess
from pathlib import Path

import pytest
import yaml

from conftest import isolated_env
from test_tool_parsers import check_state, config_of, default_linter, found, install_scripts, \
    make_check_repo

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data" / "default_plugin"

FMT = ("fmt", "--all", "--no-progress")
FIX = ("check", "--all", "--fix", "--no-progress")

# Tools the row needs from Debian's packages even where another install of
# them comes first on the PATH.
DEBIAN_RUST = ("cargo", "cargo-clippy", "clippy-driver", "rustc")


def row(name, issues, rewrite=FMT, failures=(), urls=None, debian=(), cmake=False):
    """A row: the fixture directory `name` (and `name`.fixed, the files as the
    rewrite leaves them), the issues `torvy check` finds, the targets whose
    runs fail, the issues' documentation addresses."""
    return pytest.param(name, sorted(issues), rewrite, sorted(failures), urls, debian, cmake,
                        id=name)


ROWS = [
    row("shellcheck", [("bin/run.sh", 2, "SC2086", "low")]),
    # A script shfmt cannot parse is an issue and stays as it was.
    row("shfmt", [("bin/broken.sh", 3, "parse", "high")]),
    row("yamllint", [(".torvy/torvy.yaml", 1, "document-start", "medium"),
                     ("conf/app.yaml", 1, "document-start", "medium"),
                     ("conf/app.yaml", 2, "key-duplicates", "high"),
                     ("conf/app.yaml", 3, "brackets", "high")]),
    row("pylint", [("src/calc.py", 2, "W0611", "medium"), ("src/calc.py", 7, "E0602", "high")]),
    row("black", []),
    row("isort", []),
    row("flake8", [("src/tool.py", 1, "F401", "high"), ("src/tool.py", 2, "E225", "high")],
        urls=["https://www.flake8rules.com/rules/E225.html",
              "https://www.flake8rules.com/rules/F401.html"]),
    row("mypy", [("src/typed.py", 2, "return-value", "high"), ("src/typed.py", 5, "note", "note")]),
    row("bandit", [("src/shell.py", 1, "B404", "low"), ("src/shell.py", 5, "B602", "high"),
                   ("src/shell.py", 6, "B307", "medium")]),
    row("cppcheck", [("src/t.cc", 3, "arrayIndexOutOfBounds", "high"),
                     ("src/t.cc", 5, "uninitvar", "high")]),
    row("clang-tidy", [("src/main.cc", 4, "modernize-use-nullptr", "medium"),
                       ("src/main.cc", 5, "modernize-use-nullptr", "medium")],
        rewrite=FIX, cmake=True),
    # One run formats files under two styles, each from its own directory.
    row("clang-format", []),
    # Runs from the compile command's directory, build/.
    row("include-what-you-use", [("src/util.cc", 0, "incorrect-headers", "high")],
        rewrite=FIX, cmake=True),
    row("rubocop", [("lib/t.rb", 1, "Style/FrozenStringLiteralComment", "low"),
                    ("lib/t.rb", 1, "Naming/MethodParameterName", "low"),
                    ("lib/t.rb", 2, "Lint/UselessAssignment", "medium"),
                    ("lib/t.rb", 3, "Style/RedundantReturn", "low")]),
    row("sqlfluff", [("db/q.sql", 1, "L010", "medium")]),
    # man/page.1 is skipped by .codespellrc in the "./" form of codespell's own walk.
    row("codespell", [("docs/notes.txt", 1, "teh", "high"),
                      ("docs/notes.txt", 2, "recieved", "high")]),
    row("ansible-lint", [("playbooks/site.yml", 5, "risky-file-permissions", "high"),
                         ("playbooks/site.yml", 9, "command-instead-of-shell", "high"),
                         ("playbooks/site.yml", 9, "fqcn[action-core]", "high"),
                         ("playbooks/site.yml", 9, "name[missing]", "high"),
                         ("playbooks/site.yml", 9, "no-changed-when", "high")]),
    row("gofmt", []),
    row("eslint", [("web/a.js", 1, "no-unused-vars", "medium"), ("web/a.js", 1, "semi", "high")]),
    row("prettier", []),
    row("stylelint", [("web/a.css", 1, "color-no-invalid-hex", "high"),
                      ("web/a.css", 2, "block-no-empty", "high")]),
    row("markdownlint", [("docs/b.md", 4, "MD022", "low")]),
    # Formatting refuses the file that does not parse.
    row("taplo", [("conf/bad.toml", 2, "error", "high"), ("dup.toml", 3, "error", "high")],
        failures=["conf/bad.toml"]),
    # The module lives in proto/: buf runs there and names files from there.
    row("buf", [("proto/api/v1/a.proto", 3, "FIELD_LOWER_SNAKE_CASE", "high"),
                ("proto/api/v1/a.proto", 3, "MESSAGE_PASCAL_CASE", "high")],
        urls=["https://buf.build/docs/lint/rules/#field_lower_snake_case",
              "https://buf.build/docs/lint/rules/#message_pascal_case"]),
    row("buildifier", [("pkg/BUILD", 1, "load", "high")],
        urls=["https://github.com/bazelbuild/buildtools/blob/main/WARNINGS.md#load"]),
    row("rustfmt", [], debian=("rustfmt",)),
    row("clippy", [("demo/src/lib.rs", 2, "needless_return", "medium"),
                   ("demo/src/lib.rs", 6, "eq_op", "high")],
        rewrite=FIX, debian=DEBIAN_RUST),
    row("flawfinder", [("src/copy.c", 2, "FF1001", "high")]),
]


def fixture_files(directory: Path) -> dict:
    if not directory.is_dir():
        return {}
    return {str(p.relative_to(directory)): p.read_text()
            for p in sorted(directory.rglob("*")) if p.is_file()}


def debian_tools(tmp_path, tools) -> dict:
    """The test's PATH, with the named tools of /usr/bin first."""
    env = install_scripts(tmp_path, {})
    for tool in tools:
        if not Path("/usr/bin", tool).exists():
            pytest.fail(f"/usr/bin/{tool} is needed (scripts/setup installs it)")
        (tmp_path / "bin" / tool).symlink_to(Path("/usr/bin", tool))
    return env


def cmake_configure(tmp_path, root):
    subprocess.run(["cmake", "-S", str(root), "-B", str(root / "build"), "-G", "Ninja",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                   env=isolated_env(tmp_path), check=True, capture_output=True, timeout=120)
    assert (root / "build" / "compile_commands.json").is_file()


def repository_config(name, cmake):
    config = config_of(default_linter(name))
    if cmake:
        config = config.replace("lint:\n", "lint:\n  compile_commands: json\n"
                                           "  compile_commands_roots: [build]\n")
    return config


def untracked_or_changed(git, root):
    """What git sees changed, apart from the program's own state in .torvy."""
    lines = git("status", "--porcelain", "--untracked-files=all", cwd=root).stdout
    return [line for line in lines.splitlines() if not line[3:].startswith(".torvy/")]


def unformatted(state):
    return sorted(i["file"] for i in state.get("unformattedFiles", []))


@pytest.mark.parametrize("name,issues,rewrite,failures,urls,debian,cmake", ROWS)
def test_default_linter_on_its_fixture(torvy, git, tmp_path, name, issues, rewrite, failures,
                                       urls, debian, cmake):
    files = fixture_files(DATA / name)
    assert files, f"no fixture in {DATA / name}"
    root = make_check_repo(tmp_path, git, repository_config(name, cmake), files)
    if cmake:
        cmake_configure(tmp_path, root)
    env = debian_tools(tmp_path, debian)
    try:
        result, state = check_state(torvy, root, env)
        assert sorted(f["message"] for f in state.get("taskFailures", [])) == failures, state
        assert found(state) == issues, result.stdout
        # What a tool says of its run (cppcheck's "nofile" configurations
        # notice) names no file of the check to discard.
        assert state.get("discards", []) == [], state
        assert result.returncode == (1 if issues or unformatted(state) else 0), \
            result.stdout + result.stderr
        if urls is not None:
            assert sorted(i.get("issueUrl", "") for i in state["issues"]) == urls, state
        fixed = fixture_files(DATA / f"{name}.fixed")
        # A formatter reports each file its rewrite changes.
        if rewrite == FMT:
            assert unformatted(state) == sorted(p for p, t in fixed.items() if files[p] != t), \
                state
        # A check leaves the repository as it was: no build or cache output.
        assert untracked_or_changed(git, root) == [], result.stdout

        if not fixed:
            return
        result = torvy(*rewrite, cwd=root, env=env)
        for path, text in fixed.items():
            assert (root / path).read_text() == text, result.stdout + result.stderr
        unchanged = {p: t for p, t in files.items() if p not in fixed}
        for path, text in unchanged.items():
            assert (root / path).read_text() == text, path
        # Nothing is left to rewrite, and only what the rewrite cannot mend
        # is still reported.
        _, state = check_state(torvy, root, env)
        assert unformatted(state) == [], state
        assert set(found(state)) <= set(issues), state
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)


PLUGIN_LINTERS = ROOT / "torvy" / "cli" / "plugins" / "default_plugin" / "linters"


def test_every_definition_of_the_plugin_has_a_row():
    defined = sorted(p.name for p in PLUGIN_LINTERS.iterdir() if (p / "plugin.yaml").is_file())
    assert sorted(p.id for p in ROWS) == defined


def test_print_config_shows_the_plugin_without_a_network(torvy, git, tmp_path):
    """A repository holding only its configuration gets every definition,
    each stating its success codes and how to ask the tool its version."""
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    git("init", "-q", "-b", "main", cwd=root)
    # Every remote service is a closed loopback port (conftest).
    try:
        result = torvy("print-config", "--no-progress", cwd=root)
        assert result.returncode == 0, result.stdout + result.stderr
        config = yaml.safe_load(result.stdout)
    finally:
        torvy("daemon", "shutdown", cwd=root)
    definitions = {d["name"]: d for d in config["lint"]["definitions"]}
    file_types = {f["name"] for f in config["lint"]["files"]}
    for linter in sorted(p.name for p in PLUGIN_LINTERS.iterdir()):
        assert linter in definitions, sorted(definitions)
        definition = definitions[linter]
        assert definition["version_command"]["run"], linter
        assert definition["version_command"]["parse_regex"], linter
        assert set(definition["files"]) <= file_types, linter
        for command in definition["commands"]:
            assert command["success_codes"], (linter, command["name"])
            assert set(command.get("files", [])) <= file_types, (linter, command["name"])


@pytest.mark.parametrize("name", ["codespell", "isort"])
def test_enabled_at_system_runs_the_tool_on_the_path(torvy, git, tmp_path, name):
    """"@SYSTEM" names the installed tool as plainly as no version does."""
    (issues, rewrite) = next(p.values[1:3] for p in ROWS if p.id == name)
    files = fixture_files(DATA / name)
    config = f"version: 0.1\nlint:\n  enabled: [{name}@SYSTEM]\n"
    root = make_check_repo(tmp_path, git, config, files)
    env = install_scripts(tmp_path, {})
    try:
        result, state = check_state(torvy, root, env)
        assert not state.get("taskFailures"), state
        assert found(state) == issues, result.stdout
        fixed = fixture_files(DATA / f"{name}.fixed")
        if fixed:
            torvy(*rewrite, cwd=root, env=env)
            assert {p: (root / p).read_text() for p in fixed} == fixed
    finally:
        torvy("daemon", "shutdown", cwd=root, env=env)
