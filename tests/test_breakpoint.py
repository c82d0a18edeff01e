"""`torvy breakpoint` around a CI step, against a backend and a relay of the
test's own on 127.0.0.1."""

import json
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from fake_backend import FakeBackend, calls as backend_calls

TOKEN = "0123456789abcdef0123456789abcdef01234567"
HINTS = ("Please see https://docs.torvy.dev/docs/ci-debugger for help getting started.\n"
         "No breakpoints will trigger until corrected; execution will now continue.\n\n")


def plain(text):
    """`text` without terminal styling (warnings are always styled)."""
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


@pytest.fixture
def backend(tmp_path):
    servers = FakeBackend(tmp_path)
    yield lambda code=0, **env: servers.start(code, env=env)
    servers.stop()


@pytest.fixture
def step(torvy, repo, tmp_path):
    """Runs `torvy breakpoint ARGS -- sh -c SCRIPT`: the wrapped command
    appends a line to a file per run, then runs SCRIPT."""
    runs = tmp_path / "runs.txt"

    def _step(*args, script="exit 0", env=None, cwd=None):
        full_env = {"TORVY_TOKEN": TOKEN}
        # None unsets a variable (the run fixture drops it).
        full_env.update(env or {})
        command = ["sh", "-c", f"echo ran >> {shlex.quote(str(runs))}; {script}"]
        proc = torvy("--color=false", "breakpoint", *args, "--", *command, cwd=cwd or repo, env=full_env)
        proc.runs = len(runs.read_text().splitlines()) if runs.exists() else 0
        runs.unlink(missing_ok=True)
        return proc

    return _step


def without_env(env, *names):
    return {**env, **{name: None for name in names}}


def evaluations(log):
    """(trigger, context_payload) of each EvaluateRule call, in order."""
    out = []
    for line in backend_calls(log, "EvaluateRule"):
        meta, _, body = line.partition(" {")
        request = json.loads("{" + body)
        assert meta == f"x-api-token={TOKEN}"
        out.append((request.get("trigger"), request.get("contextPayload", {})))
    return out


def test_missing_command_fails_without_calling_the_backend(torvy, repo, backend):
    address, log = backend()
    proc = torvy("--color=false", "breakpoint", "--id", "B", "--org", "O", cwd=repo,
                 env={"TORVY_API_ADDRESS": address, "TORVY_TOKEN": TOKEN})
    assert proc.returncode == 1
    assert plain(proc.stdout) == ("✖ breakpoint is missing the wrapped command to run\n\n"
                           "usage:\n  torvy breakpoint [flags] [command to run]\n\n")
    assert not log.exists()


ID_WARNING = ("! Breakpoint Id (--id) was not specified. No breakpoints will trigger "
              "until set.\n")
ORG_WARNING = ("! Organization (--org) was not specified. No breakpoints will trigger "
               "until set.\n")
UNSET_TOKEN = ("! Please populate the TORVY_TOKEN environment variable with a CI Debugger "
               "API token token. See https://docs.torvy.dev/docs/ci-debugger for more "
               "information.\n")
BAD_TOKEN = ("! Provided Torvy API Token (env:TORVY_TOKEN) is not in the right form. "
             "Was it copied correctly?\n")


@pytest.mark.parametrize("args, token, printed", [
    (["--org", "O"], TOKEN, ID_WARNING),
    (["--id", "", "--org", "O"], TOKEN, ID_WARNING),
    (["--id", "B"], TOKEN, ORG_WARNING),
    (["--id", "B", "--org", ""], TOKEN, ORG_WARNING),
    (["--id", "B", "--org", "O"], None, UNSET_TOKEN),
    (["--id", "B", "--org", "O"], "", BAD_TOKEN),
    (["--id", "B", "--org", "O"], TOKEN.upper(), BAD_TOKEN),
    (["--id", "B", "--org", "O"], TOKEN + "0", BAD_TOKEN),
    ([], None, ID_WARNING + ORG_WARNING + UNSET_TOKEN),
    ([], "x", ID_WARNING + ORG_WARNING + BAD_TOKEN),
])
def test_misconfiguration_warns_and_runs_the_command_once(step, backend, args, token,
                                                           printed):
    address, log = backend()
    proc = step(*args, script="echo out; echo err >&2; exit 3",
                env={"TORVY_API_ADDRESS": address, "TORVY_TOKEN": token})
    assert proc.returncode == 3, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed + HINTS + "out\n"
    assert "err\n" in proc.stderr
    assert proc.runs == 1
    assert not log.exists()


