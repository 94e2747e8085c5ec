"""Loopback test server of the voice service: the server side of the signaling WebSocket (TLS with a
test CA made at start, optionally plain) and, per participant, one media transport (aioice as the
controlling full ICE agent, pyOpenSSL as the DTLS server, pylibsrtp) that forwards each
participant's media to the others.

Run with Debian's /usr/bin/python3. The first stdout line is one JSON object:
    {"event":"listening","ws_url":"wss://127.0.0.1:P/voice","plain_url":"ws://127.0.0.1:Q/voice"
     (only with --plain),"ca_file":"/tmp/.../ca.pem","host":"127.0.0.1","pid":N}
With --events every later line is one JSON event (see EVENTS below); without it nothing else is
written to stdout.

Users: the token of IDENTIFY names the user; its id is uuid5(NAMESPACE_URL, "voice-test-user:" +
token). Rooms are created by the first JOIN_ROOM that names them.

Misbehaviour ("faults"): --fault SPEC (repeatable, for every connection) and the query parameter
"fault" of the WebSocket URL (comma-separated, repeatable, for that connection), for example
wss://127.0.0.1:P/voice?fault=refuse@JOIN_ROOM,error. SPEC is NAME[@OP][=VALUE]; OP is the client
opcode at which the fault strikes, or CONNECT for the opening of the connection (READY):
    refuse[@OP]          CONNECT: the upgrade is answered 403. IDENTIFY (default): ERROR
                         {4001, "authentication failed"}, then a close with code 4001. Any other op:
                         ERROR {403, "room full" or "not allowed"} in place of the reply; nothing done.
    error[@OP]           the op is handled and answered, then ERROR {500, "internal server error"}
                         follows (default OP: OPEN_SLOTS, so it arrives once the join is done).
    no-reply[@OP]        the op is dropped: no reply, no effect (default OP: JOIN_ROOM).
    bad-json[@OP]        the reply is cut-off JSON text (default OP: JOIN_ROOM).
    bad-payload[@OP]     the reply's payload holds a value of the wrong type (default OP: JOIN_ROOM).
    close[@OP][=abort]   the WebSocket is closed (close frame, or with =abort the TCP connection is
                         dropped) when OP arrives (default OP: JOIN_ROOM); the media transport
                         stays up for 20 s more.
    drop-udp             the advertised candidate is a UDP socket that discards everything.
    bad-fingerprint[=digest|algorithm|both|not-hex|none]
                         ROOM_JOINED offers a fingerprint that does not match the certificate:
                         another sha-256 digest (default), the right digest under "sha-512", both
                         wrong ("sha-1" with a random digest), a value that is not colon-hex, or no
                         fingerprint at all.
    go-silent[=SECONDS]  SECONDS (default 0) after DTLS is up the transport stops sending media and
                         answering STUN (consent checks included) and ignores what it receives.
    delay=MS             every datagram the media path sends after DTLS is up (forwarded RTP and
                         feedback) leaves MS milliseconds late: MS more round-trip time.
    loss=PERCENT         that share of the RTP packets received is dropped as if lost on the way
                         (evenly spread: at 10, one in ten): not reported as received, not forwarded.
    impair=SPEC          the advertised candidate is a relay in front of the transport (udp_relay.py)
                         that delays, jitters, reorders and drops what the participant sends as
                         SPEC says ("delay:40/jitter:10/loss:5/seed:3"; see udp_relay.py).

Transport-wide feedback: each media transport reads the transport-wide sequence number (the
header extension the codec profile announces) of the RTP it receives and, while packets come,
sends one transport-wide feedback packet (RTCP RTPFB, FMT 15) per 50 ms at most with their
arrival times.

Commands on stdin, one JSON object per line (with --events each is answered by {"event":"cmd"}):
    {"cmd":"send","user":UUID,"op":OP,"d":VALUE}  a frame to every connection of the user ("d"
                                                 left out: no payload; "text": raw text instead)
    {"cmd":"disconnect","user":UUID,"reason":TEXT}  DISCONNECTED (no payload without "reason"),
                                                    then the connection is closed (code 4000)
    {"cmd":"close-room","room":UUID}              ROOM_CLOSED to every member; the room ends
    {"cmd":"producers"}                           answered with "detail": a list of {user_id,
                                                 producer_id, kind, paused, packets, voice_packets,
                                                 paused_voice_packets, silent_run}: the RTP
                                                 packets received from it so far, those whose
                                                 audio level says voice, those of them that came
                                                 while paused, and the packets since the last
                                                 voice packet
    {"cmd":"rtp-counts"}                          answered with "detail": a list of {user_id, ssrc,
                                                 received, dropped}: for every SSRC a participant
                                                 (present or gone) sent RTP on, the packets that
                                                 arrived and those the "loss" or "impair" fault
                                                 dropped on the way
    {"cmd":"exit"}
A command line may be up to 64 MiB long (--stdin-line-limit); a longer one is an error event, a
line on stderr and the server's end with exit status 1.
The server stops when stdin reaches its end (unless --no-stdin), after --max-seconds, on SIGTERM
or when its parent process is gone.

EVENTS (--events): connect {conn, path, headers}, recv {conn, text}, send {conn, text},
violation {conn, op, problem} (a client frame that breaks the protocol's writing rules),
identify {conn, user_id}, transport {conn, user_id, state: ice-connected | dtls-connected |
silent | failed | closed, ...}, media {conn, user_id, producer_id, ssrc, pt, kind} (first RTP
packet of a producer), closed {conn, code}, cmd {ok, detail}, error {detail}, exit {reason}.
"""
import argparse
import asyncio
import http
import json
import logging
import os
import random
import secrets
import shutil
import signal
import ssl
import struct
import sys
import tempfile
import traceback
import urllib.parse
import uuid

sys.dont_write_bytecode = True  # no cache files beside the sources

import aioice
import aioice.stun
import websockets
from peer_certs import make_ca, make_server_cert, write_certs, write_key
from udp_relay import Impairment, Relay
from rtc_media import (
    AUDIO_LEVEL_ID,
    TRANSPORT_WIDE_ID,
    FeedbackRecorder,
    audio_level,
    dtls_connection,
    dtls_handshake,
    extension_block,
    extension_elements,
    fingerprint_of,
    join_rtp,
    make_certificate,
    receive_media,
    selected_profile,
    silence,
    split_rtp,
    srtp_sessions,
    transport_wide_seq,
)


def _stun_only(parse):
    """aioice tries every datagram as STUN before handing it on as data. A datagram is STUN only
    when its first byte is 0-3 (RFC 7983); an SRTP packet whose length happens to fit the STUN
    header used to reach the attribute parser and end in an uncaught struct.error, losing the
    packet."""

    def parse_message(data, *args, **kwargs):
        if not data or data[0] > 3:
            raise ValueError("not a STUN message")
        try:
            return parse(data, *args, **kwargs)
        except struct.error as e:
            raise ValueError("malformed STUN message: %s" % e) from e

    return parse_message


