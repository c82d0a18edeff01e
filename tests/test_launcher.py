"""The launcher script runs the repository's pinned build of the program."""

import os
import subprocess
from pathlib import Path

from conftest import isolated_env

LAUNCHER = Path(os.environ.get("TORVY_SOURCE_DIR", ".")) / "torvy/cli/upgrade/data/torvy"


def launch(tmp_path, cwd, *args, env=None):
    full_env = isolated_env(tmp_path)
    full_env["TORVY_CACHE"] = str(tmp_path / "cache")
    full_env["TORVY_TELEMETRY"] = "OFF"
    full_env.update(env or {})
    return subprocess.run(["/bin/bash", str(LAUNCHER), *args], cwd=cwd, env=full_env,
                          capture_output=True, text=True, timeout=120)


def place_build(tmp_path, torvy_binary, version):
    build = tmp_path / "cache" / "cli" / f"{version}-linux-x86_64"
    build.mkdir(parents=True)
    (build / "torvy").symlink_to(Path(torvy_binary).resolve())


def test_runs_the_pinned_build(tmp_path, repo, torvy_binary):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\ncli:\n  version: 1.22.2\n")
    place_build(tmp_path, torvy_binary, "1.22.2")
    sub = repo / "sub"
    sub.mkdir()
    result = launch(tmp_path, sub, "version")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == subprocess.run(
        [str(torvy_binary), "version"], capture_output=True, text=True,
        env=isolated_env(tmp_path) | {"TORVY_TELEMETRY": "OFF"}).stdout.strip()


def test_version_from_the_environment_outside_a_repository(tmp_path, torvy_binary):
    place_build(tmp_path, torvy_binary, "9.9.9")
    outside = tmp_path / "outside"
    outside.mkdir()
    assert launch(tmp_path, outside, "version").returncode == 1
    result = launch(tmp_path, outside, "--version", env={"TORVY_CLI_VERSION": "9.9.9"})
    assert result.returncode == 0, result.stderr


def test_missing_build_and_missing_version_fail_clearly(tmp_path, repo):
    (repo / ".torvy").mkdir()
    config = repo / ".torvy" / "torvy.yaml"
    config.write_text("version: 0.1\ncli:\n  version: 1.22.2\n")
    result = launch(tmp_path, repo, "version")
    assert result.returncode == 1
    assert "Torvy 1.22.2 is not installed" in result.stderr
    assert "cli/1.22.2-linux-x86_64/torvy is missing" in result.stderr

    config.write_text("version: 0.1\n")
    result = launch(tmp_path, repo, "version")
    assert result.returncode == 1
    assert "Invalid .torvy/torvy.yaml, no cli version found." in result.stderr

    result = launch(tmp_path, repo, "version", env={"CI": "true"})
    assert result.returncode == 1
    assert result.stderr == ""
