#!/usr/bin/python3
"""A software CTAP2 security key speaking CTAPHID reports over an AF_UNIX
SOCK_SEQPACKET socket (one 64-byte report per message).

It listens on <folder>/.<name>.tmp and renames the socket to <folder>/<name>
once it accepts connections (a key being plugged in), then prints "ready".
Each request it handles is printed as one JSON line on standard output.

Credentials are P-256 (python3-cryptography), CBOR and COSE come from
python3-fido2; the client PIN protocols 1 and 2 are implemented here on the
authenticator side.
"""

import argparse
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from fido2 import cbor
from fido2.cose import ES256

REPORT = 64
BROADCAST = b"\xff\xff\xff\xff"
CMD_PING, CMD_INIT, CMD_CBOR, CMD_CANCEL, CMD_KEEPALIVE, CMD_ERROR = 0x01, 0x06, 0x10, 0x11, 0x3B, 0x3F

OK = 0x00
ERR_INVALID_CBOR = 0x12
ERR_CREDENTIAL_EXCLUDED = 0x19
ERR_UNSUPPORTED_ALGORITHM = 0x26
ERR_KEEPALIVE_CANCEL = 0x2D
ERR_NO_CREDENTIALS = 0x2E
ERR_PIN_INVALID = 0x31
ERR_PIN_AUTH_INVALID = 0x33
ERR_PIN_REQUIRED = 0x36
ERR_INVALID_COMMAND = 0x01

AAGUID = bytes.fromhex("7461766f2d736f66742d6b65792d3031")


def say(**record):
    print(json.dumps(record), flush=True)


# ---- CBOR written by hand where the answer must not be canonical ----

def head(major, value, width=None):
    if width is None:
        if value < 24:
            return bytes([major << 5 | value])
        width = 1 if value < 0x100 else 2 if value < 0x10000 else 4 if value < 0x100000000 else 8
    code = {1: 24, 2: 25, 4: 26, 8: 27}[width]
    return bytes([major << 5 | code]) + value.to_bytes(width, "big")


def loose(value):
    """CBOR with heads longer than needed (definite lengths, which libfido2 needs)."""
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if value is None:
        return b"\xf6"
    if isinstance(value, int):
        # libfido2 takes map keys only in one-byte heads: 0x18 0x01 for 1.
        n = value if value >= 0 else -1 - value
        return head(0 if value >= 0 else 1, n, 1 if n < 0x100 else 4)
    if isinstance(value, bytes):
        return head(2, len(value), 4) + value
    if isinstance(value, str):
        raw = value.encode()
        return head(3, len(raw), 2) + raw
    if isinstance(value, list):
        return head(4, len(value), 2) + b"".join(loose(v) for v in value)
    if isinstance(value, dict):
        return head(5, len(value), 2) + b"".join(loose(k) + loose(v) for k, v in value.items())
    raise TypeError(value)


# ---- client PIN protocols, the authenticator's side ----

class PinProtocol:
    def __init__(self, version):
        self.version = version
        self.key = ec.generate_private_key(ec.SECP256R1())

    def key_agreement(self):
        n = self.key.public_key().public_numbers()
        return {1: 2, 3: -25, -1: 1, -2: n.x.to_bytes(32, "big"), -3: n.y.to_bytes(32, "big")}

    def shared(self, peer_cose):
        peer = ec.EllipticCurvePublicNumbers(
            int.from_bytes(peer_cose[-2], "big"), int.from_bytes(peer_cose[-3], "big"), ec.SECP256R1()
        ).public_key()
        z = self.key.exchange(ec.ECDH(), peer)
        if self.version == 1:
            k = hashlib.sha256(z).digest()
            return k, k
        def kdf(info):
            return HKDF(hashes.SHA256(), 32, b"\0" * 32, info).derive(z)
        return kdf(b"CTAP2 HMAC key"), kdf(b"CTAP2 AES key")

    def decrypt(self, aes_key, data):
        iv, ct = (b"\0" * 16, data) if self.version == 1 else (data[:16], data[16:])
        d = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
        return d.update(ct) + d.finalize()

    def encrypt(self, aes_key, data):
        iv = b"\0" * 16 if self.version == 1 else os.urandom(16)
        e = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
        ct = e.update(data) + e.finalize()
        return ct if self.version == 1 else iv + ct

    def authenticate(self, key, message):
        mac = hmac.new(key, message, hashlib.sha256).digest()
        return mac[:16] if self.version == 1 else mac


