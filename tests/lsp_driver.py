"""A language-server client on pipes for the end-to-end tests of
`torvy lsp-proxy`: it frames what it sends and reads the proxy's standard
output strictly, so anything but framed JSON-RPC messages there fails."""

import json
import queue
import subprocess
import threading
import time
from pathlib import Path


class FramingError(AssertionError):
    pass


class LspDriver:
    def __init__(self, torvy_binary, cwd: Path, env: dict, args=()):
        self.process = subprocess.Popen([str(torvy_binary), "lsp-proxy", *args], cwd=cwd,
                                        env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.messages = queue.Queue()
        self.received = []
        self.framing_errors = []
        self.stderr = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._err_reader.start()

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def _read(self):
        out = self.process.stdout
        try:
            while True:
                headers = {}
                while True:
                    line = out.readline()
                    if not line:
                        if headers:
                            raise FramingError(f"output ended inside headers {headers}")
                        return
                    if line == b"\r\n":
                        break
                    if not line.endswith(b"\r\n") or b": " not in line:
                        raise FramingError(f"not a header line: {line!r}")
                    name, value = line[:-2].decode().split(": ", 1)
                    headers[name] = value
                if set(headers) - {"Content-Length", "Content-Type"}:
                    raise FramingError(f"unexpected headers {headers}")
                body = out.read(int(headers["Content-Length"]))
                message = json.loads(body)
                if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
                    raise FramingError(f"not a JSON-RPC message: {body!r}")
                self.messages.put(message)
        except Exception as e:  # reported by the test that reads
            self.framing_errors.append(e)
            self.messages.put(None)

    def send_raw(self, data: bytes):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, message):
        body = json.dumps(message).encode()
        self.send_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def request(self, id, method, params=None):
        message = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)

    def notify(self, method, params=None):
        self.send({"jsonrpc": "2.0", "method": method, "params": params or {}})

    def initialize(self, version="3.2.0", client_type="neovim", id=1):
        options = {"version": version}
        if client_type is not None:
            options["clientType"] = client_type
        self.request(id, "initialize", {"processId": None, "rootUri": None,
                                        "capabilities": {},
                                        "initializationOptions": options})

    def next_message(self, predicate=lambda m: True, timeout=60.0):
        """The next message for which predicate holds; earlier ones are kept in
        `received`."""
        end = time.monotonic() + timeout
        while True:
            remaining = end - time.monotonic()
            assert remaining > 0, f"timed out; received {self.received}"
            try:
                message = self.messages.get(timeout=remaining)
            except queue.Empty:
                continue
            if message is None:
                self.messages.put(None)
                assert not self.framing_errors, self.framing_errors
                raise AssertionError(f"output ended; received {self.received}")
            self.received.append(message)
            if predicate(message):
                return message

    def response(self, id, timeout=60.0):
        return self.next_message(lambda m: m.get("id") == id and "method" not in m, timeout)

    def notification(self, method, predicate=lambda params: True, timeout=60.0):
        return self.next_message(
            lambda m: m.get("method") == method and predicate(m.get("params")), timeout)

    def close_input(self):
        self.process.stdin.close()

    def wait(self, timeout=60.0) -> int:
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=10)
        self._err_reader.join(timeout=10)
        assert not self.framing_errors, self.framing_errors
        while True:
            try:
                message = self.messages.get_nowait()
            except queue.Empty:
                break
            if message is not None:
                self.received.append(message)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
