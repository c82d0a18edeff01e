"""Check runs on the code host through the real program: `torvy check` in CI
mode creating and publishing one (directly, through the backend, or saved to
a file for `check github_annotate`), the pull-request bot waiver, and
`check finalize-github-check-run`, against a code-host REST API and a backend
of the test's own on 127.0.0.1."""

import json
import re
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from fake_backend import calls
from served import serve_in_background

HOST_TOKEN = "ghp-host-token-3f9a"
API_TOKEN = "org-api-token-7c1e"
BAD_SCRIPT = 'echo $1\nrm -rf $2/*\n'
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text: str) -> str:
    return ANSI.sub("", text)


class FakeCodeHost:
    """A REST API (and analytics sink) that records every request. Check runs
    are created as id 77; `routes` maps "GET /path" to (status, JSON); other
    PATCHes answer 200 and other requests 404, unless `failing` names them."""

    def __init__(self):
        self.requests = []
        self.routes = {}
        self.create_status = 201
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length).decode()
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                outer.requests.append({"method": self.command, "path": self.path,
                                       "headers": dict(self.headers), "body": body})
                key = f"{self.command} {self.path}"
                if key in outer.routes:
                    status, answer = outer.routes[key]
                elif self.command == "POST" and self.path.endswith("/check-runs"):
                    status, answer = outer.create_status, {"id": 77}
                elif self.command in ("PATCH", "POST"):
                    status, answer = 200, {}
                else:
                    status, answer = 404, {"message": "Not Found"}
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PATCH = _answer

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        serve_in_background(self.server)

    def url(self, prefix=""):
        return f"http://127.0.0.1:{self.server.server_port}{prefix}"

    def of(self, method, suffix=""):
        return [r for r in self.requests
                if r["method"] == method and r["path"].endswith(suffix)]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def host():
    server = FakeCodeHost()
    yield server
    server.close()


@pytest.fixture
def host_repo(tmp_path, git, torvy):
    """main holds the configuration; topic adds a script with shellcheck
    issues. The remote names acme/tools on the code host."""
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  enabled: [shellcheck]\n")
    git("init", "-q", "-b", "main", cwd=root)
    git("remote", "add", "origin", "http://127.0.0.1:1/acme/tools.git", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    (root / "run.sh").write_text("#!/bin/sh\n" + BAD_SCRIPT)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "change", cwd=root)
    yield root
    torvy("daemon", "shutdown", cwd=root)


def head(git, root):
    return git("rev-parse", "HEAD", cwd=root).stdout.strip()


def host_env(host, **extra):
    env = {"TORVY_GITHUB_API_URL": host.url(), "TORVY_GITHUB_URL": "http://127.0.0.1:1",
           "TORVY_DOCS_URL": "http://127.0.0.1:1/docs"}
    env.update(extra)
    return env


def assert_no_token(*texts):
    for text in texts:
        assert HOST_TOKEN not in text and API_TOKEN not in text


def test_saved_report_is_posted_as_a_check_run(torvy, host_repo, host, git, tmp_path):
    report = tmp_path / "report.bin"
    checked = torvy("check", "--ci", "--no-progress", "--github-annotate-file", str(report),
                    cwd=host_repo, env=host_env(host))
    assert checked.returncode == 1, checked.stdout + checked.stderr
    assert report.stat().st_size > 0
    # Saving makes no request of the code host.
    assert host.requests == []

    sha = head(git, host_repo)
    posted = torvy("check", "--github-commit", sha, "--github-token", HOST_TOKEN,
                   "--github-label", "lint", "--github-annotate-details-url=http://d/1",
                   "github_annotate", str(report), cwd=host_repo, env=host_env(host))
    assert posted.returncode == 0, posted.stdout + posted.stderr
    assert_no_token(posted.stdout, posted.stderr)

    created = host.of("POST", "/check-runs")
    assert [r["path"] for r in created] == ["/repos/acme/tools/check-runs"]
    assert created[0]["headers"]["Authorization"] == f"Bearer {HOST_TOKEN}"
    assert created[0]["body"]["name"] == "Torvy Check [lint]"
    assert created[0]["body"]["head_sha"] == sha
    assert created[0]["body"]["details_url"] == "http://d/1"
    assert created[0]["body"]["status"] == "in_progress"

    updates = host.of("PATCH")
    assert all(r["path"] == "/repos/acme/tools/check-runs/77" for r in updates)
    batches, final = updates[:-1], updates[-1]["body"]
    annotations = [a for b in batches for a in b["body"]["output"]["annotations"]]
    assert annotations and all(a["path"] == "run.sh" for a in annotations)
    assert all(a["message"].startswith("[new] ") for a in annotations)
    assert all(a["title"].startswith("shellcheck(SC") for a in annotations)
    assert final["status"] == "completed" and final["conclusion"] == "failure"
    assert f"{len(annotations)} new lint issues" in final["output"]["summary"]
    assert "\x1b[" not in final["output"]["summary"]
    assert "http://127.0.0.1:1/docs/check/debugging" in final["output"]["text"]


