"""`torvy pull` and `torvy clone` against a local bare repository reached
over file://."""

from pathlib import Path

import pytest

PULL_FAILED = "✖ Pull failed."


@pytest.fixture
def push_change(tmp_path, git, remote):
    """Commits files through a second clone and pushes them to `remote`."""

    def _push(files: dict):
        other = tmp_path / "other"
        if not other.exists():
            git("clone", "-q", remote.as_uri(), str(other), cwd=tmp_path)
        for name, text in files.items():
            (other / name).write_text(text)
        git("add", ".", cwd=other)
        git("commit", "-q", "-m", "change", cwd=other)
        git("push", "-q", cwd=other)
        return git("rev-parse", "HEAD", cwd=other).stdout

    return _push


def pull(torvy, cwd):
    return torvy("pull", "--color=false", cwd=cwd)


def test_fast_forward_shows_gits_summary_line(torvy, git, clone, push_change):
    head = push_change({"new.txt": "new\n"})
    result = pull(torvy, clone)
    assert result.returncode == 0, result.stdout + result.stderr
    # git's line keeps its leading blank.
    assert result.stdout == "✔  1 file changed, 1 insertion(+)\n"
    assert git("rev-parse", "HEAD", cwd=clone).stdout == head
    assert (clone / "new.txt").read_text() == "new\n"


def test_up_to_date(torvy, clone):
    result = pull(torvy, clone)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Already up-to-date.\n"


def test_large_output_does_not_block_git(torvy, clone, push_change):
    # The file list of the fast-forward is far beyond a pipe's buffer.
    push_change({f"file_{i:04}_with_a_long_name.txt": f"{i}\n" for i in range(3000)})
    result = pull(torvy, clone)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔  3000 files changed, 3000 insertions(+)\n"
    assert (clone / "file_2999_with_a_long_name.txt").read_text() == "2999\n"


def git_pull_code(git, cwd):
    """The exit code of git's own pull in the same state (a failed pull
    changes nothing)."""
    return git("pull", "--ff-only", cwd=cwd, check=False).returncode


def test_diverged_branches(torvy, git, clone, push_change):
    push_change({"theirs.txt": "theirs\n"})
    (clone / "mine.txt").write_text("mine\n")
    git("add", ".", cwd=clone)
    git("commit", "-q", "-m", "mine", cwd=clone)
    head = git("rev-parse", "HEAD", cwd=clone).stdout
    result = pull(torvy, clone)
    lines = result.stdout.splitlines()
    assert lines[-1] == "✖ Local and remote branches have diverged, merge instead.", lines
    # git's fetch report comes first on its error stream: a line each.
    assert set(lines[:-1]) <= {PULL_FAILED}, lines
    assert result.returncode == git_pull_code(git, clone) != 0
    assert git("rev-parse", "HEAD", cwd=clone).stdout == head


def test_branch_without_upstream(torvy, git, clone):
    git("switch", "-q", "-c", "topic", cwd=clone)
    result = pull(torvy, clone)
    assert result.stdout == "✖ This branch has no upstream branch set, did you mean to merge?\n"
    assert result.returncode == git_pull_code(git, clone) != 0


def test_unreachable_remote(torvy, git, clone, tmp_path):
    git("remote", "set-url", "origin", (tmp_path / "gone.git").as_uri(), cwd=clone)
    result = pull(torvy, clone)
    assert result.stdout.splitlines() == [
        PULL_FAILED,  # git names the missing repository first
        "✖ Could not access remote repository. Make sure your connection is good.",
    ]
    assert result.returncode == git_pull_code(git, clone) != 0


def test_each_unknown_error_line_is_a_failure(torvy, git, clone, push_change):
    push_change({"README.md": "theirs\n"})
    # Fetched first, so that both pulls below report the same.
    git("fetch", "-q", cwd=clone)
    (clone / "README.md").write_text("local edit\n")
    result = pull(torvy, clone)
    twin = git("pull", "--ff-only", cwd=clone, check=False)
    assert result.returncode == twin.returncode != 0
    # One failure line per line git wrote on its error stream.
    assert result.stdout.splitlines() == [PULL_FAILED] * len(twin.stderr.splitlines())
    assert len(twin.stderr.splitlines()) > 1
    assert (clone / "README.md").read_text() == "local edit\n"


def test_clone_of_the_bare_repository(torvy, git, clone, remote):
    result = torvy("clone", remote.as_uri(), cwd=clone)
    assert result.returncode == 0, result.stdout + result.stderr
    # git talks to the terminal itself; torvy adds nothing.
    assert result.stdout == ""
    assert "Cloning into 'origin'..." in result.stderr
    copy = clone / "origin"
    assert (copy / "README.md").read_text() == "hello\n"
    assert git("rev-parse", "HEAD", cwd=copy).stdout == git("rev-parse", "HEAD", cwd=clone).stdout


@pytest.mark.parametrize("args, repository", [
    ([], ""),  # git is still given the empty repository
    (["--", "--upload-pack=touch pwned"], "--upload-pack=touch pwned"),
    (["--", "-v"], "-v"),
])
def test_clone_hands_gits_failure_back(torvy, git, clone, args, repository):
    result = torvy("clone", *args, cwd=clone)
    # A value starting with "-" is a repository name, never a git option.
    own = git("clone", "--", repository, cwd=clone, check=False)
    assert (result.returncode, result.stderr) == (own.returncode, own.stderr)
    assert result.returncode != 0
    if repository:
        assert f"repository '{repository}' does not exist" in result.stderr
    assert not (clone / "pwned").exists()


def test_git_commands_need_an_initialised_repository(torvy, repo):
    result = torvy("pull", cwd=repo)
    assert result.returncode == 1
    assert "Please run 'torvy init' to setup torvy in this repository." in result.stdout


@pytest.mark.parametrize("args", [["pull"], ["clone", "REMOTE"]])
def test_git_missing_from_the_path_is_said_plainly(torvy, clone, remote, tmp_path, args):
    empty = tmp_path / "no-git"
    empty.mkdir()
    args = [remote.as_uri() if a == "REMOTE" else a for a in args]
    result = torvy(*args, "--color=false", cwd=clone, env={"PATH": str(empty)})
    assert (result.returncode, result.stdout) == (
        1, "\u2716 git is not on the PATH; install it, or add its directory to PATH, and "
           "run the command again\n")
    assert not (clone / "origin").exists()
