"""The editor's requests to `torvy lsp-proxy` with a real daemon: formatting
through clang-format of the default plugin, enable candidates in the code
actions, the repository scan, pausing and continuing, clearing failures,
deleting a notification, and requests the proxy cannot serve."""

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

from test_lsp_proxy import (NEWS_ACTION, Proxies, alive, commit_config, daemon_pid, wait_for,
                            watch_until_seen)

UGLY_C = "int  main( ){return 0;}\n"

CONFIG = """version: 0.1
daemon:
  idle_timeout: 120s
lint:
  files:
    - {name: notes, extensions: [notes]}
  definitions:
    - name: notelint
      files: [notes]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}
    - name: notecheck
      files: [notes]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}
    - name: noteoff
      files: [notes]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}
    - name: noteshy
      files: [notes]
      suggest_if: config_present
      direct_configs: [.noteshy]
      commands:
        - {name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}
  enabled: [clang-format, notecheck]
  disabled: [noteoff]
""" + NEWS_ACTION


def clang_format(text: str, cwd: Path) -> str:
    return subprocess.run(["clang-format", "--style=file", "--assume-filename=x.c"],
                          input=text, cwd=cwd, capture_output=True, text=True,
                          check=True).stdout


def set_up(repo: Path, git, news: bool = False) -> None:
    commit_config(repo, git, CONFIG.replace("{news}", "true" if news else "false"),
                  {".clang-format": "BasedOnStyle: LLVM\n", "main.c": UGLY_C,
                   "todo.notes": "write tests\n"})


@pytest.fixture
def proxies(torvy_binary, repo, tmp_path, git):
    set_up(repo, git)
    started = Proxies(torvy_binary, repo, tmp_path)
    yield started
    started.cleanup()


def start(proxies):
    proxy = proxies.start(env={"TORVY_LOG_LEVEL": "debug"})
    proxy.initialize()
    assert "result" in proxy.response(1)
    proxy.notify("initialized")
    return proxy


def open_document(proxy, repo: Path, name: str, text: str, language: str) -> str:
    uri = (repo / name).as_uri()
    proxy.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": language, "version": 1, "text": text}})
    return uri


def stop(proxy):
    proxy.request(999, "shutdown")
    assert proxy.response(999) == {"jsonrpc": "2.0", "id": 999, "result": None}
    proxy.notify("exit")
    assert proxy.wait() == 0
    assert not [m for m in proxy.received if m.get("method") == "$torvy/log.Error"]


def test_formatting_a_c_file_gives_clang_formats_result(proxies, repo):
    proxy = start(proxies)
    uri = open_document(proxy, repo, "main.c", UGLY_C, "c")
    proxy.request(2, "textDocument/formatting",
                  {"textDocument": {"uri": uri}, "options": {"tabSize": 8}})
    expected = clang_format(UGLY_C, repo)
    assert expected != UGLY_C
    assert proxy.response(2)["result"] == [{
        "range": {"start": {"line": 0, "character": 0}, "end": {"line": 1, "character": 0}},
        "newText": expected}]

    # The editor's buffer, not the file: an edit without final newline.
    proxy.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 2},
        "contentChanges": [{"text": "int  x ;"}]})
    proxy.request(3, "textDocument/formatting", {"textDocument": {"uri": uri}})
    assert proxy.response(3)["result"] == [{
        "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 8}},
        "newText": clang_format("int  x ;", repo)}]

    # Already formatted: nothing to do.
    proxy.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 3},
        "contentChanges": [{"text": expected}]})
    proxy.request(4, "textDocument/formatting", {"textDocument": {"uri": uri}})
    assert proxy.response(4)["result"] == []

    # A document never opened gets no edits and is logged.
    never = (repo / "other.c").as_uri()
    proxy.request(5, "textDocument/formatting", {"textDocument": {"uri": never}})
    assert proxy.response(5)["result"] == []
    stop(proxy)
    assert f"Requested file not opened: {never}" in proxies.log()