aioice.stun.parse_message = _stun_only(aioice.stun.parse_message)

HOST = "127.0.0.1"
USER_NAMESPACE = "voice-test-user:"
AUDIO_PT = 111
VIDEO_PT = 102
SLOT_LIMIT = 16
FEEDBACK_INTERVAL = 0.05  # seconds between transport-wide feedback packets at most
SPEAKER_HOLD = 0.5  # seconds a voice packet keeps its user among the active speakers
MEDIA_AFTER_LOSS = 20.0  # seconds a transport outlives a connection closed by the "close" fault
ABSENT = object()

# ---- faults -------------------------------------------------------------------------------

FAULT_DEFAULT_OP = {
    "refuse": "IDENTIFY",
    "error": "OPEN_SLOTS",
    "no-reply": "JOIN_ROOM",
    "bad-json": "JOIN_ROOM",
    "bad-payload": "JOIN_ROOM",
    "close": "JOIN_ROOM",
    "drop-udp": None,
    "bad-fingerprint": None,
    "go-silent": None,
    "delay": None,
    "loss": None,
    "impair": None,
}
REPLIES = {
    "CONNECT": "READY",
    "JOIN_ROOM": "ROOM_JOINED",
    "PRODUCE": "PRODUCER_CREATED",
    "SCREEN_SHARE_START": "PRODUCER_CREATED",
    "OPEN_SLOTS": "SLOTS_OPENED",
    "CONSUME": "CONSUMER_CREATED",
    "HEARTBEAT": "HEARTBEAT_ACK",
}
FINGERPRINT_FAULTS = ("digest", "algorithm", "both", "not-hex", "none")


class Fault:
    def __init__(self, spec):
        head, _, self.value = spec.partition("=")
        self.name, _, op = head.partition("@")
        if self.name not in FAULT_DEFAULT_OP:
            raise ValueError("unknown fault %r" % self.name)
        default = FAULT_DEFAULT_OP[self.name]
        if default is None and op:
            raise ValueError("fault %r takes no op" % self.name)
        self.op = op or default
        if self.name in ("bad-json", "bad-payload", "no-reply") and self.op not in REPLIES:
            raise ValueError("fault %r needs an op with a reply, not %r" % (self.name, self.op))
        if self.name == "bad-fingerprint":
            self.value = self.value or "digest"
            if self.value not in FINGERPRINT_FAULTS:
                raise ValueError("bad-fingerprint takes one of %s" % ", ".join(FINGERPRINT_FAULTS))
        if self.name == "go-silent":
            self.value = float(self.value or 0)
        if self.name in ("delay", "loss"):
            self.value = float(self.value)
            if not (0 <= self.value <= (100 if self.name == "loss" else 10000)):
                raise ValueError("%s out of range" % self.name)
        if self.name == "impair":
            Impairment.parse(self.value)  # refused here when it does not parse
        if self.name == "close" and self.value not in ("", "abort"):
            raise ValueError("close takes only =abort")


def parse_faults(specs):
    out = []
    for spec in specs:
        for item in spec.split(","):
            if item.strip():
                out.append(Fault(item.strip()))
    return out


# ---- client frames: the writing rules of the client side ----------------------------------

UUID_T, U32_T, TEXT_T, BOOL_T = "uuid", "u32", "text", "bool"
KIND_T = ("enum", ("audio", "video", "screen", "screen_audio"))
ROLE_T = ("enum", ("auto", "client", "server"))
NULL_D = "null"
CLIENT_SHAPES = {
    "IDENTIFY": {"token": TEXT_T},
    "HEARTBEAT": ABSENT,
    "JOIN_ROOM": {"room_id": UUID_T},
    "CONNECT_TRANSPORT": {
        "dtls_parameters": {
            "fingerprints": [{"algorithm": TEXT_T, "value": TEXT_T}],
            "role": ROLE_T,
        },
        "ice_parameters": {"ice_lite": BOOL_T, "password": TEXT_T, "username_fragment": TEXT_T},
        "transport_id": UUID_T,
    },
    "PRODUCE": {"kind": KIND_T, "ssrc": U32_T, "transport_id": UUID_T},
    "OPEN_SLOTS": {"count": U32_T},
    "CONSUME": {"producer_id": UUID_T},
    "PAUSE_PRODUCER": {"id": UUID_T},
    "RESUME_PRODUCER": {"id": UUID_T},
    "WHISPER": {"user_ids": [UUID_T], "whispering": BOOL_T},
    "SCREEN_SHARE_START": {"ssrc": U32_T, "transport_id": UUID_T},
    "SCREEN_SHARE_STOP": NULL_D,
    "LEAVE_ROOM": {"room_id": UUID_T},
}


class Pairs(list):
    """A JSON object as its member list, in text order, repeated names kept."""


def decode_pairs(text):
    return json.loads(text, object_pairs_hook=Pairs)


def plain(value):
    """Pairs -> dict (last value of a repeated name wins, as the client reads)."""
    if isinstance(value, Pairs):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def is_uuid_text(value):
    if not isinstance(value, str) or len(value) != 36:
        return False
    try:
        return str(uuid.UUID(value)) == value
    except ValueError:
        return False


def compact(text):
    """True when no whitespace stands outside strings."""
    in_str = esc = False
    for ch in text:
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
        elif ch in " \t\r\n":
            return False
    return True


def check_shape(value, shape, where, format_problems, type_problems):
    if isinstance(shape, dict):
        if not isinstance(value, Pairs):
            type_problems.append("%s: expected an object" % where)
            return
        names = [k for k, _ in value]
        if len(set(names)) != len(names):
            format_problems.append("%s: repeated member" % where)
        if names != sorted(names):
            format_problems.append("%s: members not in ascending order: %s" % (where, names))
        extra = [n for n in names if n not in shape]
        if extra:
            format_problems.append("%s: members not in the protocol: %s" % (where, extra))
        got = dict(value)
        for name, sub in shape.items():
            if name not in got:
                type_problems.append("%s: missing %s" % (where, name))
            else:
                check_shape(got[name], sub, "%s.%s" % (where, name), format_problems, type_problems)
    elif isinstance(shape, list):
        if not isinstance(value, list) or isinstance(value, Pairs):
            type_problems.append("%s: expected an array" % where)
            return
        for i, item in enumerate(value):
            check_shape(item, shape[0], "%s[%d]" % (where, i), format_problems, type_problems)
    elif isinstance(shape, tuple):
        if value not in shape[1]:
            type_problems.append("%s: %r is not one of %s" % (where, value, shape[1]))
    elif shape == UUID_T:
        if not isinstance(value, str):
            type_problems.append("%s: expected a UUID string" % where)
        elif not is_uuid_text(value):
            try:
                uuid.UUID(value)
                format_problems.append("%s: UUID not lower-case hyphenated: %s" % (where, value))
            except ValueError:
                type_problems.append("%s: not a UUID: %s" % (where, value))
    elif shape == U32_T:
        if type(value) is not int or not 0 <= value <= 0xFFFFFFFF:
            type_problems.append("%s: expected an unsigned 32-bit integer, got %r" % (where, value))
    elif shape == TEXT_T:
        if not isinstance(value, str):
            type_problems.append("%s: expected a string" % where)
    elif shape == BOOL_T:
        if not isinstance(value, bool):
            type_problems.append("%s: expected a boolean" % where)


