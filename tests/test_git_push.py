"""`torvy push`: choosing the remote, the pre-push actions and git's report
cut down to a few lines, against local bare repositories."""

from pathlib import Path

import pytest

from test_git_commit import LOCAL_ONLY, configure, set_up
from test_git_hooks import hooks_yaml

# Only text: pull-request links are recognised by this address, and no
# request is ever made to it.
CODE_HOST = "https://127.0.0.1:9"


@pytest.fixture
def work(git, clone):
    set_up(git, clone)
    git("push", "-q", "origin", "HEAD", cwd=clone)
    return clone


@pytest.fixture
def push(torvy):
    """Runs `torvy push` without colour."""

    def _push(*args, cwd, input=None):
        return torvy("push", "--color=false", *args, cwd=cwd, input=input,
                     env=LOCAL_ONLY | {"TORVY_GITHUB_URL": CODE_HOST})

    return _push


def rev(git, repo, name="HEAD"):
    result = git("rev-parse", "--verify", "-q", name, cwd=repo, check=False)
    return result.stdout.strip() or None


def new_commit(git, repo, name="change.txt"):
    (repo / name).write_text(f"{name}\n")
    git("add", name, cwd=repo)
    git("commit", "-q", "-m", f"add {name}", cwd=repo)
    return rev(git, repo)


def bare(git, tmp_path, name):
    path = tmp_path / f"{name}.git"
    git("init", "-q", "--bare", "-b", "main", str(path), cwd=tmp_path)
    return path


def test_one_remote_gets_head(git, push, work, remote):
    local = new_commit(git, work)
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Push complete\n"
    assert rev(git, remote, "main") == local


def test_nothing_new_is_up_to_date(git, push, work):
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Already up-to-date\n"


def test_without_a_remote_nothing_runs(git, push, work, tmp_path):
    configure(git, work, hooks_yaml(("mark", "touch ${workspace}/ran.txt", ["pre-push"])))
    git("remote", "remove", "origin", cwd=work)
    result = push(cwd=work)
    assert result.returncode == 1
    assert result.stdout == "✖ No remotes found\n"
    assert not (work / "ran.txt").exists()


def test_origin_is_chosen_among_several(git, push, work, remote, tmp_path):
    other = bare(git, tmp_path, "other")
    git("remote", "add", "other", str(other), cwd=work)
    local = new_commit(git, work)
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "Found 2 remotes, defaulting to use origin\n✔ Push complete\n"
    assert rev(git, remote, "main") == local
    assert rev(git, other, "main") is None


QUESTION = "→ Which remote would you like to push to? : "
LISTING = "✖ Found 2 remotes, please specify which to use\n\t1.  alpha\n\t2.  beta\n"


@pytest.mark.parametrize("answers, shown, exit_code, pushed_to", [
    ("2\n", QUESTION + "✔ Push complete\n", 0, "beta"),
    ("1\n", QUESTION + "✔ Push complete\n", 0, "alpha"),
    ("0\n", QUESTION + "✖ Invalid remote choice\n", 1, None),
    ("3\n", QUESTION + "✖ Invalid remote choice\n", 1, None),
    ("two\n-1\n2\n", (QUESTION + "  Error parsing your input\n\n") * 2 +
     QUESTION + "✔ Push complete\n", 0, "beta"),
])
def test_user_picks_among_remotes_without_origin(git, push, work, tmp_path,
                                                 answers, shown, exit_code, pushed_to):
    git("remote", "remove", "origin", cwd=work)
    remotes = {name: bare(git, tmp_path, name) for name in ["alpha", "beta"]}
    for name, path in remotes.items():
        git("remote", "add", name, str(path), cwd=work)
    local = rev(git, work)
    result = push(cwd=work, input=answers)
    assert result.returncode == exit_code, result.stdout + result.stderr
    assert result.stdout == LISTING + shown
    for name, path in remotes.items():
        assert rev(git, path, "main") == (local if name == pushed_to else None)


