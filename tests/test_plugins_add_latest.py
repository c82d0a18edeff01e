"""`torvy plugins add` without a ref: the latest release comes from the
backend when it knows one, else from the code host's REST API. Both are
servers of the test's own on 127.0.0.1: the stand-in backend, and an HTTPS
code host that the program trusts through SSL_CERT_FILE."""

import io
import json
import ssl
import subprocess
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from fake_backend import FakeBackend, calls
from served import serve_in_background

CONFIG = "version: 0.1\ncli:\n  version: 1.22.2\n"
QUESTION = "No version was specified; would you like to use the latest release? [y/N] "


def make_certificates(directory):
    """A CA of our own and a server certificate it signed for 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=torvy test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (directory / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"


def plugin_zip():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        archive.writestr("plugins-2.0.0/plugin.yaml", "version: '0.1'\n")
    return data.getvalue()


class CodeHost:
    """Answers the release lookup and the release's archive; 404 otherwise."""

    def __init__(self, cert, key, answers):
        self.requests = []
        host = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                host.requests.append((self.path, dict(self.headers)))
                status, body = answers.get(self.path, (404, b'{"message":"Not Found"}'))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = serve_in_background(self.server)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def certificates(tmp_path):
    directory = tmp_path / "certs"
    directory.mkdir()
    return make_certificates(directory)


@pytest.fixture
def torvy_repo(repo):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(CONFIG)
    return repo


@pytest.fixture
def backend(tmp_path):
    """The stand-in backend; by default it knows no version of anything."""
    servers = FakeBackend(tmp_path)
    yield servers
    servers.stop()


def serve(certificates, answers):
    _, cert, key = certificates
    return CodeHost(cert, key, answers)


def add_latest(run, repo, host, ca, backend_address, extra_env=None):
    env = {
        "TORVY_API_ADDRESS": backend_address,
        "TORVY_TELEMETRY": "OFF",
        "TORVY_GITHUB_URL": host.origin,
        "TORVY_GITHUB_API_URL": host.origin,
        "GITHUB_TOKEN": "sekrit-token",
    }
    if ca:
        env["SSL_CERT_FILE"] = str(ca)
    env.update(extra_env or {})
    return run("plugins", "add", "--id", "acme", f"{host.origin}/acme/plugins", cwd=repo,
               env=env, input="y\n")


def test_adds_the_latest_release(run, torvy_repo, certificates, backend):
    host = serve(certificates, {
        "/repos/acme/plugins/releases/latest": (200, json.dumps({"tag_name": "v2.0.0"}).encode()),
        "/acme/plugins/archive/v2.0.0.zip": (200, plugin_zip()),
    })
    try:
        result = add_latest(run, torvy_repo, host, certificates[0], backend.start()[0])
    finally:
        host.close()
    uri = f"{host.origin}/acme/plugins"
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith(QUESTION), result.stdout
    assert f"Added plugin 'acme' from {uri}@v2.0.0" in result.stdout
    config = (torvy_repo / ".torvy" / "torvy.yaml").read_text()
    assert "id: acme" in config and f"uri: {uri}" in config and "ref: v2.0.0" in config

    paths = [path for path, _ in host.requests]
    assert paths[0] == "/repos/acme/plugins/releases/latest"
    assert "/acme/plugins/archive/v2.0.0.zip" in paths
    headers = {k.lower(): v for k, v in host.requests[0][1].items()}
    assert headers["authorization"] == "token sekrit-token"
    # The archive store is not the API: the token stays with the lookup.
    archive = [h for p, h in host.requests if p.endswith(".zip")][0]
    assert "authorization" not in {k.lower() for k in archive}
    logs = "".join(p.read_text(errors="replace")
                   for p in (torvy_repo / ".torvy").rglob("*.log"))
    assert "sekrit" not in result.stdout + result.stderr + logs