def test_a_hung_daemon_is_restarted_and_the_waiting_request_fails_plainly(proxies, repo):
    proxy = start(proxies)
    uri = open_document(proxy, repo, "main.c", UGLY_C, "c")
    proxy.request(2, "textDocument/formatting", {"textDocument": {"uri": uri}})
    assert proxy.response(2)["result"][0]["newText"] == clang_format(UGLY_C, repo)
    watch_until_seen(proxy, repo / "before.txt")
    hung = daemon_pid(proxies.tmp_path)
    assert hung and alive(hung)
    os.kill(hung, signal.SIGSTOP)
    try:
        # A text never formatted: only the daemon can answer.
        proxy.notify("textDocument/didChange", {
            "textDocument": {"uri": uri, "version": 2},
            "contentChanges": [{"text": "int  y ;"}]})
        proxy.request(3, "textDocument/formatting", {"textDocument": {"uri": uri}})
        answer = proxy.response(3, timeout=120)
        assert "result" not in answer
        assert answer["error"]["code"] == -32803
        assert answer["error"]["message"] == \
            "The Torvy daemon did not answer; it was restarted"
        wait_for(lambda: daemon_pid(proxies.tmp_path) not in (None, hung))
        assert alive(daemon_pid(proxies.tmp_path))
        assert not alive(hung)

        # The proxy goes on with the new daemon: requests and its streams.
        proxy.request(4, "textDocument/formatting", {"textDocument": {"uri": uri}})
        assert proxy.response(4)["result"] == [{
            "range": {"start": {"line": 0, "character": 0},
                      "end": {"line": 0, "character": 8}},
            "newText": clang_format("int  y ;", repo)}]
        watch_until_seen(proxy, repo / "after.txt")
        stop(proxy)
        stderr = proxy.stderr.decode()
        assert "The daemon does not answer; restarting it" in stderr
        assert "Internal Error" not in stderr
    finally:
        if alive(hung):
            os.kill(hung, signal.SIGKILL)
            os.kill(hung, signal.SIGCONT)


def code_action_params(uri, line=0, character=0):
    position = {"line": line, "character": character}
    return {"textDocument": {"uri": uri}, "range": {"start": position, "end": position},
            "context": {"diagnostics": []}}


def test_code_actions_offer_linters_to_enable(proxies, repo):
    proxy = start(proxies)
    notes = open_document(proxy, repo, "todo.notes", "write tests\n", "plaintext")
    proxy.request(2, "textDocument/codeAction", code_action_params(notes))
    actions = proxy.response(2)["result"]
    assert [a["title"] for a in actions] == [
        "Enable linter 'notelint' (Torvy)", "Configure Torvy", "(Torvy) Fix all"]
    assert actions[0] == {
        "title": "Enable linter 'notelint' (Torvy)", "kind": "quickfix", "diagnostics": [],
        "isPreferred": False,
        "command": {"title": "", "command": "torvy.checkEnable", "arguments": ["notelint"]}}
    assert actions[1]["command"] == {"title": "", "command": "torvy.openConfigFile",
                                     "arguments": []}
    assert actions[2] == {"title": "(Torvy) Fix all", "kind": "source.fixAll",
                          "diagnostics": [], "isPreferred": False}

    # clang-format is enabled already; other C linters of the default plugin
    # are offered.
    c_file = open_document(proxy, repo, "main.c", UGLY_C, "c")
    proxy.request(3, "textDocument/codeAction", code_action_params(c_file))
    titles = [a["title"] for a in proxy.response(3)["result"]]
    assert "Enable linter 'clang-format' (Torvy)" not in titles
    assert titles[-2:] == ["Configure Torvy", "(Torvy) Fix all"]
    assert all(t.startswith("Enable linter '") for t in titles[:-2])

    # A document the proxy does not track has no actions.
    proxy.request(4, "textDocument/codeAction",
                  code_action_params((repo / "nowhere.notes").as_uri()))
    assert proxy.response(4)["result"] == []
    stop(proxy)


