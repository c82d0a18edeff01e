"""`torvy check` and `torvy fmt` in the ordinary git states a user meets: a
merge in conflict, a left-over index lock, annotated tags, a shallow clone, a
repository without a commit, submodules, looping links and hook input that
does not parse. Each says what is the matter, never "Internal Error"."""

import json
from pathlib import Path

import pytest

CONFIG = "version: 0.1\nlint:\n  enabled: [shellcheck]\n"
FORMAT_CONFIG = "version: 0.1\nlint:\n  enabled: [shellcheck, shfmt]\n"
# SC2086: an unquoted variable.
BAD_SCRIPT = "#!/bin/bash\necho $1\n"
GOOD_SCRIPT = '#!/bin/bash\necho "$1"\n'


def issues_of(result):
    assert result.stdout.strip(), result.stdout + result.stderr
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    return sorted((issue["file"], issue.get("code", ""), int(issue.get("line", 0)))
                  for issue in state.get("issues", []))


def plain(result):
    text = result.stdout + result.stderr
    assert "Internal Error" not in text, text
    return text


def make_repo(git, root: Path, config=CONFIG) -> Path:
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(config)
    (root / "old.sh").write_text(GOOD_SCRIPT)
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    return root


@pytest.fixture
def shutdown(torvy):
    roots = []
    yield roots.append
    for root in roots:
        torvy("daemon", "shutdown", cwd=root)


@pytest.fixture
def conflicted(tmp_path, git, shutdown):
    """main and topic both changed old.sh; topic's merge of main stopped."""
    root = make_repo(git, tmp_path / "repo")
    shutdown(root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    (root / "old.sh").write_text('#!/bin/bash\necho "$1" topic\n')
    git("commit", "-qam", "topic edit", cwd=root)
    git("checkout", "-q", "main", cwd=root)
    (root / "old.sh").write_text('#!/bin/bash\necho "$1" main\n')
    git("commit", "-qam", "main edit", cwd=root)
    git("checkout", "-q", "topic", cwd=root)
    assert git("merge", "main", cwd=root, check=False).returncode != 0
    return root


def test_a_conflicted_index_is_checked_with_the_work_tree_version(torvy, git, conflicted):
    # The author resolved old.sh in the work tree (with a new issue) but has
    # not staged it yet; new.sh is staged beside it.
    (conflicted / "old.sh").write_text('#!/bin/bash\necho "$1"\necho $2\n')
    (conflicted / "new.sh").write_text(BAD_SCRIPT)
    git("add", "new.sh", cwd=conflicted)

    result = torvy("check", "--index", "--ignore-git-state", "--output=json",
                   "--no-progress", cwd=conflicted)
    plain(result)
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("new.sh", "SC2086", 2), ("old.sh", "SC2086", 3)]
    # Checking left the conflict as it was.
    assert "old.sh" in git("diff", "--name-only", "--diff-filter=U", cwd=conflicted).stdout


def test_fmt_of_a_conflicted_index_is_no_internal_error(torvy, git, conflicted):
    result = torvy("fmt", "--index", "--ignore-git-state", "--no-progress", cwd=conflicted)
    plain(result)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "old.sh" in git("diff", "--name-only", "--diff-filter=U", cwd=conflicted).stdout


