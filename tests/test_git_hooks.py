"""`torvy git-hooks`: taking over a repository's git hooks and running actions
from real git commands through the hook script and the launcher link."""

import json
import os
import re
import shlex
import shutil
import subprocess
import json
import time
from pathlib import Path

import pytest
import yaml

from conftest import TORVY_YAML, isolated_env, seed_linter_installs

CLI_VERSION = "1.22.2"


def hooks_yaml(*actions, enabled=None, extra=""):
    """A torvy.yaml whose actions are (id, run, hooks[, more yaml]) tuples."""
    lines = ["version: 0.1", "cli:", f"  version: {CLI_VERSION}", "actions:",
             "  output_level: short", "  definitions:"]
    for action in actions:
        action_id, run, hooks = action[:3]
        lines += [f"    - id: {action_id}", f"      run: {run}", "      triggers:",
                  f"        - git_hooks: [{', '.join(hooks)}]"]
        if len(action) > 3:
            lines.append(f"      {action[3]}")
    names = enabled if enabled is not None else [a[0] for a in actions]
    if names:
        lines.append("  enabled:")
        lines += [f"    - {name}" for name in names]
    return "\n".join(lines) + "\n" + extra


class HookRepo:
    """A repository with a torvy set-up, the program installed as the pinned
    build in its own cache, and git and torvy run with one environment."""

    def __init__(self, tmp_path, root, torvy_binary):
        self.tmp_path = tmp_path
        self.root = root
        self.cache = tmp_path / "cache"
        build = self.cache / "cli" / f"{CLI_VERSION}-linux-x86_64"
        build.mkdir(parents=True)
        (build / "torvy").symlink_to(Path(torvy_binary).resolve())
        self.binary = torvy_binary
        self.env = isolated_env(tmp_path)
        self.env.update(TORVY_CACHE=str(self.cache), TORVY_TELEMETRY="OFF",
                        TORVY_TEST_NO_AUTOLAUNCH="1", TORVY_CLI_COLOR="false")
        (root / ".torvy").mkdir(exist_ok=True)

    def configure(self, text):
        (self.root / ".torvy" / "torvy.yaml").write_text(text)

    def torvy(self, *args, env=None, cwd=None):
        return subprocess.run([str(self.binary), *args], cwd=cwd or self.root,
                              env=self.env | (env or {}), capture_output=True,
                              text=True, timeout=120)

    def git(self, *args, check=False, env=None, cwd=None):
        result = subprocess.run(["git", *args], cwd=cwd or self.root,
                                env=self.env | (env or {}), capture_output=True,
                                text=True, timeout=120)
        if check:
            assert result.returncode == 0, result.stderr
        return result

    def config(self, key):
        result = self.git("config", "--local", "--get", key)
        return result.stdout.strip() if result.returncode == 0 else None

    def commit(self, name="change.txt", text="x\n", *args):
        (self.root / name).write_text(text)
        self.git("add", name, check=True)
        return self.git("commit", "-m", f"add {name}", *args)

    def hooks_dir(self):
        path = self.config("core.hooksPath")
        assert path, "core.hooksPath is not set"
        return Path(path)


@pytest.fixture
def hooked(tmp_path, repo, torvy_binary):
    return HookRepo(tmp_path, repo, torvy_binary)


def test_sync_takes_over_and_commit_runs_the_action(hooked):
    hooked.configure(hooks_yaml(("stamp", "echo ran >> ${workspace}/ran.txt",
                                 ["pre-commit", "pre-push"])))
    first = hooked.torvy("git-hooks", "sync")
    assert first.returncode == 0, first.stderr
    assert "Torvy is now managing your git hooks" in first.stdout
    hooks_dir = hooked.hooks_dir()
    assert hooks_dir.name == "git-hooks" and hooks_dir.is_relative_to(hooked.cache)
    links = sorted(p.name for p in hooks_dir.iterdir() if p.is_symlink())
    assert links == ["pre-commit", "pre-push"]
    scripts = [p for p in hooks_dir.iterdir() if p.name.startswith("torvy-")]
    assert len(scripts) == 1 and os.access(scripts[0], os.X_OK)
    assert os.readlink(hooks_dir / "pre-commit") == scripts[0].name
    assert not [p for p in hooks_dir.iterdir() if p.name.startswith(".")]

    again = hooked.torvy("git-hooks", "sync")
    assert again.returncode == 0
    assert again.stdout == "✔ Torvy is managing your git hooks.\n"

    result = hooked.commit()
    assert result.returncode == 0, result.stderr
    assert (hooked.root / "ran.txt").read_text() == "ran\n"
    # The captured standard input does not outlive the hook.
    temp = hooked.hooks_dir().parent / "temp"
    assert not list(temp.iterdir())


def test_failing_action_blocks_the_commit_and_later_actions(hooked):
    hooked.configure(hooks_yaml(
        ("later", "touch ${workspace}/later.txt", ["pre-commit"]),
        ("guard", "echo no; exit 5", ["pre-commit"]),
        enabled=["guard", "later"]))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    head = hooked.git("rev-parse", "HEAD").stdout
    result = hooked.commit()
    assert result.returncode != 0
    assert "Commit blocked by git hook 'guard'" in result.stdout + result.stderr
    assert "Failed (exit code 5)" in result.stdout + result.stderr
    assert hooked.git("rev-parse", "HEAD").stdout == head
    assert not (hooked.root / "later.txt").exists()
    # Skipping the hooks is git's own escape hatch.
    assert hooked.git("commit", "-m", "anyway", "--no-verify").returncode == 0


