"""Background linting through `torvy lsp-proxy`, a real daemon and real
linters: the diagnostics a saved file gets, their removal once it is fixed,
and the progress and failure notifications around them."""

import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from test_lsp_proxy import Proxies, commit_config

CONFIG = "version: 0.1\nlint:\n  enabled: [shellcheck]\n"
# SC2086: an unquoted variable.
BAD_SCRIPT = "#!/bin/bash\necho $1\n"
GOOD_SCRIPT = '#!/bin/bash\necho "$1"\n'
DATA = Path(__file__).parent / "data" / "lsp"


@pytest.fixture
def lint_proxies(torvy_binary, repo, tmp_path, git):
    commit_config(repo, git, CONFIG)
    started = Proxies(torvy_binary, repo, tmp_path)
    yield started
    started.cleanup()


def run_neovim(proxies, name, bad, fixed, client_type=""):
    result = proxies.tmp_path / "neovim.txt"
    env = dict(proxies.env, TORVY_BINARY=str(proxies.torvy_binary), LSP_REPO=str(proxies.repo),
               LSP_RESULT=str(result), LSP_FILE=name, LSP_BAD=bad, LSP_FIXED=fixed,
               LSP_CLIENT_TYPE=client_type)
    done = subprocess.run(["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n",
                           "-c", f"luafile {DATA / 'neovim_diagnostics.lua'}"],
                          cwd=proxies.repo, env=env, capture_output=True, text=True,
                          timeout=400)
    assert done.returncode == 0, done.stdout + done.stderr
    records = []
    for line in result.read_text().splitlines():
        kind, value = line.split(" ", 1)
        records.append((kind, json.loads(value)))
    return records


def shellcheck_findings(path: Path):
    out = subprocess.run(["shellcheck", "-f", "json1", str(path)], capture_output=True,
                         text=True)
    return json.loads(out.stdout)["comments"]


def test_a_saved_script_gets_shellchecks_finding_and_loses_it_once_fixed(lint_proxies):
    script = lint_proxies.repo / "run.sh"
    script.write_text(BAD_SCRIPT)
    [finding] = shellcheck_findings(script)
    # The editor opens it clean; the finding can only come from linting
    # what it saved.
    script.write_text(GOOD_SCRIPT)
    records = run_neovim(lint_proxies, "run.sh", BAD_SCRIPT, GOOD_SCRIPT)
    log = lint_proxies.log()
    assert ("first-round", True) in records, (records, log)
    assert ("found", True) in records, (records, log)
    assert ("cleared", True) in records, (records, log)
    assert records[-1] == ("exit", {"code": 0, "signal": 0})
    assert script.read_text() == GOOD_SCRIPT

    shown = [d for kind, params in records if kind == "diagnostics"
             for d in params["diagnostics"]]
    assert shown, records
    diagnostic = shown[0]
    # shellcheck counts from 1, the editor from 0; the end is exclusive in both.
    assert diagnostic["range"] == {
        "start": {"line": finding["line"] - 1, "character": finding["column"] - 1},
        "end": {"line": finding["endLine"] - 1, "character": finding["endColumn"] - 1}}
    assert diagnostic["code"] == f"SC{finding['code']}"
    assert diagnostic["source"] == "shellcheck"
    assert diagnostic["severity"] in (1, 2, 3, 4)

    # Torvy's own status under the editor's ordinary method, ending idle.
    progress = [params for kind, params in records if kind == "progress"]
    assert progress and not [kind for kind, _ in records if kind == "torvy-progress"]
    assert progress[-1] == {"status": "idle"}
    # The daemon's first response comes at once: at least that one reports.
    linting = [p for p in progress if p["status"] == "linting"]
    assert linting, progress
    for status in linting:
        assert 0 <= status["finishedLintJobs"] <= status["totalLintJobs"]
        assert "token" not in status and "kind" not in status
    assert "Submission failed" not in log
    assert "diagnostics buffer 0: Submission completed" in log


BRITTLE_CONFIG = """version: 0.1
lint:
  enabled: [brittle]
  definitions:
    - name: brittle
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: sh -c 'if grep -q BROKEN "$0"; then echo "cannot cope" >&2; exit 3; fi' ${target}
          success_codes: [0, 1]
"""


