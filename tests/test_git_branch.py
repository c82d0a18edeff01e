"""`torvy branch`: listing, creating and switching branches in a real
repository, with and without a configured branch-name format."""

import pytest

from conftest import TORVY_YAML

GREEN_MAIN = "\x1b[32m* main\x1b[0m"


def set_format(repo, branch_format):
    (repo / ".torvy" / "torvy.yaml").write_text(
        TORVY_YAML + f"repo:\n  git:\n    branch_name_format: '{branch_format}'\n")


@pytest.fixture
def branches(git, clone):
    for name in ["feat/one", "feat/two", "fix/three", "four-wip"]:
        git("branch", name, cwd=clone)
    return clone


def head_ref(git, repo):
    return git("symbolic-ref", "HEAD", cwd=repo).stdout.strip()


@pytest.mark.parametrize("branch_format, args, shown", [
    (None, [], ["  feat/one", "  feat/two", "  fix/three", "  four-wip", GREEN_MAIN]),
    (None, ["f"], ["  feat/one", "  feat/two", "  fix/three", "  four-wip"]),
    (None, ["ai"], [GREEN_MAIN]),
    ("feat/${BRANCH_NAME}", [], ["  feat/one", "  feat/two"]),
    ("Feat/${BRANCH_NAME}", ["two"], ["  feat/two"]),
    ("feat/${BRANCH_NAME}", ["three"], []),
    ("feat/${BRANCH_NAME}", ["--all", "three"], ["  fix/three"]),
    ("feat/${BRANCH_NAME}", ["-a"],
     ["  feat/one", "  feat/two", "  fix/three", "  four-wip", GREEN_MAIN]),
    ("${BRANCH_NAME}-wip", [], ["  four-wip"]),
    ("f${EMAIL_USERNAME}${BRANCH_NAME}e", [], []),
    ("f${BRANCH_NAME}e", [], ["  feat/one", "  fix/three"]),
])
def test_listing(torvy, branches, branch_format, args, shown):
    if branch_format is not None:
        set_format(branches, branch_format)
    result = torvy("branch", *args, "--color", cwd=branches)
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(result.stdout.splitlines()) == sorted(shown)


def test_listing_without_colour_marks_the_current_branch_plainly(torvy, git, branches):
    git("switch", "-q", "feat/one", cwd=branches)
    result = torvy("branch", "one", "--color=false", cwd=branches)
    assert result.stdout == "* feat/one\n"


def test_checkout_creates_the_formatted_branch_at_head(torvy, git, branches):
    set_format(branches, "feat/${BRANCH_NAME}")
    head = git("rev-parse", "HEAD", cwd=branches).stdout
    result = torvy("branch", "-c", "Login", "--color=false", cwd=branches)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Created new branch feat/login and switched to it\n"
    assert head_ref(git, branches) == "refs/heads/feat/login"
    assert git("rev-parse", "HEAD", cwd=branches).stdout == head


def test_checkout_of_the_current_branch_changes_nothing(torvy, git, branches):
    result = torvy("branch", "--checkout", "main", "--color=false", cwd=branches)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Already on Branch main\n"
    assert head_ref(git, branches) == "refs/heads/main"


FIX_FORMAT = ("\u2716 Fix branch_name_format in the repo: git: block of .torvy/torvy.yaml: "
              "it must hold ${BRANCH_NAME} and may hold ${EMAIL_USERNAME} and "
              "${RIRURA_FIRST_NAME}\n")


@pytest.mark.parametrize("branch_format, args, fault", [
    ("feat/${BRANCH_NAME", [], "Branch format string is not properly formatted. "
                               "Mismatched '${' '}' tokens"),
    ("feat/${BRANCH_NAME", ["-c", "x"], "Branch format string is not properly formatted. "
                                        "Mismatched '${' '}' tokens"),
    ("${USER}/${BRANCH_NAME}", [], "Token type 'USER' not supported"),
    ("feat/${EMAIL_USERNAME}", ["-c", "x"], "Branch format string is not properly formatted. "
                                            "Must include at least the token ${BRANCH_NAME}"),
])
def test_a_bad_format_is_the_users_to_mend(torvy, git, branches, branch_format, args, fault):
    set_format(branches, branch_format)
    result = torvy("branch", *args, "--color=false", cwd=branches)
    # The configuration's fault, then where to mend it; no crash report.
    assert (result.returncode, result.stdout) == (1, f"\u2716 {fault}\n" + FIX_FORMAT)
    assert head_ref(git, branches) == "refs/heads/main"


