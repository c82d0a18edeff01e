"""`torvy check get-latest-raw-output` through the real program: the
repository lookup (found, created, refused) and the raw output of a series'
latest check run, against a backend and an object store of the test's own on
127.0.0.1."""

import json
import re

import pytest

from fake_backend import calls
from object_store import ObjectStore

TOKEN = "org-api-token-51d0"
REPO_ID = "0b6f3c1e-9a55-4e0c-8d0f-3f1e2d4c5b6a"
RAW = b"\x00\x01raw factories\xff"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text: str) -> str:
    return ANSI.sub("", text)


@pytest.fixture
def store():
    server = ObjectStore(RAW)
    yield server
    server.close()


def make_repo(tmp_path, git, remote, commit=True):
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("remote", "add", "origin", remote, cwd=root)
    if commit:
        git("add", "-A", cwd=root)
        git("commit", "-q", "-m", "initial", cwd=root)
    return root


@pytest.fixture
def host_repo(tmp_path, git):
    return make_repo(tmp_path, git, "http://127.0.0.1:1/acme/tools.git")


def start(backend, tmp_path, script):
    path = tmp_path / f"script-{len(backend.procs)}.json"
    path.write_text(json.dumps(script))
    return backend.start(env={"FAKE_SCRIPT": str(path)})


def raw_output(torvy, cwd, address, *args, env=None):
    full = {"TORVY_API_ADDRESS": address, "TORVY_GITHUB_URL": "http://127.0.0.1:1"}
    full.update(env or {})
    return torvy("check", "get-latest-raw-output", *args, cwd=cwd, env=full)


FOUND = {"LookupRepo": [{"response": {"repo": {"id": {"value": REPO_ID}}}}]}


def test_latest_raw_output_of_a_series(torvy, host_repo, backend, store, tmp_path, git):
    head = git("rev-parse", "HEAD", cwd=host_repo).stdout.strip()
    script = dict(FOUND, GetLatestRawCheckOutput=[{"response": {
        "hasCheckRuns": True, "s3Url": store.url("/raw/1?X-Amz-Signature=secret"),
        "commitHash": {"full": "c0ffee" * 6 + "abcd"}, "series": "main"}}])
    address, log = start(backend, tmp_path, script)
    out = tmp_path / "out.bin"
    out.write_bytes(b"old")
    result = raw_output(torvy, host_repo, address, "--token", TOKEN, "--series", "main",
                        str(out))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "c0ffee" * 6 + "abcd"
    assert out.read_bytes() == RAW
    assert store.paths == ["/raw/1?X-Amz-Signature=secret"]

    lookups = calls(log, "LookupRepo")
    assert len(lookups) == 1 and lookups[0].startswith(f"x-api-token={TOKEN} {{")
    lookup = json.loads(lookups[0].split(" ", 1)[1])
    assert lookup["repoUrl"] == "https://127.0.0.1:1/acme/tools.git"
    assert lookup["repo"] == {"host": "127.0.0.1:1", "owner": "acme", "name": "tools"}
    assert lookup["includeUnconnected"] is True
    asked = json.loads(calls(log, "GetLatestRawCheckOutput")[0].split(" ", 1)[1])
    assert asked == {"repoId": {"value": REPO_ID}, "series": "main",
                     "commitHash": {"full": head}}
    assert calls(log, "CreateRepo") == []


@pytest.mark.parametrize("status", [302, 404])
def test_only_a_successful_answer_is_the_raw_output(torvy, host_repo, backend, tmp_path,
                                                    status):
    store = ObjectStore(RAW, status)
    try:
        script = dict(FOUND, GetLatestRawCheckOutput=[{"response": {
            "hasCheckRuns": True, "s3Url": store.url("/raw/1?X-Amz-Signature=secret"),
            "commitHash": {"full": "c0ffee" * 6 + "abcd"}}}])
        address, _ = start(backend, tmp_path, script)
        out = tmp_path / "out.bin"
        out.write_bytes(b"old")
        result = raw_output(torvy, host_repo, address, "--token", TOKEN, "--series", "main",
                            str(out))
    finally:
        store.close()
    text = plain(result.stdout + result.stderr)
    assert result.returncode != 0, text
    assert f"HTTP {status}" in text
    assert store.url("/raw/1") in text and "secret" not in text
    # The redirect is not followed, and nothing replaces the old file.
    assert store.paths == ["/raw/1?X-Amz-Signature=secret"]
    assert out.read_bytes() == b"old"


