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
import datetime
import http
import ipaddress
import json
import os
import shutil
import ssl
import sys
import tempfile

sys.dont_write_bytecode = True

import websockets
import websockets.datastructures
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HOST = "127.0.0.1"
PEM = serialization.Encoding.PEM


def make_ca(name):
    now = datetime.datetime.now(datetime.timezone.utc)
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def make_server_cert(folder, stem, ca_key, ca, names):
    now = datetime.datetime.now(datetime.timezone.utc)
    key = ec.generate_private_key(ec.SECP256R1())
    sans = []
    for n in names:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            sans.append(x509.DNSName(n))
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
        .issuer_name(ca.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    cert_path = os.path.join(folder, stem + ".pem")
    key_path = os.path.join(folder, stem + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return cert_path, key_path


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
        with open(ca_file, "wb") as f:
            f.write(ca.public_bytes(PEM))
        with open(wrong_ca_file, "wb") as f:
            f.write(wrong_ca.public_bytes(PEM))
        good = make_server_cert(folder, "server", ca_key, ca, ["localhost", "127.0.0.1", "::1"])
        other = make_server_cert(folder, "other", ca_key, ca, ["other.test"])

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