def test_the_repository_scan_reports_in_order(proxies, repo):
    proxy = start(proxies)
    proxy.request(2, "$torvy/startLocalRepoScan")
    assert proxy.response(2)["result"] is None
    end = proxy.notification("$torvy/repoScanEnd", timeout=180)
    scan = [m for m in proxy.received
            if m.get("method", "").startswith(("$torvy/repoScan", "$torvy/initStats"))]
    methods = [m["method"] for m in scan]
    assert methods[0] == "$torvy/repoScanStart"
    assert methods[1] == "$torvy/initStats"
    assert methods[-1] == "$torvy/repoScanEnd"
    assert set(methods[2:-1]) <= {"$torvy/repoScanProgress"}
    assert isinstance(scan[0]["params"]["timestamp"], int)
    stats = scan[1]["params"]
    by_type = {entry["fileType"]: entry["fileCount"] for entry in stats["fileStats"]}
    assert by_type["notes"] == 1
    assert 0 not in by_type.values()
    # Each linter's files count towards the total.
    assert stats["totalFiles"] >= sum(by_type.values())
    params = end["params"]
    assert params["commitHash"] == ""
    assert params["timestamp"] >= scan[0]["params"]["timestamp"]
    progress = params["progress"]
    assert progress["totalJobs"] == progress["finishedJobs"] >= 1
    # main.c is not formatted.
    assert progress["unformattedFiles"] == 1
    assert set(progress) == {"totalJobs", "finishedJobs", "unformattedFiles", "securityIssues",
                             "securityIssuesWithPatchAvailable", "codeQualityIssues"}
    if methods[2:-1]:
        last = scan[-2]["params"]["progress"]
        assert last["finishedJobs"] <= last["totalJobs"]
    stop(proxy)
    log = proxies.log()
    assert "Finished repo scan" in log
    assert "Sending repo scan end" in log


def test_pause_continue_and_clear_failures(proxies):
    proxy = start(proxies)
    for id, method in [(2, "$torvy/pauseLinter"), (3, "$torvy/continueLinter"),
                       (4, "$torvy/clearFailures"), (5, "$torvy/pauseLinter")]:
        proxy.request(id, method)
        assert proxy.response(id) == {"jsonrpc": "2.0", "id": id, "result": None}
    stop(proxy)
    assert "Cleared failures" in proxies.log()


def test_deleting_a_notification(torvy_binary, repo, tmp_path, git):
    set_up(repo, git, news=True)
    proxies = Proxies(torvy_binary, repo, tmp_path)
    try:
        proxy = start(proxies)
        proxy.notification("$torvy/publishNotification",
                           lambda p: any(n.get("id") == "news" for n in p["notifications"]))
        proxy.request(2, "$torvy/deleteTorvyNotification", {"notification_id": "news"})
        assert proxy.response(2)["result"] is None
        proxy.request(3, "$torvy/deleteTorvyNotification", {})
        assert proxy.response(3)["error"] == {
            "code": -32602, "message": "argument missing required field [notification_id]",
            "data": None}
        stop(proxy)
    finally:
        proxies.cleanup()


@pytest.mark.parametrize("method", ["textDocument/hover", "Shutdown", "shutdownNow",
                                    "$torvy/pauselinter", "$torvy/clearFailures2"])
def test_unknown_methods_are_refused(proxies, method):
    proxy = start(proxies)
    proxy.request(2, method, {"x": 1})
    assert proxy.response(2)["error"] == {
        "code": -32601, "message": f"LSP method [{method}] not supported by server",
        "data": None}
    stop(proxy)
    assert f"Received unsupported request: {method}: {{\"x\":1}}" in proxies.log()


@pytest.mark.parametrize("method,params,message", [
    ("textDocument/codeAction", {"textDocument": {"uri": "file:///x"},
                                 "range": {"start": {"line": 0, "character": 0},
                                           "end": {"line": 0, "character": 0}}},
     "argument missing required field [context]"),
    ("textDocument/codeAction", {"textDocument": {"uri": "file:///x"},
                                 "range": {"start": {"line": 0, "character": 0},
                                           "end": {"line": 0, "character": 0}},
                                 "context": {}},
     "argument missing required field [diagnostics]"),
    ("textDocument/codeAction", {"textDocument": {"uri": "file:///x"},
                                 "context": {"diagnostics": []}},
     "argument missing required field [range]"),
    ("textDocument/formatting", {"textDocument": {}},
     "argument missing required field [uri]"),
    ("textDocument/formatting", None, "argument missing required field [textDocument]"),
])
def test_bad_params_get_an_error_and_the_proxy_goes_on(proxies, repo, method, params, message):
    proxy = start(proxies)
    proxy.request(2, method, params)
    error = proxy.response(2)["error"]
    # The protocol's "invalid params".
    assert error == {"code": -32602, "message": message, "data": None}
    # Still serving.
    uri = open_document(proxy, repo, "todo.notes", "x\n", "plaintext")
    proxy.request(3, "textDocument/codeAction", code_action_params(uri))
    assert proxy.response(3)["result"][-1]["title"] == "(Torvy) Fix all"
    stop(proxy)