def end_of_round(proxy, method="$/progress"):
    """Waits for a round to report progress and then go idle."""
    proxy.notification(method, lambda p: p["status"] == "linting", timeout=120)
    proxy.notification(method, lambda p: p == {"status": "idle"}, timeout=120)


def end_of_first_round(proxy, method="$/progress"):
    """Waits for the round that starts with the editor to go idle. With no
    upstream nothing has changed, and a round that queues nothing may end
    before the daemon streams any progress, so "linting" may never come."""
    proxy.notification(method, lambda p: p == {"status": "idle"}, timeout=120)


@pytest.mark.parametrize("client_type,method", [("jetbrains", "$torvy/progress"),
                                                 ("vscode", "$/progress"),
                                                 (None, "$/progress")])
def test_a_failing_linter_is_reported_and_the_next_round_recovers(
        torvy_binary, repo, tmp_path, git, client_type, method):
    commit_config(repo, git, BRITTLE_CONFIG, {"a.txt": "fine\n"})
    proxies = Proxies(torvy_binary, repo, tmp_path)
    try:
        proxy = proxies.start()
        proxy.initialize(client_type=client_type)
        proxy.response(1)
        proxy.notify("initialized")
        if client_type == "vscode":
            proxy.notify("$torvy/handlersReady")
        end_of_first_round(proxy, method)

        uri = (repo / "a.txt").resolve().as_uri()
        (repo / "a.txt").write_text("BROKEN\n")
        proxy.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "plaintext", "version": 1, "text": "BROKEN\n"}})
        proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
        failure = proxy.notification("$torvy/publishFailures", timeout=120)["params"]
        assert failure["name"], failure
        assert failure["failures"], failure
        for entry in failure["failures"]:
            assert entry["detailPath"].startswith("file://")
            assert entry["message"]
        # Its round's progress came before the failure; the round ends.
        proxy.notification(method, lambda p: p == {"status": "idle"}, timeout=120)

        # Fixed and saved: the next round lints without failing again.
        before = len([m for m in proxy.received if m.get("method") == "$torvy/publishFailures"])
        (repo / "a.txt").write_text("fine\n")
        proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
        end_of_round(proxy, method)
        after = len([m for m in proxy.received if m.get("method") == "$torvy/publishFailures"])
        assert after == before
        other = "$/progress" if method == "$torvy/progress" else "$torvy/progress"
        assert not [m for m in proxy.received if m.get("method") == other]

        proxy.request(2, "shutdown")
        proxy.response(2)
        proxy.notify("exit")
        assert proxy.wait() == 0
        assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]
    finally:
        proxies.cleanup()


def apply_edits(text: str, edits) -> str:
    """Applies non-overlapping LSP text edits, last first."""
    lines = text.splitlines(keepends=True)

    def offset(position):
        return sum(len(line) for line in lines[:position["line"]]) + position["character"]

    for edit in sorted(edits, key=lambda e: offset(e["range"]["start"]), reverse=True):
        start, end = offset(edit["range"]["start"]), offset(edit["range"]["end"])
        text = text[:start] + edit["newText"] + text[end:]
    return text


def test_a_finding_offers_its_ignore_directive_as_a_code_action(lint_proxies):
    script = lint_proxies.repo / "run.sh"
    script.write_text(BAD_SCRIPT)
    uri = script.as_uri()
    proxy = lint_proxies.start()
    proxy.initialize()
    proxy.response(1)
    proxy.notify("initialized")
    proxy.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": "sh", "version": 1, "text": BAD_SCRIPT}})
    proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
    published = proxy.notification("textDocument/publishDiagnostics",
                                   lambda p: p["uri"] == uri and p["diagnostics"], timeout=180)
    [diagnostic] = published["params"]["diagnostics"]
    proxy.request(2, "textDocument/codeAction", {
        "textDocument": {"uri": uri}, "range": diagnostic["range"],
        "context": {"diagnostics": [diagnostic]}})
    actions = proxy.response(2)["result"]
    [ignore] = [a for a in actions if a["title"] == "Ignore 'shellcheck/SC2086' (Torvy)"]
    assert apply_edits(BAD_SCRIPT, ignore["edit"]["changes"][uri]) == (
        "#!/bin/bash\n# torvy-ignore(shellcheck/SC2086)\necho $1\n")