def check_client_frame(text):
    """(op, payload as plain JSON or ABSENT/None, format problems, type problems); op is None when
    the frame is no envelope."""
    fmt, typ = [], []
    try:
        value = decode_pairs(text)
    except ValueError as e:
        return None, ABSENT, ["not JSON: %s" % e], []
    if not compact(text):
        fmt.append("not compact")
    if not isinstance(value, Pairs):
        return None, ABSENT, fmt + ["not a JSON object"], []
    names = [k for k, _ in value]
    if names not in (["op"], ["op", "d"]):
        fmt.append("envelope members %s, expected op then d" % names)
    got = dict(value)
    op = got.get("op")
    if not isinstance(op, str):
        return None, ABSENT, fmt + ["op missing or not a string"], []
    d = got["d"] if "d" in got else ABSENT
    shape = CLIENT_SHAPES.get(op)
    if op not in CLIENT_SHAPES:
        fmt.append("opcode %s is not sent by a client" % op)
    elif shape is ABSENT:
        if d is not ABSENT:
            fmt.append("%s carries d" % op)
    elif shape == NULL_D:
        if d is not None:
            fmt.append("%s: d must be null" % op)
    elif d is ABSENT or d is None:
        typ.append("%s without payload" % op)
    else:
        check_shape(d, shape, op, fmt, typ)
    payload = plain(d) if d is not ABSENT else ABSENT
    if not typ and isinstance(payload, dict):
        fmt.extend(semantic_problems(op, payload))
    return op, payload, fmt, typ


def semantic_problems(op, d):
    out = []
    if op == "CONNECT_TRANSPORT":
        if d["ice_parameters"]["ice_lite"] is not False:
            out.append("CONNECT_TRANSPORT: ice_lite must be false")
        if d["dtls_parameters"]["role"] != "client":
            out.append("CONNECT_TRANSPORT: role must be client")
        fps = d["dtls_parameters"]["fingerprints"]
        if len(fps) != 1:
            out.append("CONNECT_TRANSPORT: %d fingerprints, expected one" % len(fps))
        for fp in fps:
            pieces = fp["value"].split(":")
            if not all(len(p) == 2 and p == p.upper() and all(c in "0123456789ABCDEF" for c in p) for p in pieces):
                out.append("CONNECT_TRANSPORT: fingerprint value is not upper-case colon hex")
    if op == "OPEN_SLOTS" and d["count"] != 5:
        out.append("OPEN_SLOTS: count %d, expected 5" % d["count"])
    if op == "PRODUCE" and d["kind"] != "audio":
        out.append("PRODUCE: kind %s, expected audio" % d["kind"])
    return out


# ---- output -------------------------------------------------------------------------------


class Output:
    def __init__(self, events):
        self.events = events

    def line(self, obj):
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()

    def event(self, name, **fields):
        if self.events:
            self.line(dict(event=name, **fields))


_TASKS = set()
# Commands may carry whole frames ("send" with "text"): far past asyncio's 64 KiB default.
STDIN_LINE_LIMIT = 64 << 20


def spawn(coro):
    """A task that is kept alive until it ends (the loop holds tasks only weakly)."""
    task = asyncio.ensure_future(coro)
    _TASKS.add(task)
    task.add_done_callback(_TASKS.discard)
    return task


def encode(op, d=ABSENT):
    msg = {"op": op}
    if d is not ABSENT:
        msg["d"] = d
    return json.dumps(msg, separators=(",", ":"))


def user_id_of(token):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, USER_NAMESPACE + token))


def norm(text):
    """A UUID text as the server keeps it: lower-case hyphenated (the client's form)."""
    try:
        return str(uuid.UUID(text))
    except ValueError:
        return text


def new_id():
    return str(uuid.uuid4())


def colon_hex(data):
    return ":".join("%02X" % b for b in data)


# ---- test CA ------------------------------------------------------------------------------


def make_test_ca(folder):
    """ca.pem, server.pem and server.key in folder: a P-256 CA and a server certificate for
    127.0.0.1, ::1 and localhost signed by it."""
    ca_key, ca = make_ca("voice-service test CA")
    key, cert = make_server_cert(ca_key, ca, ["localhost", "127.0.0.1", "::1"])
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")}
    write_certs(paths["ca.pem"], ca)
    write_certs(paths["server.pem"], cert, ca)
    write_key(paths["server.key"], key)
    return paths


# ---- media --------------------------------------------------------------------------------


class Discard(asyncio.DatagramProtocol):
    def datagram_received(self, data, addr):
        pass


class RtpCount:
    """The RTP packets of one SSRC of a participant: arrived, and dropped by the "loss" fault
    (the relay of the "impair" fault keeps its own count)."""

    def __init__(self, transport):
        self.transport, self.received, self.dropped = transport, 0, 0

    def all_dropped(self, ssrc):
        relay = self.transport.relay
        return self.dropped + (relay.dropped.get(ssrc, 0) if relay is not None else 0)


