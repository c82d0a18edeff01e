"""Hold-the-line across renames: a file that git pairs with an older path (a
move, a move with edits, a moved directory, a copy) is compared with its older
self, so only what the change introduced is new; files git does not pair keep
all their issues as new. Through `torvy check` with the real shellcheck, in
both hold-the-line modes."""

import json

import pytest

# SC2086 on line 2, SC2034 on line 3 (an unused variable).
OLD = "#!/bin/bash\necho $1\nunused=1\n"
# The same script with a line added at the top and a new SC2086 at the end.
EDITED = "#!/bin/bash\n# moved\necho $1\nunused=1\necho $2\n"
OTHER = "#!/bin/bash\nprintf '%s' $3\n"
# Enough lines that a one-line edit stays above git's 50 % similarity.
LONG = "#!/bin/bash\n" + "".join(f'echo "line {n}"\n' for n in range(12)) + "echo $1\n"


def config(mode):
    return f"version: 0.1\nlint:\n  enabled: [shellcheck]\n  hold_the_line_mode: {mode}\n"


def new_issues(torvy, root):
    result = torvy("check", "--output=json", "--no-progress", "--upstream=main", cwd=root)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    last = result.stdout.strip().splitlines()[-1]
    state = json.loads(last[last.index("{"):])
    issues = sorted((i["file"], int(i.get("line", 0)), i.get("code", ""))
                    for i in state.get("issues", [])
                    if i.get("issueClass") == "ISSUE_CLASS_NEW")
    assert (result.returncode == 1) == bool(issues), result.stdout
    return issues


@pytest.fixture(params=["line", "word"])
def repo(request, tmp_path, git, torvy):
    root = tmp_path / "repo"
    (root / ".torvy").mkdir(parents=True)
    (root / ".torvy" / "torvy.yaml").write_text(config(request.param))
    (root / "a.sh").write_text(OLD)
    (root / "lib").mkdir()
    (root / "lib" / "one.sh").write_text(OLD)
    (root / "lib" / "two.sh").write_text(OTHER)
    (root / "long.sh").write_text(LONG)
    git("init", "-q", "-b", "main", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "initial", cwd=root)
    git("checkout", "-q", "-b", "topic", cwd=root)
    yield root
    torvy("daemon", "shutdown", cwd=root)


def commit(git, root, message="change"):
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", message, cwd=root)


def test_a_moved_file_keeps_its_existing_issues(torvy, git, repo):
    git("mv", "a.sh", "b.sh", cwd=repo)
    commit(git, repo)
    assert new_issues(torvy, repo) == []


def test_a_move_not_yet_staged_keeps_its_existing_issues(torvy, git, repo):
    (repo / "a.sh").rename(repo / "b.sh")
    assert new_issues(torvy, repo) == []


def test_a_moved_and_edited_file_reports_only_the_edit(torvy, git, repo):
    git("mv", "a.sh", "b.sh", cwd=repo)
    (repo / "b.sh").write_text(EDITED)
    commit(git, repo)
    assert new_issues(torvy, repo) == [("b.sh", 5, "SC2086")]


def test_a_moved_directory_keeps_its_existing_issues(torvy, git, repo):
    git("mv", "lib", "src", cwd=repo)
    commit(git, repo)
    assert new_issues(torvy, repo) == []


def test_a_copy_of_a_changed_file_keeps_the_issues_it_had(torvy, git, repo):
    # git pairs a copy with its source when the change also touches the
    # source (`git diff -C`).
    (repo / "copy.sh").write_text(LONG)
    (repo / "long.sh").write_text(LONG + 'echo "finished"\n')
    commit(git, repo)
    assert new_issues(torvy, repo) == []


def test_unpaired_files_keep_all_their_issues_new(torvy, git, repo):
    # A deleted file and an unrelated new one of the same shape are not a
    # rename: too little is alike.
    git("rm", "-q", "lib/two.sh", cwd=repo)
    (repo / "lib" / "three.sh").write_text("#!/bin/bash\nset -u\ncd $4 || exit\nls $6\n")
    commit(git, repo)
    assert new_issues(torvy, repo) == [("lib/three.sh", 3, "SC2086"),
                                       ("lib/three.sh", 4, "SC2086")]


def test_a_commit_ref_check_of_a_move_keeps_existing_issues(torvy, git, repo):
    git("mv", "a.sh", "b.sh", cwd=repo)
    commit(git, repo)
    result = torvy("check", "--output=json", "--no-progress", "--upstream=main",
                   "--commit-ref", "HEAD", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
