"""`torvy commit`: staging every change, the pre-commit actions and the
commit itself, in real repositories cloned from a local bare remote."""

import subprocess
from pathlib import Path

import pytest

from conftest import TORVY_YAML
from test_git_hooks import hooks_yaml

# Nothing may leave the machine.
LOCAL_ONLY = {
    "TORVY_API_ADDRESS": "127.0.0.1:1",
    "TORVY_GITHUB_API_URL": "http://127.0.0.1:1",
    "TORVY_GITHUB_URL": "http://127.0.0.1:1",
    "TORVY_SENTRY": "off",
}

SUMMARY_RULE = "------------------\n"


def set_up(git, repo):
    """A clone as a set-up repository has it: git's identity configured, and
    the program's own entries in .torvy ignored."""
    git("config", "user.name", "Dev", cwd=repo)
    git("config", "user.email", "dev@example.com", cwd=repo)
    (repo / ".torvy" / ".gitignore").write_text("*\n!torvy.yaml\n!.gitignore\n")
    git("add", ".torvy/.gitignore", cwd=repo)
    git("commit", "-q", "-m", "ignore generated entries", cwd=repo)
    return repo


@pytest.fixture
def work(git, clone):
    return set_up(git, clone)


@pytest.fixture
def commit(torvy):
    """Runs `torvy commit` without colour."""

    def _commit(*args, cwd, input=None, env=None):
        return torvy("commit", "--color=false", *args, cwd=cwd, input=input,
                     env=LOCAL_ONLY | (env or {}))

    return _commit


def configure(git, repo, text):
    """Commits .torvy/torvy.yaml with `text`, so it is no change of the test's."""
    (repo / ".torvy" / "torvy.yaml").write_text(text)
    git("add", ".torvy/torvy.yaml", cwd=repo)
    git("commit", "-q", "-m", "configure", cwd=repo)


def repo_git(lines):
    return TORVY_YAML + "repo:\n  git:\n" + "".join(f"    {line}\n" for line in lines)


def head(git, repo, rev="HEAD"):
    return git("rev-parse", rev, cwd=repo).stdout.strip()


def committed_files(git, repo, rev="HEAD"):
    """The name-status lines of `rev` against its first parent."""
    return git("diff", "--name-status", f"{rev}^1", rev, cwd=repo).stdout


def status(git, repo):
    return git("status", "--porcelain", cwd=repo).stdout


