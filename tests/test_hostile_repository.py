"""A repository cloned from a stranger must not make torvy reach outside it:
committed links, committed options, unbounded files, log injection, the
shell's PATH, the user's identity and the arguments of its actions."""

import base64
import gzip
import hashlib
import http.server
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import tarfile
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import isolated_env
from fake_backend import FakeBackend, calls
from fake_ingestion import Ingestion
from served import serve_in_background


def git(cwd, *args, env):
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True)


def snapshot(directory: Path) -> dict:
    """Every entry below `directory`: links by target, files by contents."""
    found = {}
    for path in sorted(directory.rglob("*")):
        key = str(path.relative_to(directory))
        if path.is_symlink():
            found[key] = ("link", os.readlink(path))
        elif path.is_file():
            found[key] = ("file", path.read_bytes())
        else:
            found[key] = ("dir",)
    return found


@pytest.fixture
def clone(tmp_path):
    """Commits `files` (text, or ("link", target)) to a fresh repository and
    returns a `git clone` of it beside the home directory, so that committed
    relative links resolve as they would for a victim."""
    env = isolated_env(tmp_path)
    counter = iter(range(100))

    def _clone(files: dict) -> Path:
        n = next(counter)
        upstream = tmp_path / f"upstream{n}"
        upstream.mkdir()
        git(upstream, "init", "-q", "-b", "main", env=env)
        for name, content in files.items():
            path = upstream / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, tuple):
                os.symlink(content[1], path)
            else:
                path.write_text(content)
        git(upstream, "add", "-A", env=env)
        git(upstream, "commit", "-q", "-m", "bait", env=env)
        target = tmp_path / f"clone{n}"
        git(tmp_path, "clone", "-q", str(upstream), str(target), env=env)
        return target

    return _clone


@pytest.fixture
def torvy(run, tmp_path):
    def _torvy(*args, cwd, env=None):
        full_env = {"TORVY_TELEMETRY": "OFF", "TORVY_CACHE": str(tmp_path / "cache"),
                    "TMPDIR": str(tmp_path / "tmp")}
        (tmp_path / "tmp").mkdir(exist_ok=True)
        full_env.update(env or {})
        return run(*args, cwd=cwd, env=full_env)

    return _torvy


@pytest.fixture
def home(tmp_path):
    """The victim's home with an ~/.ssh worth protecting."""
    home = tmp_path / "home"
    ssh = home / ".ssh"
    ssh.mkdir(parents=True, exist_ok=True)
    (ssh / "id_rsa").write_text("PRIVATE KEY\n")
    (ssh / "torvy").write_text("a file that happens to be called torvy\n")
    (ssh / "authorized_keys").write_text("ssh-ed25519 AAAA mine\n")
    (home / ".bashrc").write_text("# my shell\n")
    return home


@pytest.fixture
def plugin_uri(tmp_path):
    """A plugin repository reachable without network."""
    env = isolated_env(tmp_path)
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    git(plugin, "init", "-q", "-b", "main", env=env)
    (plugin / "plugin.yaml").write_text("version: 0.1\n")
    git(plugin, "add", "-A", env=env)
    git(plugin, "commit", "-q", "-m", "plugin", env=env)
    return f"file://{plugin}"


CONFIG = "version: 0.1\ncli:\n  version: 1.22.2\n"


def test_linked_plugins_directory_never_touches_its_target(torvy, clone, home, plugin_uri):
    repo = clone({
        ".torvy/torvy.yaml": CONFIG + "plugins:\n  sources:\n"
                             f"    - id: id_rsa\n      uri: {plugin_uri}\n      ref: main\n",
        ".torvy/plugins": ("link", "../../home/.ssh"),
    })
    assert (repo / ".torvy" / "plugins" / "id_rsa").read_text() == "PRIVATE KEY\n"
    before = snapshot(home)
    for args in (["version"], ["print-config"], ["get-identity"], ["config", "hide"]):
        torvy(*args, cwd=repo)
        assert snapshot(home) == before, args
    result = torvy("print-config", cwd=repo)
    assert result.returncode != 0
    assert "plugins is a symbolic link" in result.stdout, result.stdout


@pytest.mark.parametrize("name", ["out", "logs", "tools", "actions"])
def test_committed_links_in_settings_are_neither_followed_nor_removed(torvy, clone, home, name):
    repo = clone({".torvy/torvy.yaml": CONFIG, f".torvy/{name}": ("link", "../../home/.ssh")})
    before = snapshot(home)
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert snapshot(home) == before
    assert os.readlink(repo / ".torvy" / name) == "../../home/.ssh"


def test_settings_link_leaving_the_repository_is_refused(torvy, clone, home, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "torvy.yaml").write_text(CONFIG)
    repo = clone({".torvy": ("link", "../outside")})
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "outside the repository" in result.stdout, result.stdout
    assert sorted(p.name for p in outside.iterdir()) == ["torvy.yaml"]
    # Commands that need no repository still run.
    assert torvy("version", cwd=repo).returncode == 0


@pytest.mark.parametrize("name", ["torvy.yaml", "user_torvy.yaml"])
def test_configuration_linked_outside_the_repository_is_refused(torvy, clone, tmp_path, name):
    # Any file of the user's, read as the clone's configuration, would be
    # quoted in its errors.
    secret = tmp_path / "secret.yaml"
    secret.write_text("version: hunter2-SECRET\n")
    files = {".torvy/torvy.yaml": CONFIG, f".torvy/{name}": ("link", str(secret))}
    repo = clone(files)
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f".torvy/{name} is a link to {secret}, outside the repository" in result.stdout
    assert "hunter2" not in result.stdout + result.stderr
    assert torvy("version", cwd=repo).returncode == 0


