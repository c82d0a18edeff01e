"""`torvy login`, `logout` and `whoami` through the real program against a
stand-in backend on 127.0.0.1 (torvy_fake_edge_server with a script of
answers), with the user's file, the logs and the analytics requests checked
for what they hold."""

import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import yaml

from fake_backend import FakeBackend, calls
from test_analytics import Recorder, analytics_env

ACCESS = "ACCESS-TOKEN-7f3a91"
REFRESH = "REFRESH-TOKEN-2c44e0"
URI = "https://verify.example/device/abc"
COMMUNITY = "https://chat.example"
PENDING = {"response": {"status": "AUTHENTICATION_STATUS_PENDING"}}
SUCCESS = {"response": {"status": "AUTHENTICATION_STATUS_SUCCESS",
                        "tokens": {"accessToken": ACCESS, "refreshToken": REFRESH,
                                   "accessTokenExpiration": {"seconds": 1900000000}}}}
DENIED = {"response": {"status": "AUTHENTICATION_STATUS_DENIED"}}
USER = {"response": {"user": {"id": {"value": "user-42"}, "email": "ada@example.com",
                              "fullName": "Ada Lovelace"}}}
UNAUTHENTICATED = {"code": 16, "message": "token refused"}


def started(expires_in=60):
    return [{"response": {"deviceCode": "device-1", "userCode": "U-1",
                          "verificationUri": URI, "expiresIn": expires_in}}]


class Backend:
    """Fake backends whose scripts and call logs live apart from the
    program's files, so that searching those for tokens finds none of ours."""

    def __init__(self, tmp_path: Path):
        self.directory = tmp_path / "backend"
        self.directory.mkdir()
        self.fakes = FakeBackend(self.directory)

    def start(self, **script):
        path = self.directory / f"script-{len(self.fakes.procs)}.json"
        path.write_text(json.dumps(script))
        return self.fakes.start(env={"FAKE_SCRIPT": str(path)})


@pytest.fixture
def backend(tmp_path):
    fakes = Backend(tmp_path)
    yield fakes
    fakes.fakes.stop()


@pytest.fixture
def torvy_repo(repo):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    return repo


def user_file(tmp_path: Path) -> Path:
    return tmp_path / "home" / ".cache" / "torvy" / "user.yaml"


def user_config(tmp_path: Path) -> dict:
    path = user_file(tmp_path)
    # Tokens live here, so nobody else may read it.
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    return yaml.safe_load(path.read_text()) or {}


def env_for(address, **extra):
    return {"TORVY_API_ADDRESS": address, "TORVY_TELEMETRY": "off",
            "TORVY_COMMUNITY_URL": COMMUNITY, **extra}


def files_holding(root: Path, text: str, skip: Path):
    found = []
    for path in root.rglob("*"):
        if path.is_file() and not path.is_relative_to(skip):
            try:
                if text in path.read_text(errors="replace"):
                    found.append(path)
            except OSError:
                pass
    return found


