"""upload-linter-versions against a backend of the test's own on 127.0.0.1."""

import json
from pathlib import Path

import pytest

from fake_backend import FakeBackend, calls as backend_calls


@pytest.fixture
def backend(tmp_path):
    """Starts the stand-in backend answering uploads with a given status code;
    returns (address, log path)."""
    servers = FakeBackend(tmp_path)
    yield lambda code=0: servers.start(code)
    servers.stop()


@pytest.fixture
def setup_repo(repo):
    """The command runs in a repository set up for torvy."""
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    return repo


def calls(log: Path):
    return backend_calls(log, "UploadLinterVersions")


VALID = {
    "validatedVersions": [{"linter": "eslint", "version": "9.1.0"}],
    "cli_version": "1.2.3",
    "pluginVersion": "v1.4.0",
}


def test_valid_file_is_uploaded_with_the_api_token_only(torvy, backend, setup_repo, tmp_path):
    address, log = backend()
    results = tmp_path / "results.json"
    results.write_text(json.dumps(VALID))
    proc = torvy("upload-linter-versions", "--token", "T", str(results), cwd=setup_repo,
                 env={"TORVY_API_ADDRESS": address})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Upload Success" in proc.stdout
    (line,) = calls(log)
    meta, _, body = line.partition(" {")
    assert meta == "x-api-token=T"
    sent = json.loads("{" + body)
    assert sent == {"validatedVersions": [{"linter": "eslint", "version": "9.1.0"}],
                    "cliVersion": "1.2.3", "pluginVersion": "v1.4.0"}


def test_token_from_environment(torvy, backend, setup_repo, tmp_path):
    address, log = backend()
    results = tmp_path / "results.json"
    results.write_text('{"cliVersion": "1.0.0"}')
    proc = torvy("upload-linter-versions", str(results), cwd=setup_repo,
                 env={"TORVY_API_ADDRESS": address, "TORVY_TOKEN": "E"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert calls(log)[0].startswith("x-api-token=E ")


@pytest.mark.parametrize("text", ["{}", "[1]", "not json",
                                  '{"cliVersion": "1", "extra": 2}'])
def test_invalid_files_send_nothing(torvy, backend, setup_repo, tmp_path, text):
    address, log = backend()
    results = tmp_path / "results.json"
    results.write_text(text)
    proc = torvy("upload-linter-versions", "--token", "T", str(results), cwd=setup_repo,
                 env={"TORVY_API_ADDRESS": address})
    assert proc.returncode == 1
    assert f"Failed to parse JSON input {results}" in proc.stdout
    assert calls(log) == []


def test_missing_file_and_missing_token_fail_to_parse(torvy, setup_repo, tmp_path):
    missing = tmp_path / "nope.json"
    proc = torvy("upload-linter-versions", "--token", "T", str(missing), cwd=setup_repo)
    assert proc.returncode != 0
    assert f"'{missing}' does not exist" in proc.stdout + proc.stderr
    results = tmp_path / "results.json"
    results.write_text('{"cliVersion": "1"}')
    proc = torvy("upload-linter-versions", str(results), cwd=setup_repo)
    assert proc.returncode != 0
    assert "--token" in proc.stdout + proc.stderr


def test_failed_call_reports_upload_failed(torvy, backend, setup_repo, tmp_path):
    address, log = backend(code=7)
    results = tmp_path / "results.json"
    results.write_text('{"cliVersion": "1"}')
    proc = torvy("upload-linter-versions", "--token", "T", str(results), cwd=setup_repo,
                 env={"TORVY_API_ADDRESS": address})
    assert proc.returncode == 1
    assert "User not authorized" in proc.stdout
    assert "Upload Failed" in proc.stdout
    assert len(calls(log)) == 1


def test_address_from_committed_configuration_gets_no_token(torvy, backend, repo):
    address, log = backend()
    (repo / ".torvy").mkdir(exist_ok=True)
    (repo / ".torvy" / "torvy.yaml").write_text(f"version: 0.1\napi:\n  address: {address}\n")
    results = repo / "results.json"
    results.write_text('{"cliVersion": "1"}')
    proc = torvy("upload-linter-versions", "--token", "T", str(results), cwd=repo,
                 env={"TORVY_API_ADDRESS": None})
    (line,) = calls(log)
    assert "x-api-token" not in line
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_a_device_as_results_file_is_refused_not_read_forever(torvy, setup_repo):
    result = torvy("upload-linter-versions", "--token", "T", "/dev/zero", cwd=setup_repo)
    assert result.returncode != 0
    assert "/dev/zero" in result.stdout + result.stderr
