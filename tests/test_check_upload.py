"""`torvy check --upload` through the real program and daemon: the check run
uploaded to a backend of the test's own on 127.0.0.1, the guard against
replacing a finished run, the refusals, and the round trip of the raw output
through `check get-latest-raw-output` into a later check's upstream."""

import base64
import json
import re

import pytest

from fake_backend import calls
from object_store import ObjectStore

TOKEN = "org-api-token-9e2b"
REPO_ID = "7a4e2c10-5b3d-4f6e-9a8b-1c2d3e4f5a6b"
CONFIG = "version: 0.1\nlint:\n  enabled: [shellcheck]\n"
# SC2086: an unquoted variable.
BAD_SCRIPT = "#!/bin/bash\necho $1\n"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
FOUND = {"LookupRepo": [{"response": {"repo": {"id": {"value": REPO_ID}}}}]}


def plain(text: str) -> str:
    return ANSI.sub("", text)


def make_repo(tmp_path, git, remote):
    """main holds old.sh with an issue; topic adds new.sh with one more."""
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(CONFIG)
    (root / "old.sh").write_text(BAD_SCRIPT)
    git("init", "-q", "-b", "main", cwd=root)
    git("remote", "add", "origin", remote, cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    (root / "new.sh").write_text(BAD_SCRIPT)
    git("add", "new.sh", cwd=root)
    git("commit", "-q", "-m", "add new.sh", cwd=root)
    return root


@pytest.fixture
def host_repo(tmp_path, git, torvy):
    root = make_repo(tmp_path, git, "http://127.0.0.1:1/acme/tools.git")
    yield root
    torvy("daemon", "shutdown", cwd=root)


def start(backend, tmp_path, script):
    path = tmp_path / f"script-{len(backend.procs)}.json"
    path.write_text(json.dumps(script))
    return backend.start(env={"FAKE_SCRIPT": str(path)})


def env_for(address):
    # The release lookup of the uploaded configuration stays on this machine.
    return {"TORVY_API_ADDRESS": address, "TORVY_GITHUB_URL": "http://127.0.0.1:1",
            "AWS_ENDPOINT_URL": "http://127.0.0.1:1"}


def upload(torvy, root, address, *args):
    return torvy("check", "--upload", "--token", TOKEN, "--series", "main", "--no-progress",
                 *args, cwd=root, env=env_for(address))


def metadata_of(line):
    return line.split(" {", 1)[0]


def request_of(line):
    return json.loads(line.split(" ", 1)[1])


def test_upload_then_hold_the_line_against_it(torvy, host_repo, backend, tmp_path, git):
    head = git("rev-parse", "HEAD", cwd=host_repo).stdout.strip()
    address, log = start(backend, tmp_path, FOUND)
    result = upload(torvy, host_repo, address)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Upload succeeded (commit: {head}, series: main)" in plain(result.stdout)
    assert TOKEN not in result.stdout + result.stderr

    status_calls = calls(log, "GetCheckRunStatus")
    # The organisation's token is the only credential sent.
    assert [metadata_of(c) for c in status_calls] == [f"x-api-token={TOKEN}"]
    assert request_of(status_calls[0]) == {"repoId": {"value": REPO_ID},
                                           "commitHash": {"full": head}}
    created = calls(log, "CreateCheckRun")
    assert [metadata_of(c) for c in created] == [f"x-api-token={TOKEN}"]
    sent = request_of(created[0])
    run = sent["checkRun"]
    assert run["repoId"] == {"value": REPO_ID}
    assert run["series"] == "main"
    assert run["commitHash"] == {"full": head}
    assert run["enabledLinters"] == ["shellcheck"]
    assert [linter["name"] for linter in run["config"]["linters"]] == ["shellcheck"]
    issues = [(i["file"], i["code"], i.get("issueClass")) for i in run["issues"]]
    assert issues == [("new.sh", "shellcheck/SC2086", "ISSUE_CLASS_NEW")]
    issue = run["issues"][0]
    assert issue["remoteUrl"] == f"http://127.0.0.1:1/acme/tools/blob/{head}/new.sh#L2"
    assert base64.b64decode(issue["content"]) == b"#!/bin/bash\necho $1"
    assert "replace" not in sent
    raw = base64.b64decode(sent["rawOutput"])
    assert raw

    # The raw output comes back through the series' latest check run...
    store = ObjectStore(raw)
    try:
        script = dict(FOUND, GetLatestRawCheckOutput=[{"response": {
            "hasCheckRuns": True, "s3Url": store.url("/raw/1?X-Amz-Signature=s"),
            "commitHash": {"full": head}, "series": "main"}}])
        address2, _ = start(backend, tmp_path, script)
        out = tmp_path / "out.bin"
        fetched = torvy("check", "get-latest-raw-output", "--token", TOKEN, "--series",
                        "main", str(out), cwd=host_repo, env=env_for(address2))
        assert fetched.returncode == 0, fetched.stdout + fetched.stderr
        assert fetched.stdout == head
        assert out.read_bytes() == raw
    finally:
        store.close()

    # ...and a later check holds the line against it: a commit on top that
    # touches new.sh and adds later.sh. Against the uploaded results only
    # later.sh's issue is new; against main, new.sh's is too. later.sh is
    # unlike new.sh, which git would otherwise pair it with as a copy.
    (host_repo / "new.sh").write_text(BAD_SCRIPT + "echo finished\n")
    (host_repo / "later.sh").write_text("#!/bin/sh\nprintf '%s' $2\n")
    git("add", "-A", cwd=host_repo)
    git("commit", "-q", "-m", "later", cwd=host_repo)
    held = torvy("check", "--output=json", "--no-progress", f"--htl-factories-path={out}",
                 cwd=host_repo)
    assert held.returncode == 1, held.stdout + held.stderr
    assert new_issues(held) == ["later.sh"]
    against_main = torvy("check", "--output=json", "--no-progress", cwd=host_repo)
    assert new_issues(against_main) == ["later.sh", "new.sh"]


def new_issues(result):
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    return sorted(i["file"] for i in state.get("issues", [])
                  if i.get("issueClass") == "ISSUE_CLASS_NEW")


@pytest.mark.parametrize("answer,args,uploads", [
    ({"response": {"status": "CHECK_RUN_STATUS_SUCCESS"}}, [], False),
    ({"response": {"status": "CHECK_RUN_STATUS_PROCESSING"}}, [], False),
    ({"response": {"status": "CHECK_RUN_STATUS_FAILURE"}}, [], True),
    # A status the backend cannot tell does not stop the upload.
    ({"code": 14, "message": "down for a moment"}, [], True),
    ({"response": {"status": "CHECK_RUN_STATUS_SUCCESS"}}, ["--replace"], True),
])
def test_a_finished_check_run_is_kept_unless_replaced(torvy, host_repo, backend, tmp_path,
                                                      answer, args, uploads):
    script = dict(FOUND, GetCheckRunStatus=[answer])
    address, log = start(backend, tmp_path, script)
    result = upload(torvy, host_repo, address, *args)
    text = plain(result.stdout + result.stderr)
    if uploads:
        assert result.returncode == 0, text
        assert "Upload succeeded" in text
        assert len(calls(log, "CreateCheckRun")) == 1
        replaced = request_of(calls(log, "CreateCheckRun")[0]).get("replace", False)
        assert replaced == ("--replace" in args)
        # --replace does not ask.
        assert len(calls(log, "GetCheckRunStatus")) == (0 if args else 1)
    else:
        assert result.returncode != 0, text
        assert ("Check results have previously been uploaded for this commit.\n"
                "Run with --replace to overwrite them.") in text
        assert calls(log, "CreateCheckRun") == []


def test_a_failed_upload_call_fails_the_check(torvy, host_repo, backend, tmp_path):
    script = dict(FOUND, CreateCheckRun=[{"code": 7, "message": "token lacks upload"}])
    address, _ = start(backend, tmp_path, script)
    result = upload(torvy, host_repo, address)
    text = plain(result.stdout + result.stderr)
    assert result.returncode != 0, text
    assert "Upload failed: [PERMISSION_DENIED] token lacks upload" in text
    assert "Upload succeeded" not in text
    assert TOKEN not in text


def test_unknown_repository_is_created_for_the_upload(torvy, host_repo, backend, tmp_path):
    script = {"LookupRepo": [{"code": 5, "message": "no repo acme/tools"}],
              "CreateRepo": [{"response": {"repo": {"id": {"value": REPO_ID}}}}]}
    address, log = start(backend, tmp_path, script)
    result = upload(torvy, host_repo, address)
    assert result.returncode == 0, result.stdout + result.stderr
    assert request_of(calls(log, "CreateRepo")[0]) == {
        "repo": {"host": "127.0.0.1:1", "owner": "acme", "name": "tools"}}
    run = request_of(calls(log, "CreateCheckRun")[0])["checkRun"]
    assert run["repoId"] == {"value": REPO_ID}


def test_remote_on_another_host_is_refused_before_any_call(torvy, tmp_path, git, backend):
    root = make_repo(tmp_path, git, "https://gitlab.example/acme/tools.git")
    address, log = start(backend, tmp_path, FOUND)
    try:
        result = upload(torvy, root, address)
    finally:
        torvy("daemon", "shutdown", cwd=root)
    assert result.returncode != 0
    assert "Uploads are only supported with github" in plain(result.stdout + result.stderr)
    assert not log.exists() or log.read_text() == ""