def test_a_new_series_writes_nothing(torvy, host_repo, backend, tmp_path):
    address, _ = start(backend, tmp_path, dict(FOUND, GetLatestRawCheckOutput=[{}]))
    out = tmp_path / "out.bin"
    out.write_bytes(b"kept")
    result = raw_output(torvy, host_repo, address, "--series", "main", str(out),
                        env={"TORVY_TOKEN": TOKEN})
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "Starting a new series of check runs"
    assert out.read_bytes() == b"kept"


def test_unknown_repository_is_created(torvy, host_repo, backend, tmp_path):
    script = {"LookupRepo": [{"code": 5, "message": "no repo acme/tools"}],
              "CreateRepo": [{"response": {"repo": {"id": {"value": REPO_ID}}}}],
              "GetLatestRawCheckOutput": [{}]}
    address, log = start(backend, tmp_path, script)
    result = raw_output(torvy, host_repo, address, "--token", TOKEN, "--series", "main",
                        str(tmp_path / "out.bin"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert plain(result.stdout) == ("✖ Not found: no repo acme/tools\n"
                                    "Starting a new series of check runs")
    created = json.loads(calls(log, "CreateRepo")[0].split(" ", 1)[1])
    assert created == {"repo": {"host": "127.0.0.1:1", "owner": "acme", "name": "tools"}}
    asked = json.loads(calls(log, "GetLatestRawCheckOutput")[0].split(" ", 1)[1])
    assert asked["repoId"] == {"value": REPO_ID}


@pytest.mark.parametrize("script,message", [
    ({"LookupRepo": [{"code": 5, "message": "gone"}], "CreateRepo": [{"code": 7}]},
     "Upload Failed (could not create repo). Verify that the token passed to --token is "
     "correct."),
    (dict(FOUND, GetLatestRawCheckOutput=[{"code": 13, "message": "broken"}]),
     "Failed to download latest raw check output"),
])
def test_backend_failures_end_the_command(torvy, host_repo, backend, tmp_path, script, message):
    address, _ = start(backend, tmp_path, script)
    out = tmp_path / "out.bin"
    result = raw_output(torvy, host_repo, address, "--token", TOKEN, "--series", "main",
                        str(out))
    assert result.returncode != 0
    assert message in plain(result.stdout + result.stderr)
    assert TOKEN not in result.stdout + result.stderr
    assert not out.exists()


@pytest.mark.parametrize("remote,commit,message", [
    ("https://gitlab.example/acme/tools.git", True, "Uploads are only supported with github"),
    ("http://127.0.0.1:1/acme/tools.git", False, "Failed to resolve HEAD to a commit."),
])
def test_refused_before_any_backend_call(torvy, tmp_path, git, backend, remote, commit,
                                         message):
    root = make_repo(tmp_path, git, remote, commit=commit)
    address, log = start(backend, tmp_path, FOUND)
    result = raw_output(torvy, root, address, "--token", TOKEN, "--series", "main",
                        str(tmp_path / "out.bin"))
    assert result.returncode != 0
    assert message in plain(result.stdout + result.stderr)
    assert not log.exists() or log.read_text() == ""


def test_options_are_required(torvy, host_repo, tmp_path):
    for args in (["--series", "main", "out.bin"], ["--token", TOKEN, "out.bin"],
                 ["--token", TOKEN, "--series", "main"]):
        result = raw_output(torvy, host_repo, "127.0.0.1:1", *args)
        assert result.returncode != 0
        assert "required" in (result.stdout + result.stderr).lower()
