"""The runfiles directory that the program fixes before main and hands to its
children in RUNFILES_DIR, seen by a stand-in git that torvy clone runs."""

import os

import pytest


@pytest.fixture
def fake_git(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "runfiles.txt"
    git = bin_dir / "git"
    git.write_text(f'#!/bin/sh\nprintf "%s" "$RUNFILES_DIR" > "{record}"\nexit 0\n')
    git.chmod(0o755)
    return bin_dir, record


def clone_sees(run, repo, fake_git, program=None, runfiles=None):
    bin_dir, record = fake_git
    env = {"TORVY_TELEMETRY": "OFF", "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    if runfiles is not None:
        env["RUNFILES_DIR"] = runfiles
    result = run("clone", "https://example.invalid/x.git", cwd=repo, env=env, program=program)
    assert result.returncode == 0, result.stdout + result.stderr
    return record.read_text()


@pytest.fixture
def run_program(run, torvy_binary, tmp_path):
    """run() with an optional other path to the program."""
    import subprocess
    from conftest import isolated_env

    def _run(*args, cwd, env, program=None):
        full_env = isolated_env(tmp_path)
        full_env.update(env)
        return subprocess.run([str(program or torvy_binary), *args], cwd=cwd, env=full_env,
                              capture_output=True, text=True, timeout=120)

    return _run


@pytest.fixture
def torvy_repo(repo):
    (repo / ".torvy").mkdir()
    (repo / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")
    return repo


def test_the_variable_is_passed_on_unchanged(run_program, torvy_repo, fake_git):
    assert clone_sees(run_program, torvy_repo, fake_git, runfiles="rel/../r") == "rel/../r"


def test_without_it_the_directory_is_beside_the_executable(run_program, torvy_repo, fake_git,
                                                          torvy_binary):
    expected = os.path.realpath(torvy_binary.parent) + "/torvy.runfiles"
    assert clone_sees(run_program, torvy_repo, fake_git) == expected


def test_a_link_keeps_its_name_in_its_resolved_directory(run_program, torvy_repo, fake_git,
                                                        torvy_binary, tmp_path):
    real_links = tmp_path / "real-links"
    real_links.mkdir()
    (tmp_path / "links").symlink_to(real_links)
    (real_links / "tv").symlink_to(torvy_binary)
    seen = clone_sees(run_program, torvy_repo, fake_git, program=tmp_path / "links" / "tv")
    assert seen == os.path.realpath(real_links) + "/tv.runfiles"
