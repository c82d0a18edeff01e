"""`torvy merge` and its subcommands against a scripted backend of the test's
own on 127.0.0.1, on the queue API and on the merge API."""

import json
import re
import time

import pytest

from fake_backend import FakeBackend, calls as backend_calls
from flag_service import FlagService
from test_analytics import Recorder, analytics_env

APP = "http://app.example.test"
DOCS = "http://docs.example.test"
REPO_LINES = "  remote_host: github.com\n  owner: acme\n  name: web\n"
HINT = "Run torvy merge status {0} for progress updates.\n"
REPO_ID = {"repo": {"id": {"value": "repo-uuid-1"}}}


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def ms_ago(seconds):
    return str(int((time.time() - seconds) * 1000))


@pytest.fixture
def merge_repo(repo, git):
    git("remote", "add", "origin", "https://github.com/acme/web.git", cwd=repo)
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    return repo


def set_service(repo, service, extra_yaml=""):
    text = "version: 0.1\n" + extra_yaml
    if service:
        text += f"merge:\n  service: {service}\n"
    (repo / ".torvy" / "torvy.yaml").write_text(text)


@pytest.fixture
def backend(tmp_path):
    servers = FakeBackend(tmp_path)
    counter = iter(range(1000))

    def _start(script=None, code=0):
        path = tmp_path / f"script-{next(counter)}.json"
        path.write_text(json.dumps(script or {}))
        return servers.start(code, env={"FAKE_SCRIPT": str(path)})

    yield _start
    servers.stop()


@pytest.fixture
def merge(run, merge_repo, backend):
    """Runs `torvy --color=false ARGS` in the repository against a backend
    serving `script`; `service` picks the API through the configuration.
    Returns the process with `log` (the backend's call log) attached."""

    def _merge(*args, script=None, service="queue", env=None, color=False, code=0,
               extra_yaml=""):
        set_service(merge_repo, service, extra_yaml)
        address, log = backend(script, code)
        full_env = {"TORVY_API_ADDRESS": address, "TORVY_TELEMETRY": "off",
                    "TORVY_APP_URL": APP, "TORVY_DOCS_URL": DOCS, "TZ": "UTC"}
        full_env.update(env or {})
        flags = ["--color"] if color else ["--color=false"]
        proc = run(*flags, *args, cwd=merge_repo, env=full_env)
        proc.log = log
        return proc

    return _merge


def requests(proc, method):
    """The JSON requests of `method` that the backend received."""
    out = []
    for line in backend_calls(proc.log, method):
        _, _, body = line.partition(" {")
        out.append(json.loads("{" + body))
    return out


def called(proc):
    if not proc.log.exists():
        return []
    return [line.split(" ", 1)[0] for line in proc.log.read_text().splitlines()]


REPO = {"host": "github.com", "owner": "acme", "name": "web"}


# --- queue API -------------------------------------------------------------

@pytest.mark.parametrize("target, answer, printed, rc", [
    ("#42", {"response": {"queueItem": {"queueItem": {"prNumber": 42}}}},
     "✔ Added #42 to queue\n" + HINT.format(42), 0),
    # The reply names the pull request of a queued branch.
    ("feature/login", {"response": {"queueItem": {"queueItem": {"prNumber": 9}}}},
     "✔ Added #9 to queue\n" + HINT.format(9), 0),
    ("42", {"code": 3, "message": "no"},
     f"✖ Torvy Merge is not setup for this repo. Go to {APP}/merge to get started.\n", 1),
    ("42", {"code": 7},
     "✖ Merge for repo not found, or you may not have permissions for it.\n" + REPO_LINES, 1),
    ("42", {"code": 9}, "✖ PR #42 has already been merged\n", 1),
    ("feature/login", {"code": 9}, "✖ Branch feature/login has already been merged\n", 1),
    ("42", {"code": 5, "message": "gone"}, "✖ Not found: gone\n", 1),
])
def test_queueing_on_the_queue_api(merge, target, answer, printed, rc):
    proc = merge("merge", target, script={"CreateQueueItemWithUser": [answer]})
    assert proc.returncode == rc, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed
    sent = requests(proc, "CreateQueueItemWithUser")
    assert len(sent) == 1
    if target.lstrip("#").isdigit():
        assert sent[0] == {"repo": REPO, "pr": 42}
    else:
        assert sent[0] == {"repo": REPO, "branch": "feature/login"}
    assert called(proc) == ["CreateQueueItemWithUser"]


