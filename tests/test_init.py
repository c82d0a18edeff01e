"""`torvy init` through the real program and its daemon, in throw-away git
repositories with files for several linters: the seed configuration with the
linters the files call for, the section comments, the ignore file, the
answers given by flags, on a pipe and on a terminal (tmux), single-player
mode and the editor's variant, the refusals, the login gate behind its
feature flag and the usage events."""

import json
import os
import shutil
import re
import subprocess
from pathlib import Path

import pytest

from conftest import isolated_env
from flag_service import FlagService
from release_site import ReleaseSite
from test_analytics import Recorder, analytics_env
from test_fix_loop import Tmux, start_in_tmux, tmux  # noqa: F401  (fixture)
from test_upgrade_apply import release_key, sign  # noqa: F401  (fixture)

GOLDEN = Path(__file__).parent / "golden"
ESC = "\x1b"
GITIGNORE = ("*out\n*logs\n*actions\n*notifications\n*tools\nplugins\nuser_torvy.yaml\n"
             "user.yaml\ntmp\n")
EXCLUDE_LINES = "# Torvy is in single player mode. See https://docs.torvy.dev/single-player\n/.torvy\n"
FILES = {
    "run.sh": "x=1\nif [ $x ]; then echo $x; fi\n",
    "src/a.py": "import os\n",
    # One of shfmt's own keys: the project formats its scripts with it.
    ".editorconfig": "[*.sh]\nswitch_case_indent = true\n",
}


# The hook actions of the default plugin, which init offers.
HOOK_ACTIONS = ["torvy-announce", "torvy-check-pre-push", "torvy-fmt-pre-commit"]


def golden_config(hooks=None):
    """The seed configuration; with `hooks` "enabled" or "disabled", the
    answer to the offer of the hook actions is in it too."""
    text = (GOLDEN / "init_torvy.yaml").read_text()
    listed = "".join(f"    - {name}\n" for name in HOOK_ACTIONS)
    if hooks == "enabled":
        return text.replace("  enabled:\n    - torvy-upgrade-available\n",
                            "  enabled:\n" + listed + "    - torvy-upgrade-available\n")
    if hooks == "disabled":
        return text.replace("actions:\n", "actions:\n  disabled:\n" + listed)
    return text


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def git(root, *args, env):
    subprocess.run(["git", *args], cwd=root, env=env, check=True, capture_output=True)


class Init:
    """A repository with a commit of `files` (FILES by default), its own home
    and cache; the daemons started in it are stopped at the end."""

    def __init__(self, tmp_path, binary, commit=True, files=None):
        self.tmp_path = tmp_path
        self.binary = binary
        self.root = tmp_path / "repo"
        self.root.mkdir()
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "off"
        git(self.root, "init", "-q", "-b", "main", env=self.env)
        for name, text in (FILES if files is None else files).items():
            path = self.root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        if commit:
            git(self.root, "add", "-A", env=self.env)
            git(self.root, "commit", "-q", "-m", "initial", env=self.env)
        self.daemon_dirs = {self.root}

    def __call__(self, *args, cwd=None, extra_env=None, input=""):
        env = dict(self.env)
        env.update(extra_env or {})
        cwd = cwd or self.root
        self.daemon_dirs.add(cwd)
        return subprocess.run([str(self.binary), *args], cwd=cwd, env=env, input=input,
                              capture_output=True, text=True, timeout=300)

    def config(self):
        return (self.root / ".torvy" / "torvy.yaml").read_text()

    def exclude(self):
        path = self.root / ".git" / "info" / "exclude"
        return path.read_text() if path.exists() else ""

    def stop(self):
        for directory in self.daemon_dirs:
            if (directory / ".torvy").is_dir():
                subprocess.run([str(self.binary), "daemon", "shutdown"], cwd=directory,
                               env=self.env, capture_output=True, timeout=60)


@pytest.fixture
def init(tmp_path, torvy_binary):
    repo = Init(tmp_path, torvy_binary)
    yield repo
    repo.stop()


@pytest.fixture
def services():
    segment, mixpanel = Recorder(), Recorder()
    yield segment, mixpanel
    segment.close()
    mixpanel.close()


def events(segment):
    return [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]


