"""Shell integration end to end: `torvy shellhooks install` hooks the start-up
file of a real interactive shell (run under tmux in a pseudo-terminal), whose
prompt hook then calls `torvy shell-hooks` to put the repository's tool
directories on PATH and take them off again."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import isolated_env

# How each shell is started, where its start-up file is and how it writes a
# variable into a file.
SHELLS = {
    "bash": {"argv": ["bash", "-i"], "rc": ".bashrc"},
    "zsh": {"argv": ["zsh", "-i"], "rc": ".zshrc"},
    "fish": {"argv": ["fish", "-i"], "rc": ".config/fish/conf.d/torvy.fish"},
    "tcsh": {"argv": ["tcsh", "-i"], "rc": ".tcshrc"},
    "elvish": {"argv": ["elvish"], "rc": ".config/elvish/rc.elv"},
}


class ShellSession:
    """One interactive shell in a tmux pane with its own short socket path."""

    def __init__(self, name, env, cwd):
        self.env = env
        self.out_dir = Path(tempfile.mkdtemp(prefix="sho", dir="/tmp"))
        # tmux refuses socket paths longer than about 100 bytes.
        self.tmux = ["tmux", "-S", str(self.out_dir / "s"), "-f", "/dev/null"]
        self.count = 0
        command = shlex.join(SHELLS[name]["argv"])
        subprocess.run([*self.tmux, "new-session", "-d", "-x", "200", "-y", "50",
                        "-c", str(cwd), command], env=env, check=True, timeout=30)

    def type(self, line):
        subprocess.run([*self.tmux, "send-keys", "-l", line], env=self.env, check=True,
                       timeout=30)
        subprocess.run([*self.tmux, "send-keys", "Enter"], env=self.env, check=True,
                       timeout=30)

    def printenv(self, name):
        """The variable's value in the shell after the prompt hook has run;
        None when it is unset."""
        self.count += 1
        out = self.out_dir / f"v{self.count}"
        done = self.out_dir / f"d{self.count}"
        # printenv fails for an unset variable; the second file says it ran.
        self.type(f"printenv {name} > {out}; printenv HOME > {done}")
        for _ in range(300):
            if done.exists() and done.read_text():
                break
            time.sleep(0.05)
        else:
            raise AssertionError(f"the shell did not run the command:\n{self.screen()}")
        text = out.read_text()
        return text[:-1] if text.endswith("\n") else (None if text == "" else text)

    def screen(self):
        return subprocess.run([*self.tmux, "capture-pane", "-p", "-S", "-200"],
                              env=self.env, capture_output=True, text=True, check=True,
                              timeout=30).stdout

    def close(self):
        subprocess.run([*self.tmux, "kill-server"], env=self.env, timeout=30)
        shutil.rmtree(self.out_dir, ignore_errors=True)


def make_repo(root: Path, env, torvy, yaml="version: 0.1\n"):
    root.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", "-b", "main"], cwd=root, env=env, check=True)
    (root / ".torvy").mkdir()
    if yaml is not None:
        (root / ".torvy" / "torvy.yaml").write_text(yaml)
    # Any command lays out the working area, with its link to the tools cache.
    subprocess.run([str(torvy), "version"], cwd=root, env=env, check=True,
                   capture_output=True, timeout=60)
    assert (root / ".torvy" / "tools").is_symlink()
    return root


@pytest.fixture
def shell_env(tmp_path):
    env = isolated_env(tmp_path)
    env.pop("TORVY_SHELL_HOOKS_LOADED", None)
    env.pop("TORVY_SHELL_HOOKS_TOOLS_DIR", None)
    env["TERM"] = "xterm"
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
    return env


def install_hooks(torvy, shell, env, cwd):
    result = subprocess.run([str(torvy), "shellhooks", "install", shell], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.mark.parametrize("shell", list(SHELLS))
def test_hooks_load_swap_and_unload_tool_directories(shell, torvy_binary, tmp_path,
                                                      shell_env):
    env = shell_env
    home = Path(env["HOME"])
    repo_a = make_repo(tmp_path / "a", env, torvy_binary,
                       "version: 0.1\ncli:\n  shell_hooks:\n"
                       "    path_add: ['${workspace}/bin', /opt/two]\n")
    repo_b = make_repo(tmp_path / "b", env, torvy_binary)
    plain = tmp_path / "plain"
    plain.mkdir()

    install_hooks(torvy_binary, shell, env, repo_a)
    install_hooks(torvy_binary, shell, env, repo_a)
    rc = (home / SHELLS[shell]["rc"]).read_text()
    hook_file = home / ".cache" / "torvy" / "shell-hooks" / f"{shell}.rc"
    # One line, naming the hook file twice (elvish: once).
    assert rc.count(str(hook_file)) == (1 if shell == "elvish" else 2), rc
    assert str(torvy_binary) in hook_file.read_text()

    session = ShellSession(shell, env, plain)
    try:
        assert session.printenv("TORVY_SHELL_HOOKS_LOADED") == "1"
        assert session.printenv("PATH") == env["PATH"]
        session.type(f"cd {repo_a}")
        tools_a = f"/opt/two:{repo_a}/bin:{repo_a}/.torvy/tools"
        assert session.printenv("PATH") == f"{tools_a}:{env['PATH']}"
        assert session.printenv("TORVY_SHELL_HOOKS_TOOLS_DIR") == tools_a
        # Another prompt in the same state changes and prints nothing.
        session.type("cd .torvy; cd ..")
        assert session.printenv("PATH") == f"{tools_a}:{env['PATH']}"
        session.type(f"cd {repo_b}")
        assert session.printenv("PATH") == f"{repo_b}/.torvy/tools:{env['PATH']}"
        session.type(f"cd {plain}")
        assert session.printenv("PATH") == env["PATH"]
        # Elvish's hook sets a removed variable to the empty string.
        assert session.printenv("TORVY_SHELL_HOOKS_TOOLS_DIR") in (
            ("", None) if shell == "elvish" else (None,))
        screen = session.screen()
    finally:
        session.close()
    assert screen.count("torvy: loading environment") == 1, screen
    assert screen.count("torvy: swapping environment") == 1, screen
    assert screen.count("torvy: unloading") == 1, screen


def shell_hooks(torvy, cwd, env, *args, **extra):
    full = dict(env)
    full.update(extra)
    full = {k: v for k, v in full.items() if v is not None}
    return subprocess.run([str(torvy), "shell-hooks", *args], cwd=cwd, env=full,
                          capture_output=True, text=True, timeout=60)


def test_shell_hooks_statements_per_state(torvy_binary, tmp_path, shell_env):
    env = shell_env
    repo = make_repo(tmp_path / "r", env, torvy_binary,
                     "cli:\n  shell_hooks:\n    path_add: [/a, {k: v}, /c]\n")
    tools = f"/a:{repo}/.torvy/tools"
    loading = shell_hooks(torvy_binary, repo / ".torvy", env, "bash")
    assert loading.returncode == 0
    assert loading.stderr == ("Failed to parse torvy config: Unexpected entry in torvy "
                              "config under cli -> shell_hooks -> path_add\n"
                              "torvy: loading environment\n")
    assert sorted(loading.stdout.split(";")) == sorted([
        "", f'export PATH="{tools}:{env["PATH"]}"',
        f'export TORVY_SHELL_HOOKS_TOOLS_DIR="{tools}"'])

    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    unchanged = shell_hooks(torvy_binary, repo, env, "zsh",
                            TORVY_SHELL_HOOKS_TOOLS_DIR=f"{repo}/.torvy/tools")
    assert (unchanged.returncode, unchanged.stdout, unchanged.stderr) == (0, "", "")
    outside = shell_hooks(torvy_binary, tmp_path, env, "fish")
    assert (outside.returncode, outside.stdout, outside.stderr) == (0, "", "")

    leaving = shell_hooks(torvy_binary, tmp_path, env, "fish",
                          TORVY_SHELL_HOOKS_TOOLS_DIR="/x", PATH="/x:/usr/bin:/bin")
    assert leaving.stderr == "torvy: unloading\n"
    assert sorted(leaving.stdout.split(";")) == sorted([
        "", "set -x -g PATH '/usr/bin' '/bin' ", "set -e -g TORVY_SHELL_HOOKS_TOOLS_DIR"])

    elvish = shell_hooks(torvy_binary, repo, env, "elvish")
    assert elvish.stdout == ('{"PATH":"%s/.torvy/tools:%s","TORVY_SHELL_HOOKS_TOOLS_DIR":'
                             '"%s/.torvy/tools"}' % (repo, env["PATH"], repo))


def test_shell_hooks_touches_no_working_area_and_writes_no_log(torvy_binary, tmp_path,
                                                                shell_env):
    env = shell_env
    repo = tmp_path / "fresh"
    (repo / ".torvy").mkdir(parents=True)
    subprocess.run(["git", "init", "-q"], cwd=repo, env=env, check=True)
    result = shell_hooks(torvy_binary, repo, env, "bash")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    # A committed directory in the link's place is no tool directory either.
    (repo / ".torvy" / "tools").mkdir()
    result = shell_hooks(torvy_binary, repo, env, "bash")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    cache = Path(env["HOME"]) / ".cache" / "torvy"
    assert not list(cache.glob("repos*")) and not list(cache.rglob("*.log"))
    assert sorted(p.name for p in (repo / ".torvy").iterdir()) == ["tools"]


def test_shell_hooks_reports_an_undetected_shell_on_stderr(torvy_binary, tmp_path,
                                                           shell_env):
    repo = make_repo(tmp_path / "r", shell_env, torvy_binary)
    # No target, SHELL names no supported shell, the parent is python.
    result = shell_hooks(torvy_binary, repo, shell_env, SHELL="/bin/sh")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "torvy: Could not detect shell\n"


def run_torvy(torvy, cwd, env, *args, **extra):
    full = {k: v for k, v in {**env, **extra}.items() if v is not None}
    return subprocess.run([str(torvy), *args], cwd=cwd, env=full, capture_output=True,
                          text=True, timeout=60)


def test_every_command_refreshes_the_hook_files(torvy_binary, tmp_path, shell_env):
    hooks = Path(shell_env["HOME"]) / ".cache" / "torvy" / "shell-hooks"
    repo = make_repo(tmp_path / "r", shell_env, torvy_binary)
    assert not hooks.exists()  # `version` ends before any command runs
    assert run_torvy(torvy_binary, repo, shell_env, "print-config").returncode == 0
    names = sorted(p.name for p in hooks.iterdir())
    assert names == ["bash.rc", "elvish.rc", "fish.rc", "tcsh.rc", "zsh.rc"]
    stamps = {p.name: p.stat().st_mtime_ns for p in hooks.iterdir()}
    (hooks / "zsh.rc").write_text("stale")
    time.sleep(0.01)
    assert run_torvy(torvy_binary, repo, shell_env, "print-config").returncode == 0
    assert str(torvy_binary) in (hooks / "zsh.rc").read_text()
    assert (hooks / "bash.rc").stat().st_mtime_ns == stamps["bash.rc"]


@pytest.mark.parametrize("where,tracked,edits", [
    ("torvy.yaml", False, False),  # the repository's own configuration only hints
    ("user.yaml", False, True),    # the user's own file may
    ("user.yaml", True, False),    # unless it was committed: it came with the clone
])
def test_enforce_edits_the_startup_file_only_from_the_users_files(
        where, tracked, edits, torvy_binary, tmp_path, shell_env):
    repo = make_repo(tmp_path / "r", shell_env, torvy_binary)
    settings = repo / ".torvy" / where
    settings.write_text(settings.read_text() if settings.exists() else "version: 0.1\n")
    with settings.open("a") as f:
        f.write("cli:\n  shell_hooks:\n    enforce: true\n")
    if tracked:
        subprocess.run(["git", "add", "-f", str(settings)], cwd=repo, env=shell_env,
                       check=True)
    bashrc = Path(shell_env["HOME"]) / ".bashrc"
    result = run_torvy(torvy_binary, repo, shell_env, "print-config", SHELL="/bin/bash")
    assert result.returncode == 0, result.stdout
    assert bashrc.exists() == edits
    if edits:
        hook = Path(shell_env["HOME"]) / ".cache" / "torvy" / "shell-hooks" / "bash.rc"
        assert bashrc.read_text() == f'\ntest -f "{hook}" && source "{hook}";\n'
        # Active hooks leave the file alone, whatever the variable's value.
        bashrc.unlink()
        run_torvy(torvy_binary, repo, shell_env, "print-config", SHELL="/bin/bash",
                  TORVY_SHELL_HOOKS_LOADED="")
        assert not bashrc.exists()


def test_shellhooks_install_with_a_target_and_an_existing_line(torvy_binary, tmp_path,
                                                               shell_env):
    repo = make_repo(tmp_path / "r", shell_env, torvy_binary)
    home = Path(shell_env["HOME"])
    (home / ".zshrc").write_text("alias ll='ls -l'\n")
    for _ in range(2):
        install_hooks(torvy_binary, "zsh", {**shell_env, "SHELL": "/bin/bash"}, repo)
    hook = home / ".cache" / "torvy" / "shell-hooks" / "zsh.rc"
    assert (home / ".zshrc").read_text() == (
        f'alias ll=\'ls -l\'\n\ntest -f "{hook}" && source "{hook}";\n')
    assert not (home / ".bashrc").exists()
    # fish's directory is made first.
    install_hooks(torvy_binary, "fish", shell_env, repo)
    assert "fish.rc" in (home / ".config" / "fish" / "conf.d" / "torvy.fish").read_text()
    # Without torvy.yaml the repository must be set up first.
    bare = tmp_path / "bare"
    bare.mkdir()
    subprocess.run(["git", "init", "-q"], cwd=bare, env=shell_env, check=True)
    result = run_torvy(torvy_binary, bare, shell_env, "shellhooks", "install", "tcsh")
    assert result.returncode == 1
    assert not (home / ".tcshrc").exists()


# Directory names that a shell would expand, substitute or split if the
# hook let it: each must reach PATH unchanged.
HOSTILE_ENTRIES = ["/sp ace/two  spaces", "/sub/$(echo hi)/`echo bq`",
                   "/quo/it's \"dq\"/bang!x", "/trail\\"]


@pytest.mark.parametrize("shell", list(SHELLS))
def test_values_and_an_executable_path_with_a_space_stay_literal(shell, torvy_binary,
                                                                 tmp_path, shell_env):
    env = shell_env
    # The hooks name the running executable, wherever it is.
    bin_dir = tmp_path / "my bin"
    bin_dir.mkdir()
    torvy = bin_dir / "torvy"
    try:
        os.link(torvy_binary, torvy)
    except OSError:
        shutil.copy2(torvy_binary, torvy)
    quoted = ", ".join("'" + e.replace("'", "''") + "'" for e in HOSTILE_ENTRIES)
    repo = make_repo(tmp_path / "r", env, torvy,
                     f"version: 0.1\ncli:\n  shell_hooks:\n    path_add: [{quoted}]\n")
    install_hooks(torvy, shell, env, repo)
    session = ShellSession(shell, env, tmp_path)
    try:
        session.type(f"cd {repo}")
        expected = ":".join([*reversed(HOSTILE_ENTRIES), f"{repo}/.torvy/tools"])
        assert session.printenv("TORVY_SHELL_HOOKS_TOOLS_DIR") == expected
        assert session.printenv("PATH") == f"{expected}:{env['PATH']}"
        session.type(f"cd {tmp_path}")
        assert session.printenv("PATH") == env["PATH"]
    finally:
        session.close()


def test_an_unwritable_hook_file_stops_the_rest_but_not_the_startup_line(
        torvy_binary, tmp_path, shell_env):
    repo = make_repo(tmp_path / "r", shell_env, torvy_binary)
    hooks = Path(shell_env["HOME"]) / ".cache" / "torvy" / "shell-hooks"
    hooks.mkdir(parents=True)
    (hooks / "bash.rc").mkdir()  # cannot be read or replaced
    install_hooks(torvy_binary, "zsh", shell_env, repo)
    # bash comes first: the later shells' files are not written this time.
    assert sorted(p.name for p in hooks.iterdir()) == ["bash.rc"]
    assert "zsh.rc" in (Path(shell_env["HOME"]) / ".zshrc").read_text()


def test_hidden_commands_are_listed_only_at_the_hidden_level(torvy_binary, tmp_path,
                                                             shell_env):
    default = run_torvy(torvy_binary, tmp_path, shell_env, "--help")
    hidden = run_torvy(torvy_binary, tmp_path, shell_env, "--help",
                       TORVY_CLI_VISIBILITY="hidden")
    for name in ("shell-hooks", "exec"):
        assert f"\n  {name} " not in default.stdout
        assert f"\n  {name} " in hidden.stdout
    assert "Called by shell-hooks" in hidden.stdout


def test_tab_completes_subcommands_in_an_interactive_bash(torvy_binary, tmp_path,
                                                          shell_env):
    repo = make_repo(tmp_path / "r", shell_env, torvy_binary)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "torvy").symlink_to(torvy_binary)
    env = dict(shell_env, PATH=f"{bin_dir}:{shell_env['PATH']}")
    (Path(env["HOME"]) / ".bashrc").write_text(
        'eval "$(torvy shell completion-script)"\n')
    session = ShellSession("bash", env, repo)
    try:
        assert session.printenv("HOME") == env["HOME"]  # the start-up file has run
        subprocess.run([*session.tmux, "send-keys", "-l", "torvy shellh"], env=env,
                       check=True, timeout=30)
        subprocess.run([*session.tmux, "send-keys", "Tab"], env=env, check=True,
                       timeout=30)
        for _ in range(100):
            lines = session.screen().rstrip("\n").splitlines()
            if lines and lines[-1].endswith(" torvy shellhooks"):
                break
            time.sleep(0.05)
        assert lines[-1].endswith(" torvy shellhooks"), session.screen()
    finally:
        session.close()