class Key:
    def __init__(self, args):
        self.args = args
        self.credentials = {}  # id -> (rp id, private key, user)
        self.counter = 0
        self.protocols = {v: PinProtocol(v) for v in args.protocols}
        self.token = None  # (protocol version, token)

    def info(self):
        options = {"rk": True, "up": True, "plat": False}
        if self.args.pin is not None:
            options["clientPin"] = True
        if self.args.uv:
            options["uv"] = True
        if "FIDO_2_1" in self.args.versions and self.args.pin is not None:
            options["pinUvAuthToken"] = True
        info = {1: self.args.versions, 2: [], 3: AAGUID, 4: options, 5: 1200}
        if self.args.pin is not None:
            info[6] = self.args.protocols
        if self.args.transports is not None:
            info[9] = self.args.transports
        return info

    def verified(self, param, protocol, client_data_hash):
        """None when no PIN is set, else whether the auth parameter is right."""
        if self.token is None or param is None:
            return False
        version, token = self.token
        if protocol != version:
            return False
        expected = self.protocols[version].authenticate(token, client_data_hash)
        return hmac.compare_digest(expected, param)

    def make_credential(self, req):
        cdh, rp, user, params = req[1], req[2], req[3], req[4]
        options = req.get(7, {})
        say(request="makeCredential", rp=rp["id"], excluded=len(req.get(5, [])), options=options,
            algorithms=[p["alg"] for p in params], pinAuth=8 in req)
        if not any(p["alg"] == -7 for p in params):
            return ERR_UNSUPPORTED_ALGORITHM, None
        uv = False
        if self.args.pin is not None:
            if 8 not in req:
                return ERR_PIN_REQUIRED, None
            if not self.verified(req[8], req.get(9), cdh):
                return ERR_PIN_AUTH_INVALID, None
            uv = True
        elif options.get("uv"):
            uv = True
        for d in req.get(5, []):
            if d["id"] in self.credentials and self.credentials[d["id"]][0] == rp["id"]:
                return ERR_CREDENTIAL_EXCLUDED, None
        status = self.wait_for_touch()
        if status != OK:
            return status, None
        priv = ec.generate_private_key(ec.SECP256R1())
        cred_id = os.urandom(32)
        self.credentials[cred_id] = (rp["id"], priv, user)
        self.counter += 1
        cose = dict(ES256.from_cryptography_key(priv.public_key()))
        flags = 0x41 | (0x04 if uv else 0)
        auth_data = (hashlib.sha256(rp["id"].encode()).digest() + bytes([flags]) +
                     struct.pack(">I", self.counter) + AAGUID + struct.pack(">H", len(cred_id)) +
                     cred_id + cbor.encode(cose))
        sig = priv.sign(auth_data + cdh, ec.ECDSA(hashes.SHA256()))
        members = {1: "packed", 2: auth_data, 3: {"alg": -7, "sig": sig}}
        if self.args.ep_att is not None:
            members[4] = self.args.ep_att == "true"
        if self.args.large_blob_key:
            members[5] = bytes(range(32))
        if self.args.extra_member:
            members[6] = "skipped"
            members[99] = {"nested": [1, 2, 3]}
        order = list(members)
        if self.args.order == "reversed":
            order.reverse()
        ordered = {k: members[k] for k in order}
        if self.args.loose_cbor:
            return OK, loose(ordered)
        return OK, cbor.encode(ordered)

    def get_assertion(self, req):
        rp_id, cdh = req[1], req[2]
        allow = req.get(3, [])
        options = req.get(5, {})
        say(request="getAssertion", rp=rp_id, allowed=len(allow), options=options, pinAuth=6 in req)
        uv = False
        if self.args.pin is not None and 6 in req:
            if not self.verified(req[6], req.get(7), cdh):
                return ERR_PIN_AUTH_INVALID, None
            uv = True
        elif options.get("uv"):
            uv = True
        if allow:
            ids = [d["id"] for d in allow if d["id"] in self.credentials]
        else:
            ids = list(self.credentials)
        ids = [i for i in ids if self.credentials[i][0] == rp_id]
        if not ids:
            return ERR_NO_CREDENTIALS, None
        status = self.wait_for_touch()
        if status != OK:
            return status, None
        cred_id = ids[0]
        _, priv, user = self.credentials[cred_id]
        self.counter += 1
        flags = 0x01 | (0x04 if uv else 0)
        auth_data = hashlib.sha256(rp_id.encode()).digest() + bytes([flags]) + struct.pack(">I", self.counter)
        sig = priv.sign(auth_data + cdh, ec.ECDSA(hashes.SHA256()))
        answer = {1: {"id": cred_id, "type": "public-key"}, 2: auth_data, 3: sig}
        if not self.args.no_user:
            answer[4] = {"id": user["id"]}
        return OK, cbor.encode(answer)

    def client_pin(self, req):
        version, sub = req.get(1), req[2]
        say(request="clientPin", protocol=version, subCommand=sub)
        if self.args.pin is None or version not in self.protocols:
            return ERR_INVALID_COMMAND, None
        proto = self.protocols[version]
        if sub == 1:
            return OK, cbor.encode({3: 8})
        if sub == 2:
            return OK, cbor.encode({1: proto.key_agreement()})
        if sub in (5, 9):
            hmac_key, aes_key = proto.shared(req[3])
            pin_hash = proto.decrypt(aes_key, req[6])
            if pin_hash[:16] != hashlib.sha256(self.args.pin.encode()).digest()[:16]:
                return ERR_PIN_INVALID, None
            token = os.urandom(32)
            self.token = (version, token)
            return OK, cbor.encode({2: proto.encrypt(aes_key, token)})
        return ERR_INVALID_COMMAND, None

    def wait_for_touch(self):
        """Keepalives while the user is asked to touch, then while processing.
        A held key waits for a cancel."""
        self.conn.keepalive(2)
        if self.args.hold:
            while True:
                cmd, _ = self.conn.receive(timeout=0.1)
                if cmd == CMD_CANCEL:
                    say(request="cancel")
                    return ERR_KEEPALIVE_CANCEL
                if cmd == "closed":
                    return ERR_KEEPALIVE_CANCEL
                try:
                    self.conn.keepalive(2)
                except OSError:
                    # The client went; what it sent before (a cancel) is still to be read.
                    continue
        self.conn.keepalive(1)
        return OK

    def handle(self, data):
        command, body = data[0], data[1:]
        if self.args.silent:
            say(request="ignored", command=command)
            return None
        try:
            req = cbor.decode(body) if body else {}
        except Exception:
            return bytes([ERR_INVALID_CBOR])
        if command == 0x04:
            say(request="getInfo")
            return bytes([OK]) + cbor.encode(self.info())
        handlers = {0x01: self.make_credential, 0x02: self.get_assertion, 0x06: self.client_pin}
        if command not in handlers:
            say(request="unknown", command=command)
            return bytes([ERR_INVALID_COMMAND])
        status, answer = handlers[command](req)
        return bytes([status]) + (answer or b"")


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.cid = BROADCAST
        self.pending = []

    def send(self, cid, cmd, data):
        first = cid + bytes([0x80 | cmd]) + struct.pack(">H", len(data)) + data[:57]
        self.sock.send(first.ljust(REPORT, b"\0"))
        data, seq = data[57:], 0
        while data:
            self.sock.send((cid + bytes([seq]) + data[:59]).ljust(REPORT, b"\0"))
            data, seq = data[59:], seq + 1

    def keepalive(self, status):
        self.send(self.cid, CMD_KEEPALIVE, bytes([status]))

    def recv_report(self):
        """One report; b"" once the client is gone. A client that closes with reports of ours
        unread makes the first read fail with a reset, ahead of what it had sent: read on."""
        try:
            return self.sock.recv(REPORT)
        except ConnectionResetError:
            try:
                return self.sock.recv(REPORT)
            except OSError:
                return b""

    def receive(self, timeout=None):
        """One whole message: (command, payload), (None, None) on time-out, ("closed", None)."""
        if timeout is not None:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return None, None
        report = self.recv_report()
        if not report:
            return "closed", None
        cid, cmd = report[:4], report[4]
        if not cmd & 0x80:
            return None, None
        length = struct.unpack(">H", report[5:7])[0]
        data, seq = report[7:7 + length], 0
        while len(data) < length:
            cont = self.recv_report()
            if not cont:
                return "closed", None
            data += cont[5:5 + length - len(data)]
            seq += 1
        self.last_cid = cid
        return cmd & 0x7F, data


