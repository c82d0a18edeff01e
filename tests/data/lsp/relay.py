"""Sits between an editor and the language server it starts: passes every
byte through both ways unchanged and appends each message the editor sends,
one JSON value a line, to the file that LSP_RECORD names.

    python3 relay.py torvy lsp-proxy
"""

import json
import os
import subprocess
import sys
import threading


def copy_out(server, sink):
    while True:
        chunk = server.stdout.read1(65536)
        if not chunk:
            break
        sink.write(chunk)
        sink.flush()
    # The server has ended: so does the relay, as the editor expects of the
    # process it started, even while it still waits for the editor's input.
    os._exit(server.wait())


def main():
    record = open(os.environ["LSP_RECORD"], "a", encoding="utf-8")
    server = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = threading.Thread(target=copy_out, args=(server, sys.stdout.buffer))
    out.start()
    editor = sys.stdin.buffer
    while True:
        headers = b""
        while not headers.endswith(b"\r\n\r\n"):
            byte = editor.read(1)
            if not byte:
                break
            headers += byte
        if not headers.endswith(b"\r\n\r\n"):
            break
        length = 0
        for line in headers.decode().split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        body = editor.read(length)
        record.write(json.dumps(json.loads(body)) + "\n")
        record.flush()
        server.stdin.write(headers + body)
        server.stdin.flush()
    server.stdin.close()
    code = server.wait()
    out.join()
    sys.exit(code)


if __name__ == "__main__":
    main()