@pytest.mark.parametrize("code, fake_env, printed", [
    (5, {}, "! Breakpoint 'B' does not exists for this repo.\n"),
    (7, {}, "! Provided Torvy API Token is not valid for specified org.\n"),
    (3, {}, "✖ Invalid input: scripted failure\n"),
    (0, {"FAKE_BREAKPOINT_DISABLED": "1"}, "! Breakpoint 'B' is inactive.\n"),
    (0, {"FAKE_BREAKPOINT_NONE": "1"}, "! Breakpoint 'B' is inactive.\n"),
])
def test_lookup_failures_warn_and_run_the_command_once(step, backend, code, fake_env,
                                                        printed):
    address, log = backend(code, **fake_env)
    proc = step("--id", "B", "--org", "my org", script="exit 4",
                env={"TORVY_API_ADDRESS": address})
    assert proc.returncode == 4, proc.stdout + proc.stderr
    assert plain(proc.stdout).startswith(printed), proc.stdout
    assert plain(proc.stdout).endswith(HINTS)
    assert proc.runs == 1
    (line,) = backend_calls(log, "GetBreakpoint")
    meta, _, body = line.partition(" {")
    assert meta == f"x-api-token={TOKEN}"
    assert json.loads("{" + body) == {"altId": {"name": "B", "orgSlug": "my org"}}
    assert evaluations(log) == []


def test_unreachable_backend_prints_the_call_error(step):
    proc = step("--id", "B", "--org", "O", script="exit 0",
                env={"TORVY_API_ADDRESS": "127.0.0.1:1"})
    assert proc.returncode == 0
    assert "✖ " in plain(proc.stdout) and "[Error 14]" in plain(proc.stdout), proc.stdout
    assert plain(proc.stdout).endswith(HINTS)
    assert proc.runs == 1


def test_address_from_the_repository_gets_no_token(step, backend, repo):
    address, log = backend()
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(f"version: 0.1\napi:\n  address: {address}\n")
    proc = step("--id", "B", "--org", "O", script="exit 0", env={"TORVY_API_ADDRESS": None})
    assert proc.returncode == 0
    assert "TORVY_TOKEN is not sent to" in plain(proc.stdout)
    assert proc.runs == 1
    assert not log.exists()


@pytest.mark.parametrize("script, code", [("exit 0", 0), ("exit 3", 3),
                                          ("kill -TERM $$", 15)])
def test_rules_that_do_not_fire_leave_the_step_alone(step, backend, script, code):
    address, log = backend()
    proc = step("--id", "B", "--org", "O", script=script, env={"TORVY_API_ADDRESS": address})
    assert proc.returncode == code, proc.stdout + proc.stderr
    assert plain(proc.stdout) == ""
    assert proc.runs == 1
    command = " ".join(proc.args[proc.args.index("--") + 1:])
    assert evaluations(log) == [
        ("BREAKPOINT_TRIGGER_ON_ENTER", {"command": command}),
        ("BREAKPOINT_TRIGGER_ON_EXIT", {"command": command, "exit_code": code}),
    ]


def test_a_fired_rule_without_a_reachable_relay_lets_the_step_go_on(step, backend):
    address, log = backend(FAKE_RULE_FIRES="enter,exit")
    proc = step("--id", "B", "--org", "O", script="exit 2",
                env={"TORVY_API_ADDRESS": address, "TORVY_LOCAL_RELAY_URL": "ws://127.0.0.1:1"})
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert proc.runs == 1
    assert [trigger for trigger, _ in evaluations(log)] == [
        "BREAKPOINT_TRIGGER_ON_ENTER", "BREAKPOINT_TRIGGER_ON_EXIT"]
    # Each firing opened a session of its own, which ended at once.
    assert len(backend_calls(log, "CreateDebuggerSessionMetadata")) == 2


GITHUB_CONTEXT = json.dumps({
    "job": "build", "triggering_actor": "octo", "sha": "abc", "head_ref": "feature",
    "run_id": 77, "event": {"number": 12, "pull_request": {"html_url": "https://gh/pr/12"}},
})


