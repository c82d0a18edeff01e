"""The program's release site on 127.0.0.1: files by name under /releases/,
each with its signature (a string, sent as the signature header when not
empty) or a dictionary of headers. `delay` holds every answer back; a file
named in `stalled` sends half its body and then waits until the site closes.
It answers requests sent to it as a proxy too, by the address's path."""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from served import serve_in_background


class ReleaseSite:
    def __init__(self, files=None):
        self.files = dict(files or {})
        self.requests = []
        self.stalled = set()
        self.delay = 0
        self.stall_reached = threading.Event()
        self.release = threading.Event()
        site = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                # A request through a proxy names the whole address.
                name = urlsplit(self.path).path.removeprefix("/releases/")
                site.requests.append(name)
                if name not in site.files:
                    self.send_error(404)
                    return
                body, headers = site.files[name]
                if isinstance(headers, str):
                    headers = {"x-amz-meta-signature": headers} if headers else {}
                time.sleep(site.delay)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                for key, value in headers.items():
                    self.send_header(key, value)
                self.end_headers()
                if name in site.stalled:
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    site.stall_reached.set()
                    site.release.wait(60)
                    return
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        serve_in_background(self.server)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/releases/"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