def test_ci_check_posts_its_own_check_run(torvy, host_repo, host, git):
    sha = head(git, host_repo)
    result = torvy("check", "--ci", "--no-progress", "--github-annotate",
                   "--github-commit", sha, cwd=host_repo,
                   env=host_env(host, GITHUB_TOKEN=HOST_TOKEN, GITHUB_REPOSITORY="acme/tools",
                                GITHUB_RUN_ID="555"))
    # The failing check keeps its exit code; the run says why it failed.
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Failed to post" not in result.stdout
    assert_no_token(result.stdout, result.stderr)
    created = host.of("POST", "/check-runs")
    assert len(created) == 1
    assert created[0]["body"]["details_url"] == "http://127.0.0.1:1/acme/tools/actions/runs/555"
    final = host.of("PATCH")[-1]["body"]
    assert final["conclusion"] == "failure"


def test_refused_check_run_is_reported_and_the_results_still_shown(torvy, host_repo, host, git,
                                                                   tmp_path):
    host.create_status = 403
    report = tmp_path / "report.bin"
    result = torvy("check", "--ci", "--no-progress", "--github-annotate",
                   "--github-annotate-file", str(report), "--github-token", HOST_TOKEN,
                   "--github-commit", head(git, host_repo), cwd=host_repo, env=host_env(host))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "run.sh" in result.stdout
    assert "Failed to post annotations to github: GitHub Error:403" in result.stdout
    assert report.stat().st_size > 0
    assert host.of("PATCH") == []
    assert_no_token(result.stdout, result.stderr)


@pytest.mark.parametrize("content,message", [
    (b"\xff\xff\xff\xff", "does not hold a check report"),
])
def test_damaged_report_closes_the_run_as_failed(torvy, host_repo, host, tmp_path, content,
                                                 message):
    report = tmp_path / "damaged.bin"
    report.write_bytes(content)
    result = torvy("check", "--github-commit", "abc", "--github-token", HOST_TOKEN,
                   "github_annotate", str(report), cwd=host_repo, env=host_env(host))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "✖ Failed to post annotations to github: " in result.stdout
    assert message in result.stdout
    updates = host.of("PATCH")
    assert len(updates) == 1
    assert updates[0]["body"]["conclusion"] == "failure"
    assert updates[0]["body"]["output"]["summary"] == "Torvy Check failed"


def test_missing_report_is_refused_by_the_parser(torvy, host_repo, host, tmp_path):
    result = torvy("check", "github_annotate", str(tmp_path / "none.bin"), cwd=host_repo,
                   env=host_env(host))
    assert result.returncode != 0
    assert "none.bin" in result.stdout + result.stderr
    assert host.requests == []


def test_unreachable_code_host_fails_github_annotate(torvy, host_repo, tmp_path):
    report = tmp_path / "report.bin"
    report.write_bytes(b"")
    result = torvy("check", "--github-token", HOST_TOKEN, "github_annotate", str(report),
                   cwd=host_repo, env={"TORVY_GITHUB_API_URL": "http://127.0.0.1:1"})
    assert result.returncode == 1, result.stdout + result.stderr
    assert "✖ Failed to post annotations to github: " in result.stdout
    assert_no_token(result.stdout, result.stderr)


def test_check_through_the_backend(torvy, host_repo, backend, git):
    address, log = backend.start()
    sha = head(git, host_repo)
    result = torvy("check", "--ci", "--no-progress", "--torvy-annotate", "4242",
                   "--github-commit", sha, "--token", API_TOKEN, cwd=host_repo,
                   env={"TORVY_API_ADDRESS": address})
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"✔ Set check run in progress for commit {sha}" in result.stdout
    assert f"to GitHub for commit {sha}" in result.stdout
    assert_no_token(result.stdout, result.stderr)

    updates = calls(log, "UpdateGitHubPrCheck")
    assert len(updates) == 2
    for line in updates:
        assert line.startswith(f"x-api-token={API_TOKEN} ")
    start = json.loads(updates[0].split(" ", 1)[1])
    assert start["checkRunId"] == "4242"
    assert start["status"] == "CHECK_RUN_PR_STATUS_IN_PROGRESS"
    assert start["repo"] == {"host": "127.0.0.1:1", "owner": "acme", "name": "tools"}
    done = json.loads(updates[1].split(" ", 1)[1])
    assert done["status"] == "CHECK_RUN_PR_STATUS_COMPLETED"
    assert done["conclusion"] == "CHECK_RUN_CONCLUSION_FAILURE"
    assert done["prHeadSha"]["full"] == sha
    count = len(done["output"]["annotations"])
    assert count > 1
    assert f"✔ Uploaded {count} annotations to GitHub for commit {sha}" in result.stdout
    assert done["output"]["title"] == f"{count} new issues (0 pre-existing)"


