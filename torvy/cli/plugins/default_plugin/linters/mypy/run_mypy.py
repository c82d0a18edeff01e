"""Runs mypy over a batch of files as its users run it: once over them all,
with its incremental cache.

    python3 run_mypy.py [--in-process] CACHE_ROOT MYPY_ARG... -- FILE...

With --in-process (run_mypy.sh passes it when this interpreter is the one
mypy's own script names) mypy runs in this process, else as a program.

Files that the project's own mypy settings leave out (`files`, `exclude`)
are not checked, and the packages of the files those settings name are
found where the project's own run finds them, also by a run over a few of
them. Files that mypy would take for one module (two scripts of one name in
two directories) go to separate runs, since mypy refuses such a set.

The cache is kept per set of files: mypy trusts an importer's cache entry
when the module it imports was rechecked by a run that did not include the
importer, so one cache shared by runs over different sets reports what an
old module allowed. A new set starts with the standard library's entries of
the set used last: those modules import nothing of the project, and mypy
checks each entry against its source and options before it trusts it.

A run that crashes (mypy's traceback, its INTERNAL ERROR, or its word that
the cache is bad) is run once more over an emptied cache of its set: a damaged cache file (a disk that
filled, a write cut short) makes mypy fail on every run until it is gone.
"""

import configparser
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

# Sets whose cache went unused this long are removed once there are more.
KEEP_SETS = 8
STALE_SECONDS = 3600


def settings():
    """The project's `files` and `exclude`, from the first file of mypy's
    own search order that has a mypy section."""
    for name in ("mypy.ini", ".mypy.ini", "pyproject.toml", "setup.cfg"):
        if not os.path.isfile(name):
            continue
        if name == "pyproject.toml":
            try:
                import tomllib
            except ImportError:
                return [], []
            try:
                with open(name, "rb") as f:
                    section = tomllib.load(f).get("tool", {}).get("mypy")
            except (OSError, ValueError):
                return [], []
            if section is None:
                continue
            files = section.get("files", [])
            exclude = section.get("exclude", [])
            if isinstance(files, str):
                files = [p.strip() for p in files.split(",")]
            if isinstance(exclude, str):
                exclude = [exclude]
            return [p for p in files if p], [e for e in exclude if e]
        parser = configparser.RawConfigParser()
        try:
            parser.read(name)
        except configparser.Error:
            return [], []
        if not parser.has_section("mypy"):
            continue
        files = [p.strip() for p in parser.get("mypy", "files", fallback="").split(",")]
        exclude = parser.get("mypy", "exclude", fallback="").strip()
        return [p for p in files if p], [exclude] if exclude else []
    return [], []


def package_base(directory):
    """The directory above the highest package that holds `directory`."""
    directory = os.path.normpath(directory)
    while os.path.isfile(os.path.join(directory, "__init__.py")):
        parent = os.path.dirname(directory)
        if parent == directory or not parent:
            return "."
        directory = parent
    return directory


def module_of(path):
    base = package_base(os.path.dirname(path) or ".")
    relative = os.path.relpath(os.path.splitext(path)[0], base)
    parts = relative.split(os.sep)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def selected(files, patterns, excludes):
    """The files the settings select, and the directories their packages
    are found in."""
    roots = []
    for pattern in patterns:
        for match in sorted(glob.glob(pattern, recursive=True)) or [pattern]:
            roots.append(os.path.normpath(match))
    kept = files
    bases = []
    if roots:
        def under(path):
            path = os.path.normpath(path)
            return any(path == r or path.startswith(r.rstrip(os.sep) + os.sep) or r == "."
                       for r in roots)

        kept = [f for f in files if under(f)]
        for root in roots:
            base = package_base(root if os.path.isdir(root) else os.path.dirname(root) or ".")
            # The working directory is on mypy's path already.
            if base != "." and base not in bases:
                bases.append(base)
    if excludes:
        kept = [f for f in kept
                if not any(re.search(e, f.replace(os.sep, "/")) for e in excludes)]
    return kept, bases


def groups_of(files):
    """Sets of files in which no two are the same module to mypy."""
    groups = []
    for path in files:
        module = module_of(path)
        for names, members in groups:
            if module not in names:
                names.add(module)
                members.append(path)
                break
        else:
            groups.append(({module}, [path]))
    return [members for _, members in groups]


def cache_dir(root, files, args):
    digest = hashlib.sha256()
    for part in args + ["--"] + sorted(files):
        digest.update(part.encode("utf-8", "surrogateescape") + b"\0")
    return os.path.join(root, "sets", digest.hexdigest()[:24])


