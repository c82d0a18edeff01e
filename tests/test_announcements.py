"""`torvy show-announcements`: announcements in commit messages shown when
real git operations bring the commits in, through actions on git hooks."""

import re
import shlex
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from test_git_hooks import CLI_VERSION, HookRepo, hooks_yaml

SGR = re.compile(r"\x1b\[[0-9;]*m")


def boxes(output):
    """(title row, author row) of every box printed, without styles."""
    rows = SGR.sub("", output).split("\n")
    found = []
    for i, row in enumerate(rows):
        if row == "  ANNOUNCEMENT  ":
            found.append((rows[i + 2], rows[i + 3]))
    return found


class AnnounceRepo(HookRepo):
    def commit_message(self, name, message):
        (self.root / name).write_text(name + "\n")
        self.git("add", name, check=True)
        self.git("commit", "-q", "-m", message, check=True)
        return self.git("rev-parse", "--short=9", "HEAD").stdout.strip()


@pytest.fixture
def announce(tmp_path, repo, torvy_binary):
    announce = AnnounceRepo(tmp_path, repo, torvy_binary)
    announce.configure(f"version: 0.1\ncli:\n  version: {CLI_VERSION}\n")
    return announce


def test_since_shows_newest_first_one_box_per_commit(announce):
    base = announce.git("rev-parse", "HEAD").stdout.strip()
    first = announce.commit_message("a.txt", "Add a\n\n/torvy announce First news\nRead me.")
    announce.commit_message("b.txt", "Plain commit")
    second = announce.commit_message("c.txt", "/torvy announcement\nBody only")
    result = announce.torvy("show-announcements", "since", base)
    assert result.returncode == 0, result.stderr
    found = boxes(result.stdout)
    assert [title.split(" (")[0] for title, _ in found] == ["Announcement", "First news"]
    assert found[0][0].endswith(f" - {second})") and found[1][0].endswith(f" - {first})")
    assert found[0][1] == "Test - test@example.com"
    # Piped: five rows a box, so the body is not printed.
    assert "Read me." not in result.stdout

    # A commit that is not an ancestor of HEAD gives an empty range.
    announce.git("checkout", "-q", "-b", "side", base, check=True)
    side = announce.commit_message("s.txt", "Side work")
    announce.git("checkout", "-q", "main", check=True)
    result = announce.torvy("show-announcements", "since", side)
    assert result.returncode == 0 and result.stdout == ""


def test_since_with_an_unknown_revision_fails(announce):
    result = announce.torvy("show-announcements", "since", "no-such-commit")
    assert result.returncode != 0
    assert "no-such-commit" in result.stdout + result.stderr


def test_pull_shows_the_announcement_through_the_post_merge_action(announce, tmp_path):
    bare = tmp_path / "origin.git"
    announce.git("init", "-q", "--bare", "-b", "main", str(bare), check=True)
    announce.git("remote", "add", "origin", str(bare), check=True)
    announce.configure(hooks_yaml(("news", "torvy show-announcements post-merge",
                                   ["post-merge"])))
    announce.git("add", ".torvy", check=True)
    announce.git("commit", "-q", "-m", "set up", check=True)
    announce.git("push", "-q", "origin", "main", check=True)
    other = tmp_path / "other"
    announce.git("clone", "-q", str(bare), str(other), check=True)
    (other / "new.txt").write_text("new\n")
    announce.git("add", "new.txt", cwd=other, check=True)
    announce.git("commit", "-q", "-m", "/torvy announce Caches moved\nRun sync.",
                 cwd=other, check=True)
    announce.git("push", "-q", "origin", "main", cwd=other, check=True)

    assert announce.torvy("git-hooks", "sync").returncode == 0
    result = announce.git("pull", "-q", "--ff-only", "origin", "main")
    assert result.returncode == 0, result.stderr
    (title, author), = boxes(result.stdout + result.stderr)
    assert title.startswith("Caches moved (") and author == "Test - test@example.com"


def test_checkout_and_rebase_through_their_actions(announce):
    announce.configure(hooks_yaml(
        ("co", "torvy show-announcements post-checkout ${1} ${2} ${3}", ["post-checkout"]),
        ("rb", "torvy show-announcements pre-rebase ${1}", ["pre-rebase"])))
    assert announce.torvy("git-hooks", "sync").returncode == 0

    def titles(result):
        assert result.returncode == 0, result.stderr
        return [t.split(" (")[0] for t, _ in boxes(result.stdout + result.stderr)]

    assert titles(announce.git("checkout", "-b", "feature")) == []
    announce.commit_message("f.txt", "/torvy announce Feature flag on")
    # Back to the older main: nothing new arrives.
    assert titles(announce.git("checkout", "main")) == []
    assert titles(announce.git("checkout", "feature")) == ["Feature flag on"]

    announce.git("checkout", "-q", "main", check=True)
    announce.commit_message("m.txt", "/torvy announce Main moved")
    announce.git("checkout", "-q", "feature", check=True)
    # Rebasing feature onto main brings in main's commits since the fork.
    assert "Main moved" in titles(announce.git("rebase", "main"))