@pytest.fixture
def conflicted_new_file(tmp_path, git, shutdown):
    """topic added new.sh, main added its own new.sh; topic's merge of main
    stopped on it. The upstream has no new.sh at all."""
    root = make_repo(git, tmp_path / "repo", FORMAT_CONFIG)
    shutdown(root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    (root / "new.sh").write_text('#!/bin/bash\necho "$1" topic\n')
    git("add", "new.sh", cwd=root)
    git("commit", "-qm", "topic adds", cwd=root)
    git("checkout", "-q", "main", cwd=root)
    (root / "new.sh").write_text('#!/bin/bash\necho "$1" main\n')
    git("add", "new.sh", cwd=root)
    git("commit", "-qm", "main adds", cwd=root)
    git("checkout", "-q", "topic", cwd=root)
    assert git("merge", "main", cwd=root, check=False).returncode != 0
    # Resolved in the work tree, with an issue, not staged yet.
    (root / "new.sh").write_text(BAD_SCRIPT)
    return root


@pytest.mark.parametrize("command, code", [("check", 1), ("fmt", 0)])
def test_a_conflict_on_a_file_the_branch_added_is_checked_as_new(
        torvy, git, conflicted_new_file, command, code):
    result = torvy(command, "--ignore-git-state", "--output=json", "--no-progress",
                   cwd=conflicted_new_file)
    text = plain(result)
    assert "upstream" not in text, text
    assert result.returncode == code, text
    if command == "check":
        assert issues_of(result) == [("new.sh", "SC2086", 2)]
    assert "new.sh" in git("diff", "--name-only", "--diff-filter=U",
                           cwd=conflicted_new_file).stdout


def test_a_locked_index_is_said_before_anything_is_fixed(tmp_path, torvy, git, shutdown):
    root = make_repo(git, tmp_path / "repo", FORMAT_CONFIG)
    shutdown(root)
    unformatted = '#!/bin/bash\nif true;   then\n echo "$1"\nfi\n'
    (root / "new.sh").write_text(unformatted)
    git("add", "new.sh", cwd=root)
    (root / ".git" / "index.lock").write_text("")

    locked = torvy("check", "--index", "--fix", "--no-progress", cwd=root)
    text = plain(locked)
    assert locked.returncode != 0, text
    assert "index is locked" in text and "index.lock" in text, text
    # Neither the work tree nor the index took the fix.
    assert (root / "new.sh").read_text() == unformatted
    assert (root / ".git" / "index.lock").exists()
    (root / ".git" / "index.lock").unlink()
    assert git("show", ":new.sh", cwd=root).stdout == unformatted

    fixed = torvy("check", "--index", "--fix", "--no-progress", cwd=root)
    assert fixed.returncode == 0, fixed.stdout + fixed.stderr
    staged = git("show", ":new.sh", cwd=root).stdout
    assert staged != unformatted
    assert staged == (root / "new.sh").read_text()


@pytest.mark.parametrize("line", [
    "garbage",
    "garbage line",
    " refs/heads/main",
    "nosuchref 1111111111111111111111111111111111111111 refs/heads/x "
    "0000000000000000000000000000000000000000",
])
def test_pre_push_input_that_does_not_parse_is_a_plain_error(tmp_path, torvy, git, line):
    root = make_repo(git, tmp_path / "repo")
    hook_input = tmp_path / "pre-push-input"
    hook_input.write_text(line + "\n")
    result = torvy("check", "--commit-ref-from-pre-push", str(hook_input), cwd=root)
    text = plain(result)
    assert result.returncode == 1, text
    assert "pre-push input" in text, text


@pytest.mark.parametrize("linter, script, code", [
    ("shellcheck", "#!/bin/sh\necho $1\n", "SC2086"),
    ("flake8", "#!/usr/bin/env python3\nimport os\n", "F401"),
])
# The work tree has no such file, or an untracked one of another type.
@pytest.mark.parametrize("in_work_tree", [None, "plain text\n"])
def test_a_commit_checked_by_its_ref_types_files_by_their_first_line_there(
        tmp_path, torvy, git, shutdown, linter, script, code, in_work_tree):
    root = make_repo(git, tmp_path / "repo", f"version: 0.1\nlint:\n  enabled: [{linter}]\n")
    shutdown(root)
    git("checkout", "-q", "-b", "feature", cwd=root)
    (root / "tool").write_text(script)
    git("add", "tool", cwd=root)
    git("commit", "-qm", "tool", cwd=root)
    git("checkout", "-q", "main", cwd=root)
    if in_work_tree is not None:
        (root / "tool").write_text(in_work_tree)
    result = torvy("check", "--commit-ref", "feature", "--output=json", "--no-progress",
                   cwd=root)
    plain(result)
    assert result.returncode == 1, result.stdout + result.stderr
    assert [(path, found) for path, found, _ in issues_of(result)] == [("tool", code)]
    if in_work_tree is not None:
        assert (root / "tool").read_text() == in_work_tree


def test_endless_pre_push_input_is_refused_at_a_bound(tmp_path, torvy, git):
    root = make_repo(git, tmp_path / "repo")
    result = torvy("check", "--commit-ref-from-pre-push", "/dev/zero", cwd=root)
    text = plain(result)
    assert result.returncode == 1, text
    assert text.startswith("✖ The pre-push input /dev/zero is larger than 16 MiB"), text


def test_links_that_point_at_each_other_do_not_hide_the_upstream(tmp_path, torvy, git, shutdown):
    root = make_repo(git, tmp_path / "repo")
    shutdown(root)
    (root / "new.sh").write_text(BAD_SCRIPT)
    (root / "loop-a").symlink_to("loop-b")
    (root / "loop-b").symlink_to("loop-a")
    (root / "dir").mkdir()
    (root / "dir" / "self").symlink_to("../dir/self")
    result = torvy("check", "--output=json", "--no-progress", cwd=root)
    plain(result)
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("new.sh", "SC2086", 2)]