def test_falls_back_to_the_list_of_releases(run, torvy_repo, certificates, backend):
    host = serve(certificates, {
        "/repos/acme/plugins/releases": (200, json.dumps(
            [{"tag_name": "v2.0.0"}, {"tag_name": "v1.0.0"}]).encode()),
        "/acme/plugins/archive/v2.0.0.zip": (200, plugin_zip()),
    })
    try:
        result = add_latest(run, torvy_repo, host, certificates[0], backend.start()[0])
    finally:
        host.close()
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ref: v2.0.0" in (torvy_repo / ".torvy" / "torvy.yaml").read_text()
    assert [p for p, _ in host.requests][:2] == [
        "/repos/acme/plugins/releases/latest", "/repos/acme/plugins/releases"]


@pytest.mark.parametrize("case", ["no release", "untrusted server"])
def test_without_a_usable_release_nothing_is_written(run, torvy_repo, certificates, tmp_path,
                                                      backend, case):
    answers = {}
    ca = certificates[0]
    if case == "untrusted server":
        # A bundle that holds no authority of this server.
        ca = tmp_path / "empty.pem"
        ca.write_text("")
        answers["/repos/acme/plugins/releases/latest"] = (200, b'{"tag_name": "v2.0.0"}')
    host = serve(certificates, answers)
    try:
        result = add_latest(run, torvy_repo, host, ca, backend.start()[0])
    finally:
        host.close()
    uri = f"{host.origin}/acme/plugins"
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"Failed to determine latest release for '{uri}'" in result.stdout
    assert (torvy_repo / ".torvy" / "torvy.yaml").read_text() == CONFIG


def test_an_answer_that_is_not_json_is_an_internal_error(run, torvy_repo, certificates,
                                                        backend):
    host = serve(certificates, {"/repos/acme/plugins/releases/latest": (200, b"<html>")})
    try:
        result = add_latest(run, torvy_repo, host, certificates[0], backend.start()[0])
    finally:
        host.close()
    assert result.returncode == 2, result.stdout + result.stderr
    assert "Torvy Internal Error" in result.stdout
    assert (torvy_repo / ".torvy" / "torvy.yaml").read_text() == CONFIG


def test_the_backends_version_comes_first(run, torvy_repo, certificates, backend):
    address, log = backend.start(known_version="v3.0.0")
    host = serve(certificates, {
        "/repos/acme/plugins/releases/latest": (200, json.dumps({"tag_name": "v2.0.0"}).encode()),
        "/acme/plugins/archive/v3.0.0.zip": (200, plugin_zip()),
    })
    try:
        result = add_latest(run, torvy_repo, host, certificates[0], address)
    finally:
        host.close()
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ref: v3.0.0" in (torvy_repo / ".torvy" / "torvy.yaml").read_text()
    # The code host served the archive only: its releases were never asked.
    assert {p for p, _ in host.requests} == {"/acme/plugins/archive/v3.0.0.zip"}
    (call,) = calls(log, "GetLatestKnownVersion")
    meta, _, body = call.partition(" {")
    # Nobody is logged in: an empty user token, and where the call comes from.
    assert meta == "x-source=cli x-token="
    assert json.loads("{" + body) == {
        "repo": {"host": "Github", "owner": "acme", "name": "plugins"}}


@pytest.mark.parametrize("code", [5, 14, 16])
def test_a_failed_backend_call_falls_back_to_the_code_host(run, torvy_repo, certificates,
                                                          backend, code):
    address, log = backend.start(code=code, known_version="v3.0.0")
    host = serve(certificates, {
        "/repos/acme/plugins/releases/latest": (200, json.dumps({"tag_name": "v2.0.0"}).encode()),
        "/acme/plugins/archive/v2.0.0.zip": (200, plugin_zip()),
    })
    try:
        result = add_latest(run, torvy_repo, host, certificates[0], address)
    finally:
        host.close()
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ref: v2.0.0" in (torvy_repo / ".torvy" / "torvy.yaml").read_text()
    # UNAUTHENTICATED is asked again once after the renewal; others once.
    assert len(calls(log, "GetLatestKnownVersion")) == (2 if code == 16 else 1)