def test_queueing_sends_skip_the_line_and_the_users_tokens(merge):
    answer = {"response": {"queueItem": {"queueItem": {"prNumber": 5}}}}
    proc = merge("merge", "5", "--skip-the-line", script={"CreateQueueItemWithUser": [answer]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert requests(proc, "CreateQueueItemWithUser") == [
        {"repo": REPO, "pr": 5, "skipTheLine": True}]
    assert "x-source=cli" in backend_calls(proc.log, "CreateQueueItemWithUser")[0]


def timeline(*entries):
    return [{"state": state, "epochMs": str(ms), "message": message}
            for state, ms, message in entries]


# 2023-11-14 22:13:20 UTC and later.
T0 = 1700000000000

SUBMISSIONS = {"page": {"items": [
    {"queueItem": {"prNumber": 42, "prBranch": "feature/login", "author": "octo",
                   "pullRequest": {"title": "Add login"},
                   "timeline": timeline(("QUEUE_ITEM_STATE_QUEUED", T0, "queued"),
                                        ("QUEUE_ITEM_STATE_TESTING", T0 + 61000,
                                         "testing"))},
     "user": {"fullName": "Ada Lovelace"}},
    {"queueItem": {"prNumber": 42, "state": "QUEUE_ITEM_STATE_CANCELED",
                   "timeline": timeline(("QUEUE_ITEM_STATE_QUEUED", T0 - 9000, "q"),
                                        ("QUEUE_ITEM_STATE_CANCELED", T0 - 5000,
                                         "cancelled by user"))}},
    {"queueItem": {"prNumber": 42, "state": "QUEUE_ITEM_STATE_FAILED"}},
]}}

SUBMISSIONS_SCREEN = (
    "\n#42 Add login (Ada Lovelace) [feature/login]\n"
    f" Learn more at {APP}/gh/acme/web/merge/42\n\n"
    " 11-14 22:14:21  ߷ Testing   testing\n"
    " 11-14 22:13:20    Queued    queued\n"
    "\n\nPrevious Submissions\n\n"
    " 11-14 22:13:15  ✖ Cancelled   cancelled by user\n"
    " -               Failed       -\n")


@pytest.mark.parametrize("target, printed, query", [
    ("42", "PR #42 has already been queued:\n", {"prNumber": 42}),
    ("feature/login", "Branch feature/login has already been queued:\n",
     {"branch": "feature/login"}),
])
def test_an_already_queued_pull_request_shows_its_submissions(merge, target, printed, query):
    proc = merge("merge", target, script={"CreateQueueItemWithUser": [{"code": 6}],
                                          "ListItemsForPrWithUser": [{"response": SUBMISSIONS}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed + SUBMISSIONS_SCREEN
    assert requests(proc, "ListItemsForPrWithUser") == [{"repo": REPO, **query}]


def test_a_failed_listing_after_already_queued_fails(merge):
    proc = merge("merge", "42", script={"CreateQueueItemWithUser": [{"code": 6}],
                                        "ListItemsForPrWithUser": [{"code": 13,
                                                                    "message": "boom"}]})
    assert proc.returncode == 1
    out = plain(proc.stdout)
    assert out.startswith("PR #42 has already been queued:\n✖ Unexpected error")
    assert "[Error 13] boom" in out


def test_status_of_a_pull_request_on_the_queue_api(merge):
    proc = merge("merge", "status", "#42",
                 script={"ListItemsForPrWithUser": [{"response": SUBMISSIONS}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == SUBMISSIONS_SCREEN
    assert requests(proc, "ListItemsForPrWithUser") == [{"repo": REPO, "prNumber": 42}]
    assert called(proc) == ["ListItemsForPrWithUser"]


@pytest.mark.parametrize("item, header", [
    # Queued through the code host: the item's own author.
    ({"queueItem": {"prNumber": 3, "author": "octo", "prBranch": "b"},
      "githubUser": {"login": "someone"}}, "#3 PR Placeholder Text (octo) [b]\n"),
    ({"queueItem": {"prNumber": 3, "author": "octo", "prBranch": "b",
                    "pullRequest": {"title": "T"}}}, "#3 T (octo) [b]\n"),
])
def test_submission_headers_name_who_queued_it(merge, item, header):
    proc = merge("merge", "status", "3",
                 script={"ListItemsForPrWithUser": [{"response": {"page": {"items": [item]}}}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Without timeline entries there is no table.
    assert plain(proc.stdout) == f"\n{header} Learn more at {APP}/gh/acme/web/merge/3\n\n"


@pytest.mark.parametrize("answer, printed, rc", [
    ({"response": {}}, "", 0),
    ({"code": 7}, "✖ Merge for repo not found, or you may not have permissions for it.\n"
     + REPO_LINES, 1),
    ({"code": 5, "message": "x"}, "✖ Not found: x\n", 1),
])
def test_status_answers_of_the_queue_api(merge, answer, printed, rc):
    proc = merge("merge", "status", "feature/x", script={"ListItemsForPrWithUser": [answer]})
    assert proc.returncode == rc, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed
    assert requests(proc, "ListItemsForPrWithUser") == [{"repo": REPO, "branch": "feature/x"}]


HOSTILE_TITLE = "Fix\x1b]0;owned\x07 it\x1b[2J\x9b1m\rnow\nplease\x7f"


@pytest.mark.parametrize("args, script, rc", [
    (["merge", "status", "3"], {"ListItemsForPrWithUser": [{"response": {"page": {"items": [
        {"queueItem": {"prNumber": 3, "author": "oc\x1b[8mto", "prBranch": "b\x07r",
                       "pullRequest": {"title": HOSTILE_TITLE}}}]}}}]}, 0),
    (["merge"], {"GetQueue": [{"response": {
        "queue": {"torvyBranch": "ma\x1b[5min", "state": "QUEUE_STATE_RUNNING"},
        "queuedItemsPage": {"items": [{"queueItem": {
            "prNumber": 8, "state": "QUEUE_ITEM_STATE_QUEUED",
            "pullRequest": {"title": HOSTILE_TITLE}}}]}}}]}, 0),
    (["merge", "status", "3"],
     {"ListItemsForPrWithUser": [{"code": 5, "message": HOSTILE_TITLE}]}, 1),
], ids=["status", "overview", "error"])
@pytest.mark.parametrize("color", [False, True])
def test_server_texts_reach_the_terminal_without_control_characters(merge, args, script,
                                                                    rc, color):
    proc = merge(*args, script=script, color=color)
    assert proc.returncode == rc, proc.stdout + proc.stderr
    # Only the program's own colour sequences remain.
    shown = re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout)
    for control in ("\x1b", "\x07", "\x9b", "\r", "\x7f"):
        assert control not in shown, repr(shown)
    assert "Fix\ufffd]0;owned\ufffd it\ufffd[2J\ufffd1m\ufffdnow please\ufffd" in shown


def queue_item(number, state, title, queued_seconds_ago=None):
    item = {"prNumber": number, "state": state, "pullRequest": {"title": title}}
    if queued_seconds_ago is not None:
        item["timeline"] = [{"epochMs": ms_ago(queued_seconds_ago)},
                            {"epochMs": ms_ago(1)}]
    return {"queueItem": item}


def test_the_queue_overview(merge):
    merged = [queue_item(n, "QUEUE_ITEM_STATE_MERGED", f"Merged {n}", 3 * 86400 + 60)
              for n in (5, 4, 3, 2, 1)]
    response = {
        "queue": {"torvyBranch": "main", "state": "QUEUE_STATE_PAUSED"},
        "mergedItemsPage": {"items": merged},
        "queuedItemsPage": {"items": [
            queue_item(7, "QUEUE_ITEM_STATE_TESTING", "Seven", 2 * 3600 + 30),
            queue_item(8, "QUEUE_ITEM_STATE_QUEUED", "Eight")]},
        "prequeueItemsPage": {"items": [
            queue_item(9, "QUEUE_ITEM_STATE_PREQUEUE", "Nine", 90)]},
    }
    for args in (["merge"], ["merge", "status"]):
        proc = merge(*args, script={"GetQueue": [{"response": response}]})
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert plain(proc.stdout) == (
            "\nTorvy Merge Status [main] [Paused]\n\n"
            # The first three merged items of the page, the third first.
            " ✔ Merged   #3  Merged 3\n"
            "                Queued 3 days ago\n"
            " ✔ Merged   #4  Merged 4\n"
            "                Queued 3 days ago\n"
            " ✔ Merged   #5  Merged 5\n"
            "                Queued 3 days ago\n"
            " ߷ Testing  #7  Seven\n"
            "                Queued 2 hours ago\n"
            "   Queued   #8  Eight\n"
            "\n"
            "   Waiting  #9  Nine\n"
            "                Queued 1 minute ago\n")
        assert requests(proc, "GetQueue") == [{"repo": REPO}]


@pytest.mark.parametrize("answer, printed, rc", [
    ({"response": {"queue": {"torvyBranch": "trunk", "state": "QUEUE_STATE_RUNNING"}}},
     "\nTorvy Merge Status [trunk] [Running]\n\n No items in queue\n\n", 0),
    ({"response": {}}, "\nTorvy Merge Status [] [Unknown]\n\n No items in queue\n\n", 0),
    ({"code": 5}, "✖ Torvy Merge hasn't been enabled in this repo.\n"
     f"  To learn more about Merge please visit {DOCS}\n", 1),
    ({"code": 7}, "✖ Merge for repo not found, or you may not have permissions for it.\n"
     + REPO_LINES, 1),
])
def test_queue_overview_answers(merge, answer, printed, rc):
    proc = merge("merge", script={"GetQueue": [answer]})
    assert proc.returncode == rc, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed


def test_an_item_queued_after_the_local_clock_reads_as_just_now(merge):
    future = str(int(time.time() * 1000) + 3600 * 1000)
    item = {"queueItem": {"prNumber": 1, "state": "QUEUE_ITEM_STATE_QUEUED",
                          "timeline": [{"epochMs": future}]}}
    proc = merge("merge", script={"GetQueue": [{"response": {
        "queuedItemsPage": {"items": [item]}}}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Zero elapsed time, which has no plural.
    assert plain(proc.stdout).endswith(" Queued 0 second ago\n")


def test_the_overview_in_colour_marks_branch_state_and_cells(merge):
    response = {"queue": {"torvyBranch": "main", "state": "QUEUE_STATE_PAUSED"},
                "queuedItemsPage": {"items": [queue_item(7, "QUEUE_ITEM_STATE_TESTING", "S")]}}
    proc = merge("merge", script={"GetQueue": [{"response": response}]}, color=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert out.startswith("\nTorvy Merge Status \x1b[96m[main] \x1b[0m\x1b[33m[Paused]\n\n\x1b[0m")
    assert "\x1b[33m߷ Testing" in out and "\x1b[90m#7" in out


@pytest.mark.parametrize("target, answer_number, sent", [
    ("#17", 17, {"repo": REPO, "pr": 17}),
    # The reply names the pull request of a cancelled branch.
    ("feature/x", 23, {"repo": REPO, "branch": "feature/x"}),
])
def test_cancel_on_the_queue_api(merge, target, answer_number, sent):
    proc = merge("merge", "cancel", target, script={"CancelQueueItemByPr": [
        {"response": {"queueItem": {"prNumber": answer_number}}}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == f"✔ Successfully cancelled merge request for pr #{answer_number}\n"
    assert requests(proc, "CancelQueueItemByPr") == [sent]


def test_a_refused_cancel_has_no_text_of_its_own(merge):
    proc = merge("merge", "cancel", "17", script={"CancelQueueItemByPr": [{"code": 7}]})
    assert proc.returncode == 1
    assert plain(proc.stdout) == "✖ User not authorized\n"


@pytest.mark.parametrize("command, method, success", [
    ("pause", "PauseQueue", "✔ Queue Paused\n"),
    ("resume", "ResumeQueue", "✔ Queue Resumed\n"),
])
@pytest.mark.parametrize("answer, printed, rc", [
    ({"response": {}}, None, 0),
    ({"code": 7}, "✖ Merge for repo not found, or you may not have permissions for it.\n"
     + REPO_LINES, 1),
    ({"code": 9, "message": "already"}, "✖ Failed precondition: already\n", 1),
])
def test_pause_and_resume_on_the_queue_api(merge, command, method, success, answer,
                                           printed, rc):
    proc = merge("merge", command, script={method: [answer]})
    assert proc.returncode == rc, proc.stdout + proc.stderr
    assert plain(proc.stdout) == (printed or success)
    assert requests(proc, method) == [{"repo": REPO}]


# --- merge API -------------------------------------------------------------

def test_queueing_on_the_merge_api(merge):
    proc = merge("merge", "#42", "-p", "7", "--skip-the-line", service="graph",
                 script={"LookupRepo": [{"response": REPO_ID}],
                         "CreateMergeItem": [{"response": {}}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == ("! Merge queue does not support skip the line yet\n"
                                  "✔ Added #42 to the merge queue\n" + HINT.format(42))
    assert called(proc) == ["LookupRepo", "CreateMergeItem"]
    assert requests(proc, "LookupRepo") == [{"repo": REPO}]
    # The flag is not sent; the priority is.
    assert requests(proc, "CreateMergeItem") == [{
        "key": {"repoId": {"value": "repo-uuid-1"}, "branch": "main"},
        "prNumber": 42, "priorityValue": 7}]


def test_the_configured_main_branch_names_the_instance(merge):
    proc = merge("merge", "42", service="graph", extra_yaml="repo:\n  torvy_branch: trunk\n",
                 script={"LookupRepo": [{"response": REPO_ID}],
                         "CreateMergeItem": [{"code": 7}]})
    assert proc.returncode == 1
    assert plain(proc.stdout).endswith("  branch: trunk\n")
    assert requests(proc, "CreateMergeItem")[0]["key"]["branch"] == "trunk"


@pytest.mark.parametrize("answer, printed", [
    ({"code": 7}, "✖ Merge queue instance not found, or you may not have permissions for "
     "it.\n" + REPO_LINES + "  branch: main\n"),
    ({"code": 3, "message": "bad"}, "✖ Invalid input: bad\n"),
])
def test_merge_api_refusals(merge, answer, printed):
    proc = merge("merge", "42", service="graph",
                 script={"LookupRepo": [{"response": REPO_ID}], "CreateMergeItem": [answer]})
    assert proc.returncode == 1
    assert plain(proc.stdout) == printed


def test_a_failed_repository_lookup_ends_the_command(merge):
    for args in (["merge", "42"], ["merge", "status", "42"], ["merge", "cancel", "42"],
                 ["merge"]):
        proc = merge(*args, service="graph", script={"LookupRepo": [{"code": 5,
                                                                     "message": "no repo"}]})
        assert proc.returncode == 1, args
        assert plain(proc.stdout) == "✖ Not found: no repo\n", args
        assert called(proc) == ["LookupRepo"], args


@pytest.mark.parametrize("args, printed", [
    (["merge", "feature/login"], ""),
    (["merge", "--skip-the-line", "feature/login"],
     "! Merge queue does not support skip the line yet\n"),
    (["merge", "status", "feature/login"], ""),
    (["merge", "cancel", "feature/login"], ""),
])
def test_the_merge_api_takes_numbers_only(merge, args, printed):
    proc = merge(*args, service="graph")
    assert proc.returncode == 2
    assert plain(proc.stdout).startswith(printed)
    assert "Must specify a valid PR number" in proc.stdout + proc.stderr
    assert called(proc) == []


def ts(seconds, nanos=0):
    return {"seconds": str(seconds), "nanos": nanos}


def test_status_of_a_pull_request_on_the_merge_api(merge):
    item = {"pullRequest": {"prNumber": 17, "title": "Fix it", "author": "octo"},
            "timeline": [
                {"state": "MERGE_ITEM_STATE_PENDING", "message": "queued",
                 "timestamp": ts(1700000000, 123456789)},
                {"state": "MERGE_ITEM_STATE_TESTING", "message": "testing",
                 "timestamp": ts(1700000060)},
                {"state": "MERGE_ITEM_STATE_TESTS_PASSED", "message": "passed",
                 "timestamp": ts(1700000120, 5000)}]}
    proc = merge("merge", "status", "#17", service="graph",
                 script={"LookupRepo": [{"response": REPO_ID}],
                         "GetMergeItem": [{"response": {"mergeItem": item}}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == (
        "\n#17 Fix it (octo) \n"
        f" Learn more at {APP}/gh/acme/web/merge/main/17\n\n"
        " 11-14 22:15:20.000005  ߷ Tests Passed   passed\n"
        " 11-14 22:14:20.000000    Testing        testing\n"
        " 11-14 22:13:20.123456    Pending        queued\n")
    assert requests(proc, "GetMergeItem") == [{
        "key": {"repoId": {"value": "repo-uuid-1"}, "branch": "main"}, "prNumber": 17}]


def test_a_missing_merge_item(merge):
    proc = merge("merge", "status", "17", service="graph",
                 script={"LookupRepo": [{"response": REPO_ID}], "GetMergeItem": [{"code": 5}]})
    assert proc.returncode == 1
    assert plain(proc.stdout) == (
        "✖ Item for merge queue instance not found, or you may not have permissions for it.\n"
        + REPO_LINES + "  branch: main\n")


def merge_item(number, state, seconds_ago):
    changed = time.time() - seconds_ago
    return {"pullRequest": {"prNumber": number, "title": f"PR {number}"}, "state": state,
            "stateChangedAt": ts(int(changed), int((changed % 1) * 1e9))}


def test_the_merge_instance_overview(merge):
    script = {
        "LookupRepo": [{"response": REPO_ID}],
        "GetMergeInstance": [{"response": {"mergeInstance": {
            "branch": "main", "state": "MERGE_INSTANCE_STATE_SWITCHING_MODES"}}}],
        "ListMergeItems": [
            {"response": {"items": [merge_item(1, "MERGE_ITEM_STATE_MERGED", 25 * 3600)]}},
            {"response": {}},
            {"response": {"items": [merge_item(2, "MERGE_ITEM_STATE_TESTING", 90),
                                    # Far from a unit's edge, so a slow start
                                    # cannot tip the text over.
                                    merge_item(3, "MERGE_ITEM_STATE_TESTING", 30 * 60 + 20)]}},
            {"response": {}},
            {"response": {"items": [{"state": "MERGE_ITEM_STATE_NOT_READY",
                                     "stateChangedAt": ts(int(time.time()) - 7200)}]}},
        ]}
    proc = merge("merge", "status", service="graph", script=script)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == (
        "\nTorvy Merge Status [main] [Switching Modes]\n\n"
        " ✔ Merged     #1  PR 1\n"
        "                  Updated 1 day ago\n"
        "\n"
        " ߷ Testing    #2  PR 2\n"
        "                  Updated 1 minute ago\n"
        "\n"
        " ߷ Testing    #3  PR 3\n"
        "                  Updated 30 minutes ago\n"
        "\n"
        "   Not Ready  #0\n"
        "                  Updated 2 hours ago\n"
        "\n")
    listed = requests(proc, "ListMergeItems")
    key = {"repoId": {"value": "repo-uuid-1"}, "branch": "main"}
    assert listed == [
        {"key": key, "stateFilters": [state], "pageRequest": {"take": take}}
        for state, take in [("MERGE_ITEM_STATE_MERGED", 3),
                            ("MERGE_ITEM_STATE_TESTS_PASSED", 10),
                            ("MERGE_ITEM_STATE_TESTING", 10),
                            ("MERGE_ITEM_STATE_PENDING", 10),
                            ("MERGE_ITEM_STATE_NOT_READY", 10)]]
    assert requests(proc, "GetMergeInstance") == [{"key": key}]


@pytest.mark.parametrize("script, printed, lists", [
    ({"GetMergeInstance": [{"response": {"mergeInstance": {
        "branch": "main", "state": "MERGE_INSTANCE_STATE_RUNNING"}}}]},
     "\nTorvy Merge Status [main] [Running]\n\n No items in merge queue\n", 5),
    ({"GetMergeInstance": [{"code": 5}]},
     "✖ Torvy Merge hasn't been enabled in this repo for branch main.\n"
     f"  To learn more about Merge please visit {DOCS}/docs/merge\n", 0),
    # The first failed listing ends the overview.
    ({"ListMergeItems": [{"response": {}}, {"response": {}}, {"code": 14, "message": "down"}]},
     None, 3),
])
def test_merge_instance_overview_answers(merge, script, printed, lists):
    proc = merge("merge", service="graph", script={"LookupRepo": [{"response": REPO_ID}],
                                                   **script})
    assert len(requests(proc, "ListMergeItems")) == lists
    if printed is None:
        assert proc.returncode == 1
        assert plain(proc.stdout).startswith("✖ Unexpected error")
        assert "[Error 14] down" in plain(proc.stdout)
    else:
        assert proc.returncode == (0 if lists else 1), proc.stdout + proc.stderr
        assert plain(proc.stdout) == printed


def test_cancel_on_the_merge_api(merge):
    proc = merge("merge", "cancel", "#17", service="graph",
                 script={"LookupRepo": [{"response": REPO_ID}],
                         "CancelMergeItem": [{"response": {}}]})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == "✔ Successfully cancelled merge item for PR #17\n"
    assert called(proc) == ["LookupRepo", "CancelMergeItem"]
    assert requests(proc, "CancelMergeItem") == [{
        "key": {"repoId": {"value": "repo-uuid-1"}, "branch": "main"}, "prNumber": 17}]


@pytest.mark.parametrize("command", ["pause", "resume"])
def test_pause_and_resume_are_not_on_the_merge_api(merge, command):
    proc = merge("merge", command, service="graph")
    assert proc.returncode == 1
    assert plain(proc.stdout) == "✖ Merge queue does not support this option yet\n"
    assert called(proc) == []


# --- choosing the API, the command line, events ----------------------------

def flag_env(server):
    return {"TORVY_FEATURE_FLAG_URL": server.url,
            "TORVY_FEATURE_FLAG_MOBILE_KEY_PROD": "mob-key", "TORVY_TELEMETRY": "prod",
            "TORVY_SENTRY": "off", "TORVY_SEGMENT": "off", "TORVY_MIXPANEL": "off"}


@pytest.mark.parametrize("service, flag, telemetry, api, delay", [
    ("queue", True, "prod", "queue", 0),
    ("graph", False, "prod", "graph", 0),
    ("SERVICE_GRAPH", False, "off", "graph", 0),
    ("auto", True, "prod", "graph", 0),
    (None, True, "prod", "graph", 0),
    (None, False, "prod", "queue", 0),
    # Telemetry off never asks for the flag.
    (None, True, "off", "queue", 0),
    # An answer as slow as one over a real network still counts.
    (None, True, "prod", "graph", 0.4),
])
def test_the_configuration_then_the_flag_choose_the_api(merge, service, flag, telemetry, api,
                                                        delay):
    server = FlagService({"enableCliMergeGraph": flag}, delay=delay)
    try:
        env = {**flag_env(server), "TORVY_TELEMETRY": telemetry}
        proc = merge("merge", "pause", service=service, env=env,
                     script={"PauseQueue": [{"response": {}}]})
    finally:
        server.close()
    if api == "queue":
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert called(proc) == ["PauseQueue"]
    else:
        assert proc.returncode == 1
        assert "Merge queue does not support this option yet" in proc.stdout
        assert called(proc) == []


@pytest.mark.parametrize("args", [
    ["merge"], ["merge", "42"], ["merge", "status"], ["merge", "status", "42"],
    ["merge", "cancel", "42"], ["merge", "pause"], ["merge", "resume"],
])
def test_every_command_needs_a_set_up_repository(run, repo, git, backend, args):
    git("remote", "add", "origin", "https://github.com/acme/web.git", cwd=repo)
    address, log = backend()
    proc = run("--color=false", *args, cwd=repo,
               env={"TORVY_API_ADDRESS": address, "TORVY_TELEMETRY": "off"})
    assert proc.returncode == 1
    assert plain(proc.stdout) == "✖ Please run 'torvy init' to setup torvy in this repository.\n"
    assert not log.exists()


@pytest.mark.parametrize("args, message", [
    (["merge", "-p", "256", "42"], "--priority"),
    (["merge", "-p", "-1", "42"], "--priority"),
    (["merge", "-p", "high", "42"], "--priority"),
    (["merge", "-p", "0x10", "42"], "--priority"),
    (["merge", "cancel"], "pr"),
])
def test_command_line_mistakes_fail_before_any_call(merge, args, message):
    proc = merge(*args)
    assert proc.returncode not in (0, 1, 2), proc.stdout + proc.stderr
    assert message in proc.stdout + proc.stderr
    assert called(proc) == []


@pytest.mark.parametrize("priority", ["0", "255"])
def test_a_priority_is_refused_by_the_queue_api(merge, priority):
    proc = merge("merge", "-p", priority, "42")
    assert proc.returncode == 2
    assert "Priority is not supported by older merge queues" in proc.stdout + proc.stderr
    assert called(proc) == []


def test_a_pull_request_number_out_of_range(merge):
    proc = merge("merge", "2147483648")
    assert proc.returncode == 2
    assert "2147483648" in proc.stdout + proc.stderr
    assert called(proc) == []


def test_a_subcommand_word_is_the_subcommand(merge):
    proc = merge("merge", "status", script={"GetQueue": [{"response": {}}]})
    assert proc.returncode == 0
    assert called(proc) == ["GetQueue"]


@pytest.mark.parametrize("args, service, script, event, code, graph", [
    (["merge", "42"], "queue", {"CreateQueueItemWithUser": [{"response": {}}]},
     "merge", "0", False),
    (["merge"], "graph", {"LookupRepo": [{"code": 5}]}, "merge", "1", True),
    (["merge", "status", "12"], "queue", {"ListItemsForPrWithUser": [{"response": {}}]},
     "merge status", "0", False),
    (["merge", "cancel", "12"], "queue", {"CancelQueueItemByPr": [{"code": 7}]},
     "merge cancel", "1", False),
    (["merge", "pause"], "queue", {"PauseQueue": [{"response": {}}]}, "merge pause", "0",
     False),
    (["merge", "resume"], "graph", {}, "merge resume", "1", True),
])
def test_each_command_records_one_event(merge, args, service, script, event, code, graph):
    segment, mixpanel = Recorder(), Recorder()
    try:
        proc = merge(*args, service=service, script=script,
                     env=analytics_env(segment, mixpanel))
    finally:
        segment.close()
        mixpanel.close()
    assert proc.returncode == int(code), proc.stdout + proc.stderr
    tracks = [json.loads(body) for path, _, body in segment.requests if path == "/v1/track"]
    assert [t["event"] for t in tracks] == [event]
    assert tracks[0]["properties"]["exit_code"] == code
    assert tracks[0]["properties"]["mg_enabled"] is graph


def test_the_help_lists_merge_and_its_subcommands(run, merge_repo):
    env = {"TORVY_TELEMETRY": "off", "TORVY_APP_URL": APP}
    top = run("--help", cwd=merge_repo, env=env)
    assert f"submit a pull request to merge ({APP}/merge)" in top.stdout
    sub = run("merge", "--help", cwd=merge_repo, env=env)
    for text in ["Cancel a pull request from merging",
                 "[admin only]: Pauses the queue from merging pull requests",
                 "[admin only]: Resumes merging pull requests in the queue",
                 "Pull request to merge", "--skip-the-line", "--priority",
                 "The priority this item should be enqueued with (0-255, 0 is highest)"]:
        assert text in sub.stdout, text
    # An address given with its closing slash is the same address.
    slashed = run("merge", "--help", cwd=merge_repo, env=env | {"TORVY_APP_URL": APP + "/"})
    assert f"submit a pull request to merge ({APP}/merge)" in slashed.stdout, slashed.stdout