@pytest.fixture
def other_branch(git, clone):
    """A branch "other" one commit ahead of main: README.md changed, other.txt added."""
    git("switch", "-q", "-c", "other", cwd=clone)
    (clone / "README.md").write_text("other\n")
    (clone / "other.txt").write_text("other\n")
    git("add", "README.md", "other.txt", cwd=clone)
    git("commit", "-q", "-m", "other", cwd=clone)
    git("switch", "-q", "main", cwd=clone)
    return clone


def tracked_status(git, repo):
    return git("status", "--porcelain", "--untracked-files=no", cwd=repo).stdout


def test_switch_checks_out_the_branch_and_keeps_unrelated_changes(torvy, git, other_branch):
    repo = other_branch
    (repo / "notes.txt").write_text("untracked\n")
    # The same on both branches, so switching does not touch it.
    (repo / ".torvy" / "torvy.yaml").write_text(TORVY_YAML + "# local\n")
    result = torvy("branch", "-c", "other", "--color=false", cwd=repo)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Switched to Branch other\n"
    assert head_ref(git, repo) == "refs/heads/other"
    # The branch's files are there, index included; the local edit stays.
    assert (repo / "README.md").read_text() == "other\n"
    assert (repo / "other.txt").read_text() == "other\n"
    assert (repo / "notes.txt").read_text() == "untracked\n"
    assert tracked_status(git, repo) == " M .torvy/torvy.yaml\n"


def test_switch_refuses_to_overwrite_local_changes(torvy, git, other_branch):
    repo = other_branch
    (repo / "README.md").write_text("local edit\n")
    result = torvy("branch", "-c", "other", "--color=false", cwd=repo)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout == (
        "✖ Your local changes to README.md would be overwritten by switching to "
        "Branch other; commit or stash them first\n")
    assert head_ref(git, repo) == "refs/heads/main"
    assert (repo / "README.md").read_text() == "local edit\n"
    assert not (repo / "other.txt").exists()
    assert tracked_status(git, repo) == " M README.md\n"


def test_switch_to_a_branch_on_the_same_commit_keeps_every_change(torvy, git, branches):
    (branches / "README.md").write_text("local edit\n")
    result = torvy("branch", "-c", "feat/one", "--color=false", cwd=branches)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == "✔ Switched to Branch feat/one\n"
    assert head_ref(git, branches) == "refs/heads/feat/one"
    assert (branches / "README.md").read_text() == "local edit\n"


def test_prompt_asks_again_until_one_word(torvy, git, clone):
    result = torvy("branch", "-c", "--color=false", cwd=clone, input="two words\n\nnew-name\n")
    assert result.returncode == 0, result.stdout + result.stderr
    hint = "  Branch name must be a non-empty string without any spaces\n\n"
    assert result.stdout == (
        "→ Branch name: " + hint + "→ Branch name: " + hint + "→ Branch name: "
        "✔ Created new branch new-name and switched to it\n")
    assert head_ref(git, clone) == "refs/heads/new-name"


def test_prompt_at_end_of_input_ends_the_command(torvy, git, clone):
    result = torvy("branch", "-c", "--color=false", cwd=clone, input="")
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stdout.startswith("→ Branch name: \n✖ "), result.stdout
    assert "the input has ended" in result.stdout
    assert head_ref(git, clone) == "refs/heads/main"


@pytest.mark.parametrize("name, message", [
    ("HEAD", "'HEAD' is not a valid branch name"),
    ("-bad", "'-bad' is not a valid branch name"),
    ("a..b", "cannot locate local branch 'a..b'"),
])
def test_names_libgit2_refuses(torvy, git, clone, name, message):
    result = torvy("branch", "-c", "--color=false", "--", name, cwd=clone)
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stdout.startswith("✖ ") and message in result.stdout, result.stdout
    assert head_ref(git, clone) == "refs/heads/main"
    assert git("branch", "--list", cwd=clone).stdout == "* main\n"
