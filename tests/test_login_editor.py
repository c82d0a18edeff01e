"""The editor's login through `torvy lsp-proxy` and a real daemon, against a
stand-in backend on 127.0.0.1: every "$torvy/loginStateRefresh",
"$torvy/login" and "$torvy/logout" ends in the right "$torvy/loginUpdate"."""

import pytest
import yaml

from fake_backend import calls
from test_login import (ACCESS, COMMUNITY, DENIED, PENDING, SUCCESS, URI, USER, Backend,
                        started, user_file)
from test_lsp_proxy import Proxies, set_up


@pytest.fixture
def backend(tmp_path):
    fakes = Backend(tmp_path)
    yield fakes
    fakes.fakes.stop()


@pytest.fixture
def proxies(torvy_binary, repo, tmp_path, git):
    set_up(repo, git, news=False)
    started_proxies = Proxies(torvy_binary, repo, tmp_path)
    yield started_proxies
    started_proxies.cleanup()


def start(proxies, address):
    proxy = proxies.start(env={"TORVY_API_ADDRESS": address,
                               "TORVY_COMMUNITY_URL": COMMUNITY})
    proxy.initialize(client_type="neovim")
    assert "result" in proxy.response(1)
    proxy.notify("initialized")
    return proxy


def update(proxy, status):
    """The params of the next "$torvy/loginUpdate" with `status` not looked at
    yet, including those read while waiting for a response."""
    claimed = proxy.__dict__.setdefault("claimed_updates", set())
    for index, message in enumerate(proxy.received):
        if (index not in claimed and message.get("method") == "$torvy/loginUpdate"
                and message["params"]["status"] == status):
            claimed.add(index)
            return message["params"]
    message = proxy.notification("$torvy/loginUpdate",
                                 lambda params: params["status"] == status)
    claimed.add(len(proxy.received) - 1)
    return message["params"]


def stop(proxy):
    proxy.request(99, "shutdown")
    proxy.response(99)
    proxy.notify("exit")
    assert proxy.wait() == 0
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]


def test_refresh_login_and_logout(proxies, backend, tmp_path):
    address, log = backend.start(InitiateDeviceAuth=started(),
                                 GetDeviceTokens=[PENDING, SUCCESS], GetUser=[USER])
    proxy = start(proxies, address)
    # The state the editor starts with.
    assert update(proxy, 0) == {"status": 0}

    proxy.notify("$torvy/loginStateRefresh")
    assert update(proxy, 2) == {"status": 2}
    assert calls(log, "GetUser") == []

    proxy.request(2, "$torvy/login")
    assert proxy.response(2)["result"] == URI
    logged_in = {"status": 1, "info": {"email": "ada@example.com", "username": "Ada Lovelace"}}
    assert update(proxy, 1) == logged_in
    stored = yaml.safe_load(user_file(tmp_path).read_text())["torvy_user"]
    assert stored["tokens"]["access_token"] == ACCESS
    assert stored["id"]["value"] == "user-42"

    proxy.notify("$torvy/loginStateRefresh")
    assert update(proxy, 1) == logged_in
    assert f"x-token={ACCESS} " in calls(log, "GetUser")[-1]

    proxy.request(3, "$torvy/logout")
    assert proxy.response(3)["result"] is None
    assert update(proxy, 2) == {"status": 2}
    assert "torvy_user" not in yaml.safe_load(user_file(tmp_path).read_text())
    stop(proxy)
    # Nothing but the framed messages reached the editor, and no log holds
    # the token.
    assert ACCESS not in proxies.log()
    assert ACCESS not in proxy.stderr.decode()


@pytest.mark.parametrize("script,answer,message", [
    (dict(InitiateDeviceAuth=started(), GetDeviceTokens=[PENDING, DENIED]), URI,
     f"Access Denied. Please try again later or contact us for help at {COMMUNITY}"),
    (dict(InitiateDeviceAuth=started(expires_in=0), GetDeviceTokens=[PENDING]), URI,
     "Login timed out, please try again later"),
    (dict(InitiateDeviceAuth=[{"code": 14, "message": "down"}]), "",
     "Failed to initiate device authentication, try again later"),
])
def test_failed_logins_reach_the_editor(proxies, backend, script, answer, message):
    address, log = backend.start(**script)
    proxy = start(proxies, address)
    proxy.request(2, "$torvy/login")
    assert proxy.response(2)["result"] == answer
    assert update(proxy, 3) == {"status": 3, "errorMessage": message}
    stop(proxy)


def test_a_refresh_with_the_backend_unreachable(proxies, backend, tmp_path):
    address, _ = backend.start(InitiateDeviceAuth=started(), GetDeviceTokens=[SUCCESS],
                               GetUser=[USER])
    proxy = start(proxies, address)
    proxy.request(2, "$torvy/login")
    proxy.response(2)
    update(proxy, 1)
    stop(proxy)

    # Not the stopped server's port: under a parallel run another test's fake
    # backend can be given it, and answer. Nothing listens on port 1.
    backend.fakes.stop()
    proxy = start(proxies, "127.0.0.1:1")
    proxy.notify("$torvy/loginStateRefresh")
    assert update(proxy, 3) == {"status": 3,
                                "errorMessage": "Login failed, please try again later"}
    stop(proxy)