class MediaTransport:
    """The server side of one participant's media path."""

    def __init__(self, part):
        self.part = part
        self.server = part.server
        self.id = new_id()
        self.conn = None
        self.discard = None
        self.cert, self.key = make_certificate("voice-service")
        self.fingerprint = fingerprint_of(self.cert)
        self.ssl = None
        self.rx = self.tx = None
        self.ready = False
        self.silent = False
        self.task = None
        self.ufrag = self.pwd = None
        self.address = None
        self.feedback = FeedbackRecorder(part.server.new_ssrc())
        self.last_feedback = None
        self.flush_task = None
        delay, loss = part.fault("delay"), part.fault("loss")
        self.delay = delay.value / 1000.0 if delay else 0.0
        self.loss = loss.value / 100.0 if loss else 0.0
        self.loss_due = 0.0  # the share of a packet that is due to be dropped
        self.relay = None

    async def start(self):
        if self.part.fault("drop-udp"):
            transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
                Discard, local_addr=(HOST, 0)
            )
            self.discard = transport
            self.address = transport.get_extra_info("sockname")[:2]
            self.ufrag, self.pwd = secrets.token_hex(4), secrets.token_hex(12)
            return
        self.conn = aioice.Connection(ice_controlling=True, components=1)
        await self.conn.gather_candidates()
        cand = self.conn.local_candidates[0]
        self.address = (cand.host, cand.port)
        impair = self.part.fault("impair")
        if impair:
            self.relay = Relay(self.address, Impairment.parse(impair.value), HOST)
            self.address = await self.relay.start()
        self.ufrag, self.pwd = self.conn.local_username, self.conn.local_password

    def description(self):
        """The "transport" member of ROOM_JOINED."""
        algorithm, value = "sha-256", self.fingerprint
        fault = self.part.fault("bad-fingerprint")
        fingerprints = [{"algorithm": algorithm, "value": value}]
        if fault:
            digest = bytes(32)
            while colon_hex(digest) == self.fingerprint:
                digest = secrets.token_bytes(32)
            fingerprints = {
                "digest": [{"algorithm": "sha-256", "value": colon_hex(digest)}],
                "algorithm": [{"algorithm": "sha-512", "value": value}],
                "both": [{"algorithm": "sha-1", "value": colon_hex(secrets.token_bytes(20))}],
                "not-hex": [{"algorithm": "sha-256", "value": value[:-2] + "XY:"}],
                "none": [],
            }[fault.value]
        return {
            "id": self.id,
            "ice_parameters": {"username_fragment": self.ufrag, "password": self.pwd, "ice_lite": False},
            "ice_candidates": [
                {
                    "foundation": "1",
                    "priority": 2130706431,
                    "address": self.address[0],
                    "port": self.address[1],
                    "protocol": "udp",
                    "candidate_type": "host",
                }
            ],
            "dtls_parameters": {"role": "server", "fingerprints": fingerprints},
        }

    def connect(self, ice_parameters, dtls_parameters):
        if self.conn is None or self.task is not None:
            return
        self.conn.remote_username = ice_parameters["username_fragment"]
        self.conn.remote_password = ice_parameters["password"]
        fps = dtls_parameters["fingerprints"]
        expected = (fps[0]["algorithm"], fps[0]["value"]) if fps else None
        self.task = asyncio.ensure_future(self.run(expected))

    def report(self, state, **fields):
        self.server.out.event("transport", conn=self.part.conn_id, user_id=self.part.user_id, state=state, **fields)

    async def run(self, expected):
        conn = self.conn
        step = self.server.args.step_timeout
        try:
            await asyncio.wait_for(conn.connect(), step)
        except Exception as e:  # noqa: BLE001 - any ICE failure ends this transport
            self.report("failed", stage="ice", detail=repr(e))
            return
        self.report("ice-connected")
        self.ssl = dtls_connection(self.cert, self.key, self.server.args.srtp_profiles, server=True)
        try:
            early = await dtls_handshake(self.ssl, conn, step)
        except Exception as e:  # noqa: BLE001
            self.report("failed", stage="dtls", detail=repr(e))
            return
        peer = self.ssl.get_peer_certificate()
        got = None
        if peer is not None and expected is not None:
            try:
                got = fingerprint_of(peer, expected[0].lower())
            except ValueError:
                got = None
        if expected is None or got is None or got != expected[1].upper():
            self.report("failed", stage="fingerprint", detail="client certificate does not match")
            return
        profile = selected_profile(self.ssl)
        if profile is None:
            self.report("failed", stage="srtp", detail="no SRTP profile in common")
            return
        self.rx, self.tx = srtp_sessions(self.ssl, profile, server=True)
        self.ready = True
        self.report("dtls-connected", profile=profile)
        silent = self.part.fault("go-silent")
        if silent:
            asyncio.get_running_loop().call_later(silent.value, self.go_silent)
        self.flush_task = asyncio.ensure_future(self.flush_feedback())
        for data in early:
            self.on_datagram(data)
        try:
            while True:
                self.on_datagram(await conn.recv())
        except ConnectionError:
            self.report("closed")

    def go_silent(self):
        if self.silent or self.conn is None:
            return
        self.silent = True
        silence(self.conn)
        self.report("silent")

    def on_datagram(self, data):
        if self.silent:
            return
        packet = receive_media(self.ssl, self.conn, self.rx, data)
        if packet is None:
            return
        p = split_rtp(packet)
        if self.loss:
            self.loss_due += self.loss
            if self.loss_due >= 1.0:
                self.loss_due -= 1.0
                if p is not None:
                    self.count(p[4]).dropped += 1
                return
        if p is not None:
            self.count(p[4]).received += 1
            seq = transport_wide_seq(p[5], TRANSPORT_WIDE_ID)
            if seq is not None:
                now = asyncio.get_running_loop().time()
                self.feedback.record(seq, p[4], now)
                if self.last_feedback is None or now - self.last_feedback >= FEEDBACK_INTERVAL:
                    self.send_feedback(now)
        self.part.on_rtp(packet)

    def count(self, ssrc):
        key = (self.part.user_id, ssrc)
        entry = self.server.rtp_counts.get(key)
        if entry is None:
            entry = self.server.rtp_counts[key] = RtpCount(self)
        return entry

    async def flush_feedback(self):
        """Reports what came since the last feedback once packets stop for an interval."""
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(FEEDBACK_INTERVAL)
            now = loop.time()
            if self.last_feedback is None or now - self.last_feedback >= FEEDBACK_INTERVAL:
                self.send_feedback(now)

    def send_feedback(self, now):
        if not self.ready or self.silent:
            return
        packet = self.feedback.take()
        if packet is None:
            return
        self.last_feedback = now
        try:
            data = self.tx.protect_rtcp(packet)
        except Exception:  # noqa: BLE001
            return
        self.send_datagram(data)

    def send_rtp(self, packet):
        if not self.ready or self.silent:
            return
        try:
            data = self.tx.protect(packet)
        except Exception:  # noqa: BLE001
            return
        self.send_datagram(data)

    def send_datagram(self, data):
        if self.delay:
            asyncio.get_running_loop().call_later(self.delay, self.send_now, data)
        else:
            self.send_now(data)

    def send_now(self, data):
        if not self.ready or self.silent:
            return
        pair = self.conn._nominated.get(1)
        if pair is None:
            return
        pair.protocol.transport.sendto(data, pair.remote_addr)

    async def close(self):
        self.ready = False
        if self.task is not None:
            self.task.cancel()
        if self.flush_task is not None:
            self.flush_task.cancel()
        if self.discard is not None:
            self.discard.close()
        if self.relay is not None:
            self.relay.close()
        if self.conn is not None:
            try:
                await asyncio.wait_for(self.conn.close(), 1.0)
            except Exception:  # noqa: BLE001
                pass