def is_standard_library(meta):
    try:
        with open(meta, encoding="utf-8") as f:
            path = json.load(f).get("path", "")
    except (OSError, ValueError, AttributeError):
        return False
    return os.path.isabs(path) and f"{os.sep}typeshed{os.sep}stdlib{os.sep}" in path


def seed(directory, root, used):
    """Lends a new set the standard library's entries of the set used last.
    Links do: mypy replaces a cache file rather than writing into it."""
    sets = os.path.join(root, "sets")
    aged = []
    for name in os.listdir(sets):
        entry = os.path.join(sets, name)
        if entry != directory and entry not in used:
            try:
                aged.append((os.stat(entry).st_mtime, entry))
            except OSError:
                pass
    if not aged:
        return
    source = max(aged)[1]
    for top, _, names in os.walk(source):
        for name in names:
            if not name.endswith(".meta.json"):
                continue
            meta = os.path.join(top, name)
            if not is_standard_library(meta):
                continue
            data = meta[:-len(".meta.json")] + ".data.json"
            target = os.path.join(directory, os.path.relpath(top, source))
            try:
                os.makedirs(target, exist_ok=True)
                # The data file first: without it the entry is only rebuilt.
                for path in (data, meta):
                    link = os.path.join(target, os.path.basename(path))
                    try:
                        os.link(path, link)
                    except OSError:
                        # mypy trusts a data file only with its recorded mtime.
                        shutil.copy2(path, link)
            except OSError:
                pass


def prune(root, used):
    sets = os.path.join(root, "sets")
    try:
        entries = [os.path.join(sets, name) for name in os.listdir(sets)]
    except OSError:
        return
    if len(entries) <= KEEP_SETS:
        return
    aged = []
    for entry in entries:
        try:
            aged.append((os.stat(entry).st_mtime, entry))
        except OSError:
            pass
    aged.sort()
    now = time.time()
    for mtime, entry in aged[:len(aged) - KEEP_SETS]:
        if entry not in used and now - mtime > STALE_SECONDS:
            shutil.rmtree(entry, ignore_errors=True)


def crashed(status, out, err):
    """A crash, or mypy's own word that its cache is bad (a JSON file it
    could not read)."""
    return status == 2 and ("Traceback (most recent call last)" in err
                            or "INTERNAL ERROR" in out + err
                            or "you likely have a bad cache" in out)


def empty_cache(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory, exist_ok=True)


def run_program(run):
    result = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return (result.stdout.decode("utf-8", "surrogateescape"),
            result.stderr.decode("utf-8", "surrogateescape"), result.returncode)


def run_once_more_if_crashed(directory, run, first):
    """`first` (a function giving out, err and status) and, when it
    crashed, the run over an emptied cache as a program: mypy may have left
    this process's state half built."""
    try:
        out, err, status = first()
        if not crashed(status, out, err):
            return out, err, status
    except Exception:  # pylint: disable=broad-except
        pass
    empty_cache(directory)
    return run_program(run)


def write(out, err):
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.stdout.flush()
    sys.stderr.flush()


def run_here(runs):
    """Each run's exit code from mypy in this process, its output printed as
    the program prints it; None when this interpreter has no mypy."""
    try:
        from mypy import api
    except ImportError:
        return None
    code = 0
    for directory, run in runs:
        out, err, status = run_once_more_if_crashed(
            directory, run, lambda run=run: api.run(run[1:]))
        write(out, err)
        code = max(code, status)
    return code


def main(argv):
    in_process = argv[:1] == ["--in-process"]
    if in_process:
        argv = argv[1:]
    root = argv[0]
    split = argv.index("--")
    args, files = argv[1:split], argv[split + 1:]
    patterns, excludes = settings()
    files, bases = selected(files, patterns, excludes)
    if not files:
        return 0
    if bases:
        own = os.environ.get("MYPYPATH")
        os.environ["MYPYPATH"] = os.pathsep.join(bases + ([own] if own else []))
    runs = []
    used = set()
    for group in groups_of(files):
        directory = cache_dir(root, group, args)
        new = not os.path.isdir(directory)
        os.makedirs(directory, exist_ok=True)
        if new:
            seed(directory, root, used)
        os.utime(directory)
        used.add(directory)
        runs.append((directory, ["mypy", *args, "--cache-dir=" + directory, "--", *group]))
    prune(root, used)
    if in_process:
        code = run_here(runs)
        if code is not None:
            # As mypy's own program ends: freeing its object graph one
            # object at a time takes longer than the exit.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    code = 0
    for directory, run in runs:
        out, err, status = run_once_more_if_crashed(
            directory, run, lambda run=run: run_program(run))
        write(out, err)
        code = max(code, status)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