@pytest.mark.parametrize("ci_env, expected, warning", [
    ({"BUILDKITE": "true", "BUILDKITE_GIT_BRANCH": "main", "BUILDKITE_COMMIT": "c1",
      "BUILDKITE_JOB_ID": "42abc", "BUILDKITE_PIPELINE_NAME": "p", "BUILDKITE_BUILD_AUTHOR": "a",
      "BUILDKITE_AGENT_NAME": "ag", "BUILDKITE_SOURCE": "webhook", "BUILDKITE_PULL_REQUEST": "7"},
     {"git_branch": "main", "git_commit": "c1", "run_id": 42, "pipeline": "p", "author": "a",
      "agent": "ag", "source": "webhook", "pr_number": 7}, None),
    ({"BUILDKITE": "true", "BUILDKITE_PULL_REQUEST": "false", "BUILDKITE_COMMIT": "c1"},
     {"git_commit": "c1"}, "! Ignoring BUILDKITE_PULL_REQUEST=false"),
    ({"CIRCLECI": "true", "CIRCLE_SHA1": "s", "CIRCLE_BRANCH": "", "CIRCLE_JOB": "j",
      "CIRCLE_BUILD_NUM": "9"},
     {"git_commit": "s", "git_branch": "", "pipeline": "j", "run_id": 9}, None),
    ({"JENKINS_URL": "http://j", "BUILD_ID": "1", "GIT_BRANCH": "b", "BUILD_NUMBER": "-5",
      "JOB_NAME": "jn", "GIT_COMMIT": "gc", "JENKINS_AGENT_NAME": "agent"},
     {"git_branch": "b", "run_id": -5, "job_id": "jn", "git_commit": "gc", "agent": "agent"},
     None),
    ({"GITHUB_ACTIONS": "true", "GITHUB_JOB": "test", "GITHUB_ACTOR": "me",
      "GITHUB_RUN_ID": "123"},
     {"job_id": "test", "author": "me", "run_id": "123"}, None),
    ({"GITHUB_ACTIONS": "true", "GITHUB_JOB": "ignored", "TORVY_GITHUB_CONTEXT": GITHUB_CONTEXT},
     {"job_id": "build", "author": "octo", "git_commit": "abc", "git_branch": "feature",
      "run_id": 77, "pr_number": 12}, None),
    ({"GITHUB_ACTIONS": "true", "TORVY_GITHUB_CONTEXT": '{"job": "j", "head_ref": null}'},
     {"job_id": "j"}, '! Ignoring "head_ref" of TORVY_GITHUB_CONTEXT'),
    ({"GITHUB_ACTIONS": "true", "TORVY_GITHUB_CONTEXT": "[1, 2]"}, {}, None),
    ({"GITHUB_ACTIONS": "true", "TORVY_GITHUB_CONTEXT": "{"}, {},
     "! Ignoring TORVY_GITHUB_CONTEXT: it is not valid JSON"),
    ({"GITLAB_CI": "true", "CIRCLE_SHA1": "not read"}, {}, None),
])
def test_rule_requests_carry_the_ci_metadata(step, backend, ci_env, expected, warning):
    address, log = backend()
    proc = step("--id", "B", "--org", "O", script="exit 1",
                env={"TORVY_API_ADDRESS": address, **ci_env})
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.runs == 1
    if warning:
        assert plain(proc.stdout).startswith(warning), proc.stdout
    else:
        assert plain(proc.stdout) == ""
    (enter, payload), (exit_, exit_payload) = evaluations(log)
    payload.pop("command")
    assert payload == expected
    assert exit_payload["exit_code"] == 1


@pytest.mark.parametrize("shell", ["/bin/bash", "bash", "/bin/dash", "dash",
                                   "/usr/bin/fish", "/bin/sh"])
def test_strict_flags_reach_every_shell(torvy, repo, backend, shell):
    address, log = backend()
    env = {"TORVY_API_ADDRESS": address, "TORVY_TOKEN": TOKEN, "SHELL": shell}
    # pipefail: the failing first member decides; -u: an unset name aborts.
    proc = torvy("--color=false", "breakpoint", "--id", "B", "--org", "O", "--",
                 "false | true", cwd=repo, env=env)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    proc = torvy("--color=false", "breakpoint", "--id", "B", "--org", "O", "--",
                 "echo $UNSET_NAME_X; exit 0", cwd=repo, env=env)
    assert proc.returncode != 0
    assert "UNSET_NAME_X" in proc.stderr


SCRIPT = """#!/bin/sh
printf '<%s>' "$@" > "$OUT"
exit "$CODE"
"""