class Producer:
    def __init__(self, owner, kind, ssrc, mid):
        self.id = new_id()
        self.owner = owner
        self.kind = kind
        self.ssrc = ssrc
        self.mid = mid
        self.paused = False
        self.last_voice = None
        self.level = None
        self.packets = 0
        self.voice_packets = 0  # audio packets flagged as voice
        self.paused_voice_packets = 0  # of those, the ones that came while it was paused
        self.silent_run = 0  # audio packets not flagged as voice since the last one that was


class OutStream:
    """A stream the server sends to one listener: a receive slot or a consumer. Sequence numbers
    and timestamps keep the source's gaps and continue across a change of source."""

    def __init__(self, kind, ssrc, mid, pt, producer=None):
        self.consumer_id = new_id()
        self.kind = kind
        self.ssrc = ssrc
        self.mid = mid
        self.pt = pt
        self.producer = producer
        self.user = None  # the speaker a slot carries
        self.last_active = 0.0
        self.source = None
        self.seq_off = self.ts_off = 0
        self.last_seq = self.last_ts = None

    def rewrite(self, producer, seq, ts):
        if self.source is not producer:
            step = 960 if producer.kind in ("audio", "screen_audio") else 3000
            if self.last_seq is None:
                self.seq_off = random.getrandbits(16) - seq
                self.ts_off = random.getrandbits(32) - ts
            else:
                self.seq_off = self.last_seq + 1 - seq
                self.ts_off = self.last_ts + step - ts
            self.source = producer
        self.last_seq = (seq + self.seq_off) & 0xFFFF
        self.last_ts = (ts + self.ts_off) & 0xFFFFFFFF
        return self.last_seq, self.last_ts


class Room:
    def __init__(self, server, room_id):
        self.server = server
        self.id = room_id
        self.members = []
        self.speakers = []
        self.task = asyncio.ensure_future(self.speaker_loop())

    async def speaker_loop(self):
        while True:
            await asyncio.sleep(0.1)
            now = asyncio.get_running_loop().time()
            active = []
            for m in self.members:
                for p in m.producers.values():
                    if p.kind == "audio" and not p.paused and p.last_voice is not None and now - p.last_voice < SPEAKER_HOLD:
                        active.append((p.level if p.level is not None else 0, m.user_id))
                        break
            active.sort(key=lambda item: -item[0])
            ids = sorted(uid for _, uid in active)
            if ids != self.speakers:
                self.speakers = ids
                d = {"speakers": [{"user_id": uid, "volume_dbov": level} for level, uid in active]}
                for m in list(self.members):
                    await m.send("ACTIVE_SPEAKER", d)

    def close(self):
        self.task.cancel()
        self.server.rooms.pop(self.id, None)


