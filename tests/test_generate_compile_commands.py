"""generate-compile-commands in a Bazel workspace whose tools/bazel is a
script of the test's own, printing an action graph in Bazel's aquery format."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import isolated_env


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number: int, payload) -> bytes:
    """A varint field for an int, a length-delimited one for bytes or str."""
    if isinstance(payload, int):
        return varint(number << 3) + varint(payload)
    data = payload.encode() if isinstance(payload, str) else payload
    return varint(number << 3 | 2) + varint(len(data)) + data


def action_graph(targets, actions) -> bytes:
    """targets: {id: label}; actions: [(target id, [arguments])]."""
    out = b""
    for target_id, arguments in actions:
        body = field(1, target_id) + field(4, "CppCompile")
        body += b"".join(field(6, argument) for argument in arguments)
        # An unknown field, as newer Bazel versions add: skipped.
        body += field(3, "action-key")
        out += field(2, body)
    for target_id, label in targets.items():
        out += field(3, field(1, target_id) + field(2, label))
    return out


@pytest.fixture
def workspace(repo):
    (repo / "WORKSPACE").write_text("")
    (repo / "BUILD").write_text("")
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text(
        "version: 0.1\nlint:\n  extra_compilation_flags: [-DEXTRA]\n")
    bazel = repo / "tools" / "bazel"
    bazel.parent.mkdir()
    bazel.write_text(
        "#!/bin/sh\n"
        'here=$(dirname "$0")/..\n'
        'echo "$*" >> "$here/calls"\n'
        'case "$1" in\n'
        '  aquery) [ -f "$here/aquery-fails" ] && exit 1; cat "$here/graph.bin" ;;\n'
        "  info) echo /ob ;;\n"
        "esac\n")
    bazel.chmod(bazel.stat().st_mode | stat.S_IXUSR)
    return repo


def test_writes_sorted_absolute_commands(torvy, workspace):
    (workspace / "graph.bin").write_bytes(action_graph(
        {1: "//:app", 2: "@zlib//:z"},
        [(1, ["gcc", "-Iinclude", "-c", "src/main.cc", "-o", "main.o", "-DX=\"a b\""]),
         (2, ["gcc", "-c", "external/zlib/inflate.c", "-MD", "-MF", "x.d"]),
         (1, ["gcc", "-c", "lib/a.cc"])]))
    result = torvy("generate-compile-commands", cwd=workspace)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    text = (workspace / "compile_commands.json").read_text()
    lines = text.split("\n")
    assert lines[0] == "[" and lines[-2:] == ["]", ""]
    assert all(line.endswith(",") for line in lines[1:-3])
    root = str(workspace)
    assert json.loads(text) == [
        {"command": "gcc -c /ob/external/zlib/inflate.c -DEXTRA",
         "directory": root, "file": "/ob/external/zlib/inflate.c"},
        {"command": "gcc -c lib/a.cc -DEXTRA", "directory": root,
         "file": f"{root}/lib/a.cc"},
        {"command": "gcc -Iinclude -c src/main.cc '-DX=\"a b\"' -DEXTRA",
         "directory": root, "file": f"{root}/src/main.cc"},
    ]
    assert (workspace / "calls").read_text().splitlines() == [
        "aquery mnemonic(CppCompile, //...) --output=proto --implicit_deps=false "
        "--tool_deps=false --include_aspects --build_manual_tests -k",
        "info output_base",
    ]
    # Compact objects in key order: a second run writes the same bytes.
    assert torvy("generate-compile-commands", cwd=workspace).returncode == 0
    assert (workspace / "compile_commands.json").read_text() == text


def test_no_compile_actions_gives_an_empty_list(torvy, workspace):
    (workspace / "graph.bin").write_bytes(b"")
    result = torvy("generate-compile-commands", cwd=workspace)
    assert result.returncode == 0, result.stderr
    assert (workspace / "compile_commands.json").read_text() == "[\n]\n"


def test_failures_leave_the_old_file(torvy, workspace, tmp_path):
    (workspace / "compile_commands.json").write_text("old\n")
    (workspace / "graph.bin").write_bytes(b"\xff\xff\xff")
    expected = "The aquery output is not an action graph"
    result = torvy("generate-compile-commands", cwd=workspace)
    assert result.returncode != 0
    # Reported as an error of the program, with the details in its report.
    report = re.search(r"reference file: (\S+\.yaml)", result.stdout)
    assert report, result.stdout + result.stderr
    assert expected in Path(report.group(1)).read_text()
    assert (workspace / "compile_commands.json").read_text() == "old\n"


@pytest.mark.parametrize("kind", ["link", "fifo"])
def test_a_committed_link_or_fifo_is_not_written_through(torvy, workspace, tmp_path, kind):
    (workspace / "graph.bin").write_bytes(b"")
    target = workspace / "compile_commands.json"
    outside = tmp_path / "outside.txt"
    outside.write_text("keep\n")
    if kind == "link":
        target.symlink_to(outside)
    else:
        os.mkfifo(target)
    result = torvy("generate-compile-commands", cwd=workspace)
    assert result.returncode != 0, result.stdout
    assert outside.read_text() == "keep\n"
    assert target.is_symlink() if kind == "link" else stat.S_ISFIFO(os.lstat(target).st_mode)


def test_a_failed_write_keeps_the_old_database(torvy_binary, workspace, tmp_path):
    # Many commands, so the new database outgrows a file-size limit that the
    # program's other small writes stay under.
    (workspace / "graph.bin").write_bytes(action_graph(
        {1: "//:app"}, [(1, ["gcc", "-c", f"src/file{i}.cc"]) for i in range(400)]))
    old = '[\n{"command":"gcc -c old.cc","directory":"/w","file":"/w/old.cc"}\n]\n'
    (workspace / "compile_commands.json").write_text(old)
    (workspace / "calls").write_text("")

    def limit_file_size():
        import resource
        # A write past the limit then fails with EFBIG instead of killing.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

    env = isolated_env(tmp_path)
    env["TORVY_TELEMETRY"] = "OFF"
    result = subprocess.run([str(torvy_binary), "generate-compile-commands"], cwd=workspace,
                            env=env, capture_output=True, text=True, timeout=120,
                            preexec_fn=limit_file_size)
    assert result.returncode != 0, result.stdout + result.stderr
    assert (workspace / "compile_commands.json").read_text() == old
    assert sorted(p.name for p in workspace.glob("compile_commands.json*")) == [
        "compile_commands.json"]

    # Without the limit the same workspace writes all of them.
    assert subprocess.run([str(torvy_binary), "generate-compile-commands"], cwd=workspace,
                          env=env, timeout=120).returncode == 0
    assert len(json.loads((workspace / "compile_commands.json").read_text())) == 400


def test_without_bazel_the_user_is_told_what_to_install(torvy, workspace, tmp_path):
    (workspace / "compile_commands.json").write_text("old\n")
    (workspace / "tools" / "bazel").unlink()
    tools = tmp_path / "no-bazel"
    tools.mkdir()
    for name in ("sh", "git"):
        (tools / name).symlink_to(shutil.which(name))
    result = torvy("--color=false", "generate-compile-commands", cwd=workspace,
                   env={"PATH": str(tools)})
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("\u2716 generate-compile-commands needs Bazel"), result.stdout
    assert "Internal Error" not in result.stdout
    assert (workspace / "compile_commands.json").read_text() == "old\n"