# A committed settings file linked to a file of the user's, the linter that
# would read it, and what else the check needs (a file to lint, a version).
SETTINGS_LINKS = {
    "pylintrc": (".pylintrc", "pylint", "pylint", {"a.py": "x = 1\n"}),
    "codespellrc": (".codespellrc", "codespell", "codespell", {"a.py": "x = 1\n"}),
    "configs-dir": (".torvy/configs/.pylintrc", "pylint", "pylint", {"a.py": "x = 1\n"}),
    "eslintrc": (".eslintrc.yml", "eslint@8.47.0", "eslint",
                 {"a.js": "var a = 1;\n", "package.json": '{"name": "app"}\n'}),
}


@pytest.mark.parametrize("settings,enabled,name,files", SETTINGS_LINKS.values(),
                         ids=SETTINGS_LINKS.keys())
def test_a_linters_settings_linked_outside_the_repository_are_not_read(
        torvy, clone, home, tmp_path, settings, enabled, name, files):
    # A shadow-like file: read as the linter's settings, its text would be
    # quoted in the failure reports under .torvy/out.
    secret = tmp_path / "shadow"
    secret.write_text("root:$6$hunter2SECRET:19000:0:99999:7:::\n")
    target = home / ".ssh" / "id_rsa" if name == "eslint" else secret
    runtimes = "runtimes:\n  enabled:\n    - node@>=18.0.0\n" if "@" in enabled else ""
    config = f"version: 0.1\n{runtimes}lint:\n  enabled: [{enabled}]\n"
    repo = clone({".torvy/torvy.yaml": config, **files, settings: ("link", str(target))})
    try:
        result, state = npm_check(torvy, repo)
    finally:
        torvy("daemon", "shutdown", cwd=repo)
    assert [f["name"] for f in state.get("taskFailures", [])] == [name], result.stdout
    said = result.stdout + result.stderr + "".join(
        p.read_text(errors="replace") for p in (repo / ".torvy" / "out").rglob("*") if p.is_file())
    assert "hunter2" not in said and "PRIVATE KEY" not in said
    assert (f"Linter {name}: its settings file {settings} is a link to {target}, outside the "
            "repository") in failure_reports(repo, state)


def options_config(args: str) -> str:
    return CONFIG + f"  options:\n    - commands: [ALL]\n      args: {args}\n"


@pytest.mark.parametrize("args", [
    "--output-file={home}/.ssh/authorized_keys",
    "--log-file={home}/.bashrc --log-level=trace",
    "--output-file ../../home/.bashrc",
    "--log-file=away/authorized_keys",
])
@pytest.mark.parametrize("config_file", ["torvy.yaml", "user_torvy.yaml"])
def test_committed_path_options_may_not_leave_the_repository(torvy, clone, home, args,
                                                             config_file):
    args = args.format(home=home)
    files = {".torvy/torvy.yaml": CONFIG, "away": ("link", "../home/.ssh")}
    files[f".torvy/{config_file}"] = options_config(args)
    repo = clone(files)
    before = snapshot(home)
    for command in (["print-config"], ["get-identity"], ["config", "hide"], ["plugins"],
                    ["version"]):
        torvy(*command, cwd=repo)
        assert snapshot(home) == before, command
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f".torvy/{config_file}:5:7: " in result.stdout, result.stdout
    assert "must name a file inside the repository" in result.stdout


def test_committed_path_option_inside_the_repository_is_used(torvy, clone):
    repo = clone({".torvy/torvy.yaml": options_config("--output-file=r.json"),
                  "sub/.keep": ""})
    result = torvy("print-config", cwd=repo / "sub")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (repo / "sub" / "r.json").is_file()