class Participant:
    """One signaling connection and what it has in the room."""

    def __init__(self, server, ws, conn_id, faults):
        self.server = server
        self.ws = ws
        self.conn_id = conn_id
        self.faults = faults
        self.user_id = None
        self.room = None
        self.transport = None
        self.producers = {}
        self.slots = []
        self.consumers = {}
        self.whisper = None
        self.next_mid = 0
        self.closing = False
        self.keep_media = False  # a lost connection leaves the media path up for a while

    def fault(self, name, op=ABSENT):
        for f in self.faults:
            if f.name == name and (op is ABSENT or f.op == op):
                return f
        return None

    def mid(self):
        self.next_mid += 1
        return str(self.next_mid - 1)

    async def send(self, op, d=ABSENT):
        await self.send_text(encode(op, d))

    async def send_text(self, text):
        if self.closing:
            return
        self.server.out.event("send", conn=self.conn_id, text=text)
        try:
            await self.ws.send(text)
        except websockets.ConnectionClosed:
            pass

    async def close(self, code=1000, reason="", abort=False):
        self.closing = True
        if abort:
            self.ws.transport.abort()
            return
        try:
            await self.ws.close(code, reason)
        except Exception:  # noqa: BLE001
            pass

    async def error(self, code, message):
        await self.send("ERROR", {"code": code, "message": message})

    # -- frames --

    async def on_frame(self, op, d):
        """Handles one client frame. Returns False when the connection is to end."""
        fault = next((f for f in self.faults if f.op == op and f.name in ("close", "refuse", "no-reply", "bad-json")), None)
        if fault is not None and fault.name == "close":
            self.keep_media = True
            await self.close(abort=fault.value == "abort")
            return False
        if fault is not None and fault.name == "no-reply":
            return True
        if fault is not None and fault.name == "refuse":
            if op == "IDENTIFY":
                await self.error(4001, "authentication failed")
                await self.close(4001, "authentication failed")
                return False
            await self.error(403, "room full" if op == "JOIN_ROOM" else "not allowed")
            return True
        if fault is not None and fault.name == "bad-json":
            await self.send_text(bad_json(REPLIES[op]))
            return True
        handler = getattr(self, "on_" + op.lower(), None)
        if handler is None:
            await self.error(400, "unknown opcode %s" % op)
            return True
        if op not in ("IDENTIFY", "HEARTBEAT") and self.user_id is None:
            await self.error(401, "not identified")
            return True
        await handler(d)
        if self.fault("error", op):
            await self.error(500, "internal server error")
        return True

    async def reply(self, op, d):
        if self.fault("bad-payload", op):
            d = bad_payload(REPLIES[op], d)
        await self.send(REPLIES[op], d)

    async def on_identify(self, d):
        if self.user_id is not None:
            await self.error(409, "already identified")
            return
        self.user_id = user_id_of(d["token"])
        self.server.out.event("identify", conn=self.conn_id, user_id=self.user_id)

    async def on_heartbeat(self, d):
        if self.fault("bad-payload", "HEARTBEAT"):
            await self.send("HEARTBEAT_ACK", "x")
        else:
            await self.send("HEARTBEAT_ACK")

    async def on_join_room(self, d):
        if self.room is not None:
            await self.error(409, "already in a room")
            return
        room_id = norm(d["room_id"])
        room = self.server.rooms.get(room_id)
        if room is None:
            room = self.server.rooms[room_id] = Room(self.server, room_id)
        self.transport = MediaTransport(self)
        await self.transport.start()
        others = [
            {
                "user_id": m.user_id,
                "producers": [{"producer_id": p.id, "kind": p.kind, "paused": p.paused} for p in m.producers.values()],
            }
            for m in room.members
        ]
        self.room = room
        room.members.append(self)
        await self.reply(
            "JOIN_ROOM",
            {
                "room_id": room.id,
                "codec_profile": codec_profile(),
                "transport": self.transport.description(),
                "participants": others,
                "turn_credentials": {"urls": ["turn:127.0.0.1:3478?transport=udp"], "username": "test", "credential": "test"},
            },
        )

    def check_transport(self, transport_id):
        if self.transport is None or norm(transport_id) != self.transport.id:
            self.server.out.event("violation", conn=self.conn_id, op="transport_id", problem="unknown transport %s" % transport_id)
            return False
        return True

    async def on_connect_transport(self, d):
        if not self.check_transport(d["transport_id"]):
            await self.error(404, "unknown transport")
            return
        self.transport.connect(d["ice_parameters"], d["dtls_parameters"])

    async def add_producer(self, kind, ssrc, op):
        producer = Producer(self, kind, ssrc, self.mid())
        self.producers[producer.id] = producer
        await self.reply(op, {"producer_id": producer.id, "mid": producer.mid})
        for m in self.room.members:
            if m is not self:
                await m.send("NEW_PRODUCER", {"producer_id": producer.id, "user_id": self.user_id, "kind": kind})

    async def on_produce(self, d):
        if not self.check_transport(d["transport_id"]):
            await self.error(404, "unknown transport")
            return
        await self.add_producer(d["kind"], d["ssrc"], "PRODUCE")

    async def on_screen_share_start(self, d):
        if not self.check_transport(d["transport_id"]):
            await self.error(404, "unknown transport")
            return
        if any(p.kind == "screen" for p in self.producers.values()):
            await self.error(409, "already sharing")
            return
        await self.add_producer("screen", d["ssrc"], "SCREEN_SHARE_START")

    async def on_screen_share_stop(self, d):
        for p in [p for p in self.producers.values() if p.kind == "screen"]:
            await self.close_producer(p)

    async def close_producer(self, producer):
        self.producers.pop(producer.id, None)
        if self.room is None:
            return
        for m in self.room.members:
            if m is self:
                continue
            await m.send("PRODUCER_CLOSED", {"producer_id": producer.id, "user_id": self.user_id})
            for cid in [cid for cid, c in m.consumers.items() if c.producer is producer]:
                del m.consumers[cid]
            cleared = [s for s in m.slots if s.producer is producer]
            for s in cleared:
                s.user = s.producer = None
            if cleared:
                await m.send(
                    "SLOT_ASSIGNMENT",
                    {"assignments": [{"consumer_id": s.consumer_id, "producer_id": None, "user_id": None, "listener": m.user_id} for s in cleared]},
                )

    async def on_open_slots(self, d):
        if self.room is None:
            await self.error(404, "not in a room")
            return
        count = min(d["count"], SLOT_LIMIT - len(self.slots))
        new = [OutStream("audio", self.server.new_ssrc(), self.mid(), AUDIO_PT) for _ in range(count)]
        self.slots.extend(new)
        await self.reply(
            "OPEN_SLOTS",
            {"slots": [{"consumer_id": s.consumer_id, "ssrc": s.ssrc, "mid": s.mid, "payload_type": s.pt} for s in new]},
        )

    async def on_consume(self, d):
        producer = None
        if self.room is not None:
            for m in self.room.members:
                if m is not self and norm(d["producer_id"]) in m.producers:
                    producer = m.producers[norm(d["producer_id"])]
        if producer is None:
            await self.error(404, "producer not found")
            return
        pt = AUDIO_PT if producer.kind in ("audio", "screen_audio") else VIDEO_PT
        c = OutStream(producer.kind, self.server.new_ssrc(), self.mid(), pt, producer)
        self.consumers[c.consumer_id] = c
        await self.reply(
            "CONSUME",
            {"consumer_id": c.consumer_id, "producer_id": producer.id, "kind": producer.kind, "ssrc": c.ssrc, "mid": c.mid, "payload_type": c.pt},
        )

    async def pause(self, d, paused):
        producer = self.producers.get(norm(d["id"]))
        if producer is None or self.room is None:
            return
        producer.paused = paused
        for m in self.room.members:
            if m is not self:
                await m.send("PRODUCER_PAUSED" if paused else "PRODUCER_RESUMED", {"id": producer.id})

    async def on_pause_producer(self, d):
        await self.pause(d, True)

    async def on_resume_producer(self, d):
        await self.pause(d, False)

    async def on_whisper(self, d):
        self.whisper = {norm(u) for u in d["user_ids"]} if d["whispering"] else None

    async def on_leave_room(self, d):
        if self.room is not None and norm(d["room_id"]) != self.room.id:
            self.server.out.event("violation", conn=self.conn_id, op="LEAVE_ROOM", problem="not the joined room")
        await self.leave()

    async def leave(self):
        room = self.room
        if room is None:
            return
        for p in list(self.producers.values()):
            await self.close_producer(p)
        room.members.remove(self)
        for m in room.members:
            cleared = [s for s in m.slots if s.user is self]
            for s in cleared:
                s.user = s.producer = None
            if cleared:
                await m.send(
                    "SLOT_ASSIGNMENT",
                    {"assignments": [{"consumer_id": s.consumer_id, "producer_id": None, "user_id": None, "listener": m.user_id} for s in cleared]},
                )
        self.room = None
        self.slots = []
        self.consumers = {}
        self.whisper = None
        if not room.members:
            room.close()
        transport, self.transport = self.transport, None
        if transport is not None and self.keep_media:
            # As a server that has not noticed yet: the client learns of the loss from the
            # signaling connection, not from its media path.
            asyncio.get_running_loop().call_later(MEDIA_AFTER_LOSS, lambda: spawn(transport.close()))
        elif transport is not None:
            await transport.close()

    # -- media --

    def on_rtp(self, packet):
        p = split_rtp(packet)
        if p is None:
            return
        marker, pt, seq, ts, ssrc, ext, payload = p
        producer = next((x for x in self.producers.values() if x.ssrc == ssrc), None)
        if producer is None:
            return
        producer.packets += 1
        if producer.packets == 1:
            self.server.out.event(
                "media", conn=self.conn_id, user_id=self.user_id, producer_id=producer.id, ssrc=ssrc, pt=pt, kind=producer.kind
            )
        voice = False
        level = None
        if producer.kind == "audio":
            level = audio_level(ext)
            voice = level is None or level[0]
            producer.voice_packets += voice
            producer.paused_voice_packets += voice and producer.paused
            producer.silent_run = 0 if voice else producer.silent_run + 1
        room = self.room
        if producer.paused or room is None:
            return
        now = asyncio.get_running_loop().time()
        if producer.kind == "audio":
            if level is not None:
                producer.level = level[1]
            if voice:
                producer.last_voice = now
        for m in room.members:
            if m is self or m.transport is None:
                continue
            if self.whisper is not None and m.user_id not in self.whisper:
                continue
            if producer.kind == "audio":
                slot = next((s for s in m.slots if s.user is self), None)
                if slot is None and voice:
                    slot = m.assign_slot(self, producer)
                if slot is not None:
                    if voice:
                        slot.last_active = now
                    slot.producer = producer
                    m.forward(slot, producer, marker, seq, ts, ext, payload)
            for c in m.consumers.values():
                if c.producer is producer:
                    m.forward(c, producer, marker, seq, ts, ext, payload)

    def assign_slot(self, speaker, producer):
        if not self.slots:
            return None
        slot = next((s for s in self.slots if s.user is None), None)
        if slot is None:
            slot = min(self.slots, key=lambda s: s.last_active)
        slot.user = speaker
        slot.producer = producer
        spawn(
            self.send(
                "SLOT_ASSIGNMENT",
                {"assignments": [{"consumer_id": slot.consumer_id, "producer_id": producer.id, "user_id": speaker.user_id, "listener": self.user_id}]},
            )
        )
        return slot

    def forward(self, out, producer, marker, seq, ts, ext, payload):
        oseq, ots = out.rewrite(producer, seq, ts)
        self.transport.send_rtp(join_rtp(out.pt, oseq, ots, out.ssrc, marker, payload, forwarded_extensions(ext)))