def wait_for_log(proxies, predicate, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        log = proxies.log()
        if predicate(log):
            return log
        time.sleep(0.1)
    raise AssertionError(f"log never matched:\n{proxies.log()}")


def started_buffers(log):
    return re.findall(r"diagnostics buffer (\d+): Submission began", log)


def test_continuing_after_a_pause_lints_what_was_saved_meanwhile(lint_proxies):
    script = lint_proxies.repo / "run.sh"
    script.write_text(GOOD_SCRIPT)
    uri = script.as_uri()
    proxy = lint_proxies.start(env={"TORVY_LOG_LEVEL": "debug"})
    proxy.initialize(client_type=None)
    proxy.response(1)
    proxy.notify("initialized")
    end_of_first_round(proxy)
    proxy.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": "sh", "version": 1, "text": GOOD_SCRIPT}})
    proxy.request(2, "$torvy/pauseLinter")
    assert proxy.response(2)["result"] is None
    first_paused = len(started_buffers(lint_proxies.log()))

    # Saved while paused: rounds begin and end without linting.
    script.write_text(BAD_SCRIPT)
    proxy.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 2}, "contentChanges": [{"text": BAD_SCRIPT}]})
    proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
    proxy.notification("$torvy/publishFileWatcherEvent", lambda p: "run.sh" in p["modified"])
    # Longer than the proxy's batching of changes into one round a second,
    # so no change is left to start a round after continuing.
    time.sleep(3)
    log = wait_for_log(lint_proxies, lambda log: started_buffers(log) and all(
        f"diagnostics buffer {n}: Submission completed" in log for n in started_buffers(log)))
    assert len(started_buffers(log)) > first_paused
    paused = started_buffers(log)[-1]
    assert "Starting to lint buffer" not in log[log.index(
        f"diagnostics buffer {started_buffers(log)[first_paused]}: Submission began"):]

    # Continuing opens a new submission, which finds what was saved.
    proxy.request(3, "$torvy/continueLinter")
    assert proxy.response(3)["result"] is None
    published = proxy.notification("textDocument/publishDiagnostics",
                                   lambda p: p["uri"] == uri and p["diagnostics"], timeout=120)
    assert [d["code"] for d in published["params"]["diagnostics"]] == ["SC2086"]
    # Nothing for the file before continuing.
    shown = [m for m in proxy.received if m.get("method") == "textDocument/publishDiagnostics"
             and m["params"]["uri"] == uri and m["params"]["diagnostics"]]
    assert shown == [published]
    log = lint_proxies.log()
    resumed = [n for n in started_buffers(log) if int(n) > int(paused)]
    assert resumed, log
    assert f"diagnostics buffer {resumed[0]}: Starting to lint buffer" in log

    proxy.request(4, "shutdown")
    proxy.response(4)
    proxy.notify("exit")
    assert proxy.wait() == 0


def slow_failing_config(hold):
    """A linter that fails on files with BROKEN in them, once `hold` is gone
    (at most two minutes on)."""
    return f"""version: 0.1
lint:
  enabled: [slowfail]
  definitions:
    - name: slowfail
      files: [ALL]
      commands:
        - name: lint
          output: pass_fail
          run: sh -c 'if grep -q BROKEN "$0"; then n=0; while [ -e {hold} ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done; echo "cannot cope" >&2; exit 3; fi' ${{target}}
          success_codes: [0, 1]
"""


