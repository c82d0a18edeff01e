"""The feature-flag service on 127.0.0.1: answers every evaluation with
`flags` (name -> value) and records the requests; with `hold` it answers
nothing until it closes, with `delay` only after that many seconds."""

import base64
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from served import serve_in_background


class FlagService:
    def __init__(self, flags=None, hold=False, delay=0.0):
        if flags is None:
            flags = {"enableCliMergeGraph": True}
        body = json.dumps({name: {"value": value} for name, value in flags.items()}).encode()
        self.requests = []
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                if hold:
                    outer.release.wait(60)
                    return
                time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        serve_in_background(self.server)

    def users(self):
        """The users of the evaluations asked for, decoded."""
        found = []
        for path, _ in self.requests:
            match = re.fullmatch(r"/msdk/evalx/users/([A-Za-z0-9_-]+)", path)
            assert match, path
            encoded = match.group(1)
            found.append(json.loads(base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))))
        return found

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