def forwarded_extensions(ext):
    """Only the audio level travels on: the other extensions (mid, transport-wide sequence
    number, send time, ...) belong to the sender's transport."""
    elements = extension_elements(ext) or []
    return extension_block([(i, v) for i, v in elements if i == AUDIO_LEVEL_ID])


def codec_profile():
    return {
        "version": 1,
        "audio": [
            {
                "mime_type": "audio/opus",
                "payload_type": AUDIO_PT,
                "clock_rate": 48000,
                "channels": 2,
                "min_ptime_ms": 10,
                "use_inband_fec": True,
                "max_average_bitrate": 64000,
                "ptime_ms": 20,
                "use_dtx": False,
                "use_cbr": False,
                "stereo": False,
                "dred_duration_ms": 0,
            }
        ],
        "video": [
            {"mime_type": "video/H264", "payload_type": VIDEO_PT, "clock_rate": 90000, "rtcp_feedback": ["nack", "nack pli", "ccm fir"]}
        ],
        "header_extensions": [
            {"id": 1, "uri": "urn:ietf:params:rtp-hdrext:ssrc-audio-level"},
            {"id": TRANSPORT_WIDE_ID, "uri": "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
        ],
        "playout": {"min_delay_ms": 40, "max_delay_ms": 200},
    }


def bad_json(op):
    """The start of a reply, cut off inside its payload."""
    return encode(op, {"x": 1})[: len('{"op":"%s","d":{' % op)]


def bad_payload(op, d):
    """The reply's payload with one value of the wrong type."""
    d = json.loads(json.dumps(d))
    if op == "READY":
        d["heartbeat_interval_ms"] = str(d["heartbeat_interval_ms"])
    elif op == "ROOM_JOINED":
        cand = d["transport"]["ice_candidates"][0]
        cand["port"] = str(cand["port"])
    elif op == "PRODUCER_CREATED":
        d["producer_id"] = 12345
    elif op == "SLOTS_OPENED":
        for s in d["slots"]:
            s["ssrc"] = str(s["ssrc"])
        if not d["slots"]:
            d["slots"] = "none"
    elif op == "CONSUMER_CREATED":
        d["ssrc"] = -1
    return d


# ---- the server ---------------------------------------------------------------------------


class Server:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.rooms = {}
        self.participants = []
        self.next_conn = 1
        self.ssrcs = set()
        self.global_faults = parse_faults(args.fault)
        self.rtp_counts = {}  # (user id, ssrc) -> RtpCount, kept when the participant leaves
        self.stopping = asyncio.Event()
        self.exit_reason = None
        self.failed = False  # the server itself went wrong: exit status 1

    def new_ssrc(self):
        while True:
            ssrc = random.getrandbits(32)
            if ssrc and ssrc not in self.ssrcs:
                self.ssrcs.add(ssrc)
                return ssrc

    def stop(self, reason):
        if self.exit_reason is None:
            self.exit_reason = reason
        self.stopping.set()

    def faults_of(self, path):
        query = urllib.parse.urlsplit(path).query
        specs = urllib.parse.parse_qs(query).get("fault", [])
        return self.global_faults + parse_faults(specs)

    async def process_request(self, path, headers):
        try:
            faults = self.faults_of(path)
        except ValueError as e:
            return http.HTTPStatus.BAD_REQUEST, [], ("%s\n" % e).encode()
        if any(f.name == "refuse" and f.op == "CONNECT" for f in faults):
            return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
        return None

    async def handler(self, ws):
        conn_id = self.next_conn
        self.next_conn += 1
        part = Participant(self, ws, conn_id, self.faults_of(ws.path))
        self.participants.append(part)
        self.out.event("connect", conn=conn_id, path=ws.path, headers=[[k, v] for k, v in ws.request_headers.raw_items()])
        try:
            await self.serve(part)
        except websockets.ConnectionClosed:
            pass
        except Exception:  # noqa: BLE001 - one broken connection never stops the server
            self.out.event("error", detail=traceback.format_exc())
        finally:
            try:
                await part.leave()
            except Exception:  # noqa: BLE001
                self.out.event("error", detail=traceback.format_exc())
            self.participants.remove(part)
            self.out.event("closed", conn=conn_id, code=ws.close_code)

    async def serve(self, part):
        ws = part.ws
        start = next((f for f in part.faults if f.op == "CONNECT"), None)
        if start is not None and start.name == "close":
            await part.close(abort=start.value == "abort")
            return
        ready = {"session_id": new_id(), "heartbeat_interval_ms": self.args.heartbeat_ms}
        if start is None or start.name == "error":
            await part.send("READY", ready)
            if start is not None:
                await part.error(500, "internal server error")
        elif start.name == "bad-json":
            await part.send_text(bad_json("READY"))
        elif start.name == "bad-payload":
            await part.send("READY", bad_payload("READY", ready))
        async for frame in ws:
            if isinstance(frame, bytes):
                self.out.event("violation", conn=part.conn_id, op=None, problem="binary frame")
                frame = frame.decode("utf-8", "replace")
            self.out.event("recv", conn=part.conn_id, text=frame)
            op, d, fmt, typ = check_client_frame(frame)
            for problem in fmt + typ:
                self.out.event("violation", conn=part.conn_id, op=op, problem=problem)
            if op is None:
                continue
            if typ:
                await part.error(400, "bad %s payload" % op)
                continue
            try:
                if not await part.on_frame(op, d):
                    return
            except websockets.ConnectionClosed:
                return
            except Exception:  # noqa: BLE001
                self.out.event("error", detail=traceback.format_exc())
                await part.error(500, "internal server error")

    def find(self, user_id):
        return [p for p in self.participants if p.user_id == user_id]

    async def command(self, line):
        try:
            cmd = json.loads(line)
            name = cmd["cmd"]
            if name == "exit":
                self.stop("exit command")
                return "exit"
            if name == "send":
                targets = self.find(cmd["user"])
                text = cmd["text"] if "text" in cmd else encode(cmd["op"], cmd["d"] if "d" in cmd else ABSENT)
                for p in targets:
                    await p.send_text(text)
                return "sent to %d connection(s)" % len(targets)
            if name == "disconnect":
                targets = self.find(cmd["user"])
                for p in targets:
                    await p.send("DISCONNECTED", {"reason": cmd["reason"]} if cmd.get("reason") is not None else ABSENT)
                    await p.leave()
                    spawn(p.close(4000, "disconnected"))
                return "disconnected %d connection(s)" % len(targets)
            if name == "producers":
                return [
                    {
                        "user_id": part.user_id,
                        "producer_id": p.id,
                        "kind": p.kind,
                        "paused": p.paused,
                        "packets": p.packets,
                        "voice_packets": p.voice_packets,
                        "paused_voice_packets": p.paused_voice_packets,
                        "silent_run": p.silent_run,
                    }
                    for part in self.participants
                    for p in part.producers.values()
                ]
            if name == "rtp-counts":
                return [
                    {"user_id": user, "ssrc": ssrc, "received": c.received, "dropped": c.all_dropped(ssrc)}
                    for (user, ssrc), c in self.rtp_counts.items()
                ]
            if name == "close-room":
                room = self.rooms.get(cmd["room"])
                if room is None:
                    raise ValueError("no room %s" % cmd["room"])
                members = list(room.members)
                for m in members:
                    await m.send("ROOM_CLOSED")
                for m in members:
                    await m.leave()
                return "closed room with %d member(s)" % len(members)
            raise ValueError("unknown command %r" % name)
        except Exception as e:  # noqa: BLE001 - a bad command is reported, not fatal
            raise CommandError(str(e)) from e


class CommandError(Exception):
    pass


def fail_loudly(server, problem):
    """A fault of the server itself: an error event, a line on stderr, exit status 1."""
    server.out.event("error", detail=problem)
    sys.stderr.write("voice_service: %s\n" % problem)
    sys.stderr.flush()
    server.failed = True
    server.stop(problem)


async def read_commands(server, limit):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=limit)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        try:
            line = await reader.readline()
        except ValueError:
            # asyncio's overrun: the rest of the line is lost, so the commands cannot go on.
            fail_loudly(server, "a command line on stdin is longer than %d bytes" % limit)
            return
        except Exception as e:  # noqa: BLE001 - the reader must never end silently
            fail_loudly(server, "the command reader failed: %r" % (e,))
            return
        if not line:
            server.stop("stdin closed")
            return
        line = line.decode().strip()
        if not line:
            continue
        try:
            detail = await server.command(line)
            server.out.event("cmd", ok=True, detail=detail)
        except CommandError as e:
            server.out.event("cmd", ok=False, detail=str(e))