@pytest.mark.parametrize("words, printed, code", [
    # The step's exit code is kept, whatever the wrapped program is.
    (["sh", "-c", "exit 5"], None, 5),
    (["sh", "-c", 'test "$0" = "a b"', "a b"], None, 0),
    (["test", "a b", "=", "a b"], None, 0),
    (["false"], None, 1),
    # Each of several words reaches the program as it was given: blanks,
    # quotes, globs and shell syntax are no one's business but the program's.
    (["./step.sh", "a b", "'q'", "*", "$HOME", ";", "x|y"],
     "<a b><'q'><*><$HOME><;><x|y>", 7),
    (["./step.sh"], "<>", 0),
    # One word is the step's shell text, as a CI runner's script line.
    (["./step.sh 'a b' c && exit 3"], "<a b><c>", 3),
])
def test_the_wrapped_step_runs_with_its_words_as_given(torvy, repo, backend, tmp_path,
                                                      words, printed, code):
    address, log = backend()
    script = repo / "step.sh"
    script.write_text(SCRIPT)
    script.chmod(0o755)
    out = tmp_path / "words.txt"
    proc = torvy("--color=false", "breakpoint", "--id", "B", "--org", "O", "--", *words,
                 cwd=repo, env={"TORVY_API_ADDRESS": address, "TORVY_TOKEN": TOKEN,
                                "OUT": str(out), "CODE": str(code)})
    assert proc.returncode == code, proc.stdout + proc.stderr
    if printed is not None:
        assert out.read_text() == printed
    # The rules see the step's exit code too.
    assert [payload.get("exit_code") for _, payload in evaluations(log)] == [None, code]


def test_a_shell_that_cannot_be_found_ends_the_step_with_1(step, backend, tmp_path):
    address, log = backend()
    empty = tmp_path / "empty-path"
    empty.mkdir()
    proc = step("--id", "B", "--org", "O", script="exit 0",
                env={"TORVY_API_ADDRESS": address, "SHELL": "bash", "PATH": str(empty)})
    assert proc.returncode == 1
    assert plain(proc.stdout) == "✖ Could not find binary bash in PATH\n"
    assert proc.runs == 0
    assert [trigger for trigger, _ in evaluations(log)] == ["BREAKPOINT_TRIGGER_ON_ENTER"]


def test_output_to_a_regular_file_reaches_it(torvy_binary, repo, backend, tmp_path):
    """A CI log written to a file: the command's output still arrives."""
    from conftest import isolated_env
    address, _ = backend()
    env = isolated_env(tmp_path)
    env.update(TORVY_API_ADDRESS=address, TORVY_TOKEN=TOKEN, TORVY_TELEMETRY="OFF")
    out = tmp_path / "out.txt"
    with out.open("w") as sink:
        proc = subprocess.run([str(torvy_binary), "--color=false", "breakpoint", "--id", "B", "--org", "O", "--",
                               "sh", "-c", "echo to-file; echo err-file >&2"], cwd=repo, env=env,
                              stdout=sink, stderr=sink, timeout=120)
    assert proc.returncode == 0
    assert out.read_text() == "to-file\nerr-file\n"


@pytest.fixture
def relay(tmp_path):
    """Starts the relay of tests/fake_relay.py answering as a session owner;
    returns its ws:// base and its control address."""
    procs = []

    def _start(*answers):
        args = ["/usr/bin/python3",
                str(Path(__file__).parent / "fake_relay.py"), "--token", TOKEN]
        for answer in answers:
            args += ["--answer", answer]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        line = proc.stdout.readline().strip()
        assert line.startswith("PORT "), line
        port = int(line[5:])
        return f"ws://127.0.0.1:{port}", f"http://127.0.0.1:{port}/control/log"

    yield _start
    for proc in procs:
        proc.kill()
        proc.wait()


def relay_log(control):
    import urllib.request
    with urllib.request.urlopen(control, timeout=10) as answer:
        return json.loads(answer.read())


def field(number, wire, payload):
    """One protobuf field: varint (wire 0, int payload) or bytes (wire 2)."""
    key = bytes([number << 3 | wire])
    if wire == 0:
        return key + bytes([payload])
    return key + bytes([len(payload)]) + payload


@pytest.fixture
def session(torvy, repo):
    def _session(base, *args, env=None):
        full_env = {"TORVY_TOKEN": TOKEN, "TORVY_API_ADDRESS": "localhost:8443",
                    "TORVY_LOCAL_RELAY_URL": base, "TORVY_BREAKPOINT_ANSWER_TIMEOUT": "20"}
        full_env.update(env or {})
        for name, value in list(full_env.items()):
            if value is None:
                del full_env[name]
        return torvy("--color=false", "breakpoint", "--org", "acme", "--session_id", "S1", *args, cwd=repo,
                     env=full_env, input="typed while waiting\n")
    return _session


GET = "COMMAND_GET_EXIT_CODE_REQUEST=COMMAND_GET_EXIT_CODE_RESPONSE:"
DOWNLOAD = "COMMAND_DOWNLOAD_REQUEST=COMMAND_DOWNLOAD_RESPONSE:"


