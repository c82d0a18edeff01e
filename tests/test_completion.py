"""Shell completion candidates ("--bash-complete=WORD" then the words typed)
over the program's real command tree."""

import pytest

PREVIEW = {"TORVY_CLI_VISIBILITY": "preview"}
# "--output" is a hidden flag below this level.
HIDDEN = {"TORVY_CLI_VISIBILITY": "hidden"}


def complete(torvy, cwd, word, *words, env=None):
    result = torvy(f"--bash-complete={word}", *words, cwd=cwd, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    # Candidates are joined by line feeds, with none after the last.
    assert not result.stdout.endswith("\n"), repr(result.stdout)
    return result.stdout.split("\n") if result.stdout else []


@pytest.fixture
def branched(git, clone, tmp_path, remote):
    """A clone with local branches and remote ones from a pushed branch."""
    git("branch", "feat/local", cwd=clone)
    git("branch", "fix/local", cwd=clone)
    git("push", "-q", "origin", "main:feat/remote", cwd=clone)
    git("fetch", "-q", cwd=clone)
    return clone


ALL_BRANCHES = ["feat/local", "fix/local", "main", "origin/HEAD", "origin/feat/remote",
                "origin/main"]


@pytest.mark.parametrize("word, expected", [
    ("", ALL_BRANCHES),
    ("fe", ["feat/local"]),
    ("origin/", ["origin/HEAD", "origin/feat/remote", "origin/main"]),
    ("nothing", []),
])
def test_branch_names_local_and_remote(torvy, git, branched, word, expected):
    words = ["branch", word] if word else ["branch"]
    assert sorted(complete(torvy, branched, word, *words)) == expected
    # What git itself lists, remote names with their remote in front.
    refs = git("for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes",
               cwd=branched).stdout.split()
    names = [r.removeprefix("refs/heads/").removeprefix("refs/remotes/") for r in refs]
    assert sorted(names) == ALL_BRANCHES


def test_branch_completion_outside_a_repository_fails(torvy, tmp_path):
    result = torvy("--bash-complete=", "branch", cwd=tmp_path)
    assert result.returncode == 2
    assert "could not find repository" in result.stdout


def test_subcommand_names_and_visibility(torvy, clone):
    names = complete(torvy, clone, "")
    # Preview commands and hidden options stay out at the default level.
    assert "config" in names and "plugins" in names
    assert "branch" not in names and "pull" not in names
    assert not {"--bash-complete", "--bash-complete=", "--allow-daemon-start="} & set(names)
    preview = complete(torvy, clone, "", env=PREVIEW)
    assert {"branch", "commit", "push", "clone", "pull"} <= set(preview)
    assert complete(torvy, clone, "pu", env=PREVIEW) == ["push", "pull"]  # registration order


def test_a_subcommand_name_completes_what_follows_it(torvy, clone):
    candidates = complete(torvy, clone, "branch", env=PREVIEW)
    assert "branch" not in candidates
    assert {"--checkout", "--all", "--help"} <= set(candidates)
    # Options of the root are not the subcommand's.
    assert "--ci" not in candidates


@pytest.mark.parametrize("word, expected", [
    ("--out", ["--output=json", "--output=proto", "--output=text", "--output-file="]),
    ("--output=p", ["--output=proto", "--output-file="]),
    ("-o=t", ["-o=text"]),
])
def test_output_values(torvy, clone, word, expected):
    # Offered at every level, as the help lists the options at every level.
    assert complete(torvy, clone, word, env=HIDDEN) == expected
    assert complete(torvy, clone, word) == expected


def test_given_options_are_not_offered_again(torvy, clone):
    assert "--ci" in complete(torvy, clone, "--c")
    offered = complete(torvy, clone, "--c", "--ci")
    assert "--ci" not in offered
    assert {"--ci-progress", "--color"} <= set(offered)
    # An option with a short and a long name is offered once, by the long one.
    offered = complete(torvy, clone, "-")
    assert offered.count("--verbose") == 1 and "-v" not in offered


def test_malformed_line_still_completes(torvy, clone):
    result = torvy("--bash-complete=pl", "--nope", cwd=clone)
    assert result.stdout == "plugins"
    assert result.returncode == 109
