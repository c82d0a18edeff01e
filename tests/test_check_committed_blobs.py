"""A checked commit is read as git holds it: a pushed file is its blob, not
whatever the work tree has at its path (a link, another file); whether git
ignores or LFS stores it comes from the checked tree, and ignore rules keep
out only untracked files. Each case runs through `torvy check --commit-ref`
and through a real `git push` to a bare remote with `torvy init -y` hooks."""

import json
import os

import pytest

from test_git_hooks import hooked, initialised  # noqa: F401 (fixtures)

BAD = "#!/bin/bash\necho $1\n"
CLEAN = '#!/bin/bash\necho "$1"\n'
# An extensionless script, typed by its first line.
SH_TOOL = "#!/bin/sh\necho $1\n"
LFS_POINTER = ("version https://git-lfs.github.com/spec/v1\n"
               "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
               "size 12345\n")


def on_main(repo, files, *, force=()):
    """Commits `files` (path to text, or to ("link", target)) on main."""
    write(repo, files)
    repo.git("add", "-A", check=True)
    for path in force:
        repo.git("add", "-f", path, check=True)
    repo.git("commit", "-qm", "main", "--no-verify", check=True)


def write(repo, files):
    for path, text in files.items():
        full = repo.root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        if full.is_symlink() or full.exists():
            full.unlink()
        if isinstance(text, tuple):
            os.symlink(text[1], full)
        else:
            full.write_text(text)


def branch(repo, files, *, force=()):
    """Commits `files` on a new branch x off main, then checks main out."""
    repo.git("checkout", "-qb", "x", "main", check=True)
    on_main(repo, files, force=force)
    repo.git("checkout", "-q", "main", check=True)


def link_over_pushed_file(target):
    def setup(repo):
        branch(repo, {"gsz.sh": BAD})
        # Untracked on main, where x has its file.
        outside = repo.tmp_path / "clean.sh"
        outside.write_text(CLEAN)
        os.symlink(target or outside, repo.root / "gsz.sh")
        return [("gsz.sh", 2, "SC2086")]
    return setup


def tracked_link_replaced_by_a_file(repo):
    # The link's target holds the flagged line too, muted there: only the
    # pushed file is read, and nothing of the link stands for its older self.
    on_main(repo, {"old.sh": "#!/bin/bash\n# shellcheck disable=SC2086\necho $1\n",
                   "lnk.sh": ("link", "old.sh")})
    branch(repo, {"lnk.sh": BAD})
    assert (repo.root / "lnk.sh").is_symlink()
    return [("lnk.sh", 2, "SC2086")]


def lfs_attribute_without_lfs(repo):
    # git-lfs is not configured: git stores the script as it is.
    on_main(repo, {".gitattributes": "gl*.sh filter=lfs\n"})
    branch(repo, {"gl1.sh": BAD})
    return [("gl1.sh", 2, "SC2086")]


def lfs_attribute_only_in_the_work_tree(repo):
    branch(repo, {"gl1.sh": BAD})
    # Set up after the commit, as a later `git lfs install` would: the
    # branch's own tree has no such attribute and stores the script itself.
    write(repo, {".gitattributes": "gl*.sh filter=lfs\n"})
    for key in ["clean", "smudge"]:
        repo.git("config", f"filter.lfs.{key}", "cat", check=True)
    return [("gl1.sh", 2, "SC2086")]


def lfs_pointer_without_attribute(repo):
    # Committed where the attribute lived outside the tree: still a pointer,
    # nothing a linter can read.
    branch(repo, {"gl2.sh": LFS_POINTER, "gl3.sh": BAD})
    return [("gl3.sh", 2, "SC2086")], ["gl2.sh"]


def tracked_file_under_an_ignore_rule(repo):
    on_main(repo, {".gitignore": "build/\n"})
    branch(repo, {"build/gign.sh": BAD}, force=["build/gign.sh"])
    return [("build/gign.sh", 2, "SC2086")]


def ignore_rule_of_the_checked_branch(repo):
    # main ignores every file named tool; x only the one at its root.
    on_main(repo, {".gitignore": "tool\n"})
    branch(repo, {".gitignore": "/tool\n", "sub/tool": SH_TOOL})
    return [("sub/tool", 2, "SC2086")]


def outcome(setup, repo):
    """The new issues a case's commit x must report, and the paths it must
    not report at all."""
    expected = setup(repo)
    return expected if isinstance(expected, tuple) else (expected, [])


CASES = {
    "link-to-a-clean-file": link_over_pushed_file(None),
    "link-to-dev-zero": link_over_pushed_file("/dev/zero"),
    "tracked-link-replaced": tracked_link_replaced_by_a_file,
    "lfs-attribute-without-lfs": lfs_attribute_without_lfs,
    "lfs-attribute-only-in-work-tree": lfs_attribute_only_in_the_work_tree,
    "lfs-pointer": lfs_pointer_without_attribute,
    "tracked-and-ignored": tracked_file_under_an_ignore_rule,
    "ignore-rule-of-the-branch": ignore_rule_of_the_checked_branch,
}


def new_issues(result):
    text = result.stdout + result.stderr
    assert "Internal Error" not in text, text
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    return sorted((i["file"], int(i.get("line", 0)), i.get("code", ""))
                  for i in state.get("issues", [])
                  if i.get("issueClass") == "ISSUE_CLASS_NEW")


@pytest.mark.parametrize("case", CASES)
def test_a_checked_commit_is_read_as_git_holds_it(initialised, case):
    expected, _ = outcome(CASES[case], initialised)
    result = initialised.torvy("check", "--output=json", "--no-progress",
                               "--commit-ref", "x")
    assert new_issues(result) == expected, result.stdout + result.stderr
    assert result.returncode == 1, result.stdout + result.stderr


@pytest.mark.parametrize("case", CASES)
def test_a_push_is_checked_as_git_holds_it(initialised, case):
    expected, unreported = outcome(CASES[case], initialised)
    result = initialised.git("push", "origin", "x")
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "Push blocked by git hook 'torvy-check-pre-push'" in output
    for path, line, code in expected:
        assert f"{path}:{line}" in output and code in output, output
    assert "Found no applicable linters" not in output
    for path in unreported:
        assert path not in output, output
    assert initialised.git("ls-remote", str(initialised.bare), "x").stdout == ""


@pytest.mark.parametrize("files, force, expected", [
    ({".gitignore": "build/\n", "build/gign.sh": BAD}, ["build/gign.sh"],
     [("build/gign.sh", 2, "SC2086")]),
    ({".gitattributes": "gl*.sh filter=lfs\n", "gl1.sh": BAD}, [],
     [("gl1.sh", 2, "SC2086")]),
    ({"gl2.sh": LFS_POINTER}, [], []),
], ids=["tracked-and-ignored", "lfs-attribute-without-lfs", "lfs-pointer"])
def test_the_work_tree_check_reads_what_git_tracks(initialised, files, force, expected):
    write(initialised, files)
    initialised.git("add", "-A", check=True)
    for path in force:
        initialised.git("add", "-f", path, check=True)
    result = initialised.torvy("check", "--output=json", "--no-progress")
    assert new_issues(result) == expected, result.stdout + result.stderr
    assert result.returncode == (1 if expected else 0), result.stdout + result.stderr