def test_remote_question_without_an_answer_ends_the_command(git, push, work, tmp_path):
    git("remote", "add", "beta", str(bare(git, tmp_path, "beta")), cwd=work)
    git("remote", "rename", "origin", "alpha", cwd=work)
    result = push(cwd=work, input="")
    assert result.returncode == 2
    assert result.stdout.startswith(LISTING + QUESTION + "\n")
    assert "input has ended" in result.stdout + result.stderr


def test_actions_get_the_remote_and_head(git, push, work, remote, tmp_path):
    seen = tmp_path / "seen.txt"
    configure(git, work, hooks_yaml((
        "inspect", f"echo \"${{1}} ${{2}}\" > {seen}; cat >> {seen}", ["pre-push"])))
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert seen.read_text() == f"origin {remote.as_uri()}\nHEAD\n"
    assert rev(git, remote, "main") == rev(git, work)


def test_blocking_action_stops_the_push_unless_skipped(git, push, work, remote, tmp_path):
    configure(git, work, hooks_yaml(("guard", "exit 4", ["pre-push"])))
    before = rev(git, remote, "main")
    result = push(cwd=work)
    assert result.returncode == 1
    assert "Push blocked by git hook 'guard'" in result.stdout
    assert rev(git, remote, "main") == before

    skipped = push("-n", cwd=work)
    assert skipped.returncode == 0, skipped.stdout + skipped.stderr
    assert skipped.stdout == "✔ Push complete\n"
    assert rev(git, remote, "main") == rev(git, work)


def test_git_hooks_of_the_repository_never_run(git, push, work, remote):
    hook = work / ".git" / "hooks" / "pre-push"
    hook.write_text("#!/bin/sh\nexit 1\n")
    hook.chmod(0o755)
    new_commit(git, work)
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert rev(git, remote, "main") == rev(git, work)


@pytest.fixture
def diverged(git, work, remote, tmp_path):
    """`work` and the remote each one commit ahead; the remote's is fetched."""
    other = tmp_path / "other"
    git("clone", "-q", remote.as_uri(), str(other), cwd=tmp_path)
    git("config", "user.name", "Other", cwd=other)
    git("config", "user.email", "other@example.com", cwd=other)
    new_commit(git, other, "theirs.txt")
    git("push", "-q", "origin", "HEAD", cwd=other)
    new_commit(git, work, "ours.txt")
    git("fetch", "-q", cwd=work)
    return work


def test_rejected_push_says_the_branch_diverged(git, push, diverged, remote):
    before = rev(git, remote, "main")
    result = push(cwd=diverged)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == ("✖ Your branch has diverged from its remote counterpart, "
                             "please merge or force push\n")
    assert rev(git, remote, "main") == before


def test_force_replaces_the_remote_branch(git, push, diverged, remote):
    result = push("--force", cwd=diverged)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Push complete\n"
    assert rev(git, remote, "main") == rev(git, diverged)


def test_pull_request_link_from_the_remote(git, push, work, remote):
    hook = remote / "hooks" / "post-receive"
    hook.write_text("#!/bin/sh\necho 'Create a pull request for topic:'\n"
                    f"echo '   {CODE_HOST}/o/n/pull/new/topic'\n"
                    "echo 'elsewhere: https://other.test/o/n/pull/new/topic'\n")
    hook.chmod(0o755)
    git("switch", "-q", "-c", "topic", cwd=work)
    new_commit(git, work)
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ("To create a pull request for this branch, visit:\n"
                             f"\t{CODE_HOST}/o/n/pull/new/topic\n✔ Push complete\n")
    assert rev(git, remote, "topic") == rev(git, work)


def test_unreachable_remote_prints_gits_sections(git, push, work, tmp_path):
    missing = tmp_path / "missing.git"
    git("remote", "set-url", "origin", str(missing), cwd=work)
    result = push(cwd=work)
    assert result.returncode == 128, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == ["fatal:", "", f" '{missing}' does not appear to be a git repository"]
    assert "info:" in lines
    assert " Please make sure you have the correct access rights" in lines
    assert lines[-1] == "✖ Push failed"
    assert not missing.exists()


def test_remote_named_like_an_option_is_still_a_remote(git, push, work, remote):
    git("remote", "rename", "--", "origin", "-x", cwd=work)
    local = new_commit(git, work)
    result = push(cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert rev(git, remote, "main") == local