def test_a_diagnostics_value_that_is_not_an_array(proxies):
    proxy = start(proxies)
    proxy.request(2, "textDocument/codeAction", {
        "textDocument": {"uri": "file:///x"},
        "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}},
        "context": {"diagnostics": {}}})
    error = proxy.response(2)["error"]
    assert error["code"] == -32602
    assert "diagnostics" in error["message"]
    stop(proxy)


def test_neovim_formats_and_gets_code_actions(proxies, repo):
    result = proxies.tmp_path / "neovim.txt"
    env = dict(proxies.env, TORVY_BINARY=str(proxies.torvy_binary), LSP_REPO=str(repo),
               LSP_RESULT=str(result))
    script = Path(__file__).parent / "data" / "lsp" / "neovim_requests.lua"
    done = subprocess.run(["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n",
                           "-c", f"luafile {script}"],
                          cwd=repo, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    records = {}
    for line in result.read_text().splitlines():
        kind, value = line.split(" ", 1)
        records[kind] = json.loads(value)
    assert records["formatted"] == clang_format(UGLY_C, repo)
    assert records["actions"] == [
        "Enable linter 'notelint' (Torvy)", "Configure Torvy", "(Torvy) Fix all"]
    assert records["exit"] == {"code": 0, "signal": 0}


SHELL_CONFIG = """version: 0.1
lint:
  enabled: [shellcheck, clang-format]
"""


@pytest.fixture
def lint_proxies(torvy_binary, repo, tmp_path, git):
    commit_config(repo, git, SHELL_CONFIG, {".clang-format": "BasedOnStyle: LLVM\n"})
    started = Proxies(torvy_binary, repo, tmp_path)
    yield started
    started.cleanup()


def code_actions_in_neovim(proxies, name, text, source, code="", at=None, apply=(),
                           save_applied=False):
    """Runs neovim_code_actions.lua: `text` saved as `name`, the actions at the
    finding (or at the empty range `at`), the text after each of `apply`, and
    with `save_applied` the diagnostics once that text is saved."""
    # Opened clean, so the finding comes from what the editor saved.
    (proxies.repo / name).write_text("")
    result = proxies.tmp_path / "neovim.txt"
    env = dict(proxies.env, TORVY_BINARY=str(proxies.torvy_binary), LSP_REPO=str(proxies.repo),
               LSP_RESULT=str(result), LSP_FILE=name, LSP_TEXT=text, LSP_SOURCE=source,
               LSP_CODE=code, LSP_APPLY=json.dumps(list(apply)))
    if save_applied:
        env["LSP_SAVE_APPLIED"] = "1"
    if at is not None:
        env["LSP_AT"] = f"{at[0]},{at[1]}"
    script = Path(__file__).parent / "data" / "lsp" / "neovim_code_actions.lua"
    done = subprocess.run(["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n",
                           "-c", f"luafile {script}"],
                          cwd=proxies.repo, env=env, capture_output=True, text=True,
                          timeout=400)
    assert done.returncode == 0, done.stdout + done.stderr
    records = {"applied": {}, "saved": {}}
    for line in result.read_text().splitlines():
        kind, value = line.split(" ", 1)
        value = json.loads(value)
        if kind == "applied":
            records["applied"][value["title"]] = value["text"]
        elif kind == "saved":
            records["saved"][value["title"]] = value["diagnostics"]
        else:
            records[kind] = value
    assert records.get("exit") == {"code": 0, "signal": 0}, (records, proxies.log())
    assert "actions" in records, (records, proxies.log())
    return records


def titles_of(actions):
    return [a["title"] for a in actions]


def assert_group_order(titles, fixed_head, finding_tail=("Configure Torvy", "(Torvy) Fix all")):
    """The fixed leading titles, then the linters to enable (their set depends
    on the default plugin), then the configuration and fix-all actions."""
    head = len(fixed_head)
    assert titles[:head] == list(fixed_head), titles
    assert titles[-len(finding_tail):] == list(finding_tail), titles
    middle = titles[head:-len(finding_tail)]
    assert all(t.startswith("Enable linter '") for t in middle), titles


QUOTE = "Apply auto fix: Double quote to prevent globbing and word splitting. (Torvy)"


def test_neovim_applies_shellchecks_own_fix_or_the_directive(lint_proxies):
    script = "#!/bin/bash\nif true; then\n    echo $1\nfi\n"
    ignore = "Ignore 'shellcheck/SC2086' (Torvy)"
    records = code_actions_in_neovim(lint_proxies, "run.sh", script, "shellcheck", "SC2086",
                                     apply=[QUOTE, ignore], save_applied=True)
    [diagnostic] = records["diagnostics"]
    assert diagnostic["range"]["start"] == {"line": 2, "character": 9}
    actions = records["actions"]
    assert_group_order(titles_of(actions),
                       [QUOTE, ignore, "Disable 'shellcheck' for repo (Torvy)"])
    fix, directive, disable = actions[:3]
    assert (fix["kind"], fix["isPreferred"]) == ("quickfix", True)
    assert (directive["kind"], directive["isPreferred"]) == ("quickfix", False)
    assert disable["command"] == {"title": "", "command": "torvy.checkDisable",
                                  "arguments": ["shellcheck"]}
    # Shellcheck's own fix, as its report describes it.
    quoted = "#!/bin/bash\nif true; then\n    echo \"$1\"\nfi\n"
    assert records["applied"][QUOTE] == quoted
    assert records["applied"][ignore] == (
        "#!/bin/bash\nif true; then\n    # torvy-ignore(shellcheck/SC2086)\n    echo $1\nfi\n")
    # Saved, either leaves the file without findings: the directive is one
    # the lint service honours.
    assert records["saved"] == {QUOTE: [], ignore: []}, lint_proxies.log()


def test_neovim_writes_the_directive_where_shellcheck_has_no_fix(lint_proxies):
    # SC2034 (an unused variable) comes without a fix; the line is indented
    # by a tab.
    script = "#!/bin/bash\nf() {\n\tunused=1\n}\nf\n"
    ignore = "Ignore 'shellcheck/SC2034' (Torvy)"
    records = code_actions_in_neovim(lint_proxies, "run.sh", script, "shellcheck", "SC2034",
                                     apply=[ignore])
    titles = titles_of(records["actions"])
    assert not [t for t in titles if t.startswith("Apply auto fix")], titles
    assert_group_order(titles, [ignore, "Disable 'shellcheck' for repo (Torvy)"])
    assert records["applied"][ignore] == (
        "#!/bin/bash\nf() {\n\t# torvy-ignore(shellcheck/SC2034)\n\tunused=1\n}\nf\n")


def test_neovim_fixes_all_real_autofixes_but_conflicting_ones(lint_proxies):
    # Four fixes of SC2086 and one of SC2164; on the last line SC2164 appends
    # " || exit" where SC2086 closes its quote, so only one of them can be taken.
    script = '#!/bin/bash\necho $1 $2\nprintf "%s\\n" $4\ncd $3\n'
    records = code_actions_in_neovim(lint_proxies, "run.sh", script, "shellcheck", "SC2164",
                                     at=(0, 0), apply=["(Torvy) Fix all"])
    codes = sorted(d["code"] for d in records["diagnostics"])
    assert codes == ["SC2086"] * 4 + ["SC2164"], records["diagnostics"]
    [fix_all] = [a for a in records["actions"] if a["title"] == "(Torvy) Fix all"]
    assert fix_all["kind"] == "source.fixAll"
    # Only the fixes applied are listed.
    assert len(fix_all["diagnostics"]) == 4
    fixed = records["applied"]["(Torvy) Fix all"]
    head = '#!/bin/bash\necho "$1" "$2"\nprintf "%s\\n" "$4"\n'
    # Either fix of the last line is sound; both at once would quote
    # the added "|| exit" into the argument.
    assert fixed in (head + "cd $3 || exit\n", head + 'cd "$3"\n'), fixed
    checked = lint_proxies.tmp_path / "checked.sh"
    checked.write_text(fixed)
    assert subprocess.run(["bash", "-n", str(checked)]).returncode == 0


def test_neovim_formats_or_ignores_an_unformatted_c_file(lint_proxies):
    format_title = "Format document with clang-format (Torvy)"
    ignore = "Ignore formatting for file (Torvy)"
    records = code_actions_in_neovim(lint_proxies, "main.c", UGLY_C, "clang-format",
                                     apply=[format_title, ignore])
    [diagnostic] = records["diagnostics"]
    assert diagnostic["message"] == "Incorrect formatting"
    actions = records["actions"]
    assert_group_order(titles_of(actions),
                       ["Disable 'clang-format' for repo (Torvy)", format_title, ignore])
    assert actions[1]["isPreferred"] is True
    assert records["applied"][format_title] == clang_format(UGLY_C, lint_proxies.repo)
    assert records["applied"][ignore] == "// torvy-ignore-all(clang-format)\n" + UGLY_C
