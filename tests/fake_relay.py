#!/usr/bin/python3
"""A CI debugger relay of the tests' own: socket.io (Engine.IO 4) on 127.0.0.1.

Sources connect at /ci-debugger/source/, destinations at
/ci-debugger/destination/. A connection needs the header "x-api-token" equal
to --token and an "x-id"; its query's "orgSlug" is recorded as sent. Requests
of a destination go to the sources of its x-id, responses of a source to the
destinations of its x-id.

Control (JSON over HTTP on the same port):
  GET  /control/log         every connection, event and disconnect so far
  POST /control/emit        {"role", "id", "event", and "hex" (binary), "text"
                             or neither (no argument)}: emits to those clients
  POST /control/disconnect  {"role", "id"}: the server drops those clients

Prints "PORT <n>" once it listens.
"""

import argparse
import asyncio
import ctypes
import signal
import ssl

import socketio
from aiohttp import web

ROLES = ("source", "destination")


class Relay:
    def __init__(self, token):
        self.token = token
        self.log = []
        # role -> sid -> x-id
        self.clients = {role: {} for role in ROLES}
        self.servers = {}

    def attach(self, app):
        for role in ROLES:
            server = socketio.AsyncServer(
                async_mode="aiohttp",
                max_http_buffer_size=64 * 1024 * 1024,
                logger=False,
                engineio_logger=False,
            )
            server.attach(app, socketio_path=f"ci-debugger/{role}")
            self.servers[role] = server
            self._handlers(server, role)

    def _handlers(self, server, role):
        @server.event
        async def connect(sid, environ, auth=None):
            token = environ.get("HTTP_X_API_TOKEN")
            xid = environ.get("HTTP_X_ID")
            entry = {
                "type": "connect",
                "role": role,
                "id": xid,
                "token": token,
                "query": environ.get("QUERY_STRING", ""),
                "accepted": token == self.token and xid is not None,
            }
            self.log.append(entry)
            if not entry["accepted"]:
                return False
            self.clients[role][sid] = xid
            return True

        @server.event
        async def disconnect(sid):
            xid = self.clients[role].pop(sid, None)
            self.log.append({"type": "disconnect", "role": role, "id": xid})

        @server.on("*")
        async def any_event(event, sid, *args):
            xid = self.clients[role].get(sid)
            entry = {"type": "event", "role": role, "id": xid, "event": event}
            if args and isinstance(args[0], bytes):
                entry["kind"] = "binary"
                entry["hex"] = args[0].hex()
            elif args and isinstance(args[0], str):
                entry["kind"] = "text"
                entry["text"] = args[0]
            else:
                entry["kind"] = "none"
            self.log.append(entry)
            if role == "destination" and event.endswith("_REQUEST"):
                await self.emit("source", xid, event, args)
            elif role == "source" and event.endswith("_RESPONSE"):
                await self.emit("destination", xid, event, args)

    async def emit(self, role, xid, event, args):
        server = self.servers[role]
        for sid, owner in list(self.clients[role].items()):
            if owner == xid:
                await server.emit(event, args[0] if len(args) == 1 else
                                  tuple(args), to=sid)

    async def handle_log(self, request):
        return web.json_response(self.log)

    async def handle_emit(self, request):
        body = await request.json()
        if "hex" in body:
            args = (bytes.fromhex(body["hex"]),)
        elif "text" in body:
            args = (body["text"],)
        else:
            args = ()
        server = self.servers[body["role"]]
        for sid, owner in list(self.clients[body["role"]].items()):
            if owner == body["id"]:
                await server.emit(body["event"], *([args] if len(args) > 1 else
                                                   args), to=sid)
        return web.json_response({"ok": True})

    async def handle_disconnect(self, request):
        body = await request.json()
        server = self.servers[body["role"]]
        for sid, owner in list(self.clients[body["role"]].items()):
            if owner == body["id"]:
                await server.disconnect(sid)
        return web.json_response({"ok": True})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()
    relay = Relay(options.token)
    app = web.Application(client_max_size=64 * 1024 * 1024)
    relay.attach(app)
    app.router.add_get("/control/log", relay.handle_log)
    app.router.add_post("/control/emit", relay.handle_emit)
    app.router.add_post("/control/disconnect", relay.handle_disconnect)
    context = None
    if options.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.cert, options.key)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    # Ends with the test that started it.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    asyncio.run(main())
