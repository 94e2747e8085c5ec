"""Loopback HTTP(S) test server (Python's http.server over Python's ssl) with a test CA.

Usage: https_peer.py DIR. Serves on 127.0.0.1, one HTTPS and one plain HTTP port, and prints
one JSON line: {"https": base URL, "http": base URL, "ca_file": PEM of the test CA}.
The server certificate names 127.0.0.1, ::1 and localhost.

Paths:
  /files/NAME       the file DIR/NAME (read at request time), with Content-Length. Query:
                    cut=N     announce the whole length, send N bytes, then close
                    extra=N   send N more bytes (0x5a) after the file, announced
                    length=none  no Content-Length: the body ends when the connection closes
                    stall=N   after N bytes send nothing more until the client goes away
                    chunk=K&pace_ms=M  send K bytes every M milliseconds
  /status/CODE      that status with a short text body
  /redirect?to=URL  302 to URL
  /hang, /hang/...  read the request and never answer
  /held/NAME        as /files/NAME, but only once the "release" command came; until then
                    the request waits (answered at once after it)
  /slow/NAME        as /files/NAME, but a NAME ending in ".tar.zst" drips: 2 bytes every
                    500 ms

Standard input takes commands, one per line; each answers one JSON line:
  count PATH        {"count": n}: requests received for PATH (path without query)
  release           {"released": true}: held requests go on, later ones are not held
The server stops at the end of its input.
"""
import http.server
import json
import os
import select
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_certs  # noqa: E402

ROOT = sys.argv[1] if len(sys.argv) > 1 else "."
counts = {}
counts_lock = threading.Lock()
stopping = threading.Event()
released = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def wait_client_gone(self):
        """Blocks until the client closes the connection (or the server stops)."""
        sock = self.connection
        while not stopping.is_set():
            r, _, _ = select.select([sock], [], [], 0.1)
            if r:
                try:
                    if not sock.recv(1):
                        return
                except (OSError, ssl.SSLError):
                    return

    def send_body(self, data, q):
        pace = int(q.get("pace_ms", ["0"])[0])
        chunk = int(q.get("chunk", [str(len(data) or 1)])[0])
        stall = q.get("stall")
        stall_at = int(stall[0]) if stall else None
        pos = 0
        while pos < len(data):
            end = min(len(data), pos + chunk)
            if stall_at is not None:
                end = min(end, stall_at) if pos < stall_at else end
            if stall_at is not None and pos >= stall_at:
                self.wfile.flush()
                self.wait_client_gone()
                return
            self.wfile.write(data[pos:end])
            self.wfile.flush()
            pos = end
            if pace and pos < len(data):
                time.sleep(pace / 1000.0)
        if stall_at is not None and pos >= stall_at:
            self.wait_client_gone()

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(parts.query)
        with counts_lock:
            counts[parts.path] = counts.get(parts.path, 0) + 1
        try:
            self.route(parts.path, q)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def route(self, path, q):
        if path == "/hang" or path.startswith("/hang/"):
            self.wait_client_gone()
            self.close_connection = True
            return
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            body = ("status %d\n" % code).encode()
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", q["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.startswith("/slow/"):
            path = "/files/" + path[len("/slow/"):]
            if path.endswith(".tar.zst"):
                q = dict(q, chunk=["2"], pace_ms=["500"])
        if path.startswith("/held/"):
            while not released.wait(0.1):
                if stopping.is_set():
                    self.close_connection = True
                    return
            path = "/files/" + path[len("/held/"):]
        if path.startswith("/files/"):
            name = urllib.parse.unquote(path[len("/files/"):])
            full = os.path.join(ROOT, os.path.basename(name))
            try:
                with open(full, "rb") as f:
                    data = f.read()
            except OSError:
                self.send_error(404)
                return
            extra = int(q.get("extra", ["0"])[0])
            data += b"\x5a" * extra
            announced = len(data)
            if "cut" in q:
                data = data[: int(q["cut"][0])]
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if q.get("length", [""])[0] == "none":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.send_body(data, q)
            if len(data) < announced:
                self.close_connection = True
            return
        self.send_error(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    certs = tempfile.mkdtemp(prefix="https-peer-")
    ca_key, ca = peer_certs.make_ca("tavro test CA")
    key, cert = peer_certs.make_server_cert(ca_key, ca, ["127.0.0.1", "::1", "localhost"])
    ca_file = peer_certs.write_certs(os.path.join(certs, "ca.pem"), ca)
    cert_file = peer_certs.write_certs(os.path.join(certs, "server.pem"), cert)
    key_file = peer_certs.write_key(os.path.join(certs, "server.key"), key)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)

    tls = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the connection's thread, not in the accepting one.
    tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    plain = Server(("127.0.0.1", 0), Handler)
    for s in (tls, plain):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    print(json.dumps({
        "https": "https://127.0.0.1:%d" % tls.server_address[1],
        "http": "http://127.0.0.1:%d" % plain.server_address[1],
        "ca_file": ca_file,
    }), flush=True)

    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "count":
            with counts_lock:
                n = counts.get(words[1], 0)
            print(json.dumps({"count": n}), flush=True)
        elif words == ["release"]:
            released.set()
            print(json.dumps({"released": True}), flush=True)
        else:
            print(json.dumps({"error": "unknown command"}), flush=True)
    stopping.set()
    tls.shutdown()
    plain.shutdown()


if __name__ == "__main__":
    main()
