"""Serving a test's HTTP server on a thread of its own."""

import threading

# serve_forever looks for a shutdown request once per poll interval, and
# shutdown() waits for it to look: half a second by default, paid by every
# test that stops a server.
POLL_INTERVAL = 0.01


def serve_in_background(server) -> threading.Thread:
    """Starts `server.serve_forever` on a daemon thread; returns the thread."""
    thread = threading.Thread(target=server.serve_forever,
                              kwargs={"poll_interval": POLL_INTERVAL}, daemon=True)
    thread.start()
    return thread