def test_yes_sets_the_repository_up_and_check_then_runs_with_it(init, services):
    segment, mixpanel = services
    result = init("init", "-y", "--no-progress", "--color=false",
                  extra_env=analytics_env(segment, mixpanel))
    assert result.returncode == 0, result.stdout + result.stderr
    assert init.config() == golden_config("enabled")
    assert (init.root / ".torvy" / ".gitignore").read_text() == GITIGNORE
    out = result.stdout
    assert "\n✔ 3 linters were enabled (.torvy/torvy.yaml)\n\n" in out
    assert "✔ Torvy is now managing your git hooks" in out
    assert "  bandit (1 python file)\n  shellcheck (1 shell file)\n  shfmt (1 shell file)\n" in out
    # The scan ran without a question; --color=false leaves no style.
    assert "Would you like" not in out
    # No key can be pressed on a pipe, so none is asked for.
    assert "Press spacebar" not in out
    assert "\nTorvy found: \n" in out
    assert ESC not in out
    assert "  ✖ 1 total lint issue" in out and "  ✔ no unformatted files" in out
    assert "Run torvy check {file/directory} to see specific results\n" in out
    assert "\nNext Steps\n\n 1. Read documentation\n" in out
    assert "Share Torvy with your team" not in out

    [event] = [e for e in events(segment) if e["event"].startswith("init")]
    assert event["event"] == "init"
    properties = event["properties"]
    assert properties["exit_code"] == "0"
    for linter in ("bandit", "shellcheck", "shfmt"):
        assert properties[f"enabled_linter_{linter}"] == "<empty>"
    assert properties["filetype_python"] == 1 and properties["filetype_shell"] == 1
    assert float(properties["command_duration_ms"]) > 100  # milliseconds, not seconds
    assert properties["prompt_git_hooks"] is True

    check = init("check", "--all", "--no-progress", "--color=false")
    assert check.returncode == 1, check.stdout + check.stderr
    assert "shellcheck/SC2148" in check.stdout