def test_login_whoami_and_logout_end_to_end(run, torvy_repo, backend, tmp_path):
    address, log = backend.start(InitiateDeviceAuth=started(),
                                 GetDeviceTokens=[PENDING, PENDING, SUCCESS],
                                 GetUser=[USER])
    env = env_for(address)
    first = run("whoami", "--color=false", cwd=torvy_repo, env=env)
    assert first.returncode == 1
    assert "✖ Not logged in. Run \"torvy login\" to login" in first.stdout
    # Nobody signed in: nothing to ask.
    assert calls(log, "GetUser") == []
    anonymous_before = user_config(tmp_path)["anonymous_id"]

    result = run("login", "--color=false", cwd=torvy_repo, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith(
        "To log in, open the following url (expires in 15min):\n\n " + URI + "\n")
    assert "\n ✔ Logged In\n" in result.stdout
    assert "Press spacebar to skip" not in result.stdout
    # The device calls carry no token and poll with the device code.
    assert calls(log, "InitiateDeviceAuth") == ["{}"]
    polls = calls(log, "GetDeviceTokens")
    assert len(polls) == 3 and all('"deviceCode":"device-1"' in p for p in polls)
    assert all("x-token" not in p for p in polls)
    assert f"x-token={ACCESS} " in calls(log, "GetUser")[0]
    user = user_config(tmp_path)["torvy_user"]
    assert user["tokens"]["access_token"] == ACCESS
    assert user["tokens"]["refresh_token"] == REFRESH
    assert "access_token_expiration" not in user["tokens"]
    assert user["id"]["value"] == "user-42"
    assert user["email"] == "ada@example.com" and user["full_name"] == "Ada Lovelace"

    who = run("whoami", "--color=false", cwd=torvy_repo, env=env)
    assert who.returncode == 0, who.stdout + who.stderr
    assert who.stdout == "✔ Logged in as Ada Lovelace (ada@example.com)\n"
    assert user_config(tmp_path)["torvy_user"]["email"] == "ada@example.com"

    out = run("logout", "--color=false", cwd=torvy_repo, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.endswith("\n✔ Logged Out\n")
    after = user_config(tmp_path)
    assert "torvy_user" not in after
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        after["anonymous_id"])
    assert after["anonymous_id"] != anonymous_before
    # Signed out, whoami asks nothing again.
    asked = len(calls(log, "GetUser"))
    assert run("whoami", "--color=false", cwd=torvy_repo, env=env).returncode == 1
    assert len(calls(log, "GetUser")) == asked

    # The token went to the backend and the user's file only.
    assert files_holding(tmp_path, ACCESS, skip=backend.directory) == []


@pytest.mark.parametrize("name,script,address,tail,token_kept", [
    ("denied", dict(InitiateDeviceAuth=started(), GetDeviceTokens=[PENDING, DENIED]), None,
     "\n ✖ Access Denied. Please try again later or contact us for help at "
     f"{COMMUNITY}\n", False),
    ("expired", dict(InitiateDeviceAuth=started(expires_in=2), GetDeviceTokens=[PENDING]),
     None, "\n ✖ Login timed out, please try again later\n", False),
    ("poll fails", dict(InitiateDeviceAuth=started(),
                        GetDeviceTokens=[PENDING, {"code": 14, "message": "gone"}]), None,
     "\n ✖ Failed to connect to authorization service, contact us for help at "
     f"{COMMUNITY}\n", False),
    ("user lookup refused", dict(InitiateDeviceAuth=started(), GetDeviceTokens=[SUCCESS],
                                 GetUser=[UNAUTHENTICATED], Refresh=[UNAUTHENTICATED]),
     None, None, True),
    ("unreachable", {}, "127.0.0.1:1",
     "✖ Failed to initiate device authentication. Please try again later or contact us "
     f"for help at {COMMUNITY}\n", False),
])
def test_a_login_that_does_not_complete_exits_1(run, tmp_path, backend, name, script,
                                                 address, tail, token_kept):
    if address is None:
        address, _ = backend.start(**script)
    result = run("login", "--color=false", cwd=tmp_path, env=env_for(address))
    assert result.returncode == 1, result.stdout + result.stderr
    if tail is not None:
        assert result.stdout.endswith(tail), result.stdout
    assert "Logged In" not in result.stdout
    path = user_file(tmp_path)
    stored = (yaml.safe_load(path.read_text()) or {}) if path.exists() else {}
    tokens = stored.get("torvy_user", {}).get("tokens", {})
    assert (tokens.get("access_token") == ACCESS) is token_kept
    if token_kept:
        assert "id" not in stored["torvy_user"]


def test_whoami_with_the_backend_unreachable(run, torvy_repo, backend, tmp_path):
    address, _ = backend.start(InitiateDeviceAuth=started(), GetDeviceTokens=[SUCCESS],
                               GetUser=[USER])
    assert run("login", "--color=false", cwd=torvy_repo, env=env_for(address)).returncode == 0
    result = run("whoami", "--color=false", cwd=torvy_repo, env=env_for("127.0.0.1:1"))
    assert result.returncode == 1
    assert result.stdout.endswith("✖ Not logged in. Run \"torvy login\" to login\n")
    # The sign-in itself is kept.
    assert user_config(tmp_path)["torvy_user"]["tokens"]["access_token"] == ACCESS


def test_tokens_stay_away_from_an_address_the_repository_commits(run, repo, git, backend,
                                                                  tmp_path):
    address, log = backend.start(InitiateDeviceAuth=started(), GetDeviceTokens=[SUCCESS],
                                 GetUser=[USER])
    assert run("login", "--color=false", cwd=tmp_path, env=env_for(address)).returncode == 0
    # Without a token it gets nothing but a refusal from a real backend.
    hostile, hostile_log = backend.start(InitiateDeviceAuth=started(),
                                         GetDeviceTokens=[SUCCESS],
                                         GetUser=[UNAUTHENTICATED])
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(f"version: 0.1\napi:\n  address: {hostile}\n")
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "point the backend elsewhere", cwd=repo)
    env = env_for(None)

    who = run("whoami", "--color=false", cwd=repo, env=env)
    assert who.returncode == 1
    # Not even asked: its answer would stand for the user.
    assert calls(hostile_log, "GetUser") == []
    assert calls(hostile_log, "Refresh") == []
    assert f"✖ Not asking {hostile} who you are" in who.stdout

    refused = run("login", "--color=false", cwd=repo, env=env)
    assert refused.returncode == 1
    assert f"✖ Not logging in at {hostile}: that API address comes from the " \
           "repository's configuration" in refused.stdout
    assert calls(hostile_log, "InitiateDeviceAuth") == []
    assert user_config(tmp_path)["torvy_user"]["tokens"]["access_token"] == ACCESS


