"""`torvy cache`, `cache clean` and `cache prune` on a cache tree of the
test's own, with chosen modification times, and tool directories whose
locks other processes hold."""

import fcntl
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import isolated_env

DAY = 24 * 3600
SUMMARY = re.compile(r"^✔ Removed (\d+) (files?) totaling (\d+ [KMGTPEZ]?B)$", re.M)
DRY_SUMMARY = re.compile(
    r"^✔ Would remove (\d+) (files?) totaling (\d+ [KMGTPEZ]?B) \(dry run: nothing removed\)$",
    re.M)


class CacheRepo:
    """An initialised repository with its cache under tmp_path."""

    def __init__(self, binary, root: Path, tmp_path: Path):
        self.binary = binary
        self.root = root
        self.cache = tmp_path / "cache"
        self.env = isolated_env(tmp_path)
        self.env.update(TORVY_CACHE=str(self.cache), TORVY_TELEMETRY="OFF")
        self.temp_root = Path(self.env["TMPDIR"]) / f"torvy-{os.geteuid()}"
        (root / ".torvy").mkdir(exist_ok=True)
        (root / ".torvy" / "torvy.yaml").write_text("version: 0.1\n")

    def torvy(self, *args, **kwargs):
        return subprocess.run([str(self.binary), "--color=false", *args], cwd=self.root,
                              env=self.env, capture_output=True, text=True, timeout=120,
                              **kwargs)

    def popen(self, *args):
        return subprocess.Popen([str(self.binary), "--color=false", *args], cwd=self.root,
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def repo_cache(self) -> Path:
        result = self.torvy("cache")
        assert result.returncode == 0, result.stdout + result.stderr
        return Path(result.stdout.strip())


def plant(path: Path, size=10, age=0.0) -> Path:
    """A file of `size` bytes last modified `age` seconds ago."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return path


def age_dir(path: Path, age: float):
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))


def summary(stdout, pattern=SUMMARY):
    match = pattern.search(stdout)
    assert match, stdout
    return int(match.group(1)), match.group(2), match.group(3)


@pytest.fixture
def cache_repo(torvy_binary, repo, tmp_path):
    return CacheRepo(torvy_binary, repo, tmp_path)


def test_cache_prints_the_repository_cache_as_text_or_json(cache_repo, tmp_path):
    path = cache_repo.repo_cache()
    assert path.is_dir() and path.parent.parent == cache_repo.cache

    as_json = cache_repo.torvy("-o", "json", "cache")
    assert as_json.returncode == 0, as_json.stderr
    assert as_json.stdout == json.dumps({"cache_path": str(path)}, separators=(",", ":")) + "\n"

    # In text mode the output file gets the JSON line, the console the path.
    out_file = tmp_path / "out.json"
    to_file = cache_repo.torvy("--output-file", str(out_file), "cache")
    assert to_file.returncode == 0, to_file.stderr
    assert to_file.stdout == f"{path}\n"
    assert json.loads(out_file.read_text()) == {"cache_path": str(path)}


def test_cache_needs_a_set_up_repository(cache_repo):
    (cache_repo.root / ".torvy" / "torvy.yaml").unlink()
    result = cache_repo.torvy("cache", "clean")
    assert result.returncode == 1
    assert "Please run 'torvy init'" in result.stdout


def test_clean_empties_the_repository_directories_and_keeps_shared_ones(cache_repo):
    cache = cache_repo.repo_cache()
    planted = [plant(cache / name / "deep" / "file.txt", 1500, age=DAY)
               for name in ("logs", "results", "out")]
    planted.append(plant(cache_repo.temp_root / "scratch" / "file.txt", 1500))
    shared = [plant(cache_repo.cache / "linters" / "lint" / "bin", 7),
              plant(cache_repo.cache / "tools" / "lint" / "1.0-abc" / "bin", 7)]

    dry = cache_repo.torvy("cache", "clean", "--dry-run")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert all(p.exists() for p in planted)
    # It says what it would remove, not that it removed it.
    dry_count, _, _ = summary(dry.stdout, DRY_SUMMARY)
    assert not SUMMARY.search(dry.stdout) and "Files Removed" not in dry.stdout
    assert "Files To Remove" in dry.stdout

    result = cache_repo.torvy("cache", "clean")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("  CLEAN  \n\n")
    for header in ("Path", "Files Removed", "Bytes Removed", "Files Remaining",
                   "Bytes Remaining"):
        assert header in result.stdout
    assert "Error removing" not in result.stdout
    assert not any(p.exists() for p in planted)
    assert not (cache / "out" / "deep").exists()
    assert all(p.exists() for p in shared)
    count, noun, total = summary(result.stdout)
    # At least the four planted files of 1.5 KB each; the run's own start-up
    # log is swept too.
    assert count >= 4 and noun == "files" and total.endswith("KB"), total
    # The temporary root is swept once, so the dry run counts what the clean
    # removes (plus, at most, the clean run's own new start-up log).
    assert count - 1 <= dry_count <= count
    # One row each for logs, results, out and the temporary root.
    rows = [line for line in dry.stdout.splitlines()
            if re.search(r"\d+\s+\S+ [KMGT]?B\s+\d+\s+\S+ [KMGT]?B\s*$", line)]
    assert len(rows) == 4, dry.stdout


def test_clean_and_prune_sweep_the_sandboxes_under_the_cache(cache_repo):
    """Where the temporary directory is open to other users, sandboxes go
    below the cache's scratch directory instead; its leftovers are swept as
    the temporary root's are."""
    cache_repo.repo_cache()
    scratch = cache_repo.cache / "scratch"
    old = plant(scratch / "sandbox-old" / "repo" / "a.py", 10, age=2 * DAY)
    age_dir(old.parent, 2 * DAY)
    age_dir(old.parent.parent, 2 * DAY)
    fresh = plant(scratch / "sandbox-new" / "a.py", 10)

    pruned = cache_repo.torvy("cache", "prune", "--since=24h")
    assert pruned.returncode == 0, pruned.stdout + pruned.stderr
    assert not (scratch / "sandbox-old").exists() and fresh.exists()

    cleaned = cache_repo.torvy("cache", "clean")
    assert cleaned.returncode == 0, cleaned.stdout + cleaned.stderr
    assert not fresh.exists() and scratch.is_dir()


def test_clean_all_also_empties_the_shared_directories(cache_repo):
    cache_repo.repo_cache()
    shared = [plant(cache_repo.cache / "linters" / "lint" / "bin", 7),
              plant(cache_repo.cache / "cli" / "1.0.0-linux-x86_64" / "torvy", 7),
              plant(cache_repo.cache / "tools" / "lint" / "1.0-abc" / "bin" / "lint", 7),
              plant(cache_repo.cache / "tools" / "lint" / "1.0-abc.marker", 0),
              plant(cache_repo.cache / "tools" / "lint" / "1.0-abc.lock", 0)]

    dry = cache_repo.torvy("cache", "clean", "--all", "-n")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert all(p.exists() for p in shared)
    assert summary(dry.stdout, DRY_SUMMARY)[0] >= len(shared)

    result = cache_repo.torvy("cache", "clean", "-a")
    assert result.returncode == 0, result.stdout + result.stderr
    assert not any(p.exists() for p in shared)
    for name in ("linters", "tools", "cli"):
        assert (cache_repo.cache / name).is_dir()
        assert list((cache_repo.cache / name).iterdir()) == []


def hold_lock(tool_dir: Path):
    """Holds the tool directory's lock as an installer or a run would."""
    handle = open(f"{tool_dir}.lock", "a+")
    fcntl.lockf(handle, fcntl.LOCK_EX)
    return handle


def test_a_tool_whose_lock_is_held_survives_clean_all_until_it_is_released(cache_repo):
    cache_repo.repo_cache()
    tool = cache_repo.cache / "tools" / "lint" / "1.0-abc"
    binary = plant(tool / "bin" / "lint", 7)
    plant(Path(f"{tool}.marker"), 0)
    handle = hold_lock(tool)
    try:
        clean = cache_repo.popen("cache", "clean", "--all")
        time.sleep(2)
        assert clean.poll() is None, clean.communicate()
        assert binary.exists()
    finally:
        handle.close()
    out, err = clean.communicate(timeout=60)
    assert clean.returncode == 0, out + err
    assert not tool.exists()
    assert not Path(f"{tool}.marker").exists()


def test_prune_takes_what_is_older_than_since(cache_repo):
    cache = cache_repo.repo_cache()
    old = plant(cache / "out" / "old.txt", age=2 * DAY)
    new = plant(cache / "out" / "new.txt", age=3600)
    logs = plant(cache / "logs" / "old.log", age=2 * DAY)
    old_temp = plant(cache_repo.temp_root / "old" / "file", age=2 * DAY)
    age_dir(old_temp.parent, 2 * DAY)
    tools = cache_repo.cache / "tools" / "lint"
    unused = plant(tools / "1.0-old" / "bin", age=0)
    plant(tools / "1.0-old.marker", 0, age=2 * DAY)
    used = plant(tools / "2.0-new" / "bin", age=30 * DAY)
    plant(tools / "2.0-new.marker", 0, age=3600)

    dry = cache_repo.torvy("cache", "prune", "--since=24h", "--dry-run")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert old.exists() and unused.exists() and old_temp.exists()

    result = cache_repo.torvy("cache", "prune", "--since=24h")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""
    assert not old.exists() and new.exists()
    # Prune leaves the logs and results alone.
    assert logs.exists()
    assert not old_temp.parent.exists()
    assert not (tools / "1.0-old").exists()
    assert not (tools / "1.0-old.marker").exists()
    assert used.exists() and (tools / "2.0-new.marker").exists()

    # One week by default: the new file and the tool used an hour ago stay.
    assert cache_repo.torvy("cache", "prune").returncode == 0
    assert new.exists() and used.exists()


@pytest.mark.parametrize("args,code,text", [
    (["--since", "24h"], None, "24h"),
    (["--since=tomorrow"], 1, "✖ Unable to parse duration 'tomorrow'"),
    (["--since=abc"], 1, "✖ Unable to parse duration 'abc'"),
    # A cutoff in the future would take what was written just now.
    (["--since=-5h"], 1, "✖ The duration '-5h' is negative"),
])
def test_prune_refuses_a_since_it_cannot_use(cache_repo, args, code, text):
    old = plant(cache_repo.repo_cache() / "out" / "old.txt", age=30 * DAY)
    fresh = plant(cache_repo.repo_cache() / "out" / "fresh.txt")
    result = cache_repo.torvy("cache", "prune", *args)
    if code is None:
        assert result.returncode >= 100
        assert text in result.stderr
    else:
        assert result.returncode == code
        assert text in result.stdout
        assert "Internal Error" not in result.stdout
    assert old.exists() and fresh.exists()


def test_a_tool_used_while_prune_waits_for_its_lock_is_kept(cache_repo):
    cache_repo.repo_cache()
    tool = cache_repo.cache / "tools" / "lint" / "1.0-abc"
    binary = plant(tool / "bin" / "lint", 7, age=30 * DAY)
    marker = plant(Path(f"{tool}.marker"), 0, age=30 * DAY)
    handle = hold_lock(tool)
    try:
        prune = cache_repo.popen("cache", "prune", "--since=24h")
        time.sleep(2)
        assert prune.poll() is None, prune.communicate()
        # The holder uses the tool: its marker is fresh again.
        os.utime(marker)
    finally:
        handle.close()
    out, err = prune.communicate(timeout=60)
    assert prune.returncode == 0, out + err
    assert binary.exists() and marker.exists()


def test_prune_keeps_the_tools_the_repository_enabled(torvy_binary, repo, tmp_path):
    from test_tools import Downloads, Repo
    downloads = Downloads()
    project = Repo(torvy_binary, repo, tmp_path, downloads)
    try:
        project.configure(enabled=("greet@1.2.3", "idle@1.2.3"))
        install = project.torvy("tools", "install")
        assert install.returncode == 0, install.stdout + install.stderr
    finally:
        project.shutdown()
        downloads.close()
    project.configure(enabled=("greet@1.2.3",))
    tools = tmp_path / "cache" / "tools"
    markers = {m.parent.name: m for m in tools.glob("*/*.marker")}
    assert sorted(markers) == ["greet", "idle"], markers
    for marker in markers.values():
        age_dir(marker, 30 * DAY)

    dry = project.torvy("cache", "prune", "--since=24h", "--dry-run")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    # Even a dry run marks the enabled tool as used.
    assert time.time() - markers["greet"].stat().st_mtime < 600
    assert time.time() - markers["idle"].stat().st_mtime > 29 * DAY

    result = project.torvy("cache", "prune", "--since=24h")
    assert result.returncode == 0, result.stdout + result.stderr
    assert markers["greet"].exists() and Path(str(markers["greet"])[:-7]).is_dir()
    assert not markers["idle"].exists() and not Path(str(markers["idle"])[:-7]).exists()


@pytest.mark.parametrize("since,removed", [
    # No age at all: everything.
    ("0s", True),
    # An infinite age is never reached.
    ("inf", False),
])
def test_prune_with_unbounded_durations(cache_repo, since, removed):
    path = plant(cache_repo.repo_cache() / "out" / "file.txt", age=30 * DAY)
    fresh = plant(cache_repo.repo_cache() / "out" / "fresh.txt")
    result = cache_repo.torvy("cache", "prune", f"--since={since}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert path.exists() != removed
    assert fresh.exists() != removed