def test_annotated_tags_name_their_commits(tmp_path, torvy, git, shutdown):
    root = make_repo(git, tmp_path / "repo")
    shutdown(root)
    (root / "released.sh").write_text(BAD_SCRIPT)
    git("add", "released.sh", cwd=root)
    git("commit", "-qm", "release", cwd=root)
    git("tag", "-a", "v1.14.0", "-m", "release 1.14.0", cwd=root)
    (root / "later.sh").write_text(BAD_SCRIPT)
    git("add", "later.sh", cwd=root)
    git("commit", "-qm", "later", cwd=root)
    git("tag", "-a", "v9", "-m", "nine", cwd=root)
    # The work tree fixes later.sh; the tagged commit still has its issue.
    (root / "later.sh").write_text(GOOD_SCRIPT)

    since_release = torvy("check", "--upstream", "v1.14.0", "--output=json", "--no-progress",
                          cwd=root)
    plain(since_release)
    assert since_release.returncode == 0, since_release.stdout + since_release.stderr
    assert issues_of(since_release) == []

    at_tag = torvy("check", "--commit-ref", "v9", "--upstream", "v1.14.0", "--output=json",
                   "--no-progress", cwd=root)
    plain(at_tag)
    assert at_tag.returncode == 1, at_tag.stdout + at_tag.stderr
    assert issues_of(at_tag) == [("later.sh", "SC2086", 2)]


def test_a_shallow_clone_finds_its_merge_base(tmp_path, torvy, git, shutdown):
    seed = make_repo(git, tmp_path / "seed")
    (seed / "old.sh").write_text(BAD_SCRIPT)
    git("commit", "-qam", "second", cwd=seed)
    work = tmp_path / "work"
    git("clone", "-q", "--depth", "1", seed.as_uri(), str(work), cwd=tmp_path)
    shutdown(work)
    (work / "new.sh").write_text(BAD_SCRIPT)
    git("add", "new.sh", cwd=work)
    git("commit", "-qm", "on top", cwd=work)
    assert git("merge-base", "HEAD", "origin/main", cwd=work).returncode == 0

    result = torvy("check", "--output=json", "--no-progress", cwd=work)
    plain(result)
    assert result.returncode == 1, result.stdout + result.stderr
    assert issues_of(result) == [("new.sh", "SC2086", 2)]


def test_a_repository_without_a_commit_says_so(tmp_path, torvy, git, shutdown):
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(CONFIG)
    (root / "new.sh").write_text(BAD_SCRIPT)
    git("init", "-q", "-b", "main", cwd=root)
    shutdown(root)
    for args in (["check", "--all"], ["check"]):
        result = torvy(*args, "--no-progress", cwd=root)
        text = plain(result)
        assert result.returncode == 1, text
        assert "no commit yet" in text, text
        assert "refs/heads/main" not in text, text
    # The hook of the first commit lets it happen.
    git("add", "-A", cwd=root)
    hook = torvy("check", "--trigger", "git-commit", cwd=root)
    assert hook.returncode == 0, hook.stdout + hook.stderr
    assert "No commit yet" in hook.stdout


def test_a_path_in_a_submodule_is_named_as_such(tmp_path, torvy, git, shutdown):
    inner = tmp_path / "inner"
    inner.mkdir()
    (inner / "inner.sh").write_text(BAD_SCRIPT)
    git("init", "-q", "-b", "main", cwd=inner)
    git("add", "-A", cwd=inner)
    git("commit", "-qm", "inner", cwd=inner)
    root = make_repo(git, tmp_path / "repo")
    shutdown(root)
    git("-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.as_uri(), "sub",
        cwd=root)
    git("commit", "-qm", "add the submodule", cwd=root)

    for typed in ("sub/inner.sh", "sub"):
        result = torvy("check", typed, cwd=root)
        text = plain(result)
        assert result.returncode == 1, text
        assert "submodule 'sub'" in text, text