def test_push_actions_read_the_ref_lines_again_from_the_start(hooked, tmp_path):
    bare = tmp_path / "origin.git"
    hooked.git("init", "-q", "--bare", str(bare), check=True)
    hooked.git("remote", "add", "origin", str(bare), check=True)
    hooked.configure(hooks_yaml(
        ("one", "cat > ${workspace}/one.txt; echo ${1} > ${workspace}/remote.txt",
         ["pre-push"]),
        ("two", "cat > ${workspace}/two.txt", ["pre-push"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    result = hooked.git("push", "origin", "main")
    assert result.returncode == 0, result.stderr
    head = hooked.git("rev-parse", "HEAD").stdout.strip()
    one = (hooked.root / "one.txt").read_text()
    assert one.startswith(f"refs/heads/main {head} refs/heads/main ")
    assert (hooked.root / "two.txt").read_text() == one
    assert (hooked.root / "remote.txt").read_text() == "origin\n"


def test_hook_arguments_reach_the_action_as_words(hooked, tmp_path):
    # The remote's address is the pre-push hook's second argument.
    bare = tmp_path / "o;touch INJECTED;x $(echo y).git"
    hooked.git("init", "-q", "--bare", str(bare), check=True)
    hooked.git("remote", "add", "origin", str(bare), check=True)
    hooked.configure(hooks_yaml(
        ("url", "cat > /dev/null; printf '%s|' ${2} > ${workspace}/url.txt", ["pre-push"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    result = hooked.git("push", "origin", "main")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (hooked.root / "url.txt").read_text() == f"{bare}|"
    assert not (hooked.root / "INJECTED").exists()


def test_failing_push_action_blocks_the_push(hooked, tmp_path):
    bare = tmp_path / "origin.git"
    hooked.git("init", "-q", "--bare", str(bare), check=True)
    hooked.git("remote", "add", "origin", str(bare), check=True)
    hooked.configure(hooks_yaml(("nopush", "exit 1", ["pre-push"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    result = hooked.git("push", "origin", "main")
    assert result.returncode != 0
    assert "Push blocked by git hook 'nopush'" in result.stdout + result.stderr
    assert hooked.git("ls-remote", str(bare)).stdout == ""


def test_post_checkout_action_fires(hooked):
    hooked.configure(hooks_yaml(("co", "echo ${1} ${3} > ${workspace}/co.txt",
                                 ["post-checkout"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    assert hooked.git("checkout", "-q", "-b", "other").returncode == 0
    assert (hooked.root / "co.txt").read_text().split()[1] == "1"


@pytest.mark.parametrize("case", ["disabled", "unknown_only", "no_actions"])
def test_sync_without_wanted_hooks_does_not_manage(hooked, case):
    configs = {
        "disabled": hooks_yaml(("off", "true", ["pre-commit"]), enabled=[]),
        "unknown_only": hooks_yaml(("weird", "true", ["pre_commit"])),
        "no_actions": f"version: 0.1\ncli:\n  version: {CLI_VERSION}\n",
    }
    hooked.configure(configs[case])
    result = hooked.torvy("git-hooks", "sync")
    if case == "unknown_only":
        # The configuration itself refuses a name git does not know.
        assert result.returncode != 0
        assert "'pre_commit' is not a valid git_hook" in result.stdout + result.stderr
    else:
        assert result.returncode == 0, result.stderr
        assert result.stdout == "✔ Torvy is not managing your git hooks.\n"
    assert hooked.config("core.hooksPath") is None


def test_stale_and_outdated_links_are_brought_in_line(hooked):
    hooked.configure(hooks_yaml(("both", "true", ["pre-commit", "pre-push"]),
                                ("msg", "true", ["commit-msg"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    hooks_dir = hooked.hooks_dir()
    script = os.readlink(hooks_dir / "pre-commit")
    (hooks_dir / "commit-msg").unlink()
    (hooks_dir / "commit-msg").symlink_to("torvy-00000000000000000000000000000000.sh")
    (hooks_dir / "notes.txt").write_text("not a hook\n")
    hooked.configure(hooks_yaml(("both", "true", ["pre-commit"]),
                                ("msg", "true", ["commit-msg"])))
    result = hooked.torvy("git-hooks", "sync")
    assert result.stdout == "✔ Torvy is managing your git hooks.\n"
    assert sorted(p.name for p in hooks_dir.iterdir() if p.is_symlink()) == [
        "commit-msg", "pre-commit"]
    assert os.readlink(hooks_dir / "commit-msg") == script
    assert (hooks_dir / "notes.txt").exists()

    # Giving up removes the links and the hooks path, and keeps the script.
    hooked.configure(hooks_yaml(("both", "true", ["pre-commit"]), enabled=[]))
    result = hooked.torvy("git-hooks", "sync")
    assert result.stdout == "✔ Torvy is not managing your git hooks.\n"
    assert hooked.config("core.hooksPath") is None
    assert not [p for p in hooks_dir.iterdir() if p.is_symlink()]
    assert (hooks_dir / script).is_file()


def test_another_tools_hooks_path_is_kept_and_restored(hooked):
    other = hooked.root / ".other-hooks"
    other.mkdir()
    own = other / "pre-commit"
    own.write_text("#!/bin/sh\necho other >> \"$(git rev-parse --show-toplevel)/other.txt\"\n")
    own.chmod(0o755)
    (other / "pre-push.sample").write_text("#!/bin/sh\n")
    (other / "pre-push.sample").chmod(0o755)
    hooked.git("config", "core.hooksPath", ".other-hooks", check=True)
    assert hooked.commit("a.txt").returncode == 0
    assert (hooked.root / "other.txt").read_text() == "other\n"

    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"])))
    taken = hooked.torvy("git-hooks", "sync")
    assert taken.returncode == 0, taken.stderr
    assert "Torvy is now managing your git hooks" in taken.stdout
    warning = [line for line in taken.stdout.splitlines() if "do not run" in line]
    assert len(warning) == 1 and str(other) in warning[0]
    assert warning[0].endswith(": pre-commit")
    assert hooked.config("torvy.previousHooksPath") == ".other-hooks"
    assert hooked.commit("b.txt").returncode == 0
    assert (hooked.root / "other.txt").read_text() == "other\n"

    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"]), enabled=[]))
    given_up = hooked.torvy("git-hooks", "sync")
    assert given_up.stdout == "✔ Torvy is not managing your git hooks.\n"
    assert hooked.config("core.hooksPath") == ".other-hooks"
    assert hooked.config("torvy.previousHooksPath") is None
    assert hooked.commit("c.txt").returncode == 0
    assert (hooked.root / "other.txt").read_text() == "other\nother\n"


def test_own_hooks_directory_is_named_at_take_over(hooked):
    own = hooked.root / ".git" / "hooks" / "pre-commit"
    own.write_text("#!/bin/sh\nexit 0\n")
    own.chmod(0o755)
    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"])))
    taken = hooked.torvy("git-hooks", "sync")
    assert f"do not run while Torvy manages your git hooks: pre-commit" in taken.stdout
    assert str(hooked.root / ".git" / "hooks") in taken.stdout
    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"]), enabled=[]))
    hooked.torvy("git-hooks", "sync")
    assert hooked.config("core.hooksPath") is None
    assert own.exists()


def test_work_trees_of_a_bare_repository_share_one_hooks_directory(hooked, tmp_path):
    hooked.configure(hooks_yaml(("stamp", "echo ran >> ${workspace}/ran.txt",
                                 ["pre-commit"])))
    hooked.git("add", ".torvy", check=True)
    hooked.git("commit", "-qm", "torvy", check=True)
    bare = tmp_path / "bare.git"
    hooked.git("clone", "-q", "--bare", str(hooked.root), str(bare), check=True)
    trees = [tmp_path / "a", tmp_path / "b"]
    for tree in trees:
        hooked.git("worktree", "add", "-q", "-b", tree.name, str(tree), cwd=bare,
                   check=True)

    def hooks_path():
        return hooked.git("config", "--get", "core.hooksPath", cwd=bare).stdout

    first = hooked.torvy("git-hooks", "sync", cwd=trees[0])
    assert "Torvy is now managing your git hooks" in first.stdout, first.stderr
    taken = hooks_path()
    for tree in trees:
        again = hooked.torvy("git-hooks", "sync", cwd=tree)
        assert again.stdout == "✔ Torvy is managing your git hooks.\n", again.stderr
        assert hooks_path() == taken
        (tree / "new.txt").write_text("x\n")
        hooked.git("add", "new.txt", cwd=tree, check=True)
        result = hooked.git("commit", "-m", "new", cwd=tree)
        assert result.returncode == 0, result.stdout + result.stderr
        assert (tree / "ran.txt").read_text() == "ran\n"


def test_sync_cannot_manage_a_working_area_without_git(tmp_path, torvy_binary):
    area = tmp_path / "area"
    (area / ".torvy").mkdir(parents=True)
    (area / ".torvy" / "torvy.yaml").write_text(
        hooks_yaml(("mine", "true", ["pre-commit"])))
    env = isolated_env(tmp_path) | {"TORVY_CACHE": str(tmp_path / "cache"),
                                    "TORVY_TELEMETRY": "OFF", "TORVY_CLI_COLOR": "false"}
    result = subprocess.run([str(torvy_binary), "git-hooks", "sync"], cwd=area, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stdout == "✖ Torvy cannot manage git hooks in the current configuration.\n"
    assert not list((tmp_path / "cache").rglob("git-hooks"))


def test_callback_rejects_unknown_hooks_and_needs_a_name(hooked):
    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"])))
    unknown = hooked.torvy("git-hooks", "callback", "pre_commit")
    assert unknown.returncode == 2
    assert "Unknown git-hooks callback 'pre_commit'" in unknown.stdout + unknown.stderr
    missing = hooked.torvy("git-hooks", "callback")
    assert missing.returncode != 0
    assert "git-hook is required" in missing.stdout + missing.stderr


def test_broken_configuration_lets_the_commit_through_with_a_warning(hooked):
    hooked.configure(hooks_yaml(("guard", "exit 1", ["pre-commit"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    hooked.configure(hooks_yaml(("guard", "exit 1", ["pre-commit"]))
                     + "actions: [this is not\n")
    result = hooked.commit()
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines()
                if "git hook 'pre-commit' skipped" in line]
    assert len(warnings) == 1


def test_hook_script_passes_in_a_tree_without_torvy(hooked):
    hooked.configure(hooks_yaml(("guard", "exit 1", ["pre-commit"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    hooked.git("rm", "-rq", "--cached", ".torvy")
    shutil.rmtree(hooked.root / ".torvy")
    assert hooked.commit().returncode == 0


def test_interactive_action_runs_only_with_a_terminal(hooked, tmp_path):
    hooked.configure(hooks_yaml(
        ("ask", "touch ${workspace}/asked.txt", ["pre-commit"], "interactive: true"),
        ("maybe", "cat > ${workspace}/maybe.txt", ["pre-commit"], "interactive: optional")))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    assert hooked.commit("a.txt").returncode == 0
    assert not (hooked.root / "asked.txt").exists()
    assert (hooked.root / "maybe.txt").read_text() == ""

    # A terminal named by TORVY_TTY_PATH is what interactive actions read.
    terminal = tmp_path / "fake-tty"
    terminal.write_text("typed\n")
    (hooked.root / "b.txt").write_text("y\n")
    hooked.git("add", "b.txt", check=True)
    result = hooked.git("commit", "-m", "b", env={"TORVY_TTY_PATH": str(terminal)})
    assert result.returncode == 0, result.stderr
    assert (hooked.root / "asked.txt").exists()
    assert (hooked.root / "maybe.txt").read_text() == "typed\n"


@pytest.mark.parametrize("version,warned", [("2.36.1", True), ("2.37.0", False),
                                            ("unknown", False)])
def test_git_236_is_warned_about_only_when_taking_over(hooked, tmp_path, version, warned):
    # A stand-in git on PATH answers the version question; the program
    # itself reads and writes the repository through libgit2.
    fake_bin = tmp_path / "fake-bin"
    fake_bin.mkdir()
    fake_git = fake_bin / "git"
    fake_git.write_text(f"#!/bin/sh\necho 'git version {version}'\n")
    fake_git.chmod(0o755)
    env = {"PATH": f"{fake_bin}:{os.environ['PATH']}"}
    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"])))
    line = "torvy 'pre-commit' hooks are not supported for git version 2.36.x. Please upgrade git."
    first = hooked.torvy("git-hooks", "sync", env=env)
    assert first.returncode == 0, first.stderr
    assert (line in first.stdout.splitlines()) == warned
    again = hooked.torvy("git-hooks", "sync", env=env)
    assert line not in again.stdout


def test_check_takes_over_the_hooks_after_its_work(hooked):
    hooked.configure(hooks_yaml(("mine", "true", ["pre-commit"]),
                                extra="lint:\n  enabled: [shellcheck]\n"))
    try:
        result = hooked.torvy("check", env={"TORVY_TEST_NO_AUTOLAUNCH": ""})
        assert "Torvy is now managing your git hooks" in result.stdout, result.stderr
        assert hooked.hooks_dir().name == "git-hooks"
        assert (hooked.hooks_dir() / "pre-commit").is_symlink()
    finally:
        hooked.torvy("daemon", "shutdown")


def test_interactive_action_reads_the_terminal_under_tmux(hooked, tmp_path):
    hooked.configure(hooks_yaml(
        ("ask", "read answer; echo \"got $answer\" > ${workspace}/answer.txt",
         ["pre-commit"], "interactive: true")))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    (hooked.root / "t.txt").write_text("t\n")
    hooked.git("add", "t.txt", check=True)
    script = tmp_path / "commit.sh"
    status = tmp_path / "status.txt"
    exports = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in hooked.env.items()
                      if k.isidentifier())
    script.write_text(f"{exports}cd {shlex.quote(str(hooked.root))}\n"
                      f"git commit -q -m t\necho $? > {shlex.quote(str(status))}\n")
    socket = tmp_path / "tmux.sock"
    tmux = ["tmux", "-S", str(socket), "-f", "/dev/null"]
    subprocess.run([*tmux, "new-session", "-d", "-x", "80", "-y", "24",
                    f"bash --norc {shlex.quote(str(script))}; sleep 30"],
                   env=hooked.env, check=True, timeout=30)
    try:
        answer = hooked.root / "answer.txt"
        typed = False
        for _ in range(600):
            if status.exists() and status.read_text().strip():
                break
            if not typed:
                # Keys typed before the action reads wait in the terminal.
                subprocess.run([*tmux, "send-keys", "yes", "Enter"], env=hooked.env,
                               check=True, timeout=30)
                typed = True
            time.sleep(0.1)
        assert status.read_text().strip() == "0"
        assert answer.read_text() == "got yes\n"
    finally:
        subprocess.run([*tmux, "kill-server"], env=hooked.env, timeout=30)


# The flow a new user goes through: `torvy init -y` takes over the hooks
# with the built-in hook actions, then real commits and pushes to a local
# bare remote run them.
GOOD_SCRIPT = '#!/bin/bash\necho "$1"\n'
# An unquoted expansion: shellcheck's SC2086, with a fix.
FIXABLE_SCRIPT = "#!/bin/bash\necho $1\n"
UNFORMATTED_SCRIPT = '#!/bin/bash\nif true;then\necho  "$1"\nfi\n'
FORMATTED_SCRIPT = '#!/bin/bash\nif true; then\n\techo "$1"\nfi\n'


@pytest.fixture
def initialised(hooked, tmp_path, init_installs):
    """A repository with one script, pushed to a bare remote, set up with
    `torvy init -y` and its configuration committed; the daemon that the
    hooks start is stopped at the end. The linters are installed already:
    these tests are about the hooks."""
    hooked.env["TORVY_TEST_NO_AUTOLAUNCH"] = ""
    seed_linter_installs(init_installs, hooked.cache)
    (hooked.root / "ok.sh").write_text(GOOD_SCRIPT)
    # A key of shfmt's own: the evidence on which init enables it.
    (hooked.root / ".editorconfig").write_text("[*.sh]\nswitch_case_indent = true\n")
    # Shell scripts only: a README would bring in the Node linters, whose
    # runs these tests do not look at.
    hooked.git("rm", "-q", "README.md", check=True)
    hooked.git("add", "ok.sh", ".editorconfig", check=True)
    hooked.git("commit", "-qm", "ok", check=True)
    hooked.bare = tmp_path / "origin.git"
    hooked.git("init", "-q", "--bare", "-b", "main", str(hooked.bare), check=True)
    hooked.git("remote", "add", "origin", str(hooked.bare), check=True)
    hooked.git("push", "-q", "-u", "origin", "main", check=True)
    try:
        init = hooked.torvy("init", "-y", "--no-progress")
        assert init.returncode == 0, init.stdout + init.stderr
        hooked.init_output = init.stdout
        hooked.git("add", ".torvy", check=True)
        committed = hooked.git("commit", "-qm", "torvy")
        assert committed.returncode == 0, committed.stdout + committed.stderr
        pushed = hooked.git("push", "-q", "origin", "main")
        assert pushed.returncode == 0, pushed.stdout + pushed.stderr
        yield hooked
    finally:
        hooked.torvy("daemon", "shutdown")


def remote_head(repo):
    return repo.git("ls-remote", str(repo.bare), "refs/heads/main").stdout.split()[0]


def head(repo, name="HEAD"):
    return repo.git("rev-parse", name).stdout.strip()


def test_init_takes_over_the_hooks_with_the_built_in_actions(initialised):
    assert "Torvy is now managing your git hooks" in initialised.init_output
    for action in ["torvy-check-pre-push", "torvy-fmt-pre-commit"]:
        assert f"  {action} \n" in initialised.init_output
    hooks_dir = initialised.hooks_dir()
    assert hooks_dir.is_relative_to(initialised.cache)
    links = {p.name for p in hooks_dir.iterdir() if p.is_symlink()}
    assert {"pre-commit", "pre-push"} <= links
    listed = initialised.torvy("actions", "list", "--color=false").stdout
    enabled = listed.split("Disabled actions:")[0]
    assert "torvy-check-pre-push" in enabled and "torvy-fmt-pre-commit" in enabled


def test_a_commit_formats_the_staged_file(initialised):
    (initialised.root / "bad.sh").write_text(UNFORMATTED_SCRIPT)
    initialised.git("add", "bad.sh", check=True)
    result = initialised.git("commit", "-m", "add bad.sh")
    assert result.returncode == 0, result.stdout + result.stderr
    assert initialised.git("show", "HEAD:bad.sh").stdout == FORMATTED_SCRIPT
    assert (initialised.root / "bad.sh").read_text() == FORMATTED_SCRIPT
    assert initialised.git("status", "--porcelain", "--", "bad.sh").stdout == ""


def test_a_partly_staged_unformatted_file_blocks_the_commit_untouched(initialised):
    before = head(initialised)
    path = initialised.root / "bad.sh"
    path.write_text(UNFORMATTED_SCRIPT)
    initialised.git("add", "bad.sh", check=True)
    working = UNFORMATTED_SCRIPT + "echo  more\n"
    path.write_text(working)
    result = initialised.git("commit", "-m", "add bad.sh")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Commit blocked by git hook 'torvy-fmt-pre-commit'" in output
    assert "Formatting not applicable: the work tree differs from the checked index" in output
    assert "Internal Error" not in output
    assert head(initialised) == before
    assert initialised.git("show", ":bad.sh").stdout == UNFORMATTED_SCRIPT
    assert path.read_text() == working


@pytest.mark.parametrize("args, left_staged", [
    # git commits a locked copy of the index with every change staged ...
    (["-a"], ""),
    (["-i", "ok.sh"], ""),
    # ... or, given paths, a temporary index of HEAD and those paths alone,
    # while the staged note stays staged for a later commit.
    (["ok.sh"], "A  note.txt\n"),
    (["--only", "--", "ok.sh"], "A  note.txt\n"),
])
def test_a_commit_of_work_tree_changes_formats_what_it_commits(initialised, args,
                                                              left_staged):
    path = initialised.root / "ok.sh"
    path.write_text(UNFORMATTED_SCRIPT)
    (initialised.root / "note.txt").write_text("note\n")
    initialised.git("add", "note.txt", check=True)
    before = head(initialised)
    result = initialised.git("commit", "-m", "edit ok.sh", *args)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert head(initialised, "HEAD^") == before
    assert initialised.git("show", "HEAD:ok.sh").stdout == FORMATTED_SCRIPT
    assert path.read_text() == FORMATTED_SCRIPT
    # The index git keeps afterwards holds the formatted file too.
    assert initialised.git("show", ":ok.sh").stdout == FORMATTED_SCRIPT
    assert initialised.git("status", "--porcelain").stdout == left_staged
    git_dir = Path(initialised.git("rev-parse", "--absolute-git-dir").stdout.strip())
    assert not list(git_dir.glob("*.lock"))


def test_an_index_file_from_the_environment_that_is_missing_is_an_error(hooked):
    hooked.configure(TORVY_YAML)
    for command in ["fmt", "check"]:
        result = hooked.torvy(command, "--index", "--no-progress",
                              env={"GIT_INDEX_FILE": "gone/index"})
        # As for a missing --index-file: nothing is checked against an
        # empty index, which would pass.
        assert result.returncode == 1, result.stdout + result.stderr
        missing = hooked.root / "gone" / "index"
        assert f"'{missing}' (GIT_INDEX_FILE) does not exist" in result.stdout + result.stderr


def test_linked_work_trees_share_one_hooks_directory(initialised, tmp_path):
    main = initialised.root
    linked = tmp_path / "linked"
    initialised.git("worktree", "add", "-q", "-b", "topic", str(linked), check=True)
    hooks_path = initialised.config("core.hooksPath")
    try:
        for tree in [linked, main, linked]:
            checked = initialised.torvy("check", "--no-progress", cwd=tree)
            synced = initialised.torvy("git-hooks", "sync", cwd=tree)
            output = checked.stdout + checked.stderr + synced.stdout + synced.stderr
            assert "do not run while Torvy manages" not in output
            assert "now managing" not in output
            assert synced.stdout == "✔ Torvy is managing your git hooks.\n", output
            assert initialised.config("core.hooksPath") == hooks_path
        # The hooks run in either tree: each commit formats what it takes.
        for tree in [linked, main]:
            (tree / "ok.sh").write_text(UNFORMATTED_SCRIPT)
            initialised.git("add", "ok.sh", check=True, cwd=tree)
            result = initialised.git("commit", "-m", "edit ok.sh", cwd=tree)
            assert result.returncode == 0, result.stdout + result.stderr
            assert initialised.git("show", "HEAD:ok.sh", cwd=tree).stdout == \
                FORMATTED_SCRIPT
            assert (tree / "ok.sh").read_text() == FORMATTED_SCRIPT
        assert initialised.config("core.hooksPath") == hooks_path
    finally:
        initialised.torvy("daemon", "shutdown", cwd=linked)


def test_hooks_taken_over_in_a_linked_work_tree_serve_the_main_one(initialised,
                                                                   tmp_path):
    hooks_path = initialised.config("core.hooksPath")
    initialised.git("config", "--unset", "core.hooksPath", check=True)
    # Nothing of the main tree's cache is needed but its hooks directory.
    shutil.rmtree(Path(hooks_path).parent / "tools")
    linked = tmp_path / "linked"
    initialised.git("worktree", "add", "-q", "-b", "topic", str(linked), check=True)
    try:
        synced = initialised.torvy("git-hooks", "sync", cwd=linked)
        assert "Torvy is now managing your git hooks" in synced.stdout, synced.stderr
        assert initialised.config("core.hooksPath") == hooks_path
        result = initialised.commit("bad.sh", UNFORMATTED_SCRIPT)
        assert result.returncode == 0, result.stdout + result.stderr
        assert initialised.git("show", "HEAD:bad.sh").stdout == FORMATTED_SCRIPT
    finally:
        initialised.torvy("daemon", "shutdown", cwd=linked)


def test_a_push_with_a_new_fixable_finding_is_blocked(initialised):
    before = remote_head(initialised)
    initialised.commit("new.sh", FIXABLE_SCRIPT)
    result = initialised.git("push", "origin", "main")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Push blocked by git hook 'torvy-check-pre-push'" in output
    assert "SC2086" in output and "new.sh" in output
    assert "Internal Error" not in output
    assert remote_head(initialised) == before
    # Fixed and committed, the push goes through.
    initialised.commit("new.sh", GOOD_SCRIPT)
    result = initialised.git("push", "origin", "main")
    assert result.returncode == 0, result.stdout + result.stderr
    assert remote_head(initialised) == head(initialised)


def test_a_push_without_findings_goes_through(initialised):
    initialised.commit("fine.sh", GOOD_SCRIPT)
    result = initialised.git("push", "origin", "main")
    assert result.returncode == 0, result.stdout + result.stderr
    assert remote_head(initialised) == head(initialised)


@pytest.mark.parametrize("committed, working, blocked", [
    # The pushed commit decides, not the work tree: a fix made but not
    # committed is not applicable and the push stays blocked ...
    (FIXABLE_SCRIPT, GOOD_SCRIPT, True),
    # ... and a clean commit goes through whatever the work tree holds.
    (GOOD_SCRIPT, FIXABLE_SCRIPT, False),
])
def test_a_push_checks_the_commit_not_the_work_tree(initialised, committed, working,
                                                    blocked):
    initialised.commit("new.sh", committed)
    (initialised.root / "new.sh").write_text(working)
    result = initialised.git("push", "origin", "main")
    output = result.stdout + result.stderr
    assert "Internal Error" not in output
    assert (result.returncode != 0) == blocked, output
    if blocked:
        assert "SC2086" in output
        assert "Autofix not applicable: the work tree differs from the checked commit" in output
    assert (initialised.root / "new.sh").read_text() == working


def branch_with(repo, branch, name, text, start="main"):
    """Commits `name` on a new branch off `start`, then goes back to where
    the repository was."""
    current = repo.git("rev-parse", "--abbrev-ref", "HEAD").stdout.strip()
    repo.git("checkout", "-qb", branch, start, check=True)
    committed = repo.commit(name, text, "-q", "--no-verify")
    assert committed.returncode == 0, committed.stdout + committed.stderr
    repo.git("checkout", "-q", current, check=True)


def test_a_push_of_a_branch_not_checked_out_checks_that_branch(initialised):
    # topic2 adds a finding; topic, checked out, adds nothing of the kind.
    branch_with(initialised, "topic2", "t2.sh", "#!/bin/bash\necho $3\n")
    initialised.git("checkout", "-qb", "topic", check=True)
    initialised.commit("fine.sh", GOOD_SCRIPT, "--no-verify")
    result = initialised.git("push", "origin", "topic2")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Push blocked by git hook 'torvy-check-pre-push'" in output
    assert "SC2086" in output and "t2.sh" in output
    assert "No new issues" not in output
    assert initialised.git("ls-remote", str(initialised.bare), "topic2").stdout == ""


# Pushed: a clean branch, an annotated tag, then b, dirty or clean.
@pytest.mark.parametrize("dirty", [True, False])
def test_every_pushed_ref_is_checked(initialised, dirty):
    branch_with(initialised, "a", "a.sh", GOOD_SCRIPT)
    branch_with(initialised, "b", "b.sh", FIXABLE_SCRIPT if dirty else GOOD_SCRIPT)
    initialised.git("tag", "-a", "v1", "-m", "release", "a", check=True)
    result = initialised.git("push", "origin", "a", "v1", "b")
    output = result.stdout + result.stderr
    assert "Internal Error" not in output
    remote = initialised.git("ls-remote", str(initialised.bare)).stdout
    assert (result.returncode != 0) == dirty, output
    # Each ref is checked in turn, the annotated tag as the commit it tags.
    order = [output.find(f"Checking refs/{ref}") for ref in ["heads/a", "tags/v1", "heads/b"]]
    assert -1 not in order and order == sorted(order), output
    if dirty:
        assert "Push blocked by git hook 'torvy-check-pre-push'" in output
        assert "SC2086" in output and "b.sh" in output
        assert "The check of refs/heads/b did not pass" in output
        assert "refs/heads/a did not pass" not in output
        assert "refs/tags/v1 did not pass" not in output
        # git pushes nothing when the hook refuses.
        assert "refs/heads/a" not in remote and "refs/heads/b" not in remote
    else:
        assert "did not pass" not in output
        for ref in ["refs/heads/a", "refs/heads/b", "refs/tags/v1"]:
            assert ref in remote


# An extensionless script, typed by its first line only.
SH_TOOL = "#!/bin/sh\necho $1\n"


@pytest.mark.parametrize("how", ["check", "push"])
def test_a_branch_not_checked_out_is_typed_by_its_own_files(initialised, how):
    # main, checked out, has no file named tool; feature adds a shell script.
    branch_with(initialised, "feature", "tool", SH_TOOL)
    assert not (initialised.root / "tool").exists()
    if how == "check":
        result = initialised.torvy("check", "--no-progress", "--commit-ref", "feature")
    else:
        result = initialised.git("push", "origin", "feature")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Found no applicable linters" not in output
    assert "tool:2:6" in output and "shellcheck/SC2086" in output, output
    if how == "push":
        assert "Push blocked by git hook 'torvy-check-pre-push'" in output
        assert initialised.git("ls-remote", str(initialised.bare), "feature").stdout == ""


# Scripts that shells and shellcheck take as shell scripts, whatever the
# first line's env options, its CR of a CR LF file, or the extension's case.
TYPED_SCRIPTS = [
    pytest.param("split", "#!/usr/bin/env -S bash -eu\necho $1\n", {"SC2086"},
                 id="env-split-string"),
    pytest.param("assigned", "#!/usr/bin/env -S LC_ALL=C bash\necho $1\n", {"SC2086"},
                 id="env-assignment"),
    pytest.param("crlf", "#!/bin/bash\r\necho $1\r\n", {"SC1017", "SC2086"}, id="crlf"),
    pytest.param("UP.SH", "#!/bin/bash\necho $1\n", {"SC2086"}, id="upper-case-extension"),
]


@pytest.mark.parametrize("how", ["check", "push"])
@pytest.mark.parametrize("name, text, codes", TYPED_SCRIPTS)
def test_scripts_are_typed_as_their_shell_runs_them(initialised, how, name, text, codes):
    script = initialised.root / name
    script.write_bytes(text.encode())
    shellcheck = subprocess.run(["shellcheck", "-f", "gcc", name], cwd=initialised.root,
                                capture_output=True, text=True)
    assert codes <= set(re.findall(r"\[(SC\d+)\]", shellcheck.stdout)), shellcheck.stdout
    initialised.git("add", name, check=True)
    initialised.git("commit", "-qm", f"add {name}", "--no-verify", check=True)
    before = remote_head(initialised)
    if how == "check":
        result = initialised.torvy("check", "--no-progress", "--output=json",
                                   "--commit-ref", "HEAD")
        output = result.stdout + result.stderr
        assert result.returncode == 1, output
        last = result.stdout.strip().splitlines()[-1]
        issues = json.loads(last[last.index("{"):]).get("issues", [])
        found = {(i["file"], i["code"], i["issueClass"]) for i in issues
                 if i.get("linter") == "shellcheck"}
        assert found >= {(name, code, "ISSUE_CLASS_NEW") for code in codes}, output
    else:
        result = initialised.git("push", "origin", "main")
        output = result.stdout + result.stderr
        assert result.returncode != 0, output
        assert "Push blocked by git hook 'torvy-check-pre-push'" in output
        assert all(f"shellcheck/{code}" in output for code in codes), output
        assert remote_head(initialised) == before
    assert "Found no applicable linters" not in output


def test_a_push_again_keeps_the_stored_findings_beside_a_failing_file(initialised):
    config = initialised.root / ".torvy" / "torvy.yaml"
    settings = yaml.safe_load(config.read_text())
    settings["lint"]["enabled"].append("flake8")
    config.write_text(yaml.safe_dump(settings))
    # flake8 stops on the NUL byte with a traceback and no findings.
    for name, text in {"src/gr1.py": "import os\n", "src/gr2.py": "import os\n",
                       "src/nul.py": "x = 1\0\n"}.items():
        (initialised.root / "src").mkdir(exist_ok=True)
        (initialised.root / name).write_text(text)
    initialised.git("add", "-A", check=True)
    initialised.git("commit", "-qm", "python", "--no-verify", check=True)
    before = remote_head(initialised)
    # The second push finds the findings stored and runs the failing file
    # alone again.
    for attempt in ("cold", "warm"):
        result = initialised.git("push", "origin", "main")
        output = result.stdout + result.stderr
        assert result.returncode != 0, output
        assert "Push blocked by git hook 'torvy-check-pre-push'" in output, output
        for name in ("src/gr1.py", "src/gr2.py"):
            assert f"{name}:1:1" in output and "flake8/F401" in output, (attempt, output)
        failures = output[output.index("FAILURES"):]
        assert "src/nul.py" in failures and "files)" not in failures, (attempt, output)
        assert remote_head(initialised) == before


# A linter run on the directory that holds marker.txt: one finding, on the
# directory, when a Markdown file in it says "bad".
DIRECTORY_LINTER = """#!/bin/sh
if cat "$1"/*.md 2>/dev/null | grep -q bad; then
  echo '[{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}},'
  echo '  "severity": "Warning", "code": "D1", "message": "bad notes"}]'
else
  echo '[]'
fi
"""


@pytest.mark.parametrize("how", ["check", "push"])
def test_a_linter_run_on_a_directory_reads_and_keys_what_it_holds(initialised, how):
    program = initialised.tmp_path / "dirlint"
    program.write_text(DIRECTORY_LINTER)
    program.chmod(0o755)
    config = initialised.root / ".torvy" / "torvy.yaml"
    settings = yaml.safe_load(config.read_text())
    settings["lint"].setdefault("definitions", []).append({
        "name": "dirlint", "files": ["markdown"],
        "commands": [{"name": "lint", "output": "lsp_json", "run": f"{program} ${{target}}",
                      "target": "${parent_with(marker.txt)}", "success_codes": [0, 1],
                      "read_output_from": "stdout", "batch": False, "cache_results": True}]})
    settings["lint"]["enabled"].append("dirlint")
    config.write_text(yaml.safe_dump(settings))
    (initialised.root / "pkg").mkdir()
    (initialised.root / "pkg" / "marker.txt").write_text("here\n")
    (initialised.root / "pkg" / "notes.md").write_text("bad\n")
    (initialised.root / "new.sh").write_text(FIXABLE_SCRIPT)
    initialised.git("add", "-A", check=True)
    initialised.git("commit", "-qm", "pkg", "--no-verify", check=True)
    if how == "push":
        before = remote_head(initialised)
        result = initialised.git("push", "origin", "main")
        output = result.stdout + result.stderr
        assert result.returncode != 0, output
        assert "Push blocked by git hook 'torvy-check-pre-push'" in output, output
        assert "dirlint/D1" in output and "shellcheck/SC2086" in output, output
        assert "FAILURES" not in output and "Is a directory" not in output, output
        assert remote_head(initialised) == before
        return

    def findings():
        result = initialised.torvy("check", "--no-progress", "--output=json")
        last = result.stdout.strip().splitlines()[-1]
        state = json.loads(last[last.index("{"):])
        assert not state.get("taskFailures"), result.stdout
        assert result.returncode == 1, result.stdout + result.stderr
        return sorted((i["file"], i["code"], i["issueClass"]) for i in state.get("issues", []))

    # The directory is new: so is its finding.
    assert findings() == [("new.sh", "SC2086", "ISSUE_CLASS_NEW"),
                          ("pkg", "D1", "ISSUE_CLASS_NEW")]
    # A file of the directory is part of the run's key.
    (initialised.root / "pkg" / "notes.md").write_text("good\n")
    assert findings() == [("new.sh", "SC2086", "ISSUE_CLASS_NEW")]


@pytest.mark.parametrize("dirty", [True, False])
def test_an_annotated_tag_push_checks_the_commit_it_tags(initialised, dirty):
    branch_with(initialised, "bad", "bad.sh", FIXABLE_SCRIPT if dirty else GOOD_SCRIPT)
    initialised.git("tag", "-a", "-m", "x", "t", "bad", check=True)
    result = initialised.git("push", "origin", "t")
    output = result.stdout + result.stderr
    assert "Internal Error" not in output
    pushed = initialised.git("ls-remote", str(initialised.bare), "refs/tags/t").stdout
    if dirty:
        assert result.returncode != 0, output
        assert "Push blocked by git hook 'torvy-check-pre-push'" in output
        assert "SC2086" in output and "bad.sh" in output
        assert pushed == ""
    else:
        assert result.returncode == 0, output
        assert "refs/tags/t" in pushed


def issues_of(result, linter, name):
    """(line, code, class) of each issue of `linter` in `name` in a JSON check."""
    last = result.stdout.strip().splitlines()[-1]
    issues = json.loads(last[last.index("{"):]).get("issues", [])
    return sorted((int(i["line"]), i["code"], i["issueClass"].removeprefix("ISSUE_CLASS_"))
                  for i in issues if i.get("linter") == linter and i["file"] == name)


# A file the change adds has only new findings, whatever its bytes, and an
# edited one is compared by its lines. A NUL byte makes git take a text for
# binary, and a diff of it by git's rule has no lines: each finding passed
# as an existing one. An added file was compared with one empty line, which
# its own empty first line matched.
@pytest.mark.parametrize("upstream, change, expected", [
    pytest.param(None, '#!/bin/bash\necho $1\necho $2\nrm -rf $3/\necho "\0"\n',
                 [(2, "SC2086", "NEW"), (3, "SC2086", "NEW"), (4, "SC2086", "NEW"),
                  (4, "SC2115", "NEW")], id="added-nul-byte"),
    pytest.param(None, "\necho $1\n", [(1, "SC2148", "NEW"), (2, "SC2086", "NEW")],
                 id="added-empty-first-line"),
    pytest.param('#!/bin/bash\necho $1\necho "\0"\n',
                 '#!/bin/bash\necho $1\necho $2\necho "\0"\n',
                 [(2, "SC2086", "EXISTING"), (3, "SC2086", "NEW")], id="edited-nul-byte"),
])
def test_a_pushed_file_is_compared_by_its_lines_whatever_its_bytes(initialised, upstream,
                                                                   change, expected):
    if upstream is not None:
        committed = initialised.commit("gnul.sh", upstream, "-q", "--no-verify")
        assert committed.returncode == 0, committed.stdout + committed.stderr
        pushed = initialised.git("push", "-q", "--no-verify", "origin", "main")
        assert pushed.returncode == 0, pushed.stdout + pushed.stderr
    before = remote_head(initialised)
    committed = initialised.commit("gnul.sh", change, "-q", "--no-verify")
    assert committed.returncode == 0, committed.stdout + committed.stderr

    result = initialised.torvy("check", "--no-progress", "--output=json")
    assert issues_of(result, "shellcheck", "gnul.sh") == expected, result.stdout + result.stderr
    assert result.returncode == 1, result.stdout + result.stderr

    result = initialised.git("push", "origin", "main")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Push blocked by git hook 'torvy-check-pre-push'" in output
    assert "gnul.sh" in output and "SC2086" in output and "No new issues" not in output
    assert remote_head(initialised) == before


def enable_linter(repo, name):
    """Enables `name` in the committed configuration and pushes it."""
    config = repo.root / ".torvy" / "torvy.yaml"
    document = yaml.safe_load(config.read_text())
    document["lint"]["enabled"].append(name)
    config.write_text(yaml.safe_dump(document))
    repo.git("add", ".torvy/torvy.yaml", check=True)
    repo.git("commit", "-qm", f"enable {name}", "--no-verify", check=True)
    repo.git("push", "-q", "--no-verify", "origin", "main", check=True)


def test_a_pushed_name_holding_a_colon_has_its_findings_read(initialised):
    # flake8 prints "path:row:col: code text": a pattern's path stopped at
    # the first colon of the name, and the findings went to a file that is
    # none of the push.
    enable_linter(initialised, "flake8")
    before = remote_head(initialised)
    (initialised.root / "src").mkdir()
    committed = initialised.commit("src/g:c.py", "import os\nimport sys\n", "-q",
                                   "--no-verify")
    assert committed.returncode == 0, committed.stdout + committed.stderr
    result = initialised.torvy("check", "--no-progress", "--output=json")
    assert issues_of(result, "flake8", "src/g:c.py") == \
        [(1, "F401", "NEW"), (2, "F401", "NEW")], result.stdout + result.stderr

    result = initialised.git("push", "origin", "main")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Push blocked by git hook 'torvy-check-pre-push'" in output
    assert "src/g:c.py:1:1" in output and output.count("flake8/F401") == 2, output
    assert remote_head(initialised) == before


def test_a_work_tree_configuration_that_does_not_load_blocks_the_push(initialised):
    before = remote_head(initialised)
    committed = initialised.commit("new.sh", FIXABLE_SCRIPT, "-q", "--no-verify")
    assert committed.returncode == 0, committed.stdout + committed.stderr
    config = initialised.root / ".torvy" / "torvy.yaml"
    text = config.read_text()
    assert "\nlint:" in text
    duplicated = text + "lint:\n  enabled: []\n"
    config.write_text(duplicated)
    line = duplicated.count("\n", 0, duplicated.rindex("\nlint:")) + 2

    result = initialised.git("push", "origin", "main")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "skipped" not in output and "Internal Error" not in output
    # The loader's own error, with its place in the file, and the way past it.
    assert f"torvy.yaml:{line}:" in output, output
    assert "git push --no-verify" in output
    assert remote_head(initialised) == before

    # A commit is not a gate: it goes on, warned.
    noted = initialised.commit("note.txt", "note\n")
    assert noted.returncode == 0, noted.stdout + noted.stderr
    assert "git hook 'pre-commit' skipped" in noted.stderr

    forced = initialised.git("push", "--no-verify", "origin", "main")
    assert forced.returncode == 0, forced.stdout + forced.stderr
    assert remote_head(initialised) == head(initialised)


@pytest.mark.parametrize("snapshot", ["--index", "--commit-ref=HEAD"])
@pytest.mark.parametrize("same", [True, False])
def test_fixes_of_a_snapshot_go_only_where_the_work_tree_matches(initialised, snapshot,
                                                                 same):
    path = initialised.root / "new.sh"
    path.write_text(FIXABLE_SCRIPT)
    initialised.git("add", "new.sh", check=True)
    if snapshot != "--index":
        initialised.git("commit", "-qm", "new.sh", "--no-verify", check=True)
    working = FIXABLE_SCRIPT if same else FIXABLE_SCRIPT + "# edited\n"
    path.write_text(working)
    result = initialised.torvy("check", "--no-progress", snapshot, "--fix")
    output = result.stdout + result.stderr
    assert "Internal Error" not in output
    fixed = GOOD_SCRIPT
    if same:
        assert path.read_text() == fixed
        if snapshot == "--index":
            # Fixed in the work tree and staged: the check passes.
            assert result.returncode == 0, output
            assert initialised.git("show", ":new.sh").stdout == fixed
        else:
            # The commit itself still has the finding.
            assert result.returncode == 1, output
            assert "SC2086" in output
            assert initialised.git("show", "HEAD:new.sh").stdout == FIXABLE_SCRIPT
    else:
        assert result.returncode == 1, output
        assert "SC2086" in output
        kind = "index" if snapshot == "--index" else "commit"
        assert f"Autofix not applicable: the work tree differs from the checked {kind}" in output
        assert path.read_text() == working
        assert initialised.git("show", ":new.sh").stdout == FIXABLE_SCRIPT


def test_init_in_an_lfs_repository_runs_git_lfs_hooks_too(hooked, init_installs):
    hooked.env["TORVY_TEST_NO_AUTOLAUNCH"] = ""
    seed_linter_installs(init_installs, hooked.cache)
    (hooked.root / ".gitattributes").write_text("*.psd filter=lfs diff=lfs merge=lfs -text\n")
    (hooked.root / "ok.sh").write_text(GOOD_SCRIPT)
    hooked.git("add", "-A", check=True)
    hooked.git("commit", "-qm", "lfs", check=True)
    try:
        init = hooked.torvy("init", "-y", "--no-progress")
        assert init.returncode == 0, init.stdout + init.stderr
        assert "  git-lfs \n" in init.stdout
        links = {p.name for p in hooked.hooks_dir().iterdir() if p.is_symlink()}
        assert {"pre-push", "post-checkout", "post-commit", "post-merge"} <= links
    finally:
        hooked.torvy("daemon", "shutdown")


def test_a_pinned_build_that_cannot_be_downloaded_says_why_the_commit_stopped(hooked):
    hooked.configure(hooks_yaml(("stamp", "echo ran >> ${workspace}/ran.txt", ["pre-commit"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    # The pinned build is gone and its release site refuses connections.
    build = hooked.cache / "cli" / f"{CLI_VERSION}-linux-x86_64"
    (build / "torvy").unlink()
    build.rmdir()
    head = hooked.git("rev-parse", "HEAD").stdout
    hooked.env["TORVY_RELEASE_URL"] = "http://127.0.0.1:1/releases/"
    result = hooked.commit()
    assert result.returncode != 0
    said = result.stdout + result.stderr
    assert f"Downloading Torvy {CLI_VERSION} failed (see " in said, said
    assert "the git pre-commit hook stopped the commit." in said, said
    # And how to go on.
    assert "git commit --no-verify" in said, said
    assert "torvy actions disable" in said, said
    assert f"install Torvy {CLI_VERSION} as torvy on your PATH" in said, said
    assert hooked.git("rev-parse", "HEAD").stdout == head
    assert not (hooked.root / "ran.txt").exists()


def test_a_branch_without_a_configuration_says_why_the_commit_stopped(hooked):
    hooked.configure(hooks_yaml(("stamp", "echo ran >> ${workspace}/ran.txt",
                                 ["pre-commit", "post-checkout"])))
    assert hooked.torvy("git-hooks", "sync").returncode == 0
    # A branch from before the set-up: .torvy holds only ignored files, and
    # the launcher must ask the unreachable release site for a version.
    (hooked.root / ".torvy" / "torvy.yaml").unlink()
    head = hooked.git("rev-parse", "HEAD").stdout
    hooked.env["TORVY_RELEASE_URL"] = "http://127.0.0.1:1/releases/"
    result = hooked.commit()
    assert result.returncode != 0
    said = result.stdout + result.stderr
    assert "Looking up the latest Torvy release failed (see " in said, said
    assert "the git pre-commit hook stopped the commit." in said, said
    assert "git commit --no-verify" in said, said
    assert "pin one (cli: version:) in .torvy/torvy.yaml" in said, said
    assert hooked.git("rev-parse", "HEAD").stdout == head
    # A hook after the command stopped nothing, and says so.
    switched = hooked.git("switch", "-q", "-c", "topic")
    said = switched.stdout + switched.stderr
    assert "the git post-checkout hook did not run." in said, said
    assert "stopped" not in said and "--no-verify" not in said, said
    assert hooked.git("branch", "--show-current").stdout.strip() == "topic"


@pytest.fixture
def built_from_source(tmp_path, repo, torvy_binary):
    """A repository and a cache that holds no build: the program was built
    from source, and its release site refuses connections."""
    hooked = HookRepo(tmp_path, repo, torvy_binary)
    shutil.rmtree(hooked.cache / "cli")
    hooked.env["TORVY_TEST_NO_AUTOLAUNCH"] = ""
    hooked.env["TORVY_RELEASE_URL"] = "http://127.0.0.1:1/releases/"
    (repo / "ok.sh").write_text(GOOD_SCRIPT)
    hooked.git("add", "ok.sh", check=True)
    hooked.git("commit", "-qm", "ok", check=True)
    yield hooked
    hooked.torvy("daemon", "shutdown")


def test_hooks_run_the_program_that_ran_init(built_from_source, init_installs):
    repo = built_from_source
    seed_linter_installs(init_installs, repo.cache)
    init = repo.torvy("init", "-y", "--no-progress")
    assert init.returncode == 0, init.stdout + init.stderr
    repo.git("add", ".torvy", check=True)
    committed = repo.git("commit", "-qm", "torvy")
    assert committed.returncode == 0, committed.stdout + committed.stderr
    assert "Downloading" not in committed.stderr
    switched = repo.git("switch", "-q", "-c", "topic")
    assert switched.returncode == 0, switched.stdout + switched.stderr
    build = repo.cache / "cli" / f"{CLI_VERSION}-linux-x86_64" / "torvy"
    assert build.resolve() == Path(repo.binary).resolve()


def test_hooks_find_the_pinned_version_on_the_path(built_from_source, tmp_path):
    repo = built_from_source
    repo.configure(hooks_yaml(("stamp", "echo ran >> ${workspace}/ran.txt", ["pre-commit"])))
    assert repo.torvy("git-hooks", "sync").returncode == 0
    # The cache lost its build, and the link of an older program has gone.
    build = repo.cache / "cli" / f"{CLI_VERSION}-linux-x86_64"
    (build / "torvy").unlink()
    (build / "torvy").symlink_to(tmp_path / "gone" / "torvy")
    installed = tmp_path / "bin"
    installed.mkdir()
    (installed / "torvy").symlink_to(Path(repo.binary).resolve())
    repo.env["PATH"] = f"{installed}:{repo.env['PATH']}"
    result = repo.commit()
    assert result.returncode == 0, result.stdout + result.stderr
    assert (repo.root / "ran.txt").read_text() == "ran\n"
    assert (build / "torvy").resolve() == Path(repo.binary).resolve()


@pytest.mark.parametrize("where", ["work tree", "other version", "script"])
def test_the_path_gives_no_program_but_the_pinned_installed_one(built_from_source,
                                                                tmp_path, where):
    repo = built_from_source
    repo.configure(hooks_yaml(("stamp", "echo ran >> ${workspace}/ran.txt", ["pre-commit"])))
    assert repo.torvy("git-hooks", "sync").returncode == 0
    shutil.rmtree(repo.cache / "cli", ignore_errors=True)
    folder = (repo.root if where == "work tree" else tmp_path) / "bin"
    folder.mkdir()
    if where == "work tree":
        # A clone's own program never runs, even one that is the real thing.
        (folder / "torvy").symlink_to(Path(repo.binary).resolve())
    elif where == "other version":
        # A program, not a script, that says another version ("version").
        (folder / "torvy").symlink_to(shutil.which("printf"))
    else:
        # A script is a launcher, whatever it says.
        (folder / "torvy").write_text(f"#!/bin/sh\necho {CLI_VERSION}\n")
        (folder / "torvy").chmod(0o755)
    head = repo.git("rev-parse", "HEAD").stdout
    repo.env["PATH"] = f"{folder}:{repo.env['PATH']}"
    result = repo.commit()
    assert result.returncode != 0
    said = result.stdout + result.stderr
    assert f"Downloading Torvy {CLI_VERSION} failed" in said, said
    assert not (repo.root / "ran.txt").exists()
    assert repo.git("rev-parse", "HEAD").stdout == head