def test_a_scan_whose_formatter_fails_gives_no_all_clear(init, tmp_path):
    # clang-format passes init's trial run, then refuses every file of the scan.
    real = shutil.which("clang-format")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    mark = tmp_path / "tried"
    (bin_dir / "clang-format").write_text(
        f'#!/bin/sh\ncase "$1" in --version*) exec "{real}" "$@" ;; esac\n'
        f'if [ -e "{mark}" ]; then echo "clang-format: out of memory" >&2; exit 1; fi\n'
        f'touch "{mark}"\nexec "{real}" "$@"\n')
    (bin_dir / "clang-format").chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    (init.root / ".clang-format").write_text("BasedOnStyle: LLVM\n")
    for name in ("a.c", "b.c"):
        (init.root / name).write_text("int  main( ){return 0;}\n")
    git(init.root, "add", "-A", env=init.env)
    git(init.root, "commit", "-q", "-m", "c sources", env=init.env)
    result = init("init", "-y", "--no-progress", "--color=false", extra_env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "  clang-format (2 c-source files)\n" in result.stdout, result.stdout
    summary = result.stdout.split("\nTorvy found: \n", 1)[1].split("\n\n", 1)[0]
    assert "linter failure" in summary, summary
    assert "✔" not in summary, summary
    check = init("check", "--all", "--no-progress", "--output=json", extra_env=env)
    failures = json.loads(check.stdout).get("taskFailures", [])
    assert failures and {f["name"] for f in failures} == {"clang-format"}, failures


def test_no_answers_no_and_offers_no_scan(init):
    result = init("init", "--nocheck-sample", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "3 linters were enabled" in out
    for absent in ("Press spacebar", "Torvy found", "Run torvy check", "Would you like"):
        assert absent not in out
    assert init.config() == golden_config("disabled")


@pytest.mark.parametrize("args,message", [
    (["-y", "-n"], "cannot use --yes-to-all with --no-to-all"),
    (["-n", "-y"], "cannot use --yes-to-all with --no-to-all"),
    (["--check-sample", "--no-to-all"], "cannot use --yes-to-all with --no-to-all"),
    (["--force", "--allow-existing"], "cannot use --force with --allow-existing"),
])
def test_exclusive_options_are_refused_before_anything_runs(init, services, args, message):
    segment, mixpanel = services
    result = init("init", *args, extra_env=analytics_env(segment, mixpanel))
    assert result.returncode == 1
    assert f"✖ {message}" in plain(result.stdout + result.stderr)
    assert not (init.root / ".torvy").exists()
    assert not [e for e in events(segment) if e["event"].startswith("init")]


def write_existing(init, text="version: 0.1\n"):
    (init.root / ".torvy").mkdir(exist_ok=True)
    (init.root / ".torvy" / "torvy.yaml").write_text(text)


def test_an_existing_configuration(init):
    write_existing(init)
    result = init("init", "-n", "--color=false")
    assert result.returncode == 1
    assert result.stdout == (
        "✖ Torvy is already enabled in this repo\n"
        "Run `torvy check` to check your changes (`torvy check --all` checks every file). "
        "`torvy init --allow-existing` makes this no error, and `torvy init --force` writes a "
        "new .torvy/torvy.yaml.\n")
    result = init("init", "--allow-existing", "--color=false")
    assert result.returncode == 0
    assert result.stdout == "Torvy is already enabled in this repo\n"
    assert init.config() == "version: 0.1\n"


@pytest.mark.parametrize("answer,code,shared", [("y\n", 0, True), ("n\n", 1, False),
                                                # An ended input never says yes.
                                                ("", 1, False)])
def test_an_excluded_configuration_is_offered_for_sharing(init, answer, code, shared):
    write_existing(init)
    (init.root / ".git" / "info").mkdir(exist_ok=True)
    (init.root / ".git" / "info" / "exclude").write_text("keep-me\n" + EXCLUDE_LINES)
    # Asked even with -n.
    result = init("init", "-n", "--color=false", input=answer)
    assert result.returncode == code, result.stdout
    assert "is currently excluded from your Git repository. Would you like to add it?" in result.stdout
    if shared:
        assert result.stdout.endswith("✔ Torvy is now being shared with the rest of your repository.\n")
        assert init.exclude() == "keep-me\n"
    else:
        assert "✖ Torvy is already enabled in this repo\nRun `torvy check`" in result.stdout
        assert init.exclude() == "keep-me\n" + EXCLUDE_LINES


def test_force_rewrites_the_seed_and_keeps_the_users_ignore_lines(init):
    write_existing(init, "version: 0.1\n# hand edited\nlint:\n  enabled: [nothing]\n")
    (init.root / ".torvy" / ".gitignore").write_text("my-notes\ntmp\n")
    result = init("init", "--force", "-n", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    # Declined, the hook actions are not offered again.
    assert init.config() == golden_config("disabled")
    assert (init.root / ".torvy" / ".gitignore").read_text() == "my-notes\ntmp\n" + \
        "".join(line + "\n" for line in GITIGNORE.splitlines() if line != "tmp")


NOT_IN_A_REPOSITORY = ("✖ Not in a git repository: run 'git init' to make one, then "
                       "'torvy init'.\n")


def test_places_where_init_does_not_run(init, tmp_path, services):
    segment, mixpanel = services
    env = analytics_env(segment, mixpanel)
    sub = init.root / "src"
    result = init("init", "-n", "--color=false", cwd=sub, extra_env=env)
    assert result.returncode == 1
    assert result.stdout == "✖ Torvy can only init if it's run at the root of a git repo\n"
    outside = tmp_path / "plain"
    outside.mkdir()
    result = init("init", "-n", "--color=false", cwd=outside, extra_env=env)
    assert result.returncode == 1
    assert result.stdout == NOT_IN_A_REPOSITORY
    result = init("init", "--vscode", "--color=false", cwd=outside, extra_env=env)
    assert result.returncode == 1
    assert result.stdout == ("✖ Please run `torvy init` to initialize Torvy (cannot initialize "
                             "silently here).\n")
    assert not (init.root / ".torvy").exists() and not (outside / ".torvy").exists()
    assert not [e for e in events(segment) if e["event"].startswith("init")]


def test_a_repository_without_a_commit(tmp_path, torvy_binary):
    repo = Init(tmp_path, torvy_binary, commit=False)
    result = repo("init", "-y", "--color=false")
    assert result.returncode == 1
    assert result.stdout.startswith(
        "✖ No committed files in repo, unable to analyze files. `torvy init` enables linters "
        "automatically based on the contents of your repo")
    assert not (repo.root / ".torvy" / "torvy.yaml").exists()


def test_vscode_sets_up_single_player_mode_silently(init, services):
    segment, mixpanel = services
    result = init("init", "--vscode", "--no-progress", "--color=false",
                  extra_env=analytics_env(segment, mixpanel))
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert init.exclude().endswith(EXCLUDE_LINES)
    assert "3 linters were enabled" in out
    assert " 1. Share Torvy with your team\n    Torvy is currently in single-player mode.\n" in out
    for absent in ("Press spacebar", "Torvy found", "Run torvy check", "Read documentation"):
        assert absent not in out
    # No actions were offered: the configuration has no actions section.
    assert "actions:" not in init.config()
    names = [e["event"] for e in events(segment) if e["event"].startswith("init")]
    assert names == ["init-vscode-requested", "init", "init-vscode"]
    init_event, vscode_event = [e for e in events(segment) if e["event"] in ("init", "init-vscode")]
    assert init_event["properties"]["exit_code"] == "0"
    assert "prompt_git_hooks" not in init_event["properties"]
    for key in ("exit_code", "enabled_linter_shfmt", "filetype_shell"):
        assert vscode_event["properties"][key] == init_event["properties"][key]


def test_single_player_mode_keeps_the_standard_steps(init):
    result = init("init", "--single-player-mode", "-n", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    assert init.exclude().endswith(EXCLUDE_LINES)
    assert " 1. Read documentation\n" in result.stdout
    # Already initialised and excluded: the re-share question comes next time.
    again = init("init", "--single-player-mode", "-n", "--color=false", input="n\n")
    assert again.returncode == 1
    assert "Would you like to add it?" in again.stdout


def test_lock_reads_the_release_digests(init):
    version_dir = Path(init.env["XDG_CACHE_HOME"]) / "torvy" / "cli" / "1.22.2-linux-x86_64"
    # A release build without its version file and no release site to ask
    # says why it cannot pin, before writing.
    result = init("init", "--lock", "-n", "--color=false")
    assert result.returncode == 1
    assert ("✖ Cannot pin the release digests with --lock: this Torvy (1.22.2) was not "
            "installed by the launcher, and the signed release information could not be "
            "read: ") in result.stdout
    assert not (init.root / ".torvy" / "torvy.yaml").exists()
    version_dir.mkdir(parents=True)
    platforms = ["linux_x86_64", "darwin_x86_64", "darwin_arm64", "windows_x86_64",
                 "linux_arm64", "mingw_x86_64"]
    (version_dir / "version").write_text(
        "sha256:\n" + "".join(f"  {p}: {str(i) * 64}\n" for i, p in enumerate(platforms)))
    result = init("init", "--lock", "-n", "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    config = init.config()
    for i, platform in enumerate(platforms):
        assert f"    {platform}: {'%d' % i * 64}\n" in config or \
               f"    {platform}: \"{'%d' % i * 64}\"\n" in config, config


HOOK_QUESTION = ("→ Would you like Torvy to manage your git hooks and enable some built-in "
                 "hooks? (Y/n):")


LOCK_PLATFORMS = ["linux_x86_64", "darwin_x86_64", "darwin_arm64", "windows_x86_64",
                  "linux_arm64", "mingw_x86_64"]


@pytest.mark.parametrize("announced", ["1.22.2", "1.30.0"])
def test_lock_of_a_program_built_from_source_asks_the_release_site(init, release_key,
                                                                   announced):
    private, public = release_key
    info = (f"version: {announced}\nsha256:\n"
            + "".join(f"  {p}: {'%x' % (i + 10) * 64}\n" for i, p in enumerate(LOCK_PLATFORMS)))
    site = ReleaseSite()
    site.files["latest"] = (info.encode(), sign(info.encode(), private))
    try:
        result = init("init", "--lock", "-n", "--no-progress", "--color=false",
                      extra_env={"TORVY_RELEASE_URL": site.url,
                                 "TORVY_RELEASE_KEY_FILE": str(public)})
    finally:
        site.close()
    assert site.requests == ["latest"]
    if announced == "1.22.2":
        assert result.returncode == 0, result.stdout + result.stderr
        config = init.config()
        for i, platform in enumerate(LOCK_PLATFORMS):
            assert f"{platform}: {'%x' % (i + 10) * 64}" in config.replace('"', ""), config
    else:
        assert result.returncode == 1
        assert ("✖ Cannot pin the release digests with --lock: this Torvy (1.22.2) was not "
                "installed by the launcher, and the signed release information on the "
                "release site is for 1.30.0.") in result.stdout
        assert not (init.root / ".torvy" / "torvy.yaml").exists()


@pytest.mark.parametrize("source", ["version file", "release site"])
def test_lock_says_which_platforms_the_release_information_lacks(init, release_key, source):
    private, public = release_key
    digests = "".join(f"  {p}: {'a' * 64}\n" for p in LOCK_PLATFORMS
                      if p not in ("linux_arm64", "mingw_x86_64"))
    site = ReleaseSite()
    extra_env = {}
    if source == "version file":
        version_dir = Path(init.env["XDG_CACHE_HOME"]) / "torvy" / "cli" / "1.22.2-linux-x86_64"
        version_dir.mkdir(parents=True)
        (version_dir / "version").write_text("sha256:\n" + digests)
        named = f"{version_dir / 'version'} has no sha256 for linux_arm64, mingw_x86_64"
    else:
        info = ("version: 1.22.2\nsha256:\n" + digests).encode()
        site.files["latest"] = (info, sign(info, private))
        extra_env = {"TORVY_RELEASE_URL": site.url, "TORVY_RELEASE_KEY_FILE": str(public)}
        named = "the signed release information has no sha256 for linux_arm64, mingw_x86_64"
    try:
        result = init("init", "--lock", "-n", "--no-progress", "--color=false",
                      extra_env=extra_env)
    finally:
        site.close()
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"✖ Cannot pin the release digests with --lock: {named}" in result.stdout, \
        result.stdout
    assert "Internal error" not in result.stdout
    assert not (init.root / ".torvy" / "torvy.yaml").exists()


def run_in_tmux(tmux, init, args, extra_env=None):
    tmux.env.update(init.env)
    tmux.env.update(extra_env or {})
    start_in_tmux(tmux, init.binary, init.root, args)


def test_a_terminal_is_asked_and_the_space_bar_ends_the_scan(tmux, init, tmp_path):
    # A linter that takes its time in the scan, so that the scan is still
    # running; init's look at it before (its version, a trial run) gets the
    # real one, as slow there it would only hold the questions up.
    bin_dir = tmp_path / "slow"
    bin_dir.mkdir()
    scanning = tmp_path / "scanning"
    (bin_dir / "bandit").write_text(
        f"#!/bin/sh\nif [ -e {scanning} ]; then sleep 30; exit; fi\n"
        f"exec {shutil.which('bandit')} \"$@\"\n")
    (bin_dir / "bandit").chmod(0o755)
    run_in_tmux(tmux, init, "init --no-progress",
                {"PATH": f"{bin_dir}:{init.env['PATH']}"})
    tmux.wait_for(HOOK_QUESTION, limit=120)
    tmux.keys("n", "Enter")
    tmux.wait_for("→ Would you like Torvy to scan your repo for issues? (Y/n):", limit=120)
    scanning.touch()
    tmux.keys("Enter")
    tmux.wait_for("Press spacebar to skip checks")
    tmux.keys("Space")
    screen = tmux.wait_for("EXIT=", limit=25)
    assert "EXIT=0" in screen
    assert "Repo scan cancelled" in screen
    assert "Run torvy check {file/directory} to see specific results" in screen
    assert screen.index("Repo scan cancelled") < screen.index("Next Steps")


def test_a_terminal_that_answers_no_gets_the_hint(tmux, init):
    run_in_tmux(tmux, init, "init --no-progress")
    tmux.wait_for(HOOK_QUESTION, limit=120)
    tmux.keys("n", "Enter")
    tmux.wait_for("→ Would you like Torvy to scan your repo for issues? (Y/n):", limit=120)
    tmux.keys("n", "Enter")
    screen = tmux.wait_for("EXIT=")
    assert "EXIT=0" in screen
    assert "Press spacebar" not in screen and "Torvy found" not in screen
    assert "Run torvy check {file/directory} to see specific results" in screen


@pytest.mark.parametrize("flag", [True, False])
def test_the_login_gate_follows_its_flag(tmux, init, services, flag):
    segment, mixpanel = services
    flags = FlagService({"enableCliRequireLogin": flag})
    try:
        env = analytics_env(segment, mixpanel, TORVY_TELEMETRY="prod",
                            TORVY_FEATURE_FLAG_URL=flags.url,
                            TORVY_FEATURE_FLAG_MOBILE_KEY_PROD="mob-e2e")
        run_in_tmux(tmux, init, "init -n --no-progress", env)
        screen = tmux.wait_for("EXIT=", limit=120)
    finally:
        flags.close()
    assert "EXIT=0" in screen
    names = [e["event"] for e in events(segment) if e["event"].startswith("init")]
    if flag:
        assert "Welcome to Torvy!" in screen and "Sign up or log in" in screen
        assert names == ["init-login-started", "init-login", "init"]
        login = [e for e in events(segment) if e["event"] == "init-login"][0]["properties"]
        # The backend is unreachable: the login fails and init goes on.
        assert login["status"] == "error" and login["error_message"]
    else:
        assert "Welcome to Torvy!" not in screen
        assert names == ["init"]
    assert "3 linters were enabled" in screen


def test_force_outside_git_sets_the_directory_itself_up(init, tmp_path):
    outside = tmp_path / "plain"
    outside.mkdir()
    (outside / "run.sh").write_text(FILES["run.sh"])
    result = init("init", "--force", "-n", "--no-progress", "--color=false", cwd=outside)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "  shellcheck (1 shell file)\n" in result.stdout
    config = (outside / ".torvy" / "torvy.yaml").read_text()
    assert "    - shellcheck\n" in config
    assert (outside / ".torvy" / ".gitignore").read_text() == GITIGNORE


def repository_state(init):
    """What a user sees of the repository: the working tree and git's own
    settings, exclude entries and hooks (git's object store left out)."""
    files = {}
    for path in sorted(init.root.rglob("*")):
        relative = path.relative_to(init.root)
        if relative.parts[0] == ".git" and relative.parts[1:2] not in (
                ("config",), ("info",), ("hooks",)):
            continue
        files[str(relative)] = path.read_bytes() if path.is_file() else None
    status = subprocess.run(["git", "status", "--porcelain", "--ignored"], cwd=init.root,
                            env=init.env, capture_output=True, text=True, check=True)
    return files, status.stdout


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("mode", [[], ["--single-player-mode"]])
def test_deinit_after_init_leaves_the_repository_as_it_was(init, mode):
    before = repository_state(init)
    result = init("init", "-y", *mode, "--no-progress", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    check = init("check", "--all", "--no-progress", "--color=false")
    assert check.returncode == 1, check.stdout + check.stderr
    cache = Path(init("cache").stdout.strip())
    assert cache.is_dir()
    daemon = int((cache / "server.pid").read_text())
    assert alive(daemon), "check runs through the repository's daemon"
    assert repository_state(init) != before

    result = init("deinit", "-y", "--color=false")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Deinit completed with failures." not in result.stdout
    assert repository_state(init) == before
    assert not cache.exists()
    assert not alive(daemon)
    # The repository is no longer set up.
    again = init("deinit", "-y", "--color=false")
    assert again.returncode == 1
    assert "Please run 'torvy init'" in again.stdout


def enabled_linters(config):
    block = config.split("lint:\n  enabled:\n", 1)[1]
    return [line.strip()[2:].split("@")[0] for line in block.splitlines()
            if line.startswith("    - ")]


BLACK_TABLE = '[tool.black]\nline-length = 100\n'
ISORT_PLAIN = '[tool.isort]\nknown_first_party = ["app"]\n'
ISORT_BLACK = '[tool.isort]\nprofile = "black"\n'
PRE_COMMIT = """repos:
  - repo: https://github.com/codespell-project/codespell
    rev: v2.2.6
    hooks:
      - id: codespell
        args: [--ignore-words-list=crate]
  - repo: https://github.com/adrienverge/yamllint
    rev: v1.35.1
    hooks:
      - {id: yamllint, args: [--strict]}
  - repo: local
    hooks:
      - id: flake8-docs
        name: not flake8 itself
        entry: ./docs.sh
        language: script
"""
NOT_INSTALLED = "not enabled: shellcheck is not installed (apt install shellcheck)"
NO_NODE = ("not enabled: markdownlint is not installed (Torvy installs it with Node.js and npm: "
           "apt install nodejs npm)")
NEEDS_DATABASE = "not enabled: clang-tidy needs a compile-commands database"
ISORT_FIGHT = 'not enabled: isort would undo black\'s formatting: its settings lack profile = "black"'
# A key clang-format does not know: it refuses the file and formats nothing.
BAD_CLANG_FORMAT = "BasedOnStyle: Google\nNoSuchKeyOfClangFormat: true\n"
REFUSED = "not enabled: clang-format fails on a.cc with this repository's settings:"


@pytest.mark.parametrize("files, hidden, want, unwanted, notes", [
    # A pyproject.toml of packaging only is no sign of black or isort.
    ({"pyproject.toml": '[project]\nname = "app"\n[tool.ruff.lint.isort]\nx = 1\n'}, (),
     [], ["black", "isort", "sqlfluff", "taplo"], []),
    ({".taplo.toml": "[formatting]\nalign_entries = true\n"}, (), ["taplo"], [], []),
    ({"pyproject.toml": BLACK_TABLE}, (), ["black"], ["isort"], []),
    # Their settings read, .editorconfig and setup.cfg say nothing of isort.
    ({".editorconfig": "root = true\n[*]\nindent_size = 2\n",
      "setup.cfg": "[metadata]\nname = app\n"}, (),
     ["shellcheck"], ["isort", "flake8", "codespell", "shfmt"], []),
    ({".isort.cfg": "[settings]\nline_length = 100\n"}, (), ["isort"], ["black"], []),
    ({"tox.ini": "[tox]\nenvlist = py3\n[flake8]\nmax-line-length = 100\n"}, (),
     ["flake8"], ["isort"], []),
    # A table below the tool's own name is the tool's too.
    ({"pyproject.toml": "[tool.pylint.format]\nmax-line-length = 100\n"}, (), ["pylint"], [], []),
    # With black, isort's default profile would fight it.
    ({"pyproject.toml": BLACK_TABLE + ISORT_PLAIN}, (), ["black"], ["isort"], [ISORT_FIGHT]),
    ({"pyproject.toml": BLACK_TABLE + ISORT_BLACK}, (), ["black", "isort"], [], []),
    ({"pyproject.toml": BLACK_TABLE, "setup.cfg": "[isort]\nprofile=black\n"}, (),
     ["black", "isort"], [], []),
    # The tools that the project's pre-commit hooks run; the file is only read.
    ({".pre-commit-config.yaml": PRE_COMMIT}, (), ["codespell", "yamllint"], ["flake8"], []),
    ({".pre-commit-config.yaml": "repos: [\n"}, (), [], ["codespell"], []),
    # A tool that is not on the PATH is named with the way to get it.
    ({}, ("shellcheck",), [], ["shellcheck"], [NOT_INSTALLED]),
    # npm packages need Node.js and npm to be installed by Torvy.
    ({"doc.md": "# Title\n"}, ("node", "npm"), [], ["markdownlint"], [NO_NODE]),
    # clang-tidy reads its compile commands from a database.
    ({".clang-tidy": "Checks: modernize-*\n", "a.cc": "int x;\n"}, (), [], ["clang-tidy"],
     [NEEDS_DATABASE]),
    ({".clang-tidy": "Checks: modernize-*\n", "a.cc": "int x;\n",
      "build/compile_commands.json": "[]\n"}, (), ["clang-tidy"], [], []),
    # A tool that cannot read the repository's settings is tried first.
    ({".clang-format": BAD_CLANG_FORMAT, "a.cc": "int x;\n"}, (), [], ["clang-format"],
     [REFUSED]),
    ({".clang-format": "BasedOnStyle: Google\n", "a.cc": "int  x;\n"}, (), ["clang-format"], [],
     []),
], ids=["packaging-only", "taplo-config", "black-table", "editorconfig", "isort-cfg", "tox-section",
        "dotted-table", "isort-fights-black", "isort-black-profile", "setup-cfg-profile",
        "pre-commit-hooks", "pre-commit-unreadable",
        "tool-missing", "node-missing", "clang-tidy-no-database",
        "clang-tidy-database", "clang-format-bad-settings", "clang-format-settings"])
def test_init_enables_what_the_repository_uses_and_can_run(tmp_path, torvy_binary, files, hidden,
                                                           want, unwanted, notes):
    for name in FILES:
        files.setdefault(name, FILES[name])
    repo = Init(tmp_path, torvy_binary, files=files)
    # The PATH as one directory of links, without the programs hidden.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for directory in repo.env["PATH"].split(":"):
        if not Path(directory).is_dir():
            continue
        for program in Path(directory).iterdir():
            link = bin_dir / program.name
            if program.name not in hidden and not link.exists() and not link.is_symlink():
                link.symlink_to(program)
    try:
        result = repo("init", "-n", "--no-progress", "--color=false",
                      extra_env={"PATH": str(bin_dir)})
    finally:
        repo.stop()
    assert result.returncode == 0, result.stdout + result.stderr
    enabled = enabled_linters(repo.config())
    for name in want:
        assert name in enabled, result.stdout
    for name in unwanted:
        assert name not in enabled, result.stdout
    got_notes = [line.strip() for line in result.stdout.splitlines()
                 if line.strip().startswith("not enabled:")]
    for note in notes:
        assert any(line.startswith(note) for line in got_notes), result.stdout
    if "clang-format" in unwanted and REFUSED in notes:
        # The tool's own words, with the repository's paths.
        assert "NoSuchKeyOfClangFormat" in result.stdout, result.stdout
        assert "\n    .clang-format:2:" in result.stdout, result.stdout
    # Other tools of the plugin may be missing here; these are not.
    for name in want:
        assert not any(line.startswith(f"not enabled: {name} ") for line in got_notes), \
            result.stdout
    assert ESC not in result.stdout


GOOD_CLANG_FORMAT = "BasedOnStyle: Google\n"


@pytest.mark.parametrize("root_settings, sub_settings, refused_on", [
    (BAD_CLANG_FORMAT, GOOD_CLANG_FORMAT, "a.cc"),
    (GOOD_CLANG_FORMAT, BAD_CLANG_FORMAT, "sub/b.cc"),
    (GOOD_CLANG_FORMAT, GOOD_CLANG_FORMAT, None),
], ids=["root-refused", "subdirectory-refused", "all-valid"])
def test_init_tries_a_tool_under_each_of_its_settings_files(tmp_path, torvy_binary, root_settings,
                                                           sub_settings, refused_on):
    """Each fresh init answers alike: a settings file the tool refuses,
    wherever it lies, keeps the tool off with its words."""
    files = {".clang-format": root_settings, "sub/.clang-format": sub_settings,
             "a.cc": "int x;\n", **{f"sub/{name}.cc": "int y;\n" for name in "bcde"}}
    for attempt in range(3):
        (tmp_path / str(attempt)).mkdir()
        repo = Init(tmp_path / str(attempt), torvy_binary, files=files)
        try:
            result = repo("init", "-y", "--no-progress", "--color=false")
        finally:
            repo.stop()
        assert result.returncode == 0, result.stdout + result.stderr
        enabled = "clang-format" in enabled_linters(repo.config())
        assert enabled == (refused_on is None), result.stdout
        if refused_on is not None:
            assert (f"not enabled: clang-format fails on {refused_on} with this repository's "
                    "settings:") in result.stdout, result.stdout
            assert "NoSuchKeyOfClangFormat" in result.stdout, result.stdout
        else:
            assert "not enabled: clang-format" not in result.stdout, result.stdout


ESLINT_RULES = {"root": True, "rules": {"no-unused-vars": "error"}}
ESLINT_PRE_COMMIT = """repos:
  - repo: https://github.com/pre-commit/mirrors-eslint
    rev: v10.0.0
    hooks:
      - id: eslint
"""


def npm_project(dev=None, **more):
    return json.dumps({"name": "app", **({"devDependencies": dev} if dev else {}), **more})


def npm_lock(version, v1=False):
    if v1:
        return json.dumps({"name": "app", "lockfileVersion": 1,
                           "dependencies": {"eslint": {"version": version, "dev": True}}})
    return json.dumps({"name": "app", "lockfileVersion": 3, "packages": {
        "": {"name": "app"}, "node_modules/eslint": {"version": version, "dev": True},
        # A copy nested below another package is not the project's.
        "node_modules/x/node_modules/eslint": {"version": "7.0.0"}}})


ESLINT_8_PRE_COMMIT = ESLINT_PRE_COMMIT.replace("v10.0.0", "v8.56.0")
NOT_PINNED = "is no version Torvy pins (8.57.1, 10.17.0): npm installs it without"


@pytest.mark.parametrize("files, entry, unpinned", [
    # A version no lock of ours pins runs as the project has it, said.
    ({".eslintrc.yml": "root: true\nrules:\n  no-unused-vars: error\n",
      "package.json": npm_project({"eslint": "8.47.0"})}, "eslint@8.47.0", True),
    # The newest pinned version the range accepts, over a lock's version
    # none of ours pins, and whatever registry the repository names.
    ({".eslintrc.json": json.dumps(ESLINT_RULES), ".npmrc": "registry=http://127.0.0.1:9/\n",
      "package.json": npm_project({"eslint": "^8.40.0"}), "package-lock.json": npm_lock("8.47.0")},
     "eslint@8.57.1", False),
    ({".eslintrc.cjs": f"module.exports = {json.dumps(ESLINT_RULES)};\n",
      "package.json": npm_project({"eslint": "^8.0.0"}),
      "package-lock.json": npm_lock("8.46.0", v1=True)}, "eslint@8.57.1", False),
    # A range none of ours fits: the lowest version it accepts, said.
    ({"package.json": npm_project({"eslint": "~8.46.0"}, eslintConfig=ESLINT_RULES)},
     "eslint@8.46.0", True),
    # Named by a pre-commit hook, it still runs at the project's version.
    ({".pre-commit-config.yaml": ESLINT_PRE_COMMIT, ".eslintrc": json.dumps(ESLINT_RULES),
      "package.json": npm_project({"eslint": "8.47.0"})}, "eslint@8.47.0", True),
    # The hook's version is evidence too, with ESLint 8 settings below the
    # root only: the newest pinned 8, not ESLint 10, which refuses them.
    ({".pre-commit-config.yaml": ESLINT_8_PRE_COMMIT,
      "web/.eslintrc.json": json.dumps(ESLINT_RULES)}, "eslint@8.57.1", False),
    # A package.json is no settings of ESLint's, which refuses to run without.
    ({"package.json": npm_project({"eslint": "8.47.0"})}, None, False),
    # Settings only ESLint 8 reads and no version named: the newest 8, not
    # the newest ESLint, which refuses them.
    ({".eslintrc.yml": "root: true\nrules:\n  no-unused-vars: error\n"}, "eslint@8.57.1", False),
    ({"package.json": npm_project({"prettier": "3.0.0"}, eslintConfig=ESLINT_RULES)},
     "eslint@8.57.1", False),
    # A label longer than npm takes is no version to write down.
    ({".eslintrc.json": json.dumps(ESLINT_RULES),
      "package.json": npm_project({"eslint": "8.0.0-" + "a" * 20000})}, "eslint@8.57.1", False),
], ids=["dev-dependencies", "lock-file-outside-ours", "old-lock-file", "package-json-settings",
        "pre-commit", "pre-commit-rev", "no-settings", "legacy-settings-alone",
        "legacy-settings-unnamed", "long-label"])
def test_init_offers_eslint_at_the_projects_version(tmp_path, torvy_binary, files, entry,
                                                    unpinned):
    """A project's ESLint settings are evidence of ESLint, which init then
    enables at the version the project installs, among ours where one fits:
    another major version reads other settings files and fails on every run."""
    repo = Init(tmp_path, torvy_binary, files={**FILES, **files, "lib/a.js": "var unused = 1;\n"})
    try:
        result = repo("init", "-n", "--no-progress", "--color=false")
        later = repo("print-config")
    finally:
        repo.stop()
    assert result.returncode == 0, result.stdout + result.stderr
    assert later.returncode == 0, later.stdout + later.stderr
    config = repo.config()
    entries = [line.strip()[2:] for line in config.splitlines()
               if line.strip().startswith("- eslint")]
    if entry is None:
        assert entries == [], result.stdout
        return
    assert entries == [entry], result.stdout
    version = entry.split("@")[1]
    assert re.search(rf"^  eslint {re.escape(version)} \(\d+ javascript files?\)$", result.stdout,
                     re.M), result.stdout
    assert (f"    eslint {version}, the project's, {NOT_PINNED}" in result.stdout) == unpinned, \
        result.stdout


NPM_BIN = Path(__file__).resolve().parent.parent / ".cache" / "npm-tools" / "node_modules" / ".bin"
# One paragraph on one line: Prettier, at a print width of 110, wraps it into
# lines longer than markdownlint's default limit of 80.
LONG_PARAGRAPH = " ".join(["word"] * 60)
MARKDOWN = f"# Notes\n\n{LONG_PARAGRAPH}\n\n- one\n- two\n"


def markdown_issues(result):
    assert result.stdout.strip(), result.stdout + result.stderr
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    assert not state.get("taskFailures"), state
    return sorted((issue["file"], issue.get("code", "")) for issue in state.get("issues", [])
                  if issue.get("linter") == "markdownlint")


@pytest.mark.parametrize("own_settings", [False, True], ids=["no-settings", "own-settings"])
def test_markdownlint_beside_prettier_leaves_the_layout_to_prettier(tmp_path, torvy_binary,
                                                                    own_settings):
    if not (NPM_BIN / "prettier").exists() or not (NPM_BIN / "markdownlint").exists():
        pytest.fail(f"prettier and markdownlint are needed in {NPM_BIN} (run scripts/setup)")
    repo = Init(tmp_path, torvy_binary, commit=False)
    (repo.root / ".prettierrc").write_text("printWidth: 110\nproseWrap: always\n")
    (repo.root / "notes.md").write_text(MARKDOWN)
    if own_settings:
        (repo.root / ".markdownlint.yaml").write_text("line-length:\n  line_length: 60\n")
    git(repo.root, "add", "-A", env=repo.env)
    git(repo.root, "commit", "-q", "-m", "initial", env=repo.env)
    env = {"PATH": f"{NPM_BIN}:{repo.env['PATH']}"}
    try:
        result = repo("init", "-n", "--no-progress", extra_env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        config = repo.config()
        assert "prettier" in enabled_linters(config) and "markdownlint" in enabled_linters(config)
        written = repo.root / ".torvy" / "configs" / ".markdownlint.yaml"
        assert written.exists() != own_settings, result.stdout
        # The copies on the PATH run, not packages from the registry.
        (repo.root / ".torvy" / "torvy.yaml").write_text(
            re.sub(r"- (prettier|markdownlint)@\S+", r"- \1", config))
        formatted = repo("fmt", "--all", "--no-progress", extra_env=env)
        assert formatted.returncode == 0, formatted.stdout + formatted.stderr
        text = (repo.root / "notes.md").read_text()
        assert max(len(line) for line in text.splitlines()) > 80, text
        checked = repo("check", "--all", "--no-progress", "--output=json", extra_env=env)
    finally:
        repo.stop()
    if own_settings:
        # The repository's own settings hold: its limit still applies.
        assert ("notes.md", "MD013") in markdown_issues(checked)
    else:
        assert markdown_issues(checked) == []