def test_every_kind_of_change_is_committed_and_listed_in_path_order(git, commit, work):
    for name in ["a.txt", "b.txt", "c.txt"]:
        (work / name).write_text(f"{name}\n")
    git("add", ".", cwd=work)
    git("commit", "-q", "-m", "files", cwd=work)
    (work / "a.txt").unlink()
    (work / "b.txt").write_text("changed\n")
    (work / "c.txt").write_text("staged\n")
    git("add", "c.txt", cwd=work)
    (work / "c.txt").write_text("changed after staging\n")
    (work / "sub").mkdir()
    (work / "sub" / "d.txt").write_text("new\n")
    before = head(git, work)

    result = commit("-m", "all of it", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ("✔ Committed 4 files\n" + SUMMARY_RULE +
                             "D a.txt\nM b.txt\nS c.txt\nA sub/d.txt\n")
    assert head(git, work, "HEAD^") == before
    assert git("log", "-1", "--format=%s|%an|%ae", cwd=work).stdout == \
        "all of it|Dev|dev@example.com\n"
    assert committed_files(git, work) == "D\ta.txt\nM\tb.txt\nM\tc.txt\nA\tsub/d.txt\n"
    # The staged form went in; the later edit stays in the work tree.
    assert git("show", "HEAD:c.txt", cwd=work).stdout == "staged\n"
    assert status(git, work) == " M c.txt\n"


def test_nothing_to_commit_runs_no_action(git, commit, work):
    configure(git, work, hooks_yaml(("mark", "touch ${workspace}/ran.txt", ["pre-commit"])))
    before = head(git, work)
    result = commit("-m", "nothing", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Already up-to-date.\n"
    assert head(git, work) == before
    assert not (work / "ran.txt").exists()


@pytest.mark.parametrize("domains, email, refusal", [
    (["example.com"], "dev@example.com", None),
    (["example.com"], "dev@Example.com", "does not match an approved domain for this repo"),
    (["example.com"], "dev@sub.example.com", "does not match an approved domain for this repo"),
    (["example.com", "other.org"], "dev@other.org", None),
    (["example.com"], "dev.example.com", "is not a valid email address"),
    # The domain is everything after the first "@".
    (["b@example.com"], "a@b@example.com", None),
    (["example.com"], "a@b@example.com", "does not match an approved domain for this repo"),
    ([], "no-at-sign", None),
])
def test_email_domain_rule(git, commit, work, domains, email, refusal):
    listed = "[" + ", ".join(f"'{d}'" for d in domains) + "]"
    configure(git, work, repo_git([f"allowed_user_email_domains: {listed}"]))
    git("config", "user.email", email, cwd=work)
    (work / "new.txt").write_text("new\n")
    before = head(git, work)
    result = commit("-m", "x", cwd=work)
    if refusal is None:
        assert result.returncode == 0, result.stdout + result.stderr
        assert head(git, work, "HEAD^") == before
        assert git("log", "-1", "--format=%ae", cwd=work).stdout == email + "\n"
    else:
        assert result.returncode == 1
        assert result.stdout == f"✖ Your git configured email '{email}' {refusal}\n"
        assert head(git, work) == before
        assert status(git, work) == "?? new.txt\n"


def test_identity_must_be_configured(git, commit, clone):
    # The isolated home has no git configuration at all.
    (clone / "new.txt").write_text("new\n")
    before = head(git, clone)
    result = commit("-m", "x", cwd=clone)
    assert result.returncode == 1
    assert result.stdout == "✖ Your git 'email' and 'name' are not propertly configured\n"
    assert head(git, clone) == before


def test_bare_repository_is_refused(git, commit, remote):
    (remote / ".torvy").mkdir()
    (remote / ".torvy" / "torvy.yaml").write_text(TORVY_YAML)
    git("config", "user.name", "Dev", cwd=remote)
    git("config", "user.email", "dev@example.com", cwd=remote)
    before = head(git, remote)
    result = commit("-m", "x", cwd=remote)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == "✖ Cannot commit to bare repository\n"
    assert head(git, remote) == before


def test_set_up_directory_without_git_is_no_repository(commit, tmp_path):
    plain = tmp_path / "plain"
    (plain / ".torvy").mkdir(parents=True)
    (plain / ".torvy" / "torvy.yaml").write_text(TORVY_YAML)
    result = commit("-m", "x", cwd=plain)
    assert result.returncode == 2
    assert f"could not find repository from '{plain}'" in result.stdout
    assert not (plain / ".git").exists()


BIG = 101 * 1024      # 101 kb: above a threshold of 100
EDGE = BIG - 1        # 100 kb once the remainder is dropped
QUESTION = "→ big.bin is 101kb, are you sure you want to commit this file: "
BAD_ANSWER = "  Error parsing your input\n\n"


@pytest.mark.parametrize("answers, asked, committed", [
    ("yes\n", QUESTION, True),
    ("Y\n", QUESTION, True),
    ("1\n", QUESTION, True),
    ("no\n", QUESTION, False),
    ("OFF\n", QUESTION, False),
    ("perhaps\nn\n", QUESTION + BAD_ANSWER + QUESTION, False),
])
def test_large_new_files_need_a_yes(git, commit, work, answers, asked, committed):
    configure(git, work, repo_git(["new_files_warning_threshold_kb: 100"]))
    (work / "big.bin").write_bytes(b"x" * BIG)
    (work / "edge.bin").write_bytes(b"x" * EDGE)
    result = commit("-m", "sizes", cwd=work, input=answers)
    assert result.returncode == 0, result.stdout + result.stderr
    if committed:
        summary = "✔ Committed 2 files\n" + SUMMARY_RULE + "A big.bin\nA edge.bin\n"
        assert committed_files(git, work) == "A\tbig.bin\nA\tedge.bin\n"
        assert status(git, work) == ""
    else:
        summary = "✔ Committed 1 files\n" + SUMMARY_RULE + "A edge.bin\n"
        assert committed_files(git, work) == "A\tedge.bin\n"
        assert status(git, work) == "?? big.bin\n"
    assert result.stdout == asked + summary


def test_large_file_question_without_an_answer_ends_the_command(git, commit, work):
    configure(git, work, repo_git(["new_files_warning_threshold_kb: 100"]))
    (work / "big.bin").write_bytes(b"x" * BIG)
    (work / "small.txt").write_text("small\n")
    before = head(git, work)
    result = commit("-m", "sizes", cwd=work, input="")
    assert result.returncode == 2
    assert result.stdout.startswith(QUESTION + "\n")
    assert "input has ended" in result.stdout + result.stderr
    assert head(git, work) == before
    # Nothing was staged on the way.
    assert status(git, work) == "?? big.bin\n?? small.txt\n"


def test_threshold_zero_asks_nothing(git, commit, work):
    (work / "big.bin").write_bytes(b"x" * BIG * 4)
    result = commit("-m", "big", cwd=work, input="")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Committed 1 files\n" + SUMMARY_RULE + "A big.bin\n"


LFS_ATTRIBUTES = """\
*.bin filter=lfs diff=lfs merge=lfs -text
media/** filter=lfs
keep.bin -filter
*.txt filter=other
"""


def test_only_files_that_lfs_filters_are_skipped(git, commit, work):
    (work / ".gitattributes").write_text(LFS_ATTRIBUTES)
    (work / "logo.png").write_bytes(b"\x89PNG old")
    (work / "gone.png").write_bytes(b"\x89PNG gone")
    git("add", ".", cwd=work)
    git("commit", "-q", "-m", "attributes", cwd=work)
    paths = ["data.bin", "keep.bin", "media/clip.mov", "media/sub/a.gif",
             "notes.txt", "new.png", "logo.png"]
    for path in paths:
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_bytes(b"content of " + path.encode())
    (work / "gone.png").unlink()
    check_attr = git("check-attr", "filter", "--", *paths, cwd=work).stdout
    lfs = sorted(line.split(":")[0] for line in check_attr.splitlines()
                 if line.endswith(": filter: lfs"))
    assert lfs == ["data.bin", "media/clip.mov", "media/sub/a.gif"]

    result = commit("-m", "media", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(result.stderr.splitlines()) == [
        f"Skipping LFS-managed file: {path}" for path in lfs]
    assert result.stdout == ("✔ Committed 5 files\n" + SUMMARY_RULE +
                             "D gone.png\nA keep.bin\nM logo.png\nA new.png\nA notes.txt\n")
    assert status(git, work) == "?? data.bin\n?? media/\n"


def test_change_of_lfs_files_only_is_nothing_to_commit(git, commit, work):
    (work / ".gitattributes").write_text("*.psd filter=lfs\n")
    git("add", ".gitattributes", cwd=work)
    git("commit", "-q", "-m", "attributes", cwd=work)
    (work / "art.psd").write_bytes(b"layers")
    result = commit("-m", "art", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Already up-to-date.\n"
    assert result.stderr == "Skipping LFS-managed file: art.psd\n"


def test_merge_with_a_resolved_conflict_records_both_parents(git, commit, work):
    git("switch", "-q", "-c", "topic", cwd=work)
    (work / "README.md").write_text("topic\n")
    (work / "topic.txt").write_text("topic\n")
    git("add", ".", cwd=work)
    git("commit", "-q", "-m", "topic", cwd=work)
    topic = head(git, work)
    git("switch", "-q", "main", cwd=work)
    (work / "README.md").write_text("main\n")
    git("commit", "-q", "-am", "main", cwd=work)
    main = head(git, work)
    merge = git("merge", "topic", cwd=work, check=False)
    assert merge.returncode != 0 and "CONFLICT" in merge.stdout
    (work / "README.md").write_text("both\n")

    result = commit("-m", "merge topic", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ("✔ Committed 2 files\n" + SUMMARY_RULE +
                             "M README.md\nS topic.txt\n")
    assert git("log", "-1", "--format=%P", cwd=work).stdout.split() == [main, topic]
    assert not (work / ".git" / "MERGE_HEAD").exists()
    assert git("show", "HEAD:README.md", cwd=work).stdout == "both\n"
    assert status(git, work) == ""


def test_commit_during_a_rebase_keeps_the_rebase_going(git, commit, work):
    for name in ["one", "two"]:
        (work / f"{name}.txt").write_text(f"{name}\n")
        git("add", ".", cwd=work)
        git("commit", "-q", "-m", name, cwd=work)
    stop = git("-c", "sequence.editor=sed -i 1s/^pick/edit/", "-c", "core.editor=true",
               "rebase", "-i", "HEAD~2",
               cwd=work, check=False)
    assert stop.returncode == 0, stop.stderr
    assert (work / ".git" / "rebase-merge").is_dir()
    (work / "extra.txt").write_text("extra\n")

    result = commit("-m", "extra", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (work / ".git" / "rebase-merge").is_dir()
    done = git("-c", "core.editor=true", "rebase", "--continue", cwd=work, check=False)
    assert done.returncode == 0, done.stderr
    assert git("log", "--format=%s", "-4", cwd=work).stdout == (
        "two\nextra\none\nignore generated entries\n")


def test_failing_action_blocks_the_commit_and_keeps_the_stage(git, commit, work):
    configure(git, work, hooks_yaml(("guard", "exit 3", ["pre-commit"])))
    (work / "README.md").write_text("changed\n")
    (work / "new.txt").write_text("new\n")
    before = head(git, work)
    result = commit("-m", "blocked", cwd=work)
    assert result.returncode == 1
    assert "Commit blocked by git hook 'guard'" in result.stdout
    assert head(git, work) == before
    assert status(git, work) == "M  README.md\nA  new.txt\n"

    skipped = commit("-n", "-m", "anyway", cwd=work)
    assert skipped.returncode == 0, skipped.stdout + skipped.stderr
    assert "guard" not in skipped.stdout
    assert skipped.stdout == ("✔ Committed 2 files\n" + SUMMARY_RULE +
                              "S README.md\nS new.txt\n")
    assert head(git, work, "HEAD^") == before


def test_actions_see_the_index_and_their_staged_fixes_are_committed(git, commit, work, tmp_path):
    seen = tmp_path / "seen.txt"
    configure(git, work, hooks_yaml((
        "fixer",
        f"echo ${{env.GIT_INDEX_FILE}} > {seen}; "
        "echo fixed > ${workspace}/fix.txt; git -C ${workspace} add fix.txt",
        ["pre-commit"])))
    (work / "new.txt").write_text("new\n")
    result = commit("-m", "with fix", cwd=work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert seen.read_text() == f"{work / '.git' / 'index'}\n"
    assert committed_files(git, work) == "A\tfix.txt\nA\tnew.txt\n"
    assert result.stdout.endswith("✔ Committed 1 files\n" + SUMMARY_RULE + "A new.txt\n")


def test_linked_work_tree_commits_on_its_own_branch(git, commit, work, tmp_path):
    seen = tmp_path / "seen.txt"
    configure(git, work, hooks_yaml(
        ("where", f"echo ${{env.GIT_INDEX_FILE}} > {seen}", ["pre-commit"])))
    linked = tmp_path / "linked"
    git("worktree", "add", "-q", "-b", "side", str(linked), cwd=work)
    (linked / "side.txt").write_text("side\n")
    main_before = head(git, work)

    result = commit("-m", "side", cwd=linked)
    assert result.returncode == 0, result.stdout + result.stderr
    assert seen.read_text() == f"{work / '.git' / 'worktrees' / 'linked' / 'index'}\n"
    assert committed_files(git, linked) == "A\tside.txt\n"
    assert head(git, work, "side^") == main_before
    assert head(git, work) == main_before