def test_backend_refusal_is_one_error_line(torvy, host_repo, backend, git):
    address, _ = backend.start(code=5)
    result = torvy("check", "--ci", "--no-progress", "--torvy-annotate", "4242",
                   "--github-commit", "abc", "--token", API_TOKEN, cwd=host_repo,
                   env={"TORVY_API_ADDRESS": address})
    assert result.returncode == 1, result.stdout + result.stderr
    assert "✖ Failed to post annotations to github: [NOT_FOUND] scripted failure" in result.stdout
    assert "Set check run in progress" not in result.stdout
    assert_no_token(result.stdout, result.stderr)


def bot_routes(host, sha, association):
    host.routes[f"GET /repos/acme/tools/commits/{sha}/pulls"] = (
        200, [{"number": 5, "state": "open", "comments": 1, "body": "A change",
               "author_association": "CONTRIBUTOR"}])
    host.routes["GET /repos/acme/tools/issues/5/comments"] = (
        200, [{"body": "/torvy skip-check", "author_association": association}])


@pytest.mark.parametrize("association,waived", [("MEMBER", True), ("NONE", False)])
def test_bot_waiver_needs_an_author_with_write_access(torvy, host_repo, host, git, tmp_path,
                                                      association, waived):
    sha = head(git, host_repo)
    bot_routes(host, sha, association)
    report = tmp_path / "report.bin"
    env = host_env(host, TORVY_SEGMENT_URL=host.url("/v1"), TORVY_MIXPANEL_URL=host.url(),
                   TORVY_SEGMENT_WRITE_KEY="WriteKey123",
                   TORVY_MIXPANEL_TOKEN_DEV="d" * 32, TORVY_TELEMETRY="dev",
                   TORVY_SENTRY="off")
    result = torvy("check", "--ci", "--no-progress", "--github-token", HOST_TOKEN,
                   "--github-commit", sha, "--github-annotate-file", str(report),
                   cwd=host_repo, env=env)
    assert result.returncode == (0 if waived else 1), result.stdout + result.stderr
    assert_no_token(result.stdout, result.stderr)
    assert [r["path"] for r in host.of("GET")] == [
        f"/repos/acme/tools/commits/{sha}/pulls", "/repos/acme/tools/issues/5/comments"]
    tracks = [r["body"] for r in host.of("POST", "/v1/track")]
    bot = [t for t in tracks if isinstance(t, dict) and t.get("event") == "torvybot"]
    if waived:
        assert len(bot) == 1, tracks
        assert bot[0]["properties"]["trigger"] == "/torvy"
    else:
        assert bot == []


def test_passing_check_asks_no_waiver(torvy, host_repo, host, git):
    (host_repo / "run.sh").write_text('#!/bin/sh\necho "$1"\n')
    git("commit", "-q", "-am", "fix", cwd=host_repo)
    result = torvy("check", "--ci", "--no-progress", "--github-token", HOST_TOKEN,
                   "--github-commit", head(git, host_repo), cwd=host_repo, env=host_env(host))
    assert result.returncode == 0, result.stdout + result.stderr
    assert host.requests == []


def finalize(torvy, cwd, address, *args, env=None):
    full = {"TORVY_API_ADDRESS": address, "TORVY_GITHUB_URL": "http://127.0.0.1:1",
            "TORVY_COMMUNITY_URL": "http://127.0.0.1:1/chat"}
    full.update(env or {})
    return torvy("check", "finalize-github-check-run", *args, cwd=cwd, env=full)


def details_of(summary):
    assert summary.startswith("Something went wrong. Please reach out to us at "
                              "http://127.0.0.1:1/chat and include the attached details:\n\n```\n")
    assert summary.endswith("\n```")
    block = summary.split("```\n", 1)[1][:-len("\n```")]
    return [line.split(":", 1)[0] for line in block.splitlines()], block


