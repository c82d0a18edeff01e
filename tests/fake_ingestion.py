"""A stand-in error-tracking service on 127.0.0.1 for end-to-end tests: it
records every envelope posted to it and answers with a fixed status, or
holds the connection without answering."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from served import serve_in_background


def parse_envelope(body: bytes):
    """Returns (header, [(item header, payload bytes)])."""
    header_line, _, rest = body.partition(b"\n")
    items = []
    while rest:
        item_line, _, rest = rest.partition(b"\n")
        if not item_line:
            continue
        item = json.loads(item_line)
        payload, rest = rest[:item["length"]], rest[item["length"]:]
        assert rest[:1] in (b"\n", b""), "a payload ends with a newline"
        rest = rest[1:]
        items.append((item, payload))
    return json.loads(header_line), items


class Ingestion:
    def __init__(self, status=200, hold=False):
        self.requests = []
        self.status = status
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                outer.requests.append((self.path, dict(self.headers), body))
                if hold:
                    outer.release.wait(60)
                    return
                self.send_response(outer.status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = serve_in_background(self.server)

    def dsn(self, project="1234567"):
        return f"http://0123456789abcdef0123456789abcdef@127.0.0.1:{self.server.server_port}/{project}"

    def env(self):
        """Settings that send both projects' reports here."""
        return {"TORVY_ERROR_REPORTING_DSN_PROD": self.dsn("1234567"),
                "TORVY_ERROR_REPORTING_DSN_DEV": self.dsn("7654321")}

    def events(self):
        """(path, headers, event, attachments by file name) per request."""
        found = []
        for path, headers, body in list(self.requests):
            _, items = parse_envelope(body)
            event = [json.loads(p) for h, p in items if h["type"] == "event"]
            files = {h["filename"]: p for h, p in items if h["type"] == "attachment"}
            found.append((path, headers, event[0] if event else None, files))
        return found

    def raw(self) -> bytes:
        return b"".join(body for _, _, body in list(self.requests))

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
