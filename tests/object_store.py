"""An object store of the test's own on 127.0.0.1 for presigned addresses:
serves one body at any path and records the paths asked for, and takes
uploads."""

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from served import serve_in_background


class ObjectStore:
    """Answers every GET with `body` and `status`; a redirect points at
    /moved. Every PUT is kept in `puts` as (path, body) and answered 200."""

    def __init__(self, body: bytes = b"", status: int = 200):
        self.paths = []
        self.puts = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(status)
                if 300 <= status < 400:
                    self.send_header("Location", "/moved")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_PUT(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.puts.append((self.path, self.rfile.read(length)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        serve_in_background(self.server)

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
