"""The lint service's prompt walk, buffer formatting and linter switches
through the real daemon, with a small client of the service: fixes applied
and restored, an unsaved buffer formatted, linters enabled and disabled by
edits that keep the comments of .torvy/torvy.yaml."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env

SCRIPT = "#!/bin/sh\necho $1\necho $2\n"
FIXED_SCRIPT = '#!/bin/sh\necho "$1"\necho "$2"\n'
SOURCE = "int  main( ){return 0;}\n"
FORMATTED_SOURCE = "int main() { return 0; }\n"

CONFIG = """version: 0.1
# Team settings.
daemon:
  idle_timeout: 300s
lint:
  definitions:
    - name: quiet
      files: [shell]
      commands:
        - {name: lint, output: pass_fail, success_codes: [0, 1], run: "true"}
  enabled:
    - shellcheck
    - clang-format # formats C++
  disabled:
    - quiet # too slow for now
"""


class FixDaemon:
    """`torvy daemon launch` in a repository, stopped by the fixture."""

    def __init__(self, torvy_binary, repo: Path, tmp_path: Path):
        self.repo = repo
        self.tmp_path = tmp_path
        (repo / ".torvy").mkdir(exist_ok=True)
        (repo / ".torvy" / "torvy.yaml").write_text(CONFIG)
        (repo / ".gitignore").write_text(".torvy/*\n!.torvy/torvy.yaml\n")
        (repo / "run.sh").write_text(SCRIPT)
        (repo / "main.cc").write_text(SOURCE)
        self.env = isolated_env(tmp_path)
        self.env["TORVY_TELEMETRY"] = "OFF"
        # Backends that answer nothing, on a closed loopback port.
        self.env["TORVY_API_ADDRESS"] = "127.0.0.1:1"
        self.env["TORVY_GITHUB_API_URL"] = "http://127.0.0.1:1"
        for args in (["add", "-A"], ["commit", "-q", "-m", "set up"]):
            subprocess.run(["git", *args], cwd=repo, env=self.env, check=True,
                           capture_output=True)
        self.process = subprocess.Popen([str(torvy_binary), "daemon", "launch"],
                                        cwd=repo, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        cache = tmp_path / "home" / ".cache" / "torvy"
        end = time.monotonic() + 60
        while not any(cache.glob("repos*/*/server.port")):
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                pytest.fail(f"the daemon ended: {out}{err}")
            assert time.monotonic() < end, "the daemon did not start"
            time.sleep(0.05)

    def client(self, *args, input=None, ok=True):
        client = os.environ.get("TORVY_LINT_TEST_CLIENT")
        assert client, "TORVY_LINT_TEST_CLIENT must name the test client (run through ctest)"
        result = subprocess.run([client, *args], cwd=self.repo, env=self.env, input=input,
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode == 0) == ok, result.stdout + result.stderr
        return result

    def config(self) -> str:
        return (self.repo / ".torvy" / "torvy.yaml").read_text()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=30)


@pytest.fixture
def daemon(torvy_binary, repo, tmp_path):
    started = FixDaemon(torvy_binary, repo, tmp_path)
    yield started
    started.stop()


def test_every_prompt_is_applied_and_restoring_undoes_them(daemon, repo):
    out = daemon.client("fix", "run.sh", "main.cc").stdout.splitlines()
    assert sorted(out) == ["prompt clang-format main.cc 1", "prompt shellcheck . 1",
                           "prompt shellcheck . 1"]
    assert (repo / "run.sh").read_text() == FIXED_SCRIPT
    assert (repo / "main.cc").read_text() == FORMATTED_SOURCE

    # Nothing left to offer on the fixed files.
    assert daemon.client("fix", "run.sh", "main.cc").stdout == ""

    (repo / "run.sh").write_text(SCRIPT)
    (repo / "main.cc").write_text(SOURCE)
    out = daemon.client("fix", "--restore", "run.sh", "main.cc").stdout.splitlines()
    assert len(out) == 3, out
    assert (repo / "run.sh").read_text() == SCRIPT
    assert (repo / "main.cc").read_text() == SOURCE


def test_an_unsaved_buffer_is_formatted_and_the_file_stays(daemon, repo):
    (repo / "main.cc").write_text(FORMATTED_SOURCE)
    result = daemon.client("format", "main.cc", input="int  f( ){return 2;}\n")
    assert result.stdout == "int f() { return 2; }\n"
    assert (repo / "main.cc").read_text() == FORMATTED_SOURCE
    # No formatter for the file: the buffer comes back as it was.
    assert daemon.client("format", "run.sh", input="echo  $1\n").stdout == "echo  $1\n"

    bad = daemon.client("format", "../main.cc", input="x\n", ok=False)
    assert "RelativePath can not contain ..: ../main.cc" in bad.stderr


def test_linters_are_switched_by_edits_that_keep_the_comments(daemon):
    out = daemon.client("enable", "--bypass", "quiet", "shellcheck", "ghost").stdout
    assert 'enabled_linter {\n  name: "quiet"\n}' in out, out
    assert 'already_enabled_linter: "shellcheck"' in out
    assert 'undefined_linter: "ghost"' in out
    assert daemon.config() == CONFIG.replace(
        "    - shellcheck\n", "    - quiet\n    - shellcheck\n").replace(
        "    - quiet # too slow for now\n", "")

    out = daemon.client("disable", "clang-format", "quiet").stdout
    assert out.startswith('disabled_linter: "clang-format"\ndisabled_linter: "quiet"\n'), out
    assert daemon.config() == CONFIG.replace(
        "    - clang-format # formats C++\n", "").replace(
        "    - quiet # too slow for now\n", "    - clang-format\n    - quiet\n")

    bad = daemon.client("enable", "shellcheck", "shellcheck@0.9.0", ok=False)
    assert "Cannot enable multiple versions of the same linter: shellcheck" in bad.stderr
    # Each answer came from the configuration as the last edit left it.
    out = daemon.client("disable", "quiet").stdout
    assert 'already_disabled_linter: "quiet"' in out