@pytest.mark.parametrize("answer, printed", [
    ((field(1, 0, 1) + field(2, 0, 3)).hex(), "3\n"),
    ((field(1, 0, 1) + field(2, 0, 0)).hex(), "0\n"),
    (field(1, 0, 1).hex(), "Could not get exit code\n"),
    (field(1, 0, 0).hex(), "✖ Could not call get_exit\nCould not get exit code\n"),
])
def test_getexit_prints_the_owners_answer(relay, session, answer, printed):
    base, control = relay(GET + answer)
    proc = session(base, "getexit")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed
    connects = [e for e in relay_log(control) if e["type"] == "connect"]
    assert [(c["role"], c["id"], c["token"]) for c in connects] == [
        ("destination", "S1", TOKEN)]
    assert connects[0]["query"].endswith("&orgSlug=acme")


def test_malformed_answer_fails_getexit(relay, session):
    base, _ = relay(GET + "08")
    proc = session(base, "getexit")
    assert proc.returncode != 0
    assert "GetExitCodeResponse is malformed" in plain(proc.stdout) + proc.stderr


@pytest.mark.parametrize("answer, printed", [
    ((field(1, 0, 1) + field(2, 2, b"https://d/x")).hex(), "Download URL: https://d/x\n"),
    ((field(1, 0, 0) + field(2, 2, b"https://d/x")).hex(),
     "✖ Could not call download\n✖ You do not have permissions to download 'out/log.txt'\n"),
])
def test_download_prints_the_link_or_the_refusal(relay, session, answer, printed):
    base, control = relay(DOWNLOAD + answer)
    proc = session(base, "download", "out/log.txt")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == printed
    (request,) = [e for e in relay_log(control)
                  if e["type"] == "event" and e["event"] == "COMMAND_DOWNLOAD_REQUEST"]
    assert request["hex"] == field(1, 2, b"out/log.txt").hex()


@pytest.mark.parametrize("args, request_name, request_hex", [
    (["retry"], "COMMAND_RETRY_REQUEST", ""),
    (["continue"], "COMMAND_CONTINUE_REQUEST", ""),
    (["setexit", "7"], "COMMAND_SET_EXIT_CODE_REQUEST", field(1, 0, 7).hex()),
])
def test_requests_without_a_result(relay, session, args, request_name, request_hex):
    response = request_name.replace("_REQUEST", "_RESPONSE")
    base, control = relay(f"{request_name}={response}:ff")
    proc = session(base, *args)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert plain(proc.stdout) == ""
    # Only the subcommand ran: no complaint about a missing wrapped command.
    events = [e for e in relay_log(control) if e["type"] == "event"]
    assert [(e["event"], e["hex"]) for e in events] == [(request_name, request_hex)]


def test_no_answer_within_the_limit_is_an_error(relay, session):
    base, _ = relay()
    proc = session(base, "getexit", env={"TORVY_BREAKPOINT_ANSWER_TIMEOUT": "1"})
    assert proc.returncode != 0
    assert "did not answer within 1 seconds" in plain(proc.stdout) + proc.stderr


def test_without_a_token_nothing_connects(relay, session):
    base, control = relay()
    proc = session(base, "continue", env={"TORVY_TOKEN": None})
    assert proc.returncode != 0
    assert "✖ TORVY_TOKEN is a required env var and is not set" in plain(proc.stdout)
    assert relay_log(control) == []


@pytest.mark.parametrize("args, printed", [
    (["setexit"], "✖ Need to specify an exit code on command line\n"),
    (["download"], "✖ The target file to download was not specified\n"),
])
def test_missing_arguments_are_reported_with_exit_code_0(relay, session, args, printed):
    base, control = relay()
    proc = session(base, *args)
    assert proc.returncode == 0
    assert plain(proc.stdout) == printed
    assert relay_log(control) == []


def test_setexit_refuses_a_non_number(relay, session):
    base, control = relay()
    proc = session(base, "setexit", "abc")
    assert proc.returncode != 0
    assert relay_log(control) == []


@pytest.mark.parametrize("visibility, listed", [(None, False), ("hidden", True)])
def test_breakpoint_is_listed_from_the_hidden_level_on(torvy, repo, visibility, listed):
    env = {"TORVY_CLI_VISIBILITY": visibility} if visibility else {}
    proc = torvy("--help", cwd=repo, env=env)
    assert proc.returncode == 0
    assert ("breakpoint" in proc.stdout) == listed, proc.stdout