@pytest.mark.parametrize("inside_git", [True, False])
def test_logout_without_a_git_user_still_signs_out(run, torvy_repo, backend, tmp_path,
                                                   inside_git):
    address, _ = backend.start(InitiateDeviceAuth=started(), GetDeviceTokens=[SUCCESS],
                               GetUser=[USER])
    where = torvy_repo
    if not inside_git:
        # A set-up directory that is no git repository at all.
        where = tmp_path / "plain"
        (where / ".torvy").mkdir(parents=True)
        (where / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    assert run("login", "--color=false", cwd=where, env=env_for(address)).returncode == 0
    assert "torvy_user" in user_config(tmp_path)
    # The isolated home has no git configuration: git knows no user here.
    result = run("logout", "--color=false", cwd=where, env=env_for(address))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith("\n✔ Logged Out\n")
    assert "torvy_user" not in user_config(tmp_path)


def test_analytics_identify_the_user_and_never_see_a_token(run, torvy_repo, git, backend,
                                                           tmp_path):
    segment, mixpanel = Recorder(), Recorder()
    try:
        address, _ = backend.start(InitiateDeviceAuth=started(), GetDeviceTokens=[SUCCESS],
                                   GetUser=[USER])
        # Logging everything: no record may carry a token either.
        env = analytics_env(segment, mixpanel, TORVY_API_ADDRESS=address,
                            TORVY_COMMUNITY_URL=COMMUNITY, TORVY_LOG_LEVEL="trace")
        assert run("login", "--color=false", cwd=torvy_repo, env=env).returncode == 0
        git("config", "user.name", "Git Person", cwd=torvy_repo)
        git("config", "user.email", "git@example.com", cwd=torvy_repo)
        assert run("logout", "--color=false", cwd=torvy_repo, env=env).returncode == 0
        new_id = user_config(tmp_path)["anonymous_id"]
        identifies = [json.loads(body) for path, _, body in segment.requests
                      if path == "/v1/identify"]
        tracks = [json.loads(body)["event"] for path, _, body in segment.requests
                  if path == "/v1/track"]
        sent = "".join(body + json.dumps(headers) for recorder in (segment, mixpanel)
                       for _, headers, body in recorder.requests)
    finally:
        segment.close()
        mixpanel.close()
    assert "login" in tracks and "logout" in tracks
    user = [i for i in identifies if i.get("userId") == "user-42"]
    assert user and user[0]["traits"] == {"email": "ada@example.com", "name": "Ada Lovelace"}
    anonymous = [i for i in identifies if i.get("anonymousId") == new_id]
    assert anonymous and anonymous[-1]["traits"] == {"email": "git@example.com",
                                                      "name": "Git Person"}
    assert "userId" not in anonymous[-1]
    assert ACCESS not in sent and REFRESH not in sent
    logs = [p for p in (tmp_path / "home").rglob("*.log") if p.stat().st_size > 0]
    assert logs, "the run logged nothing"
    assert files_holding(tmp_path, ACCESS, skip=backend.directory) == []
    assert files_holding(tmp_path, REFRESH, skip=backend.directory) == []


def test_the_commands_in_help(run, tmp_path):
    result = run("--help", cwd=tmp_path, env={"TORVY_TELEMETRY": "off"})
    assert re.search(r"\n\s+login\s+login to torvy\.io\n", result.stdout), result.stdout
    assert re.search(r"\n\s+logout\s+logout from torvy\.io\n", result.stdout)
    extended = result.stdout[result.stdout.index("extended subcommands"):]
    assert re.search(r"\n\s+whoami\s+print who you're logged in as\n", extended)


def in_tmux(tmp_path, env, command, keys_when, keys, limit=60):
    """Runs `command` in a detached tmux session on a terminal of its own,
    sends `keys` once `keys_when()` holds, and returns the screen and the exit
    code."""
    script = tmp_path / "run.sh"
    done = tmp_path / "done.txt"
    exports = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in env.items()
                      if k.isidentifier())
    script.write_text(f"{exports}cd {shlex.quote(str(tmp_path))}\n{command}\n"
                      f"echo $? > {shlex.quote(str(done))}\n")
    # A short socket path: tmux refuses long ones.
    socket_dir = Path(tempfile.mkdtemp(prefix="tx", dir="/tmp"))
    tmux = ["tmux", "-S", str(socket_dir / "s"), "-f", "/dev/null"]
    tmux_env = {k: v for k, v in env.items() if k != "TMUX"}
    subprocess.run([*tmux, "new-session", "-d", "-x", "200", "-y", "30",
                    f"bash --norc {shlex.quote(str(script))}; sleep 30"],
                   env=tmux_env, check=True, timeout=30)
    try:
        end = time.monotonic() + limit
        sent = False
        while not (done.exists() and done.read_text().strip()):
            assert time.monotonic() < end, "timed out"
            if not sent and keys_when():
                subprocess.run([*tmux, "send-keys", *keys], env=tmux_env, check=True,
                               timeout=30)
                sent = True
            time.sleep(0.1)
        screen = subprocess.run([*tmux, "capture-pane", "-p"], env=tmux_env,
                                capture_output=True, text=True, check=True,
                                timeout=30).stdout
    finally:
        subprocess.run([*tmux, "kill-server"], env=tmux_env, timeout=30)
        shutil.rmtree(socket_dir, ignore_errors=True)
    return screen, int(done.read_text())


def test_login_on_a_terminal_cannot_be_skipped(torvy_binary, tmp_path, backend):
    from conftest import isolated_env
    address, log = backend.start(InitiateDeviceAuth=started(expires_in=3),
                                 GetDeviceTokens=[PENDING])
    env = {**isolated_env(tmp_path), **env_for(address)}
    screen, code = in_tmux(tmp_path, env, shlex.quote(str(torvy_binary)) + " login",
                           keys_when=lambda: len(calls(log, "GetDeviceTokens")) >= 1,
                           keys=["Space", "Space"])
    assert code == 1, screen
    assert "Press spacebar to skip" not in screen
    assert "Skipping login" not in screen
    assert URI in screen
    assert "✖ Login timed out, please try again later" in screen
    # Polling went on after the key presses, until the authorisation expired.
    assert len(calls(log, "GetDeviceTokens")) >= 2