def serve(conn, key, args):
    key.conn = conn
    while True:
        cmd, data = conn.receive()
        if cmd == "closed":
            return
        if cmd is None:
            continue
        if cmd == CMD_INIT:
            nonce = data[:8]
            conn.cid = os.urandom(4)
            caps = 0x00 if args.u2f_only else 0x04 | 0x08
            conn.send(conn.last_cid, CMD_INIT, nonce + conn.cid + bytes([2, 1, 0, 0, caps]))
            say(request="init")
        elif cmd == CMD_PING:
            conn.send(conn.cid, CMD_PING, data)
        elif cmd == CMD_CANCEL:
            say(request="cancel")
        elif cmd == CMD_CBOR:
            answer = key.handle(data)
            if answer is not None:
                try:
                    conn.send(conn.cid, CMD_CBOR, answer)
                except OSError:
                    return  # the client went (after a cancel, say)
        else:
            conn.send(conn.cid, CMD_ERROR, b"\x01")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--folder", required=True)
    p.add_argument("--name", default="key")
    p.add_argument("--versions", default="FIDO_2_0,FIDO_2_1")
    p.add_argument("--transports", default="usb")
    p.add_argument("--pin")
    p.add_argument("--protocols", default="2,1")
    p.add_argument("--uv", action="store_true")
    p.add_argument("--u2f-only", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--hold", action="store_true")
    p.add_argument("--ep-att", choices=["true", "false"])
    p.add_argument("--large-blob-key", action="store_true")
    p.add_argument("--extra-member", action="store_true")
    p.add_argument("--order", choices=["sorted", "reversed"], default="sorted")
    p.add_argument("--loose-cbor", action="store_true")
    p.add_argument("--no-user", action="store_true")
    args = p.parse_args()
    args.versions = [v for v in args.versions.split(",") if v]
    args.transports = None if args.transports == "none" else [t for t in args.transports.split(",") if t]
    args.protocols = [int(v) for v in args.protocols.split(",")]

    key = Key(args)
    tmp = os.path.join(args.folder, "." + args.name + ".tmp")
    final = os.path.join(args.folder, args.name)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.bind(tmp)
    sock.listen(4)
    os.rename(tmp, final)
    say(ready=final)
    try:
        while True:
            c, _ = sock.accept()
            with c:
                try:
                    serve(Connection(c), key, args)
                except (BrokenPipeError, ConnectionResetError):
                    # The host let go of the device mid-answer (its search ran out of time);
                    # the key stays plugged in for the next one.
                    pass
    except KeyboardInterrupt:
        pass
    finally:
        try:
            os.unlink(final)
        except OSError:
            pass


if __name__ == "__main__":
    main()