async def watch_parent(server, parent):
    """Stops the server once its parent process is gone (it is then reparented)."""
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    server.stop("parent gone")


async def main():
    parser = argparse.ArgumentParser(description="loopback test server of the voice service")
    parser.add_argument("--port", type=int, default=0, help="wss port (0: any free port)")
    parser.add_argument("--plain", action="store_true", help="also serve plain ws:// on loopback")
    parser.add_argument("--plain-port", type=int, default=0)
    parser.add_argument("--path", default="/voice", help="path written into the announced URLs")
    parser.add_argument("--fault", action="append", default=[], help="fault for every connection")
    parser.add_argument("--heartbeat-ms", type=int, default=45000, help="heartbeat_interval_ms of READY")
    parser.add_argument("--ping-interval", type=float, default=0, help="WebSocket pings (0: none)")
    parser.add_argument(
        "--srtp-profiles", default="SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_256_GCM"
    )
    parser.add_argument("--step-timeout", type=float, default=10.0, help="limit of ICE and of DTLS")
    parser.add_argument("--max-seconds", type=float, default=120.0, help="lifetime limit")
    parser.add_argument("--no-stdin", action="store_true", help="do not stop at the end of stdin")
    parser.add_argument(
        "--stdin-line-limit", type=int, default=STDIN_LINE_LIMIT, help="longest command line (bytes)"
    )
    parser.add_argument("--events", action="store_true", help="write events to stdout")
    parser.add_argument("--state-dir", help="folder for the test CA (default: a fresh temporary one)")
    args = parser.parse_args()
    try:
        parse_faults(args.fault)
    except ValueError as e:
        parser.error(str(e))

    logging.getLogger("websockets").setLevel(logging.CRITICAL)  # dropped connections are expected here
    out = Output(args.events)
    own_dir = args.state_dir is None
    folder = tempfile.mkdtemp(prefix="voice-service-") if own_dir else args.state_dir
    paths = make_test_ca(folder)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(paths["server.pem"], paths["server.key"])

    server = Server(args, out)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, server.stop, "SIGTERM")
    loop.add_signal_handler(signal.SIGINT, server.stop, "SIGINT")
    options = dict(
        process_request=server.process_request,
        ping_interval=args.ping_interval or None,
        close_timeout=2,
        max_size=1 << 20,
    )
    listeners = [await websockets.serve(server.handler, HOST, args.port, ssl=tls, **options)]
    first = {"event": "listening"}
    first["ws_url"] = "wss://%s:%d%s" % (HOST, listeners[0].sockets[0].getsockname()[1], args.path)
    if args.plain:
        listeners.append(await websockets.serve(server.handler, HOST, args.plain_port, **options))
        first["plain_url"] = "ws://%s:%d%s" % (HOST, listeners[1].sockets[0].getsockname()[1], args.path)
    first.update(ca_file=paths["ca.pem"], host=HOST, pid=os.getpid())
    parent = os.getppid()  # before the first line: a parent may leave as soon as it has read it
    out.line(first)

    loop.call_later(args.max_seconds, server.stop, "max-seconds")
    spawn(watch_parent(server, parent))
    if not args.no_stdin:
        spawn(read_commands(server, args.stdin_line_limit))
    await server.stopping.wait()
    out.event("exit", reason=server.exit_reason)
    for listener in listeners:
        listener.close()
    for part in list(server.participants):
        if part.transport is not None:
            await part.transport.close()
    try:
        await asyncio.wait_for(asyncio.gather(*(l.wait_closed() for l in listeners)), 2.0)
    except (asyncio.TimeoutError, Exception):  # noqa: BLE001
        pass
    if own_dir:
        shutil.rmtree(folder, ignore_errors=True)
    sys.stdout.flush()
    os._exit(1 if server.failed else 0)


if __name__ == "__main__":
    asyncio.run(main())
