"""The stand-in backend (torvy_fake_edge_server) on 127.0.0.1 for end-to-end
tests: started with the status code every call answers and, optionally, the
version it knows for any project."""

import os
import subprocess
from pathlib import Path


class FakeBackend:
    def __init__(self, directory: Path):
        self.directory = directory
        self.procs = []

    def start(self, code=0, known_version=None, env=None):
        """Starts one server; returns (address, log path). `env` adds the
        FAKE_* switches of the CI debugger's calls."""
        log = self.directory / f"backend-calls-{len(self.procs)}.log"
        args = [os.environ["TORVY_FAKE_EDGE_SERVER"], str(code), str(log)]
        if known_version is not None:
            args.append(known_version)
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True,
                                env={**os.environ, **(env or {})})
        self.procs.append(proc)
        port = proc.stdout.readline().strip()
        assert port.isdigit(), port
        return f"127.0.0.1:{port}", log

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def calls(log: Path, method: str):
    """The logged calls of `method`, each without the method name: the "x-"
    metadata, then the request as JSON."""
    if not log.exists():
        return []
    prefix = method + " "
    return [line[len(prefix):] for line in log.read_text().splitlines()
            if line.startswith(prefix)]