@pytest.mark.parametrize("env,keys", [
    ({"GITHUB_REPOSITORY": "acme/tools", "GITHUB_RUN_ID": "99"},
     ["target", "check_run_id", "run_url", "github_repository", "runs_url", "github_run_id"]),
    ({"GITHUB_RUN_ID": "99"}, ["target", "check_run_id", "github_run_id"]),
    ({"GITHUB_REPOSITORY": "acme/tools"},
     ["target", "check_run_id", "github_repository", "runs_url"]),
    ({}, ["target", "check_run_id"]),
])
def test_finalize_sends_the_details_it_has(torvy, host_repo, backend, env, keys):
    address, log = backend.start()
    result = finalize(torvy, host_repo, address, "--target", "acme/tools",
                      "--check_run_id", "31", "--token", API_TOKEN, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "Check run has status COMPLETED; no finalization needed.\n"
    sent = calls(log, "FinalizeGitHubPrCheck")
    assert len(sent) == 1 and sent[0].startswith(f"x-api-token={API_TOKEN} ")
    request = json.loads(sent[0].split(" ", 1)[1])
    assert request["skipIf"] == ["CHECK_RUN_PR_STATUS_COMPLETED"]
    update = request["finalize"]
    assert update["repo"] == {"host": "127.0.0.1:1", "owner": "acme", "name": "tools"}
    assert update["checkRunId"] == "31"
    assert update["conclusion"] == "CHECK_RUN_CONCLUSION_TIMED_OUT"
    assert "status" not in update and "prHeadSha" not in update
    assert update["output"]["title"] == "timed out"
    found, block = details_of(update["output"]["summary"])
    assert found == keys
    if "run_url" in keys:
        assert "run_url: http://127.0.0.1:1/acme/tools/actions/runs/99" in block
        assert "runs_url: http://127.0.0.1:1/acme/tools/actions/runs/" in block
    assert API_TOKEN not in block


def test_finalize_target_pieces_and_outcomes(torvy, host_repo, tmp_path, backend):
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"FinalizeGitHubPrCheck": [
        {"response": {"finalizeApplied": True}}]}))
    address, log = backend.start(env={"FAKE_SCRIPT": str(script)})
    applied = finalize(torvy, host_repo, address, "--target", "acme/tools/extra",
                       "--check_run_id", "8", "--token", API_TOKEN)
    assert applied.returncode == 0, applied.stdout + applied.stderr
    assert plain(applied.stdout) == ("✖ Check run did not have status COMPLETED, even though check is "
                              "done; setting conclusion to FAILURE.\n")
    request = json.loads(calls(log, "FinalizeGitHubPrCheck")[0].split(" ", 1)[1])
    assert request["finalize"]["repo"]["owner"] == "acme"
    assert request["finalize"]["repo"]["name"] == "tools"

    # A target without a slash is sent with an empty name; the token comes
    # from the environment.
    lone = finalize(torvy, host_repo, address, "--target", "acme", "--check_run_id", "8",
                    env={"TORVY_TOKEN": API_TOKEN})
    assert lone.returncode == 0, lone.stdout + lone.stderr
    request = json.loads(calls(log, "FinalizeGitHubPrCheck")[1].split(" ", 1)[1])
    assert request["finalize"]["repo"]["owner"] == "acme"
    assert "name" not in request["finalize"]["repo"]
    assert calls(log, "FinalizeGitHubPrCheck")[1].startswith(f"x-api-token={API_TOKEN} ")


def test_finalize_failures(torvy, host_repo, backend):
    address, _ = backend.start(code=7)
    failed = finalize(torvy, host_repo, address, "--target", "acme/tools", "--check_run_id",
                      "8", "--token", API_TOKEN)
    assert failed.returncode == 1, failed.stdout + failed.stderr
    assert "User not authorized" in failed.stdout
    assert plain(failed.stdout).endswith("✖ Failed to finalize check run\n")
    assert_no_token(failed.stdout, failed.stderr)

    unreachable = finalize(torvy, host_repo, "127.0.0.1:1", "--target", "acme/tools",
                           "--check_run_id", "8", "--token", API_TOKEN)
    assert unreachable.returncode == 1
    assert "✖ Failed to finalize check run" in unreachable.stdout

    for missing in (["--check_run_id", "8", "--token", "t"], ["--target", "a/b", "--token", "t"],
                    ["--target", "a/b", "--check_run_id", "8"]):
        refused = finalize(torvy, host_repo, address, *missing)
        assert refused.returncode != 0
        assert "required" in (refused.stdout + refused.stderr).lower()
