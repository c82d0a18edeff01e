"""Where scripts that run torvy's linters keep their scratch trees (HOME,
TMPDIR, the cache): torvy runs no linter below a directory that other users
can write to, such as a plain /tmp, so they go below the user's own
cache."""

import os


def closed_scratch_dir() -> str:
    """A private directory for tempfile.mkdtemp(dir=...)."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    base = os.path.join(cache, "torvy-scripts")
    os.makedirs(base, mode=0o700, exist_ok=True)
    return base