def test_clearing_failures_during_a_lint_keeps_its_failures_out(torvy_binary, repo, tmp_path,
                                                                git):
    hold = tmp_path / "hold"
    commit_config(repo, git, slow_failing_config(hold), {"a.txt": "fine\n"})
    proxies = Proxies(torvy_binary, repo, tmp_path)
    try:
        proxy = proxies.start(env={"TORVY_LOG_LEVEL": "debug"})
        proxy.initialize(client_type=None)
        proxy.response(1)
        proxy.notify("initialized")
        end_of_first_round(proxy)
        uri = (repo / "a.txt").resolve().as_uri()
        proxy.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "plaintext", "version": 1, "text": "fine\n"}})

        def save(text, version):
            (repo / "a.txt").write_text(text)
            proxy.notify("textDocument/didChange", {
                "textDocument": {"uri": uri, "version": version},
                "contentChanges": [{"text": text}]})
            proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})

        def failures():
            return [m for m in proxy.received if m.get("method") == "$torvy/publishFailures"]

        # Without clearing, the failing linter is reported (the linter only
        # fails after the round's first progress report).
        hold.touch()
        save("BROKEN 1\n", 2)
        proxy.notification("$/progress", lambda p: p["status"] == "linting", timeout=120)
        hold.unlink()
        proxy.notification("$torvy/publishFailures", timeout=120)
        proxy.notification("$/progress", lambda p: p == {"status": "idle"}, timeout=120)

        # Cleared while the linter still runs: its failure stays out.
        reported = len(failures())
        hold.touch()
        save("BROKEN 2\n", 3)
        proxy.notification("$/progress", lambda p: p["status"] == "linting", timeout=120)
        proxy.request(2, "$torvy/clearFailures")
        assert proxy.response(2)["result"] is None
        hold.unlink()
        proxy.notification("$/progress", lambda p: p == {"status": "idle"}, timeout=120)
        assert len(failures()) == reported, failures()
        assert "Cleared failures" in proxies.log()

        # The same failure in the next round is reported again.
        save("BROKEN 3\n", 4)
        proxy.notification("$torvy/publishFailures", timeout=120)

        proxy.request(3, "shutdown")
        proxy.response(3)
        proxy.notify("exit")
        assert proxy.wait() == 0
    finally:
        proxies.cleanup()


@pytest.mark.parametrize("client_type,accept", [("neovim", True), ("JetBrains", True),
                                                ("helix", False)])
def test_other_editors_get_work_done_progress_under_a_token_they_created(
        torvy_binary, repo, tmp_path, git, client_type, accept):
    commit_config(repo, git, BRITTLE_CONFIG, {"a.txt": "fine\n"})
    proxies = Proxies(torvy_binary, repo, tmp_path)
    try:
        proxy = proxies.start()
        proxy.request(1, "initialize", {
            "processId": None, "rootUri": None,
            "capabilities": {"window": {"workDoneProgress": True}},
            "initializationOptions": {"version": "3.2.0", "clientType": client_type}})
        proxy.response(1)
        proxy.notify("initialized")
        created = []

        def answer(message):
            if message.get("method") == "window/workDoneProgress/create":
                created.append(message["params"]["token"])
                proxy.send({"jsonrpc": "2.0", "id": message["id"], "result": None} if accept
                           else {"jsonrpc": "2.0", "id": message["id"],
                                 "error": {"code": -32603, "message": "not shown here"}})
            return False

        def ended(message):
            return (message.get("method") == "$/progress"
                    and message["params"]["value"]["kind"] == "end")

        uri = (repo / "a.txt").resolve().as_uri()
        (repo / "a.txt").write_text("BROKEN\n")
        proxy.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "plaintext", "version": 1, "text": "BROKEN\n"}})
        proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
        proxy.next_message(lambda m: answer(m) or m.get("method") == "$torvy/publishFailures",
                           timeout=120)
        if accept:
            proxy.next_message(lambda m: answer(m) or ended(m), timeout=120)
        proxy.request(2, "shutdown")
        proxy.next_message(lambda m: answer(m) or m.get("id") == 2, timeout=60)
        proxy.notify("exit")
        assert proxy.wait() == 0

        assert created, proxy.received
        assert not [m for m in proxy.received if m.get("method") == "$torvy/progress"]
        progress = [(i, m["params"]) for i, m in enumerate(proxy.received)
                    if m.get("method") == "$/progress"]
        if not accept:
            assert progress == []
            return
        rounds = {}
        for index, params in progress:
            token = params["token"]
            # Only under a token the editor created before.
            create = [i for i, m in enumerate(proxy.received[:index])
                      if m.get("method") == "window/workDoneProgress/create"
                      and m["params"]["token"] == token]
            assert create, (token, proxy.received)
            rounds.setdefault(token, []).append(params["value"])
        assert rounds
        for token, values in rounds.items():
            kinds = [v["kind"] for v in values]
            assert kinds[0] == "begin" and values[0]["title"] == "Torvy", values
            assert set(kinds[1:-1]) <= {"report"}, values
            for value in values:
                assert 0 <= value.get("percentage", 0) <= 100
        assert any(values[-1]["kind"] == "end" for values in rounds.values())
    finally:
        proxies.cleanup()


