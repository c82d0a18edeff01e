"""The program answers --version with its built-in version."""

import re


def test_version_flag_prints_version_and_newline(run, repo):
    result = run("--version", cwd=repo)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"\d+\.\d+\.\d+(-(alpha|beta|rc)(\.\d+)?)?\n", result.stdout), result.stdout