@pytest.mark.parametrize("args, logged", [
    (["0" * 40, "HEAD", "1"], None),
    (["HEAD~1", "HEAD", "0"], None),
    (["HEAD~1", "HEAD"], "Expected 3 arguments to post-checkout hook, got 2"),
])
def test_post_checkout_edge_arguments(announce, tmp_path, args, logged):
    announce.commit_message("x.txt", "/torvy announce Would show")
    log = tmp_path / "torvy.log"
    result = announce.torvy("--log-file", str(log), "show-announcements",
                            "post-checkout", *args)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    if logged:
        assert logged in log.read_text()


@pytest.mark.parametrize("args, shown", [
    (["main"], True),
    (["--", "main"], True),
    (["main", "feature"], True),
    (["feature", "main"], False),
    (["a", "b", "c"], False),
    (["no-such-upstream"], False),
])
def test_pre_rebase_arguments(announce, args, shown):
    announce.git("checkout", "-q", "-b", "feature", check=True)
    announce.git("checkout", "-q", "main", check=True)
    announce.commit_message("x.txt", "/torvy announce Upstream news")
    announce.git("checkout", "-q", "feature", check=True)
    result = announce.torvy("show-announcements", "pre-rebase", *args)
    assert result.returncode == 0, result.stderr
    assert ("Upstream news" in result.stdout) == shown


def test_escape_sequences_in_a_message_are_harmless(announce):
    base = announce.git("rev-parse", "HEAD").stdout.strip()
    announce.commit_message("e.txt", "/torvy announce Hi\x1b[2J\x1b]0;pwned\x07 there")
    result = announce.torvy("show-announcements", "since", base)
    assert result.returncode == 0, result.stderr
    plain = SGR.sub("", result.stdout)
    assert "\x1b" not in plain and "\x07" not in plain
    assert "Hi\ufffd[2J\ufffd]0;pwned\ufffd there" in plain


def test_a_narrow_terminal_wraps_the_body_under_tmux(announce, tmp_path):
    base = announce.git("rev-parse", "HEAD").stdout.strip()
    announce.commit_message("n.txt", "/torvy announce Narrow news here\n"
                            "alpha beta gamma delta epsilon zeta eta theta")
    script = tmp_path / "show.sh"
    done = tmp_path / "done.txt"
    exports = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in announce.env.items()
                      if k.isidentifier())
    script.write_text(f"{exports}cd {shlex.quote(str(announce.root))}\n"
                      f"{shlex.quote(str(announce.binary))} show-announcements since {base}\n"
                      f"echo $? > {shlex.quote(str(done))}\n")
    # A short socket path: tmux refuses long ones.
    socket_dir = Path(tempfile.mkdtemp(prefix="tx", dir="/tmp"))
    tmux = ["tmux", "-S", str(socket_dir / "s"), "-f", "/dev/null"]
    subprocess.run([*tmux, "new-session", "-d", "-x", "30", "-y", "20",
                    f"bash --norc {shlex.quote(str(script))}; sleep 30"],
                   env=announce.env, check=True, timeout=30)
    try:
        for _ in range(300):
            if done.exists() and done.read_text().strip():
                break
            time.sleep(0.1)
        assert done.read_text().strip() == "0"
        screen = subprocess.run([*tmux, "capture-pane", "-p"], env=announce.env,
                                capture_output=True, text=True, check=True,
                                timeout=30).stdout.splitlines()
    finally:
        subprocess.run([*tmux, "kill-server"], env=announce.env, timeout=30)
        shutil.rmtree(socket_dir, ignore_errors=True)
    assert "  ANNOUNCEMENT" in screen[1]
    assert screen[3] == "Narrow news here"
    assert screen[4].startswith("(") and screen[4].endswith(")")
    # A terminal shows the body, broken before column 30.
    body = [row for row in screen if row.startswith(" ") and row.strip()
            and "ANNOUNCEMENT" not in row]
    assert body == [" alpha beta gamma delta", " epsilon zeta eta theta"]