def test_a_stock_neovim_shows_the_progress_of_a_lint_round(lint_proxies):
    """neovim's own progress handling, not a test handler: a token it did
    not create, or progress without one, is a Lua error there."""
    script = lint_proxies.repo / "run.sh"
    script.write_text(GOOD_SCRIPT)
    result = lint_proxies.tmp_path / "neovim.txt"
    env = dict(lint_proxies.env, TORVY_BINARY=str(lint_proxies.torvy_binary),
               LSP_REPO=str(lint_proxies.repo), LSP_RESULT=str(result), LSP_FILE="run.sh",
               LSP_BAD=BAD_SCRIPT)
    done = subprocess.run(["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n",
                           "-c", f"luafile {DATA / 'neovim_progress.lua'}"],
                          cwd=lint_proxies.repo, env=env, capture_output=True, text=True,
                          timeout=400)
    assert done.returncode == 0, done.stdout + done.stderr
    records = dict(line.split(" ", 1) for line in result.read_text().splitlines())
    records = {kind: json.loads(value) for kind, value in records.items()}
    assert records["found"] is True, records
    assert records["errmsg"] == "", records
    assert "Error" not in done.stderr, done.stderr
    assert records["ended"] is True, (records, lint_proxies.log())
    assert records["progress"] and all(
        entry["title"] == "Torvy" for entry in records["progress"].values()), records
    assert records["exit"] == {"code": 0, "signal": 0}


# flake8 counts pycodestyle's columns (E, W) in characters and pyflakes'
# (F) in bytes; the editor counts UTF-16 units.
WIDE_PYTHON = 's = "\u00e9\U0001F600";import os\nt = "\U0001F600\U0001F600" ;y=1\n'


def test_flake8_findings_after_wide_characters_start_at_their_characters(
        torvy_binary, repo, tmp_path, git):
    commit_config(repo, git, "version: 0.1\nlint:\n  enabled: [flake8]\n")
    source = repo / "wide.py"
    source.write_text(WIDE_PYTHON)
    uri = source.as_uri()
    lines = WIDE_PYTHON.splitlines()

    def at(line, text):
        """The 0-based UTF-16 character of `text` on 0-based `line`."""
        return len(lines[line][:lines[line].index(text)].encode("utf-16-le")) // 2

    proxies = Proxies(torvy_binary, repo, tmp_path)
    try:
        proxy = proxies.start()
        proxy.initialize()
        proxy.response(1)
        proxy.notify("initialized")
        proxy.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "python", "version": 1, "text": WIDE_PYTHON}})
        proxy.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
        published = proxy.notification(
            "textDocument/publishDiagnostics",
            lambda p: p["uri"] == uri and any(d["code"] == "F401" for d in p["diagnostics"]),
            timeout=180)
        starts = {(d["code"], d["range"]["start"]["line"], d["range"]["start"]["character"])
                  for d in published["params"]["diagnostics"]}
        assert {("E702", 0, at(0, ";")), ("F401", 0, at(0, "import")),
                ("E203", 1, at(1, " ;")), ("E702", 1, at(1, ";")),
                ("E225", 1, at(1, "=1"))} <= starts, published
        proxy.request(2, "shutdown")
        proxy.response(2)
        proxy.notify("exit")
        assert proxy.wait() == 0
    finally:
        proxies.cleanup()
