"""WebSocket test server for the client's tests (Python websockets and Python's ssl, an
implementation independent of ours). Run with Debian's /usr/bin/python3.

At start it makes a test CA in a temporary folder and serves on 127.0.0.1:
    wss_url       TLS with a certificate for 127.0.0.1, ::1 and localhost signed by the CA
    mismatch_url  TLS with a certificate for other.test only, signed by the same CA
    ws_url        plain TCP
    silent_url    accepts TCP connections and never writes a byte
The first stdout line is one JSON object with those URLs, "ca_file" (the test CA) and
"wrong_ca_file" (a CA that signed nothing here). Later lines are events, one JSON object each:
    {"event":"closed","path":P,"code":C,"reason":R}  the connection to path P (and query)
        ended; C is the code of the client's close frame, 1005 for a close frame without
        code, 1006 for no close frame at all
The upgrade to a path starting with /refuse is answered 403.

On a connection, text messages starting with "!" are commands; everything else is echoed in
kind (text as text, binary as binary):
    !headers          a text reply: {"path":P,"headers":[[name,value],...],"sni":S or null}
    !ping DATA        sends a ping with DATA; once the pong arrives the text "pong DATA"
                      (or "no pong" after 2 s)
    !slow MS TEXT     after MS milliseconds a ping "slow", after MS more the text TEXT
    !stall SECONDS    the server reads nothing for SECONDS (the client's sends back up)
    !binary DATA      a binary frame holding DATA
    !close CODE TEXT  the server closes with that code and reason
    !drop             the TCP connection is dropped without a close frame
    !sink             from now on messages are counted, not echoed
    !count            the text "count N" with the messages counted since !sink; echo resumes
The server stops when stdin reaches its end.
"""
import asyncio
import http
import json
import os
import shutil
import ssl
import sys
import tempfile

sys.dont_write_bytecode = True

import websockets
import websockets.datastructures

# The certificates come from the shared module of the test peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "peers"))
from peer_certs import make_ca, make_server_cert, write_certs, write_key  # noqa: E402

HOST = "127.0.0.1"


def make_server_files(folder, stem, ca_key, ca, names):
    key, cert = make_server_cert(ca_key, ca, names)
    return (
        write_certs(os.path.join(folder, stem + ".pem"), cert),
        write_key(os.path.join(folder, stem + ".key"), key),
    )


def event(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Server:
    def __init__(self):
        self.sni = {}  # id(ssl object) -> server name the client sent

    def tls_context(self, cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)

        def on_sni(ssl_object, server_name, _ctx):
            self.sni[id(ssl_object)] = server_name

        ctx.sni_callback = on_sni
        return ctx

    async def process_request(self, path, _headers):
        if path.startswith("/refuse"):
            return http.HTTPStatus.FORBIDDEN, websockets.datastructures.Headers(), b"forbidden\n"
        return None

    async def handler(self, ws, path):
        ssl_object = ws.transport.get_extra_info("ssl_object")
        sni = self.sni.pop(id(ssl_object), None) if ssl_object is not None else None
        counting = None
        try:
            async for message in ws:
                if isinstance(message, str) and message.startswith("!"):
                    command, _, arg = message[1:].partition(" ")
                    if command == "headers":
                        headers = [[k, v] for k, v in ws.request_headers.raw_items()]
                        await ws.send(json.dumps({"path": path, "headers": headers, "sni": sni}))
                    elif command == "ping":
                        waiter = await ws.ping(arg.encode())
                        try:
                            await asyncio.wait_for(waiter, 2.0)
                            await ws.send("pong " + arg)
                        except asyncio.TimeoutError:
                            await ws.send("no pong")
                    elif command == "slow":
                        ms, _, text = arg.partition(" ")
                        await asyncio.sleep(int(ms) / 1000)
                        await ws.ping(b"slow")
                        await asyncio.sleep(int(ms) / 1000)
                        await ws.send(text)
                    elif command == "stall":
                        await asyncio.sleep(float(arg))
                    elif command == "binary":
                        await ws.send(arg.encode())
                    elif command == "close":
                        code, _, reason = arg.partition(" ")
                        await ws.close(int(code), reason)
                    elif command == "drop":
                        ws.transport.abort()
                    elif command == "sink":
                        counting = 0
                    elif command == "count":
                        await ws.send("count %d" % (counting or 0))
                        counting = None
                    continue
                if counting is not None:
                    counting += 1
                else:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            await ws.wait_closed()
            event(event="closed", path=path, code=ws.close_code, reason=ws.close_reason)


async def silent(reader, writer):
    try:
        await reader.read()
    finally:
        writer.close()


async def main():
    folder = tempfile.mkdtemp(prefix="ws-peer-")
    try:
        ca_key, ca = make_ca("websocket test CA")
        _, wrong_ca = make_ca("websocket unrelated CA")
        ca_file = os.path.join(folder, "ca.pem")
        wrong_ca_file = os.path.join(folder, "wrong-ca.pem")
        write_certs(ca_file, ca)
        write_certs(wrong_ca_file, wrong_ca)
        good = make_server_files(folder, "server", ca_key, ca, ["localhost", "127.0.0.1", "::1"])
        other = make_server_files(folder, "other", ca_key, ca, ["other.test"])

        server = Server()
        options = dict(process_request=server.process_request, ping_interval=None, max_size=1 << 24)
        wss = await websockets.serve(server.handler, HOST, 0, ssl=server.tls_context(*good), **options)
        mismatch = await websockets.serve(
            server.handler, HOST, 0, ssl=server.tls_context(*other), **options
        )
        plain = await websockets.serve(server.handler, HOST, 0, **options)
        quiet = await asyncio.start_server(silent, HOST, 0)

        def port(listener):
            return listener.sockets[0].getsockname()[1]

        event(
            wss_url="wss://%s:%d/" % (HOST, port(wss)),
            mismatch_url="wss://%s:%d/" % (HOST, port(mismatch)),
            ws_url="ws://%s:%d/" % (HOST, port(plain)),
            silent_url="wss://%s:%d/" % (HOST, port(quiet)),
            ca_file=ca_file,
            wrong_ca_file=wrong_ca_file,
        )
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # Open connections (a stalled one too) are not waited for.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    import logging

    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    asyncio.run(main())