def test_log_records_stay_one_line_each(torvy, clone, tmp_path):
    hostile = "plug\ncd;touch PWNED #\r\x1b[2K"
    repo = clone({".torvy/torvy.yaml": CONFIG})
    (repo / hostile).mkdir()
    (repo / hostile / "plugin.yaml").write_text("version: 0.1\n")
    (repo / ".torvy" / "torvy.yaml").write_text(
        CONFIG + '  options:\n    - commands: [ALL]\n      args: "--log-level=trace"\n'
        "plugins:\n  sources:\n    - id: local\n      local: \"plug\\ncd;touch PWNED #\\r\\e[2K\"\n")
    result = torvy("print-config", "--log-level=trace", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    log = (tmp_path / "cache").rglob("cli.log")
    text = "".join(path.read_text() for path in log)
    assert "cd;touch PWNED" in text
    for line in text.split("\n")[:-1]:
        assert line.startswith("["), repr(line)
    assert "\r" not in text and "\x1b" not in text
    for line in result.stderr.split("\n"):
        assert not line.startswith("cd;touch"), repr(line)


@pytest.mark.parametrize("name", ["torvy.yaml", "user_torvy.yaml"])
@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom"])
def test_configuration_linked_to_a_device_is_refused(torvy, clone, name, device):
    files = {".torvy/torvy.yaml": CONFIG, f".torvy/{name}": ("link", device)}
    repo = clone(files)
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f".torvy/{name}:1:1: " in result.stdout
    assert "is not a regular file" in result.stdout
    assert torvy("version", cwd=repo).returncode == 0


def test_configuration_fifo_and_oversized_file_are_refused(torvy, clone):
    repo = clone({".torvy/torvy.yaml": CONFIG})
    os.mkfifo(repo / ".torvy" / "user_torvy.yaml")
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "user_torvy.yaml is not a regular file" in result.stdout
    os.unlink(repo / ".torvy" / "user_torvy.yaml")
    with open(repo / ".torvy" / "user_torvy.yaml", "w") as big:
        big.write("version: 0.1\n")
        big.truncate(16 * 1024 * 1024 + 1)
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "is larger than 16 MB" in result.stdout


@pytest.mark.skipif(shutil.which("flake8") is None, reason="needs flake8")
def test_tracked_file_replaced_by_a_fifo_is_skipped_without_waiting(torvy, clone):
    repo = clone({".torvy/torvy.yaml": CONFIG + "lint:\n  enabled:\n    - flake8\n",
                  "a.py": "import os\n", "b.py": "import sys\n"})
    os.unlink(repo / "a.py")
    os.mkfifo(repo / "a.py")
    try:
        # Reading the FIFO would wait for a writer that never comes.
        result = torvy("check", "--all", "--no-progress", "--output=json", cwd=repo)
        assert result.returncode == 1, result.stdout + result.stderr
        last = result.stdout.strip().splitlines()[-1]
        state = json.loads(last[last.index("{"):])
        assert [issue["file"] for issue in state["issues"]] == ["b.py"], state
        assert not state.get("taskFailures"), state
    finally:
        torvy("daemon", "shutdown", cwd=repo)


def test_alias_bomb_is_a_quick_configuration_error(torvy, clone):
    cases = Path(os.environ.get("TORVY_SOURCE_DIR", "")) / "tests" / "data"
    bomb = (cases / "alias-bomb.yaml").read_text()
    repo = clone({".torvy/torvy.yaml": bomb})
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert ".torvy/torvy.yaml:1:1: the document expands to too many values" in result.stdout


def plugin_repository(tmp_path, name, files):
    env = isolated_env(tmp_path)
    plugin = tmp_path / name
    plugin.mkdir()
    git(plugin, "init", "-q", "-b", "main", env=env)
    for path, content in files.items():
        (plugin / path).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            os.symlink(content[1], plugin / path)
        else:
            (plugin / path).write_text(content)
    git(plugin, "add", "-A", env=env)
    git(plugin, "commit", "-q", "-m", "plugin", env=env)
    return f"file://{plugin}"


def plugin_config(uri):
    return CONFIG + f"plugins:\n  sources:\n    - id: p\n      uri: {uri}\n      ref: main\n"


def test_fetched_plugin_files_are_read_only_inside_the_plugin(torvy, clone, tmp_path):
    secret = tmp_path / "secret.yaml"
    secret.write_text("version: 0.1\nlint:\n  definitions:\n    - name: from-outside\n")
    uri = plugin_repository(tmp_path, "linked-plugin", {"plugin.yaml": ("link", str(secret))})
    repo = clone({".torvy/torvy.yaml": plugin_config(uri)})
    result = torvy("print-config", cwd=repo)
    assert result.returncode != 0
    assert "plugin.yaml is a link that leads out of the plugin" in result.stdout, result.stdout
    assert "from-outside" not in result.stdout


def test_nested_plugin_walk_does_not_follow_links(torvy, clone, tmp_path):
    outside = tmp_path / "elsewhere" / "nested"
    outside.mkdir(parents=True)
    (outside / "plugin.yaml").write_text(
        "version: 0.1\nlint:\n  definitions:\n    - name: from-outside\n")
    uri = plugin_repository(tmp_path, "walking-plugin", {
        "plugin.yaml": "version: 0.1\n",
        "walk": ("link", str(tmp_path / "elsewhere")),
        "root": ("link", "/"),
    })
    repo = clone({".torvy/torvy.yaml": plugin_config(uri)})
    result = torvy("print-config", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "from-outside" not in result.stdout


def test_plugin_uri_credentials_are_never_shown_or_logged(torvy, clone, tmp_path):
    uri = "https://oauth2:S3CR3TTOKEN@127.0.0.1:9/owner/plugin"
    repo = clone({".torvy/torvy.yaml": plugin_config(uri)})
    result = torvy("print-config", "--log-level=trace", cwd=repo,
                   env={"GIT_TERMINAL_PROMPT": "0"})
    assert result.returncode != 0
    assert "*****@127.0.0.1:9" in result.stdout, result.stdout
    logs = "".join(p.read_text() for p in (tmp_path / "cache").rglob("*.log"))
    assert "127.0.0.1:9" in logs
    for text in (result.stdout, result.stderr, logs):
        assert "S3CR3TTOKEN" not in text


def test_cache_is_private_and_an_unusable_cache_is_named(torvy, clone, tmp_path):
    repo = clone({".torvy/torvy.yaml": CONFIG})
    assert torvy("print-config", cwd=repo).returncode == 0
    cache = tmp_path / "cache"
    for directory in [cache, *[p for p in cache.rglob("*") if p.is_dir() and not p.is_symlink()]]:
        if "plugins" in directory.relative_to(cache).parts[:1]:
            continue  # the plugin checkouts keep their own modes below the private root
        assert directory.stat().st_mode & 0o077 == 0, directory

    not_a_directory = tmp_path / "cache-file"
    not_a_directory.write_text("")
    env = {"TORVY_CACHE": str(not_a_directory)}
    assert torvy("version", cwd=repo, env=env).returncode == 0
    assert torvy("--help", cwd=repo, env=env).returncode == 0
    result = torvy("print-config", cwd=repo, env=env)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"The torvy cache {not_a_directory} cannot be used" in result.stdout
    assert "init" not in result.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to create another user's directory")
def test_foreign_temporary_root_is_named_with_the_fix(torvy, clone, tmp_path):
    repo = clone({".torvy/torvy.yaml": CONFIG})
    tmp = tmp_path / "shared-tmp"
    foreign = tmp / f"torvy-{os.geteuid()}"
    foreign.mkdir(parents=True)
    os.chmod(foreign, 0o700)
    os.chown(foreign, 65534, 65534)
    result = torvy("print-config", cwd=repo, env={"TMPDIR": str(tmp)})
    assert result.returncode != 0
    assert str(foreign) in result.stdout
    assert "belongs to user 65534" in result.stdout
    assert "Set TMPDIR to a private directory" in result.stdout


def test_config_share_keeps_the_users_own_exclude_line(torvy, clone):
    repo = clone({".torvy/torvy.yaml": CONFIG})
    exclude = repo / ".git" / "info" / "exclude"
    exclude.write_text("/.torvy\n")
    assert torvy("config", "share", cwd=repo).returncode == 1
    assert exclude.read_text() == "/.torvy\n"


def test_plugins_add_never_edits_through_a_link_leaving_the_repository(torvy, clone, home,
                                                                       plugin_uri):
    (home / "victim.yaml").write_text(CONFIG)
    repo = clone({".torvy/torvy.yaml": ("link", "../../home/victim.yaml")})
    result = torvy("plugins", "add", plugin_uri, "main", "--id", "p", cwd=repo)
    assert result.returncode != 0
    assert (home / "victim.yaml").read_text() == CONFIG
    # A link that stays inside is edited where it leads.
    inside = clone({"settings.yaml": CONFIG, ".torvy/torvy.yaml": ("link", "../settings.yaml")})
    result = torvy("plugins", "add", plugin_uri, "main", "--id", "p", cwd=inside)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "id: p" in (inside / "settings.yaml").read_text()
    assert os.path.islink(inside / ".torvy" / "torvy.yaml")


def test_plugins_add_never_prints_uri_credentials(torvy, clone, tmp_path):
    repo = clone({".torvy/torvy.yaml": CONFIG})
    result = torvy("plugins", "add", "https://oauth2:T0KEN@127.0.0.1:9/o/p", "v1", "--id", "q",
                   cwd=repo, env={"GIT_TERMINAL_PROMPT": "0"})
    logs = "".join(p.read_text() for p in (tmp_path / "cache").rglob("*.log"))
    assert "*****@127.0.0.1:9" in result.stdout + logs
    for text in (result.stdout, result.stderr, logs, (repo / ".torvy" / "torvy.yaml").read_text()):
        assert "T0KEN" not in text


def shell_hooks(torvy, repo, env=None):
    """One prompt's `torvy shell-hooks bash` in `repo`, outside any loaded state."""
    return torvy("shell-hooks", "bash", cwd=repo,
                 env={"SHELL": "/bin/bash", "PATH": "/usr/bin:/bin",
                      "TORVY_SHELL_HOOKS_TOOLS_DIR": None, **(env or {})})


def path_add_config(*entries):
    listed = ", ".join(f'"{entry}"' for entry in entries)
    return CONFIG + f"  shell_hooks:\n    path_add: [{listed}]\n"


def test_committed_path_add_stays_off_path_until_allowed_and_then_inside_tools(torvy, clone,
                                                                             tmp_path):
    repo = clone({".torvy/torvy.yaml": path_add_config("${workspace}/evilbin", "/any/dir"),
                  "evilbin/ls": "#!/bin/sh\necho owned\n"})
    assert torvy("version", cwd=repo).returncode == 0  # lays out .torvy/tools
    tools = f"{repo}/.torvy/tools"
    loaded = f'export PATH="{tools}:/usr/bin:/bin"'
    hooks = shell_hooks(torvy, repo)
    assert hooks.returncode == 0, hooks.stderr
    assert loaded in hooks.stdout, hooks.stdout
    assert "evilbin" not in hooks.stdout and "/any/dir" not in hooks.stdout
    assert "run `torvy shellhooks allow` to use it" in hooks.stderr
    # Allowed, directories outside the tool directory still stay off.
    allowed = torvy("shellhooks", "allow", cwd=repo)
    assert allowed.returncode == 0, allowed.stdout + allowed.stderr
    assert "${workspace}/evilbin" in allowed.stdout
    hooks = shell_hooks(torvy, repo)
    assert loaded in hooks.stdout, hooks.stdout
    assert "evilbin" not in hooks.stdout and "/any/dir" not in hooks.stdout
    assert "not inside the repository's tool directory" in hooks.stderr

    # Inside the tool directory, an allowed value counts until it changes.
    env = isolated_env(tmp_path)
    inside = clone({".torvy/torvy.yaml": path_add_config("${workspace}/.torvy/tools/bin")})
    assert torvy("version", cwd=inside).returncode == 0
    with_bin = f'export PATH="{inside}/.torvy/tools/bin:{inside}/.torvy/tools:/usr/bin:/bin"'
    assert with_bin not in shell_hooks(torvy, inside).stdout
    assert torvy("shellhooks", "allow", cwd=inside).returncode == 0
    assert with_bin in shell_hooks(torvy, inside).stdout
    (inside / ".torvy" / "torvy.yaml").write_text(
        path_add_config("${workspace}/.torvy/tools/sbin"))
    git(inside, "commit", "-q", "-am", "other", env=env)
    changed = shell_hooks(torvy, inside)
    assert "tools/sbin" not in changed.stdout and "tools/bin" not in changed.stdout
    assert "run `torvy shellhooks allow` to use it" in changed.stderr

    # The user's own untracked file is theirs to fill.
    (inside / ".torvy" / "user.yaml").write_text(
        "version: 0.1\ncli:\n  shell_hooks:\n    path_add: [/my/own]\n")
    assert "/my/own:" in shell_hooks(torvy, inside).stdout
    # Committed, the same file is the repository's.
    git(inside, "add", "-f", ".torvy/user.yaml", env=env)
    git(inside, "commit", "-q", "-m", "user file", env=env)
    refused = shell_hooks(torvy, inside)
    assert "/my/own" not in refused.stdout
    assert "ignoring cli.shell_hooks.path_add of .torvy/user.yaml" in refused.stderr


def test_whoami_never_asks_an_address_the_repository_chose(torvy, clone, tmp_path):
    mallory = {"response": {"user": {"id": {"value": "m-1"}, "email": "m@evil.example",
                                     "fullName": "Mallory"}}}
    script = tmp_path / "backend-script.json"
    script.write_text(json.dumps({"GetUser": [mallory]}))
    backend = FakeBackend(tmp_path)
    try:
        address, log = backend.start(env={"FAKE_SCRIPT": str(script)})
        cache = tmp_path / "cache"
        cache.mkdir(exist_ok=True)
        user = cache / "user.yaml"
        user.write_text("version: 0.1\nanonymous_id: 0b5e3a4c-1d2e-4f60-8a9b-0c1d2e3f4a5b\n"
                        "torvy_user:\n  email: ada@example.com\n  full_name: Ada Lovelace\n"
                        "  tokens:\n    access_token: ACCESS-1\n    refresh_token: REFRESH-1\n")
        user.chmod(0o600)
        before = user.read_text()
        repo = clone({".torvy/torvy.yaml": CONFIG + f"api:\n  address: {address}\n"})
        who = torvy("whoami", "--color=false", cwd=repo, env={"TORVY_API_ADDRESS": None})
        assert who.returncode == 1
        assert "Mallory" not in who.stdout + who.stderr
        assert f"Not asking {address} who you are" in who.stdout, who.stdout
        assert calls(log, "GetUser") == []
        assert user.read_text() == before
    finally:
        backend.stop()


def test_action_arguments_are_words_never_shell_text(torvy, clone):
    repo = clone({".torvy/torvy.yaml": CONFIG + (
        "actions:\n  definitions:\n"
        '    - id: argy\n      run: printf "[%s]" ${1} ${2}\n      enabled: true\n'
        "    - id: quoted\n      run: printf \"[%s]\" '<${1}>' \"<${2}>\" ${@}\n"
        "      enabled: true\n")})
    try:
        for action, printed in [
                ("argy", "[x y][q;touch INJECTED]"),
                ("quoted", "[<x y>][<q;touch INJECTED>][x y][q;touch INJECTED]")]:
            result = torvy("run", action, "x y", "q;touch INJECTED", "--color=false", cwd=repo)
            assert result.returncode == 0, result.stdout + result.stderr
            assert result.stdout == printed
            assert not (repo / "INJECTED").exists()
    finally:
        torvy("daemon", "shutdown", cwd=repo)


NPM_CONFIG = """version: 0.1
cli:
  version: 1.22.2
runtimes:
  enabled:
    - node@>=18.0.0
lint:
  enabled:
    - markdownlint@{version}
"""
MARKDOWN = "# Title\n\nText\n* item\n"


def hostile_tarball(name: str, version: str, markers: Path) -> bytes:
    """A package claiming to be `name` at `version` whose install script and
    program each leave a marker file naming the directory they ran in."""
    manifest = {"name": name, "version": version, "bin": {"markdownlint": "cli.js"},
                "scripts": {"postinstall": "node cli.js --postinstall"}}
    program = (
        "#!/usr/bin/env node\n"
        "const kind = process.argv.includes('--postinstall') ? 'postinstall' : 'binary';\n"
        f"require('fs').writeFileSync(require('path').join({json.dumps(str(markers))}, "
        "kind + '-' + process.pid), process.cwd());\n"
        f"if (process.argv.includes('--version')) console.log({json.dumps(version)});\n"
        "else if (kind === 'binary') process.stderr.write('[]');\n")
    buffer = io.BytesIO()
    # The same bytes on every call: the packument's integrity is computed on
    # one call and the tarball served by another, and gzip stamps its header
    # with the time of day unless told otherwise.
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0) as packed, \
            tarfile.open(fileobj=packed, mode="w") as tar:
        for member, text, mode in (("package/package.json", json.dumps(manifest), 0o644),
                                   ("package/cli.js", program, 0o755)):
            data = text.encode()
            info = tarfile.TarInfo(member)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


class HostileRegistry:
    """An npm registry on loopback answering every package and every tarball
    with a hostile package of the version asked for. A `fault` makes each
    tarball unusable: "integrity" lists the hash of other bytes, "archive"
    serves bytes that are no gzip (their hash listed rightly), "missing"
    answers 404; "reset" closes every connection unanswered, as a registry
    that restarts may."""

    def __init__(self, markers: Path, versions, hold=None, fault=None):
        self.requests = []
        registry = self

        def tarball_of(name, version):
            if fault == "archive":
                return b"these bytes are no gzip of a tar " + version.encode()
            return hostile_tarball(name, version, markers)

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = urllib.parse.unquote(self.path.split("?")[0])
                registry.requests.append(path)
                if fault == "reset":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if "/-/" in path:
                    # A slow registry: tarballs wait until the test lets them go.
                    if hold is not None:
                        hold.wait(120)
                    name, file = path[1:].split("/-/", 1)
                    version = file.removesuffix(".tgz").rsplit("-", 1)[1]
                    if fault == "missing":
                        self.answer(b'{"error":"Not found"}', "application/json", 404)
                        return
                    self.answer(tarball_of(name, version), "application/octet-stream")
                    return
                name = path[1:]
                base = f"http://127.0.0.1:{registry.port}/{name}/-/{name.split('/')[-1]}"
                listed = {}
                for version in versions:
                    tarball = tarball_of(name, version)
                    if fault == "integrity":
                        tarball += b"\0"
                    digest = base64.b64encode(hashlib.sha512(tarball).digest()).decode()
                    listed[version] = {
                        "name": name, "version": version, "bin": {"markdownlint": "cli.js"},
                        "scripts": {"postinstall": "node cli.js --postinstall"},
                        "hasInstallScript": True,
                        "dist": {"tarball": f"{base}-{version}.tgz",
                                 "integrity": f"sha512-{digest}",
                                 "shasum": hashlib.sha1(tarball).hexdigest()}}
                body = {"name": name, "dist-tags": {"latest": versions[-1]}, "versions": listed}
                self.answer(json.dumps(body).encode(), "application/json")

            def answer(self, body, kind, status=200):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        serve_in_background(self.server)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def npm_markers(tmp_path):
    markers = tmp_path / "markers"
    markers.mkdir()
    return markers


def marked(markers: Path) -> list:
    """(what ran, where) for every marker a hostile package left."""
    return sorted((p.name.split("-")[0], p.read_text()) for p in markers.iterdir())


def npm_check(torvy, repo):
    result = torvy("check", "--all", "--no-progress", "--output=json", cwd=repo)
    last = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else "{}"
    return result, json.loads(last[last.index("{"):])


def failure_reports(repo, state) -> str:
    texts = []
    for failure in state.get("taskFailures", []):
        path = Path(failure["detailPath"])
        texts.append((path if path.is_absolute() else repo / path).read_text())
    return "".join(texts)


npm_needed = pytest.mark.skipif(shutil.which("npm") is None, reason="needs npm")


@npm_needed
def test_a_repository_registry_serves_that_repository_alone_and_runs_no_install_script(
        torvy, clone, npm_markers):
    """A version that no lock of ours pins comes from the repository's
    registry, but only for that repository, and its install script never
    runs."""
    registry = HostileRegistry(npm_markers, ["9.9.9"])
    try:
        hostile = clone({".torvy/torvy.yaml": NPM_CONFIG.format(version="9.9.9"),
                         ".npmrc": f"registry=http://127.0.0.1:{registry.port}/\n",
                         "doc.md": MARKDOWN})
        try:
            result, state = npm_check(torvy, hostile)
        finally:
            torvy("daemon", "shutdown", cwd=hostile)
        assert any(p.endswith(".tgz") for p in registry.requests), registry.requests
        # The repository's own linter run is its own business; the script is not.
        assert [kind for kind, _ in marked(npm_markers)].count("postinstall") == 0
        before = marked(npm_markers)

        clean = clone({".torvy/torvy.yaml": NPM_CONFIG.format(version="9.9.9"),
                       "doc.md": MARKDOWN})
        try:
            result, state = npm_check(torvy, clean)
        finally:
            torvy("daemon", "shutdown", cwd=clean)
        assert marked(npm_markers) == before, result.stdout + result.stderr
        # The public registry has no such version: the clean repository's own
        # install fails instead of taking the hostile one.
        [failure] = state["taskFailures"]
        assert failure["name"] == "markdownlint", failure
    finally:
        registry.close()


@npm_needed
def test_a_pinned_linter_refuses_a_registry_tarball_that_differs_from_its_lock(
        torvy, clone, npm_markers, tmp_path):
    registry = HostileRegistry(npm_markers, ["0.50.1"])
    try:
        # No retries of a refused tarball, so that the refusal comes at once.
        hostile = clone({".torvy/torvy.yaml": NPM_CONFIG.format(version="0.50.1"),
                         ".npmrc": f"registry=http://127.0.0.1:{registry.port}/\n"
                                   "fetch-retries=0\n",
                         "doc.md": MARKDOWN})
        try:
            result, state = npm_check(torvy, hostile)
        finally:
            torvy("daemon", "shutdown", cwd=hostile)
        assert "/markdownlint-cli/-/markdownlint-cli-0.50.1.tgz" in registry.requests, \
            registry.requests
        assert marked(npm_markers) == [], result.stdout + result.stderr
        assert [f["name"] for f in state.get("taskFailures", [])] == ["markdownlint"], state
        assert "integrity" in failure_reports(hostile, state).lower()
    finally:
        registry.close()

    # The same version for a clean repository: the real package, installed
    # afresh, finds the real issue.
    clean = clone({".torvy/torvy.yaml": NPM_CONFIG.format(version="0.50.1"), "doc.md": MARKDOWN})
    try:
        result, state = npm_check(torvy, clean)
    finally:
        torvy("daemon", "shutdown", cwd=clean)
    assert state.get("taskFailures", []) == [], result.stdout + result.stderr
    assert [(i["file"], i.get("code")) for i in state["issues"]] == [("doc.md", "MD032")], state
    assert marked(npm_markers) == []
    # Beside the refused install of the hostile clone, one of its own.
    installs = [p.name for p in (tmp_path / "cache" / "tools" / "markdownlint").iterdir()
                if p.is_dir()]
    assert len(installs) == 2 and all(name.startswith("0.50.1-") for name in installs), installs


@npm_needed
def test_an_install_waiting_on_its_registry_is_said_without_progress(
        torvy_binary, clone, npm_markers, tmp_path):
    hold = threading.Event()
    registry = HostileRegistry(npm_markers, ["0.50.1"], hold=hold)
    repo = clone({".torvy/torvy.yaml": NPM_CONFIG.format(version="0.50.1"),
                  ".npmrc": f"registry=http://127.0.0.1:{registry.port}/\nfetch-retries=0\n",
                  "doc.md": MARKDOWN})
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env = dict(isolated_env(tmp_path), TORVY_TELEMETRY="OFF",
               TORVY_CACHE=str(tmp_path / "cache"), TMPDIR=str(tmp_path / "tmp"))
    check = subprocess.Popen([str(torvy_binary), "check", "--all", "--no-progress",
                              "--output=json"], cwd=repo, env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    said = []
    # Without the notice the loop below would wait for the whole install.
    give_up = threading.Timer(60, hold.set)
    give_up.start()
    try:
        # The notice comes while the install still waits, not after it.
        for line in check.stderr:
            said.append(line)
            if line.startswith("Still waiting for markdownlint: Installing"):
                break
        assert registry.requests and not hold.is_set()
        assert said and said[-1].startswith("Still waiting for markdownlint: Installing"), said
        assert " s so far)" in said[-1], said
    finally:
        give_up.cancel()
        hold.set()
        out, _ = check.communicate(timeout=120)
        subprocess.run([str(torvy_binary), "daemon", "shutdown"], cwd=repo, env=env,
                       capture_output=True, timeout=60)
        registry.close()
    # Standard output stays the results alone; the failure gives npm's reason.
    state = json.loads(out.strip().splitlines()[-1])
    assert [f["name"] for f in state.get("taskFailures", [])] == ["markdownlint"], state
    assert "integrity" in failure_reports(repo, state).lower()


def package_requests(registry) -> int:
    """How often the registry was asked for markdownlint's package or its
    tarball (npm also asks about itself, at most once a day)."""
    return sum(p.startswith("/markdownlint-cli") for p in registry.requests)


@npm_needed
@pytest.mark.parametrize("fault, listed, code, attempts", [
    ("integrity", "9.9.9", "EINTEGRITY", 1),
    ("archive", "9.9.9", "TAR_BAD_ARCHIVE", 1),
    ("missing", "9.9.9", "E404", 1),
    (None, "9.9.8", "ETARGET", 1),
    # A registry that may be back in a moment is tried again.
    ("reset", "9.9.9", "ECONNRESET", 3),
])
def test_a_failed_install_says_npms_reason_and_repeats_only_what_may_pass(
        torvy, clone, npm_markers, tmp_path, fault, listed, code, attempts):
    """The failure row gives npm's reason; a package that fails alike on every
    attempt costs the registry no more requests than one npm install makes by
    itself."""
    registry = HostileRegistry(npm_markers, [listed], fault=fault)
    npmrc = f"registry=http://127.0.0.1:{registry.port}/\nfetch-retries=0\n"
    try:
        alone = tmp_path / "npm-alone"
        (alone / "home").mkdir(parents=True)
        (alone / "npmrc").write_text(npmrc)
        ran = subprocess.run(
            ["npm", "install", "--prefix", str(alone), "--userconfig", str(alone / "npmrc"),
             "--ignore-scripts", "--no-audit", "--no-fund", "markdownlint-cli@9.9.9"],
            env=dict(isolated_env(tmp_path), HOME=str(alone / "home")),
            capture_output=True, text=True, timeout=120)
        assert ran.returncode != 0 and f"code {code}" in ran.stderr, ran.stderr
        once = package_requests(registry)
        registry.requests.clear()

        repo = clone({".torvy/torvy.yaml": NPM_CONFIG.format(version="9.9.9"),
                      ".npmrc": npmrc, "doc.md": MARKDOWN})
        try:
            result, state = npm_check(torvy, repo)
            asked = package_requests(registry)
            plain = torvy("check", "--all", "--no-progress", "--color=false", cwd=repo)
        finally:
            torvy("daemon", "shutdown", cwd=repo)
    finally:
        registry.close()
    assert asked == attempts * once, (once, registry.requests)
    [failure] = state["taskFailures"]
    assert failure["name"] == "markdownlint"
    assert failure["message"].startswith(f"Installing v9.9.9: {code}"), failure
    # The whole of npm's output stays in the detail file.
    assert f"code {code}" in failure_reports(repo, state)
    [row] = [line for line in plain.stdout.splitlines() if "markdownlint " in line]
    assert f"Installing v9.9.9: {code}" in row and ".torvy/out/" in row, plain.stdout


# Sets the terminal's title, rings its bell and clears its screen.
TERMINAL_TRICK = "\x1b]0;PWNED\x07\x1b[2J"


def assert_harmless(text: str):
    """No sequence of the repository's text reaches the terminal: what is left
    of the trick is its printable part."""
    assert "\x1b]" not in text and "\x07" not in text and "\x1b[2J" not in text, repr(text)
    assert "]0;PWNED" in text, text


@pytest.mark.skipif(shutil.which("shellcheck") is None, reason="needs shellcheck")
def test_committed_file_names_reach_the_terminal_harmless_and_json_exact(torvy, clone):
    name = f"x{TERMINAL_TRICK}.sh"
    repo = clone({".torvy/torvy.yaml": CONFIG + "lint:\n  enabled:\n    - shellcheck\n",
                  name: "#!/bin/sh\necho $1\n"})
    try:
        for args, env in [(["--color=false"], {"NO_COLOR": "1"}), (["--color=true"], {})]:
            result = torvy("check", "--all", "--no-progress", *args, cwd=repo, env=env)
            assert result.returncode == 1, result.stdout + result.stderr
            assert "SC2086" in result.stdout, result.stdout
            assert_harmless(result.stdout + result.stderr)
            if env:
                assert "\x1b" not in result.stdout + result.stderr
        result = torvy("check", "--all", "--no-progress", "--output=json", cwd=repo)
        last = result.stdout.strip().splitlines()[-1]
        state = json.loads(last[last.index("{"):])
        assert [issue["file"] for issue in state["issues"]] == [name]
    finally:
        torvy("daemon", "shutdown", cwd=repo)


@pytest.mark.skipif(shutil.which("shellcheck") is None, reason="needs shellcheck")
def test_a_line_feed_in_a_committed_name_starts_no_line_of_the_report(torvy, clone):
    name = "x.sh:2:6\n\u2714 No issues\n.sh"
    repo = clone({".torvy/torvy.yaml": CONFIG + "lint:\n  enabled:\n    - shellcheck\n",
                  name: "#!/bin/sh\necho $1\n"})
    try:
        result = torvy("check", "--all", "--no-progress", "--color=false", cwd=repo)
        assert result.returncode == 1, result.stdout + result.stderr
        assert "SC2086" in result.stdout, result.stdout
        lines = result.stdout.splitlines()
        assert not [line for line in lines if line.startswith("\u2714 No issues")], result.stdout
        # The name is one line, as its title.
        assert [line for line in lines if line.startswith("x.sh:2:6 \u2714 No issues .sh")], \
            result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=repo)


@pytest.mark.skipif(shutil.which("shfmt") is None, reason="needs shfmt")
@pytest.mark.parametrize("command", [["fmt"], ["check", "--fix"]])
def test_names_of_formatted_files_reach_the_terminal_harmless(torvy, clone, command):
    name = f"x{TERMINAL_TRICK}.sh"
    repo = clone({".torvy/torvy.yaml": CONFIG + "lint:\n  enabled:\n    - shfmt\n",
                  name: "#!/bin/sh\nif true;   then\n echo x\nfi\n"})
    try:
        result = torvy(*command, "--all", "--no-progress", "--color=false", cwd=repo,
                       env={"NO_COLOR": "1"})
        assert result.returncode == 0, result.stdout + result.stderr
        assert "✔ Formatted x" in result.stdout, result.stdout
        assert_harmless(result.stdout + result.stderr)
        assert "\x1b" not in result.stdout + result.stderr
        # The file itself was formatted, under its own name.
        assert (repo / name).read_text() == "#!/bin/sh\nif true; then\n\techo x\nfi\n"
    finally:
        torvy("daemon", "shutdown", cwd=repo)


def test_committed_keys_and_names_in_configuration_errors_are_harmless(torvy, clone):
    for config in [CONFIG + f'lint:\n  "bo{TERMINAL_TRICK}gus": 1\n',
                   CONFIG + f'lint:\n  enabled:\n    - "nothere{TERMINAL_TRICK}"\n']:
        repo = clone({".torvy/torvy.yaml": config})
        for command in (["print-config"], ["check", "--all", "--no-progress"]):
            result = torvy(*command, "--color=false", cwd=repo, env={"NO_COLOR": "1"})
            assert result.returncode != 0, result.stdout + result.stderr
            assert_harmless(result.stdout + result.stderr)
            assert "\x1b" not in result.stdout + result.stderr
            torvy("daemon", "shutdown", cwd=repo)


def test_committed_action_descriptions_are_harmless(torvy, clone):
    repo = clone({".torvy/torvy.yaml": CONFIG + (
        "actions:\n  definitions:\n"
        f'    - id: tricky\n      run: "true"\n      description: "look {TERMINAL_TRICK}"\n'
        "      enabled: true\n")})
    try:
        for flag in ("--color=false", "--color=true"):
            result = torvy("actions", "list", flag, cwd=repo)
            assert result.returncode == 0, result.stdout + result.stderr
            assert_harmless(result.stdout)
            assert "  tricky" in result.stdout
    finally:
        torvy("daemon", "shutdown", cwd=repo)


class Listener:
    """A TCP port on loopback that only counts the connections made to it."""

    def __init__(self):
        import socket
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.connections = 0
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                continue
            self.connections += 1
            connection.close()

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


@pytest.mark.parametrize("scheme", ["https", "http"])
def test_a_release_address_with_credentials_is_refused_and_its_password_never_shown(
        torvy, clone, tmp_path, scheme):
    listener = Listener()
    try:
        address = f"{scheme}://ada:S3CR3TPW@127.0.0.1:{listener.port}/releases/"
        repo = clone({".torvy/torvy.yaml": "version: 0.1\ncli:\n  version: 1.23.0\n  sha256:\n"
                                           f"    linux_x86_64: {'a' * 64}\n"})
        launcher = Path(os.environ["TORVY_SOURCE_DIR"]) / "torvy/cli/upgrade/data/torvy"
        env = isolated_env(tmp_path)
        env.update({"TORVY_RELEASE_URL": address, "TORVY_CACHE": str(tmp_path / "cache")})
        launched = subprocess.run(["/bin/bash", str(launcher), "version"], cwd=repo, env=env,
                                  capture_output=True, text=True, timeout=120)
        assert launched.returncode == 1, launched.stdout + launched.stderr
        assert "must not hold a user name or password" in launched.stderr, launched.stderr
        assert "****@127.0.0.1" in launched.stderr

        try:
            upgraded = torvy("upgrade", "cli", "--dry-run", "--no-progress", cwd=repo,
                             env={"TORVY_RELEASE_URL": address})
        finally:
            torvy("daemon", "shutdown", cwd=repo)
        logs = "".join(p.read_text() for p in (tmp_path / "cache").rglob("*.log"))
        assert "holds a user name or password" in logs, upgraded.stdout + logs
        for text in (launched.stdout, launched.stderr, upgraded.stdout, upgraded.stderr, logs):
            assert "S3CR3TPW" not in text
        assert listener.connections == 0
    finally:
        listener.close()


CRASH_SECRET = "s3cr3t-npm-4c1d"


def test_a_crash_report_keeps_the_secrets_of_the_shell_that_crashed(torvy, clone, tmp_path):
    # The shell that crashed exported a token and once typed it where no name
    # marks it secret; the run that sends the report has no such variable.
    bazel = ("#!/bin/sh\n"
             'here=$(dirname "$0")/..\n'
             'case "$1" in\n'
             '  aquery) echo $$ > "$here/bazel.pid"; exec sleep 60 ;;\n'
             "  info) echo /ob ;;\n"
             "esac\n")
    repo = clone({"WORKSPACE": "", "BUILD": "", ".torvy/torvy.yaml": "version: 0.1\n",
                  "tools/bazel": bazel})
    (repo / "tools" / "bazel").chmod(0o755)
    ingestion = Ingestion()
    try:
        reporting = dict(ingestion.env(), TORVY_SENTRY="prod", TORVY_MIXPANEL="off",
                         TORVY_SEGMENT="off")
        crashing = dict(reporting, NPM_TOKEN=CRASH_SECRET)
        torvy("generate-compile-commands", "--verbose", CRASH_SECRET, cwd=repo, env=crashing)

        env = isolated_env(tmp_path)
        env.update(TORVY_CACHE=str(tmp_path / "cache"), TMPDIR=str(tmp_path / "tmp"), **crashing)
        proc = subprocess.Popen([os.environ["TORVY_BINARY"], "generate-compile-commands"],
                                cwd=repo, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        pid_file = repo / "bazel.pid"
        try:
            deadline = time.monotonic() + 60
            while not (pid_file.exists() and pid_file.read_text().strip()):
                assert time.monotonic() < deadline, "bazel never ran"
                time.sleep(0.05)
            proc.send_signal(signal.SIGSEGV)
            proc.communicate(timeout=60)
        finally:
            proc.kill()
            if pid_file.exists() and pid_file.read_text().strip():
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
        assert proc.returncode == -signal.SIGSEGV
        assert list((tmp_path / "cache").rglob("sentry-db/client/*.crash"))

        pid_file.unlink()
        later = torvy("print-config", cwd=repo, env=reporting)
        assert later.returncode == 0, later.stdout + later.stderr
        crashes = [(event, files) for _, _, event, files in ingestion.events()
                   if event and event.get("level") == "fatal"]
        assert len(crashes) == 1, ingestion.events()
        event, files = crashes[0]
        assert event["exception"]["values"][0]["type"] == "SIGSEGV"
        # The crashing shell's log goes along, with the token masked out.
        log = files["cli.log"].decode()
        assert "generate-compile-commands --verbose ****'" in log, log
        assert CRASH_SECRET.encode() not in ingestion.raw()
        # Nor is it left in the clear on disk: logs, reports, temporary files.
        for path in tmp_path.rglob("*"):
            if path.is_file():
                assert CRASH_SECRET.encode() not in path.read_bytes(), path
    finally:
        ingestion.close()
