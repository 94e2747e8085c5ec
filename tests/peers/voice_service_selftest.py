"""Self-test of the loopback voice service (voice_service.py): joins participants over wss with the
server's test CA, checks the order and the key order of every server frame against the protocol's
shapes, runs media through aioice + DTLS + SRTP and checks what the server forwards, and checks
that each fault mode has its effect. Exits 0 when every check passes, 1 otherwise (a missing
Python module is a failure too).
"""
import asyncio
import json
import os
import re
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import uuid

sys.dont_write_bytecode = True  # no cache files beside the sources

import aioice
import websockets
from aioice import stun

from time_scale import scaled  # noqa: E402
from udp_relay import Impairment, Relay  # noqa: E402
from rtc_media import (
    FeedbackRecorder,
    dtls_connection,
    dtls_handshake,
    extension_block,
    fingerprint_of,
    is_dtls,
    is_rtcp,
    join_rtp,
    level_extension,
    make_certificate,
    selected_profile,
    split_rtp,
    srtp_sessions,
)

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "voice_service.py")
PYTHON = "/usr/bin/python3"
ABSENT = object()
# Limit of every single wait for something that must come (each ends at its event).
STEP = scaled(10.0)

# ---- the server frames as the protocol writes them: members in declaration order ----------

UUID_S, U32_S, U16_S, I8_S, TEXT_S, BOOL_S = "uuid", "u32", "u16", "i8", "text", "bool"
OPT_UUID_S = "uuid|null"
KIND_S = ("enum", ("audio", "video", "screen", "screen_audio"))
ROLE_S = ("enum", ("auto", "client", "server"))
NO_PAYLOAD = "no payload"

SERVER_SHAPES = {
    "READY": {"session_id": UUID_S, "heartbeat_interval_ms": U32_S},
    "HEARTBEAT_ACK": NO_PAYLOAD,
    "ROOM_JOINED": {
        "room_id": UUID_S,
        "codec_profile": {
            "version": U32_S,
            "audio": [
                {
                    "mime_type": TEXT_S,
                    "payload_type": U32_S,
                    "clock_rate": U32_S,
                    "channels": U32_S,
                    "min_ptime_ms": U32_S,
                    "use_inband_fec": BOOL_S,
                    "max_average_bitrate": U32_S,
                    "ptime_ms": U32_S,
                    "use_dtx": BOOL_S,
                    "use_cbr": BOOL_S,
                    "stereo": BOOL_S,
                    "dred_duration_ms": U32_S,
                }
            ],
            "video": [{"mime_type": TEXT_S, "payload_type": U32_S, "clock_rate": U32_S, "rtcp_feedback": [TEXT_S]}],
            "header_extensions": [{"id": U32_S, "uri": TEXT_S}],
            "playout": {"min_delay_ms": U32_S, "max_delay_ms": U32_S},
        },
        "transport": {
            "id": UUID_S,
            "ice_parameters": {"username_fragment": TEXT_S, "password": TEXT_S, "ice_lite": BOOL_S},
            "ice_candidates": [
                {
                    "foundation": TEXT_S,
                    "priority": U32_S,
                    "address": TEXT_S,
                    "port": U32_S,
                    "protocol": TEXT_S,
                    "candidate_type": TEXT_S,
                }
            ],
            "dtls_parameters": {"role": ROLE_S, "fingerprints": [{"algorithm": TEXT_S, "value": TEXT_S}]},
        },
        "participants": [{"user_id": UUID_S, "producers": [{"producer_id": UUID_S, "kind": KIND_S, "paused": BOOL_S}]}],
        "turn_credentials": {"urls": [TEXT_S], "username": TEXT_S, "credential": TEXT_S},
    },
    "PRODUCER_CREATED": {"producer_id": UUID_S, "mid": TEXT_S},
    "SLOTS_OPENED": {"slots": [{"consumer_id": UUID_S, "ssrc": U32_S, "mid": TEXT_S, "payload_type": U32_S}]},
    "CONSUMER_CREATED": {
        "consumer_id": UUID_S,
        "producer_id": UUID_S,
        "kind": KIND_S,
        "ssrc": U32_S,
        "mid": TEXT_S,
        "payload_type": U32_S,
    },
    "NEW_PRODUCER": {"producer_id": UUID_S, "user_id": UUID_S, "kind": KIND_S},
    "PRODUCER_CLOSED": {"producer_id": UUID_S, "user_id": UUID_S},
    "PRODUCER_PAUSED": {"id": UUID_S},
    "PRODUCER_RESUMED": {"id": UUID_S},
    "SLOT_ASSIGNMENT": {
        "assignments": [{"consumer_id": UUID_S, "producer_id": OPT_UUID_S, "user_id": OPT_UUID_S, "listener": UUID_S}]
    },
    "ACTIVE_SPEAKER": {"speakers": [{"user_id": UUID_S, "volume_dbov": I8_S}]},
    "RECEPTION": {"listeners": [{"user_id": UUID_S, "loss": "f32", "poor": BOOL_S}]},
    "ERROR": {"code": U16_S, "message": TEXT_S},
    "DISCONNECTED": {"reason": TEXT_S},
    "ROOM_CLOSED": NO_PAYLOAD,
}
INT_RANGES = {U32_S: (0, 0xFFFFFFFF), U16_S: (0, 0xFFFF), I8_S: (-128, 127)}


def is_uuid_text(value):
    try:
        return isinstance(value, str) and str(uuid.UUID(value)) == value
    except ValueError:
        return False


def shape_problems(value, shape, where):
    """Problems of a value read with object_pairs_hook=list against a shape."""
    if isinstance(shape, dict):
        if not (isinstance(value, list) and all(isinstance(x, tuple) for x in value)) or isinstance(value, str):
            return ["%s: expected an object" % where]
        names = [k for k, _ in value]
        if names != list(shape):
            return ["%s: members %s, expected %s" % (where, names, list(shape))]
        out = []
        for (name, v), sub in zip(value, shape.values()):
            out += shape_problems(v, sub, "%s.%s" % (where, name))
        return out
    if isinstance(shape, list):
        if not isinstance(value, list) or any(isinstance(x, tuple) for x in value):
            return ["%s: expected an array" % where]
        out = []
        for i, v in enumerate(value):
            out += shape_problems(v, shape[0], "%s[%d]" % (where, i))
        return out
    if isinstance(shape, tuple):
        return [] if value in shape[1] else ["%s: %r not one of %s" % (where, value, shape[1])]
    if shape == OPT_UUID_S:
        return [] if value is None or is_uuid_text(value) else ["%s: %r is neither null nor a UUID" % (where, value)]
    if shape == UUID_S:
        return [] if is_uuid_text(value) else ["%s: %r is not a lower-case UUID" % (where, value)]
    if shape in INT_RANGES:
        lo, hi = INT_RANGES[shape]
        ok = type(value) is int and lo <= value <= hi
        return [] if ok else ["%s: %r is not a %s" % (where, value, shape)]
    if shape == TEXT_S:
        return [] if isinstance(value, str) else ["%s: %r is not a string" % (where, value)]
    if shape == BOOL_S:
        return [] if isinstance(value, bool) else ["%s: %r is not a boolean" % (where, value)]
    if shape == "f32":
        return [] if type(value) in (int, float) else ["%s: %r is not a number" % (where, value)]
    raise AssertionError("unknown shape %r" % (shape,))


def as_plain(value):
    if isinstance(value, list) and value and all(isinstance(x, tuple) for x in value):
        return {k: as_plain(v) for k, v in value}
    if isinstance(value, list):
        if value == []:
            return []
        return [as_plain(v) for v in value]
    return value


def read_server_frame(text):
    """(op, d or ABSENT, problems). op is None when the text is not an envelope."""
    try:
        value = json.loads(text, object_pairs_hook=list)
    except ValueError as e:
        return None, ABSENT, ["not JSON: %s" % e]
    if not isinstance(value, list) or not value or not all(isinstance(x, tuple) for x in value):
        return None, ABSENT, ["not an object"]
    problems = []
    if json.dumps(json.loads(text), separators=(",", ":")) != text:
        problems.append("not compact")
    names = [k for k, _ in value]
    if names not in (["op"], ["op", "d"]):
        problems.append("envelope members %s" % names)
    got = dict(value)
    op = got.get("op")
    d = got.get("d", ABSENT)
    shape = SERVER_SHAPES.get(op)
    if shape is None:
        problems.append("unknown op %r" % op)
    elif shape == NO_PAYLOAD:
        if d is not ABSENT:
            problems.append("%s carries d" % op)
    elif d is ABSENT:
        problems.append("%s without d" % op)
    else:
        problems += shape_problems(d, shape, op)
    if d is not ABSENT:
        d = as_plain(d)
        if d == [] and isinstance(shape, dict):
            d = {}
    return op, d, problems


def user_id(token):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "voice-test-user:" + token))


def colon_hex_ok(value):
    pieces = value.split(":")
    return all(len(p) == 2 and all(c in "0123456789ABCDEF" for c in p) for p in pieces)


_TASKS = set()


def spawn(coro):
    """A task that is kept alive until it ends (the loop holds tasks only weakly)."""
    task = asyncio.ensure_future(coro)
    _TASKS.add(task)
    task.add_done_callback(_TASKS.discard)
    return task


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---- the server process -------------------------------------------------------------------


class ServerProcess:
    def __init__(self, proc, first):
        self.proc = proc
        self.first = first
        self.events = []
        self.changed = asyncio.Event()
        self.reader = None

    @classmethod
    async def start(cls, *extra):
        # Its event lines quote whole frames, which may be far past asyncio's 64 KiB line limit.
        proc = await asyncio.create_subprocess_exec(
            PYTHON, SERVER, "--events", *extra, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            limit=64 << 20,
        )
        line = await asyncio.wait_for(proc.stdout.readline(), STEP)
        first = json.loads(line)
        server = cls(proc, first)
        server.reader = asyncio.ensure_future(server.read())
        return server

    async def read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            self.events.append(json.loads(line))
            self.changed.set()

    async def wait_event(self, pred, what, timeout=STEP):
        end = time.monotonic() + timeout
        seen = 0
        while True:
            for e in self.events[seen:]:
                if pred(e):
                    return e
            seen = len(self.events)
            left = end - time.monotonic()
            check(left > 0, "server event: " + what)
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    def command(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.stdin.close()
        try:
            return await asyncio.wait_for(self.proc.wait(), STEP)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
            return None


# ---- a participant ------------------------------------------------------------------------


class Sig:
    """One signaling connection; every server frame is checked as it arrives."""

    def __init__(self, name, ws):
        self.name = name
        self.ws = ws
        self.inbox = asyncio.Queue()
        self.speakers = []  # payloads of ACTIVE_SPEAKER, in arrival order
        self.close_code = None
        self.reader = asyncio.ensure_future(self.read())

    @classmethod
    async def open(cls, name, url, ca_file):
        ctx = None
        if url.startswith("wss:"):
            ctx = ssl.create_default_context(cafile=ca_file)
        ws = await asyncio.wait_for(
            websockets.connect(url, ssl=ctx, ping_interval=None, close_timeout=1, open_timeout=STEP), STEP
        )
        return cls(name, ws)

    async def read(self):
        try:
            async for text in self.ws:
                op, d, problems = read_server_frame(text)
                if op == "ACTIVE_SPEAKER" and not problems:
                    self.speakers.append(d)
                    continue
                await self.inbox.put((op, d, problems, text))
        except websockets.ConnectionClosed:
            pass
        self.close_code = self.ws.close_code
        await self.inbox.put(("(closed)", self.close_code, [], None))

    def send(self, op, d=ABSENT):
        self.send_text('{"op":%s}' % json.dumps(op) if d is ABSENT else encode_sorted(op, d))

    def send_text(self, text):
        spawn(self._send(text))

    async def _send(self, text):
        try:
            await self.ws.send(text)
        except websockets.ConnectionClosed:
            pass

    async def next(self, timeout=STEP, skip=("HEARTBEAT_ACK",)):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            try:
                op, d, problems, text = await asyncio.wait_for(self.inbox.get(), max(left, 0.001))
            except asyncio.TimeoutError:
                return None
            if op in skip:
                continue
            return op, d, problems, text

    async def expect(self, op, timeout=STEP, skip=("HEARTBEAT_ACK",), bad=False):
        got = await self.next(timeout, skip)
        check(got is not None, "%s: no %s within %.1f s" % (self.name, op, timeout))
        check(got[0] == op, "%s: expected %s, got %s %s" % (self.name, op, got[0], got[3]))
        if bad:
            check(got[2], "%s: %s should not read: %s" % (self.name, op, got[3]))
        else:
            check(not got[2], "%s: %s breaks its shape: %s in %s" % (self.name, op, got[2], got[3]))
        return got[1]

    async def sync(self):
        """Waits until the server has handled every frame sent so far (it answers in order)."""
        self.send("HEARTBEAT")
        await self.expect("HEARTBEAT_ACK", skip=())

    async def quiet(self, seconds, skip=("HEARTBEAT_ACK",)):
        got = await self.next(seconds, skip)
        check(got is None, "%s: expected nothing, got %s" % (self.name, got and got[3]))

    async def closed(self, timeout=STEP):
        got = await self.next(timeout, skip=("HEARTBEAT_ACK", "ACTIVE_SPEAKER"))
        check(got is not None and got[0] == "(closed)", "%s: expected the connection to close, got %s" % (self.name, got and got[3]))
        return got[1]

    async def close(self):
        try:
            await asyncio.wait_for(self.ws.close(), 2)
        except Exception:  # noqa: BLE001
            pass
        self.reader.cancel()


def encode_sorted(op, d):
    """The client's writing rule: op then d, compact, payload members in ascending order."""
    return '{"op":%s,"d":%s}' % (json.dumps(op), json.dumps(d, separators=(",", ":"), sort_keys=True))


class Media:
    """The client side of one media transport: aioice (controlled), DTLS client, SRTP."""

    def __init__(self, name, transport):
        self.name = name
        self.transport = transport
        self.conn = None
        self.queue = asyncio.Queue()
        self.rtcp = asyncio.Queue()  # (arrival on the monotonic clock, plain RTCP)
        self.task = None
        self.presented = None

    async def connect(self, sig):
        t = self.transport
        cand = t["ice_candidates"][0]
        self.conn = aioice.Connection(ice_controlling=False, components=1)
        await self.conn.gather_candidates()
        self.conn.remote_username = t["ice_parameters"]["username_fragment"]
        self.conn.remote_password = t["ice_parameters"]["password"]
        await self.conn.add_remote_candidate(
            aioice.Candidate(
                foundation=cand["foundation"],
                component=1,
                transport="udp",
                priority=cand["priority"],
                host=cand["address"],
                port=cand["port"],
                type="host",
            )
        )
        await self.conn.add_remote_candidate(None)
        cert, key = make_certificate("voice-selftest")
        sig.send(
            "CONNECT_TRANSPORT",
            {
                "transport_id": t["id"],
                "ice_parameters": {
                    "username_fragment": self.conn.local_username,
                    "password": self.conn.local_password,
                    "ice_lite": False,
                },
                "dtls_parameters": {"role": "client", "fingerprints": [{"algorithm": "sha-256", "value": fingerprint_of(cert)}]},
            },
        )
        await asyncio.wait_for(self.conn.connect(), STEP)
        self.ssl = dtls_connection(cert, key, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", server=False)
        early = await dtls_handshake(self.ssl, self.conn, STEP)
        self.cert = self.ssl.get_peer_certificate()
        self.presented = fingerprint_of(self.cert)
        profile = selected_profile(self.ssl)
        check(profile is not None, "%s: no SRTP profile" % self.name)
        self.rx, self.tx = srtp_sessions(self.ssl, profile, server=False)
        for data in early:
            self.on_datagram(data)
        self.task = asyncio.ensure_future(self.receive())

    async def receive(self):
        try:
            while True:
                self.on_datagram(await self.conn.recv())
        except ConnectionError:
            pass

    def on_datagram(self, data):
        if not data or is_dtls(data) or not 128 <= data[0] <= 191:
            return
        if is_rtcp(data):
            try:
                self.rtcp.put_nowait((time.monotonic(), self.rx.unprotect_rtcp(data)))
            except Exception:  # noqa: BLE001 - counted as missing below
                pass
            return
        try:
            self.queue.put_nowait(split_rtp(self.rx.unprotect(data)))
        except Exception:  # noqa: BLE001 - counted as missing below
            pass

    async def send(self, pt, seq, ts, ssrc, payload, marker=False, ext=b""):
        await self.conn.send(self.tx.protect(join_rtp(pt, seq, ts, ssrc, marker, payload, ext)))

    async def packets(self, count, timeout=STEP):
        out = []
        end = time.monotonic() + timeout
        while len(out) < count:
            left = end - time.monotonic()
            try:
                out.append(await asyncio.wait_for(self.queue.get(), max(left, 0.001)))
            except asyncio.TimeoutError:
                raise Failure("%s: %d of %d RTP packets arrived" % (self.name, len(out), count)) from None
        return out

    async def no_packets(self, seconds):
        try:
            p = await asyncio.wait_for(self.queue.get(), seconds)
        except asyncio.TimeoutError:
            return
        raise Failure("%s: expected no RTP, got ssrc=%d seq=%d" % (self.name, p[4], p[2]))

    async def close(self):
        if self.task:
            self.task.cancel()
        if self.conn:
            await self.conn.close()


class Peer:
    def __init__(self, token, sig):
        self.token = token
        self.uid = user_id(token)
        self.sig = sig
        self.media = None
        self.ready = self.joined = None
        self.slots = []

    @classmethod
    async def join(cls, env, token, room, query=""):
        sig = await Sig.open(token, env.ws_url + query, env.ca_file)
        peer = cls(token, sig)
        peer.ready = await sig.expect("READY")
        sig.send("IDENTIFY", {"token": token})
        sig.send("JOIN_ROOM", {"room_id": room})
        peer.joined = await sig.expect("ROOM_JOINED")
        check(peer.joined["room_id"] == room, "%s: ROOM_JOINED of another room" % token)
        return peer

    async def connect_media(self):
        self.media = Media(self.token, self.joined["transport"])
        await self.media.connect(self.sig)
        offered = self.joined["transport"]["dtls_parameters"]["fingerprints"]
        return offered

    async def produce(self, ssrc):
        self.sig.send("PRODUCE", {"kind": "audio", "ssrc": ssrc, "transport_id": self.joined["transport"]["id"]})
        return await self.sig.expect("PRODUCER_CREATED")

    async def open_slots(self):
        self.sig.send("OPEN_SLOTS", {"count": 5})
        self.slots = (await self.sig.expect("SLOTS_OPENED"))["slots"]
        check(len(self.slots) == 5, "%s: %d slots opened" % (self.token, len(self.slots)))
        check(len({s["ssrc"] for s in self.slots}) == 5, "slot SSRCs repeat")
        check(len({s["consumer_id"] for s in self.slots}) == 5, "slot consumer ids repeat")
        return self.slots

    async def speak(self, ssrc, first_seq, count, level=-20, voice=True, ts0=48000):
        """Audio with the level, a mid and a transport-wide sequence number, as a client writes it."""
        for i in range(count):
            payload = bytes([(first_seq + i) & 0xFF]) * (20 + i)
            ext = extension_block([(1, bytes([(0x80 if voice else 0) | -level])), (3, struct.pack("!H", i)), (4, b"0")])
            await self.media.send(111, first_seq + i, ts0 + 960 * i, ssrc, payload, ext=ext)
            await asyncio.sleep(0.005)

    async def close(self):
        if self.media:
            await self.media.close()
        await self.sig.close()


# ---- checks -------------------------------------------------------------------------------


async def test_call(env):
    """Three participants: the join replies, notifications, forwarded audio and screen video."""
    room = str(uuid.uuid4())
    a = await Peer.join(env, "alice", room)
    check(a.ready["heartbeat_interval_ms"] == 45000, "READY heartbeat interval")
    t = a.joined["transport"]
    check(a.joined["participants"] == [], "first participant sees others")
    check(t["ice_parameters"]["ice_lite"] is False, "server transport is not full ICE")
    cand = t["ice_candidates"][0]
    check((cand["address"], cand["protocol"], cand["candidate_type"]) == ("127.0.0.1", "udp", "host"), "candidate %r" % cand)
    fps = t["dtls_parameters"]["fingerprints"]
    check(len(fps) == 1 and fps[0]["algorithm"] == "sha-256" and colon_hex_ok(fps[0]["value"]), "fingerprint %r" % fps)
    check(len(bytes.fromhex(fps[0]["value"].replace(":", ""))) == 32, "sha-256 digest length")
    audio = a.joined["codec_profile"]["audio"][0]
    check(audio["mime_type"].lower() == "audio/opus" and audio["payload_type"] == 111, "audio codec %r" % audio)
    check(any(v["mime_type"].lower() == "video/h264" for v in a.joined["codec_profile"]["video"]), "no H.264")
    ident = await env.server.wait_event(lambda e: e["event"] == "identify" and e["user_id"] == a.uid, "identify alice")
    a.sig.send("HEARTBEAT")
    await a.sig.expect("HEARTBEAT_ACK", skip=())

    offered = await a.connect_media()
    check(a.media.presented == offered[0]["value"], "alice: presented certificate differs from ROOM_JOINED")
    await env.server.wait_event(
        lambda e: e["event"] == "transport" and e["conn"] == ident["conn"] and e["state"] == "dtls-connected",
        "alice transport up",
    )
    pa = (await a.produce(0xA0D10001))["producer_id"]
    await a.open_slots()

    b = await Peer.join(env, "bob", room)
    check(
        b.joined["participants"] == [{"user_id": a.uid, "producers": [{"producer_id": pa, "kind": "audio", "paused": False}]}],
        "bob's participants: %r" % b.joined["participants"],
    )
    await b.connect_media()
    pb = (await b.produce(0xB0B00001))["producer_id"]
    check(await a.sig.expect("NEW_PRODUCER") == {"producer_id": pb, "user_id": b.uid, "kind": "audio"}, "NEW_PRODUCER")
    await b.open_slots()

    # Packets without voice activity open no slot.
    await b.speak(0xB0B00001, 1, 3, level=-90, voice=False)
    await a.sig.quiet(0.3)
    await a.media.no_packets(0.05)

    # Alice speaks: one slot of bob's carries her, with her packets rewritten into it.
    await a.speak(0xA0D10001, 100, 10)
    sa = await b.sig.expect("SLOT_ASSIGNMENT")
    slot = next((s for s in b.slots if s["consumer_id"] == sa["assignments"][0]["consumer_id"]), None)
    check(slot is not None, "assignment names no slot of bob's")
    check(
        sa == {"assignments": [{"consumer_id": slot["consumer_id"], "producer_id": pa, "user_id": a.uid, "listener": b.uid}]},
        "SLOT_ASSIGNMENT %r" % sa,
    )
    got = await b.media.packets(10)
    check(all(p[4] == slot["ssrc"] and p[1] == slot["payload_type"] for p in got), "slot SSRC or payload type")
    check([p[6] for p in got] == [bytes([100 + i]) * (20 + i) for i in range(10)], "forwarded payloads")
    check(all((q[2] - p[2]) & 0xFFFF == 1 and (q[3] - p[3]) & 0xFFFFFFFF == 960 for p, q in zip(got, got[1:])), "seq/ts steps")
    check(all(p[5] == level_extension(-20) for p in got), "forwarded extensions are not the audio level alone")
    await a.media.no_packets(0.05)

    # Paused: not forwarded; resumed: forwarded again, the gap kept.
    a.sig.send("PAUSE_PRODUCER", {"id": pa})
    check(await b.sig.expect("PRODUCER_PAUSED") == {"id": pa}, "PRODUCER_PAUSED")
    await a.speak(0xA0D10001, 110, 3, ts0=48000 + 960 * 10)
    await b.media.no_packets(0.3)
    a.sig.send("RESUME_PRODUCER", {"id": pa})
    check(await b.sig.expect("PRODUCER_RESUMED") == {"id": pa}, "PRODUCER_RESUMED")
    await a.speak(0xA0D10001, 113, 2, ts0=48000 + 960 * 13)
    after = await b.media.packets(2)
    check((after[0][2] - got[-1][2]) & 0xFFFF == 4, "sequence gap of the paused packets not kept")

    # Screen share: announced, consumed, forwarded with the consumer's SSRC and payload type.
    a.sig.send("SCREEN_SHARE_START", {"transport_id": t["id"], "ssrc": 0xA0D1FEED})
    ps = (await a.sig.expect("PRODUCER_CREATED"))["producer_id"]
    check(await b.sig.expect("NEW_PRODUCER") == {"producer_id": ps, "user_id": a.uid, "kind": "screen"}, "screen NEW_PRODUCER")
    b.sig.send("CONSUME", {"producer_id": ps})
    cc = await b.sig.expect("CONSUMER_CREATED")
    check((cc["producer_id"], cc["kind"], cc["payload_type"]) == (ps, "screen", 102), "CONSUMER_CREATED %r" % cc)
    frames = [bytes([0x7C, 0x85]) + bytes([i]) * 200 for i in range(4)]
    for i, f in enumerate(frames):
        await a.media.send(102, 7000 + i, 90000, 0xA0D1FEED, f, marker=i == 3, ext=extension_block([(3, struct.pack("!H", i))]))
    video = await b.media.packets(4)
    check(
        [(p[4], p[1], p[0], p[5], p[6]) for p in video] == [(cc["ssrc"], 102, int(i == 3), b"", f) for i, f in enumerate(frames)],
        "video forwarding",
    )
    a.sig.send("SCREEN_SHARE_STOP", None)
    check(await b.sig.expect("PRODUCER_CLOSED") == {"producer_id": ps, "user_id": a.uid}, "screen PRODUCER_CLOSED")

    # A third participant sees both, in joining order; whispering reaches only her.
    c = await Peer.join(env, "carol", room)
    check(
        c.joined["participants"]
        == [
            {"user_id": a.uid, "producers": [{"producer_id": pa, "kind": "audio", "paused": False}]},
            {"user_id": b.uid, "producers": [{"producer_id": pb, "kind": "audio", "paused": False}]},
        ],
        "carol's participants: %r" % c.joined["participants"],
    )
    await c.connect_media()
    await c.open_slots()
    a.sig.send("WHISPER", {"whispering": True, "user_ids": [c.uid]})
    await a.sig.sync()
    await a.speak(0xA0D10001, 115, 3, ts0=48000 + 960 * 15)
    ca = await c.sig.expect("SLOT_ASSIGNMENT")
    check(ca["assignments"][0]["user_id"] == a.uid and ca["assignments"][0]["listener"] == c.uid, "carol's assignment")
    check(len(await c.media.packets(3)) == 3, "whisper reaches carol")
    await b.media.no_packets(0.3)
    a.sig.send("WHISPER", {"whispering": False, "user_ids": []})
    await a.sig.sync()
    await a.speak(0xA0D10001, 118, 2, ts0=48000 + 960 * 18)
    check(len(await b.media.packets(2)) == 2, "bob hears alice again")
    check(len(await c.media.packets(2)) == 2, "carol hears alice")

    # Alice leaves: her producer closes and the slots that carried her are cleared.
    a.sig.send("LEAVE_ROOM", {"room_id": room})
    for peer, slot_id in ((b, slot["consumer_id"]), (c, ca["assignments"][0]["consumer_id"])):
        check(await peer.sig.expect("PRODUCER_CLOSED") == {"producer_id": pa, "user_id": a.uid}, "PRODUCER_CLOSED at leave")
        cleared = await peer.sig.expect("SLOT_ASSIGNMENT")
        check(
            cleared == {"assignments": [{"consumer_id": slot_id, "producer_id": None, "user_id": None, "listener": peer.uid}]},
            "slot cleared: %r" % cleared,
        )

    # Commands of the test: a user disconnected with a reason, then the room closed.
    env.server.command({"cmd": "disconnect", "user": b.uid, "reason": "kicked"})
    check(await b.sig.expect("DISCONNECTED") == {"reason": "kicked"}, "DISCONNECTED")
    check(await b.sig.closed() == 4000, "close code after DISCONNECTED")
    check(await c.sig.expect("PRODUCER_CLOSED") == {"producer_id": pb, "user_id": b.uid}, "bob's producer closed")
    env.server.command({"cmd": "close-room", "room": room})
    check(await c.sig.expect("ROOM_CLOSED") is ABSENT, "ROOM_CLOSED carries a payload")

    # Who spoke, as every member heard it: alice alone at -20 dBov, then nobody.
    for peer in (a, b):
        check(peer.sig.speakers[:1] == [{"speakers": [{"user_id": a.uid, "volume_dbov": -20}]}], "%s: speakers %r" % (peer.token, peer.sig.speakers))
        check({"speakers": []} in peer.sig.speakers, "%s: speakers never went quiet" % peer.token)
    for peer in (a, b, c):
        await peer.close()


async def test_violations(env):
    """Frames that break the client's writing rules are reported, and those that do not read are
    answered with ERROR."""
    sig = await Sig.open("dave", env.ws_url, env.ca_file)
    await sig.expect("READY")
    sig.send_text('{"op": "HEARTBEAT"}')
    await sig.expect("HEARTBEAT_ACK", skip=())
    sig.send_text('{"d":{"token":"dave"},"op":"IDENTIFY"}')
    conn = (await env.server.wait_event(lambda e: e["event"] == "identify" and e["user_id"] == user_id("dave"), "dave"))["conn"]
    env.seen_conns.add(conn)
    sig.send_text('{"op":"JOIN_ROOM","d":{"room_id":"%s"}}' % str(uuid.uuid4()).upper())
    joined = await sig.expect("ROOM_JOINED")
    sig.send_text('{"op":"PRODUCE","d":{"transport_id":"%s","kind":"audio","ssrc":5}}' % joined["transport"]["id"])
    await sig.expect("PRODUCER_CREATED")
    sig.send_text('{"op":"PRODUCE","d":{"kind":"audio","ssrc":"5","transport_id":"%s"}}' % joined["transport"]["id"])
    check(await sig.expect("ERROR") == {"code": 400, "message": "bad PRODUCE payload"}, "ERROR for a bad payload")
    sig.send_text("[1,")
    sig.send("HEARTBEAT")
    await sig.expect("HEARTBEAT_ACK", skip=())
    await env.server.wait_event(lambda e: e["event"] == "violation" and e["conn"] == conn and "not JSON" in e["problem"], "last violation")
    found = [e["problem"] for e in env.server.events if e["event"] == "violation" and e["conn"] == conn]
    for needle in ("not compact", "expected op then d", "UUID not lower-case", "not in ascending order", "ssrc: expected an unsigned", "not JSON"):
        check(any(needle in p for p in found), "violation %r not reported: %r" % (needle, found))
    check(len(found) == 6, "violations reported: %r" % found)
    await sig.close()


async def open_with(env, query, name):
    return await Sig.open(name, env.ws_url + query, env.ca_file)


async def test_connect_faults(env):
    """Faults at the opening of the connection."""
    try:
        await open_with(env, "?fault=refuse@CONNECT", "refused")
        raise Failure("refuse@CONNECT: upgrade accepted")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 403, "refuse@CONNECT status %d" % e.status_code)
    try:
        await open_with(env, "?fault=no-such-fault", "bad spec")
        raise Failure("unknown fault accepted")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 400, "unknown fault status %d" % e.status_code)

    s = await open_with(env, "?fault=no-reply@CONNECT", "no READY")
    await s.quiet(0.7)
    await s.close()
    s = await open_with(env, "?fault=bad-json@CONNECT", "bad READY text")
    got = await s.next()
    check(got is not None and got[0] is None and "not JSON" in got[2][0], "bad-json@CONNECT: %r" % (got,))
    await s.close()
    s = await open_with(env, "?fault=bad-payload@CONNECT", "bad READY")
    await s.expect("READY", bad=True)
    await s.close()
    s = await open_with(env, "?fault=close@CONNECT", "closed")
    check(await s.closed() == 1000, "close@CONNECT close code")
    s = await open_with(env, "?fault=error@CONNECT", "READY then ERROR")
    await s.expect("READY")
    check(await s.expect("ERROR") == {"code": 500, "message": "internal server error"}, "error@CONNECT")
    await s.close()


async def test_signaling_faults(env):
    """Faults at the client's requests, each in a room of its own."""

    def fresh():
        return str(uuid.uuid4())

    s = await open_with(env, "?fault=refuse", "refused identify")
    await s.expect("READY")
    s.send("IDENTIFY", {"token": "mallory"})
    s.send("JOIN_ROOM", {"room_id": fresh()})
    check(await s.expect("ERROR") == {"code": 4001, "message": "authentication failed"}, "refuse@IDENTIFY")
    check(await s.closed() == 4001, "refuse@IDENTIFY close code")

    s = await open_with(env, "?fault=refuse@JOIN_ROOM", "refused join")
    await s.expect("READY")
    s.send("IDENTIFY", {"token": "erin"})
    s.send("JOIN_ROOM", {"room_id": fresh()})
    check(await s.expect("ERROR") == {"code": 403, "message": "room full"}, "refuse@JOIN_ROOM")
    s.send("HEARTBEAT")
    await s.expect("HEARTBEAT_ACK", skip=())
    await s.close()

    p = await Peer.join(env, "frank", fresh(), "?fault=error")
    await p.open_slots()
    check(await p.sig.expect("ERROR") == {"code": 500, "message": "internal server error"}, "error after SLOTS_OPENED")
    await p.close()

    s = await open_with(env, "?fault=no-reply@JOIN_ROOM", "no ROOM_JOINED")
    await s.expect("READY")
    s.send("IDENTIFY", {"token": "grace"})
    s.send("JOIN_ROOM", {"room_id": fresh()})
    s.send("HEARTBEAT")
    await s.expect("HEARTBEAT_ACK", skip=())
    await s.quiet(0.7)
    await s.close()

    p = await Peer.join(env, "heidi", fresh(), "?fault=bad-json@PRODUCE")
    p.sig.send("PRODUCE", {"kind": "audio", "ssrc": 77, "transport_id": p.joined["transport"]["id"]})
    got = await p.sig.next()
    check(got is not None and got[0] is None and got[3].startswith('{"op":"PRODUCER_CREATED"'), "bad-json@PRODUCE: %r" % (got,))
    await p.close()

    s = await open_with(env, "?fault=bad-payload", "bad ROOM_JOINED")
    await s.expect("READY")
    s.send("IDENTIFY", {"token": "ivan"})
    s.send("JOIN_ROOM", {"room_id": fresh()})
    got = await s.next()
    check(got[0] == "ROOM_JOINED" and any("port" in x for x in got[2]), "bad-payload@JOIN_ROOM: %r" % (got[2],))
    await s.close()

    p = await Peer.join(env, "judy", fresh(), "?fault=close@PRODUCE")
    p.sig.send("PRODUCE", {"kind": "audio", "ssrc": 78, "transport_id": p.joined["transport"]["id"]})
    check(await p.sig.closed() == 1000, "close@PRODUCE")
    s = await open_with(env, "?fault=close@JOIN_ROOM=abort", "aborted")
    await s.expect("READY")
    s.send("IDENTIFY", {"token": "ken"})
    s.send("JOIN_ROOM", {"room_id": fresh()})
    check(await s.closed() == 1006, "close@JOIN_ROOM=abort drops the connection")


async def stun_probe(addr, username, server_pwd, timeout):
    """A Binding request from a fresh socket; the response, or None when none came."""
    loop = asyncio.get_running_loop()
    fut = loop.create_future()

    class Probe(asyncio.DatagramProtocol):
        def datagram_received(self, data, source):
            if not fut.done():
                fut.set_result(data)

    transport, _ = await loop.create_datagram_endpoint(Probe, local_addr=("127.0.0.1", 0))
    try:
        req = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
        req.attributes["USERNAME"] = username
        req.attributes["PRIORITY"] = 1853824767
        req.attributes["ICE-CONTROLLED"] = 1
        req.add_message_integrity(server_pwd.encode())
        transport.sendto(bytes(req), tuple(addr))
        try:
            data = await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            return None
        resp = stun.parse_message(data, integrity_key=server_pwd.encode())
        check(resp.transaction_id == req.transaction_id, "probe answer of another transaction")
        check(tuple(resp.attributes["XOR-MAPPED-ADDRESS"]) == transport.get_extra_info("sockname")[:2], "mapped address")
        return resp
    finally:
        transport.close()


def probe_args(peer):
    """A check as the peer's own agent would send it (before its media is up: any remote ufrag)."""
    t = peer.joined["transport"]
    c = t["ice_candidates"][0]
    remote = peer.media.conn.local_username if peer.media else "probe"
    username = "%s:%s" % (t["ice_parameters"]["username_fragment"], remote)
    return (c["address"], c["port"]), username, t["ice_parameters"]["password"]


async def test_media_faults(env):
    """drop-udp, the fingerprint faults and go-silent."""
    room = str(uuid.uuid4())
    normal = await Peer.join(env, "nina", room)
    dropped = await Peer.join(env, "oscar", str(uuid.uuid4()), "?fault=drop-udp")
    check(await stun_probe(*probe_args(normal), 1.0) is not None, "normal transport does not answer STUN")
    check(await stun_probe(*probe_args(dropped), 0.7) is None, "drop-udp transport answered STUN")
    await dropped.close()

    for kind in ("digest", "algorithm", "both"):
        p = await Peer.join(env, "fp-" + kind, str(uuid.uuid4()), "?fault=bad-fingerprint=" + kind)
        offered = (await p.connect_media())[0]
        real = p.media.presented
        if kind == "digest":
            check(offered["algorithm"] == "sha-256" and offered["value"] != real and colon_hex_ok(offered["value"]), "digest %r" % offered)
        elif kind == "algorithm":
            check(offered["algorithm"] != "sha-256" and offered["value"] == real, "algorithm %r" % offered)
            check(fingerprint_of(p.media.cert, offered["algorithm"]) != offered["value"], "algorithm fault matches")
        else:
            check(offered["algorithm"] != "sha-256", "both %r" % offered)
            check(fingerprint_of(p.media.cert, offered["algorithm"]) != offered["value"], "both fault matches")
        await p.close()
    p = await Peer.join(env, "fp-not-hex", str(uuid.uuid4()), "?fault=bad-fingerprint=not-hex")
    fp = p.joined["transport"]["dtls_parameters"]["fingerprints"]
    check(len(fp) == 1 and not colon_hex_ok(fp[0]["value"]), "not-hex %r" % fp)
    await p.close()
    p = await Peer.join(env, "fp-none", str(uuid.uuid4()), "?fault=bad-fingerprint=none")
    check(p.joined["transport"]["dtls_parameters"]["fingerprints"] == [], "none")
    await p.close()

    # go-silent: signaling goes on, media and STUN answers stop.
    quiet = await Peer.join(env, "silent sam", room, "?fault=go-silent")
    await quiet.connect_media()
    await env.server.wait_event(lambda e: e["event"] == "transport" and e["user_id"] == quiet.uid and e["state"] == "silent", "silent")
    await quiet.open_slots()
    await normal.connect_media()
    normal.sig.send("PRODUCE", {"kind": "audio", "ssrc": 0x0E1A0001, "transport_id": normal.joined["transport"]["id"]})
    await normal.sig.expect("PRODUCER_CREATED")
    await quiet.sig.expect("NEW_PRODUCER")
    await normal.speak(0x0E1A0001, 1, 5)
    check((await quiet.sig.expect("SLOT_ASSIGNMENT"))["assignments"][0]["user_id"] == normal.uid, "silent: assignment")
    await quiet.media.no_packets(0.4)
    check(await stun_probe(*probe_args(quiet), 0.7) is None, "go-silent transport answered STUN")
    check(await stun_probe(*probe_args(normal), 1.0) is not None, "normal transport stopped answering STUN")
    await quiet.close()
    await normal.close()


async def test_stun_demux(env):
    """The server's aioice takes a datagram for STUN only by its first byte, and a malformed one
    is refused like any non-STUN datagram instead of raising out of the receive callback."""
    import voice_service  # noqa: F401  its guard replaces aioice.stun.parse_message here too

    body = struct.pack("!HH", 0x0024, 2) + b"\x00\x01"  # PRIORITY, two bytes short
    header = struct.pack("!HHI", 0x806F, len(body), stun.COOKIE) + bytes(12)
    for first, what in ((b"\x80", "SRTP-like"), (b"\x00", "malformed STUN")):
        try:
            stun.parse_message(first + header[1:] + body)
        except ValueError:
            continue
        except Exception as e:  # noqa: BLE001
            raise Failure("%s datagram: %r instead of ValueError" % (what, e))
        raise Failure("%s datagram parsed as STUN" % what)
    good = bytes(stun.Message(stun.Method.BINDING, stun.Class.REQUEST))
    check(stun.parse_message(good).message_method == stun.Method.BINDING, "a binding request")


async def test_plain(env):
    sig = await Sig.open("plain", env.first["plain_url"], None)
    await sig.expect("READY")
    await sig.close()


async def test_long_commands(env):
    """A command line far past asyncio's default 64 KiB limit is read whole; one past the
    server's own limit ends the server with an error and exit status 1, not a silent reader."""
    uid = user_id("long-line")
    s = await Sig.open("long line", env.ws_url, env.ca_file)
    await s.expect("READY")
    s.send("IDENTIFY", {"token": "long-line"})
    await s.sync()
    text = encode_sorted("ERROR", {"code": 500, "message": "x" * (300 << 10)})
    env.server.command({"cmd": "send", "user": uid, "text": text})
    got = await s.next()
    check(got is not None and got[3] == text, "a 300 KiB send line: %r" % (got and got[3][:80],))
    # Commands after it are still read.
    env.server.command({"cmd": "send", "user": uid, "op": "HEARTBEAT_ACK"})
    await s.expect("HEARTBEAT_ACK", skip=())
    await s.close()

    small = await ServerProcess.start("--stdin-line-limit", "4096")
    small.command({"cmd": "send", "user": uid, "text": "y" * 5000})
    error = await small.wait_event(lambda e: e["event"] == "error", "error for an overlong line")
    check("longer than 4096 bytes" in error["detail"], "overrun detail %r" % error["detail"])
    try:
        rc = await asyncio.wait_for(small.proc.wait(), 5)
    except asyncio.TimeoutError:
        small.proc.kill()
        raise Failure("server went on after its command reader failed")
    check(rc == 1, "exit status %d after an overlong line" % rc)
    ends = [e for e in small.events if e["event"] == "exit"]
    check(ends and "longer than 4096 bytes" in ends[0]["reason"], "exit reason %r" % ends)


async def test_lifetime(env):
    """--max-seconds ends the server with stdin still open, and so does the end of its parent;
    its test CA goes with it."""
    # Long enough that its first line is read before its time is up on a busy machine.
    lifetime = scaled(5.0)
    other = await ServerProcess.start("--max-seconds", "%.1f" % lifetime)
    ca = other.first["ca_file"]
    check(os.path.exists(ca), "CA file missing")
    try:
        rc = await asyncio.wait_for(other.proc.wait(), lifetime + STEP)
    except asyncio.TimeoutError:
        other.proc.kill()
        raise Failure("server outlived --max-seconds")
    check(rc == 0, "exit status %d" % rc)
    check(not os.path.exists(ca), "CA file left behind")

    # A server whose parent is gone stops too, with stdin ignored and a long lifetime left.
    with tempfile.TemporaryDirectory() as folder:
        line_file = os.path.join(folder, "first")
        shell = await asyncio.create_subprocess_exec(
            "/bin/sh",
            "-c",
            '"$0" "$1" --no-stdin --max-seconds 30 < /dev/null > "$2" & while [ ! -s "$2" ]; do sleep 0.05; done',
            PYTHON,
            SERVER,
            line_file,
        )
        await asyncio.wait_for(shell.wait(), 20)
        end = time.monotonic() + 5
        first = None
        while time.monotonic() < end:
            with open(line_file) as f:
                text = f.readline()
            if text.endswith("\n"):
                first = json.loads(text)
                if not os.path.exists(first["ca_file"]):
                    break
            await asyncio.sleep(0.1)
    check(first is not None, "orphaned server never started")
    if os.path.exists(first["ca_file"]):
        os.kill(first["pid"], signal.SIGTERM)
        raise Failure("orphaned server still running")


# ---- transport-wide feedback, as tshark reads it -------------------------------------------


def pcap_of(packets, port=5004):
    """A raw-IPv4 capture of the plain RTCP packets, each in a UDP datagram to the port."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for i, data in enumerate(packets):
        udp = struct.pack("!HHHH", 40000, port, 8 + len(data), 0) + data
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        out += struct.pack("<IIII", i, 0, 20 + len(udp), 20 + len(udp)) + ip + udp
    return out


def tshark_feedback(packets):
    """tshark's reading of transport-wide feedback packets: per packet a dict of base, count,
    reference (64 ms units), fb_count, arrivals {seq: ms from the reference} and used (the
    bytes its header, chunks and deltas take)."""
    check(shutil.which("tshark") is not None, "tshark is not installed")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "feedback.pcap")
        with open(path, "wb") as f:
            f.write(pcap_of(packets))
        run = subprocess_run(["tshark", "-n", "-r", path, "-d", "udp.port==5004,rtcp", "-V", "-O", "rtcp"])
    frames = run.split("\nFrame ")
    out = []
    for text in frames:
        if "Transport-cc" not in text:
            continue
        check("frame length check: OK" in text and "Malformed" not in text and "[Expert Info" not in text, "tshark: %s" % text)
        field = lambda name: int(re.search(name + r": (-?\d+)", text).group(1))  # noqa: E731
        at, arrivals, used = 0.0, {}, 20 + 2 * len(re.findall(r"Packet Chunk: \d+", text))
        for size, seq, ms in re.findall(r"Recv Delta: \S+ (\w+) Delta: \[seq: (\d+)\] (-?[\d.]+) ms", text):
            used += 1 if size == "Small" else 2
            at += float(ms)
            arrivals[int(seq)] = at
        out.append(
            {
                "base": field("Base Sequence Number"),
                "count": field("Packet Status Count"),
                "reference": field("Reference Time"),
                "fb_count": field("Feedback Packets Count"),
                "arrivals": arrivals,
                "used": used,
            }
        )
    check(len(out) == len(packets), "tshark read %d of %d feedback packets" % (len(out), len(packets)))
    return out


def subprocess_run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    check(done.returncode == 0, "%s: %s" % (cmd[0], done.stderr))
    return done.stdout


# Arrivals (seq, ms) given to one recorder in order, None for a report taken there, and the
# reports expected: (base, count, the sequence numbers reported received).
FEEDBACK_CASES = [
    (
        "wrap, gaps, a large and a negative delta",
        [(65530, 1000), (65531, 1020), (65533, 1040), (65534, 1060), (65535, 1080), (0, 1100), (1, 1120), (2, 1140), (5, 1400), (6, 1160.5), None],
        [(65530, 13, [65530, 65531, 65533, 65534, 65535, 0, 1, 2, 5, 6])],
    ),
    (
        "a long lost run, then one packet each, padded",
        [(10, 2000), (40, 2003.25), None, (41, 2004), None, None],
        [(10, 31, [10, 40]), (41, 1, [41])],
    ),
    (
        "a delta beyond two bytes ends the report before it; late numbers are not reported again",
        [(100, 3000), (101, 3001), (102, 12000), (103, 12001), None, None, (100, 12002), (101, 12003), (104, 12004), None],
        [(100, 2, [100, 101]), (102, 2, [102, 103]), (104, 1, [104])],
    ),
    (
        "reports cover the numbers after the last one reported, lost ones too",
        [(7, 500), (8, 520), None, (11, 540), None, (12, 560), (14, 580), None],
        [(7, 2, [7, 8]), (9, 3, [11]), (12, 3, [12, 14])],
    ),
]


async def test_feedback_wire(env):
    """The recorder's feedback packets as tshark decodes them: the numbers, statuses and arrival
    times of the table, in word-aligned packets."""
    for name, events, want in FEEDBACK_CASES:
        r = FeedbackRecorder(0x5E4D0001)
        given, packets = {}, []
        for e in events:
            if e is None:
                packets.append(r.take())
                continue
            seq, ms = e
            given.setdefault(seq, ms)
            r.record(seq, 0x0A0B0C0D, ms / 1000.0)
        got_none = [p is None for p in packets]
        packets = [p for p in packets if p is not None]
        check(got_none.count(False) == len(want), "%s: %d reports, expected %d" % (name, len(packets), len(want)))
        for i, (fb, (base, count, received)) in enumerate(zip(tshark_feedback(packets), want)):
            packet, pad = packets[i], len(packets[i]) - fb["used"]
            check(0 <= pad < 4 and len(packet) % 4 == 0, "%s: report %d: %d bytes for %d" % (name, i, len(packet), fb["used"]))
            check(bool(packet[0] & 0x20) == (pad > 0) and (pad == 0 or packet[-1] == pad), "%s: report %d padding" % (name, i))
            check((fb["base"], fb["count"]) == (base, count), "%s: report %d covers %d+%d" % (name, i, fb["base"], fb["count"]))
            check(sorted(fb["arrivals"]) == sorted(received), "%s: report %d has %s" % (name, i, sorted(fb["arrivals"])))
            check(fb["fb_count"] == i, "%s: feedback count %d" % (name, fb["fb_count"]))
            for seq, ms in fb["arrivals"].items():
                at = fb["reference"] * 64 + ms
                check(abs(at - given[seq]) <= 0.125 + 1e-6, "%s: %d arrived at %.3f ms, reported %.3f" % (name, seq, given[seq], at))


async def test_feedback_service(env):
    """Feedback from the service's media path: every number sent is reported once, in order,
    received or not; the loss fault leaves its share unreceived and the delay fault holds the
    feedback back."""
    rows = (("", 0, 0.0), ("?fault=loss=25", 0.25, 0.0), ("?fault=delay=200", 0, 0.2))
    await asyncio.gather(*(feedback_call(env, *row) for row in rows))


async def feedback_call(env, query, dropped, delay):
    """One participant sends numbered audio with gaps and a pause; the feedback it gets."""
    sent_seqs = [(65500 + i) & 0xFFFF for i in range(60) if i % 9 != 4]
    name = query or "plain"
    p = await Peer.join(env, "fb " + name, str(uuid.uuid4()), query)
    await p.connect_media()
    await p.produce(0xFEED0001)
    last_sent = None
    for i, seq in enumerate(sent_seqs):
        ext = extension_block([(1, bytes([0x80 | 30])), (3, struct.pack("!H", seq))])
        await p.media.send(111, 7000 + i, 960 * i, 0xFEED0001, bytes([i]) * 30, ext=ext)
        last_sent = time.monotonic()
        await asyncio.sleep(0.15 if i == 30 else 0.01)
    packets, arrivals, through = [], [], None
    end = time.monotonic() + 2 * STEP
    while through != sent_seqs[-1]:
        left = end - time.monotonic()
        check(left > 0, "%s: no feedback through %d" % (name, sent_seqs[-1]))
        try:
            at, data = await asyncio.wait_for(p.media.rtcp.get(), left)
        except asyncio.TimeoutError:
            continue
        check(len(data) >= 20 and data[1] == 205 and data[0] & 0x1F == 15, "%s: RTCP other than transport-wide feedback: %s" % (name, data.hex()))
        base, count = struct.unpack_from("!HH", data, 12)
        through = (base + count - 1) & 0xFFFF
        packets.append(data)
        arrivals.append(at)
    reports = tshark_feedback(packets)
    check(reports[0]["base"] == sent_seqs[0], "%s: the first report starts at %d" % (name, reports[0]["base"]))
    for a, b in zip(reports, reports[1:]):
        check((a["base"] + a["count"]) & 0xFFFF == b["base"], "%s: reports %d+%d and %d overlap or leave a gap" % (name, a["base"], a["count"], b["base"]))
        check((a["fb_count"] + 1) & 0xFF == b["fb_count"], "%s: feedback counts %d, %d" % (name, a["fb_count"], b["fb_count"]))
    received = [s for r in reports for s in sorted(r["arrivals"], key=lambda x: (x - sent_seqs[0]) & 0xFFFF)]
    check(len(set(received)) == len(received) and set(received) <= set(sent_seqs), "%s: numbers reported twice or never sent" % name)
    check(len(sent_seqs) - len(received) == int(len(sent_seqs) * dropped), "%s: %d of %d received" % (name, len(received), len(sent_seqs)))
    in_order = lambda r: sorted(r["arrivals"].items(), key=lambda item: (item[0] - sent_seqs[0]) & 0xFFFF)  # noqa: E731
    times = [r["reference"] * 64 + ms for r in reports for _, ms in in_order(r)]
    check(times == sorted(times), "%s: arrival times go back" % name)
    if delay:
        check(arrivals[-1] - last_sent >= delay, "%s: the feedback came %.3f s after the packet" % (name, arrivals[-1] - last_sent))
    await p.close()


class _Sink(asyncio.DatagramProtocol):
    def __init__(self):
        self.got = asyncio.Queue()

    def datagram_received(self, data, addr):
        self.got.put_nowait((time.monotonic(), data))


async def test_relay(env):
    """The impairment relay of the "impair" fault: media datagrams are dropped at the share
    asked for (in bursts of the mean length asked for), STUN and DTLS never; every datagram is
    held at least the delay less the jitter, and the jitter reorders them."""
    loop = asyncio.get_running_loop()
    rows = (("loss:20/seed:4", 0.20, 1.0, 0.0), ("loss:20/burst:4/seed:4", 0.20, 4.0, 0.0),
            ("delay:40/jitter:20/seed:4", 0.0, 1.0, 0.020))
    for spec, share, burst, least in rows:
        target, sink = await loop.create_datagram_endpoint(_Sink, local_addr=("127.0.0.1", 0))
        relay = Relay(target.get_extra_info("sockname")[:2], Impairment.parse(spec))
        address = await relay.start()
        client, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, local_addr=("127.0.0.1", 0))
        sent_at = {}
        count = 1000
        for n in range(count):
            media = bytes([0x80, 111]) + struct.pack("!HII", n, 960 * n, 0xABCD0001) + b"x" * 20
            client.sendto(media, address)
            sent_at[("m", n)] = time.monotonic()
            if n % 50 == 0:
                stun_like = bytes([0, 1, 0, 0]) + struct.pack("!I", n) + b"s" * 12
                client.sendto(stun_like, address)
                sent_at[("s", n)] = time.monotonic()
            # Paced, so that no socket buffer overflows on the way.
            await asyncio.sleep(0.001 if n % 10 == 9 else 0)
        got = {}
        end = time.monotonic() + STEP
        while len(got) < len(sent_at) - relay.dropped.get(0xABCD0001, 0):
            left = end - time.monotonic()
            check(left > 0, "%s: %d of %d datagrams through" % (spec, len(got), len(sent_at)))
            try:
                at, data = await asyncio.wait_for(sink.got.get(), left)
            except asyncio.TimeoutError:
                continue
            key = ("m", struct.unpack_from("!H", data, 2)[0]) if data[0] == 0x80 else ("s", struct.unpack_from("!I", data, 4)[0])
            got[key] = at
        media_got = sorted(n for kind, n in got if kind == "m")
        lost = [n for n in range(count) if n not in set(media_got)]
        check(all(("s", n) in got for n in range(0, count, 50)), "%s: a STUN datagram was dropped" % spec)
        check(len(lost) == relay.dropped.get(0xABCD0001, 0), "%s: %d lost, %r counted" % (spec, len(lost), relay.dropped))
        check(abs(len(lost) - share * count) <= 0.05 * count, "%s: %d of %d dropped" % (spec, len(lost), count))
        if lost:
            runs = 1 + sum(1 for a, b in zip(lost, lost[1:]) if b != a + 1)
            check(abs(len(lost) / runs - burst) <= burst * 0.35, "%s: bursts of %.2f on average" % (spec, len(lost) / runs))
        check(all(got[k] - sent_at[k] >= least for k in got), "%s: a datagram came early" % spec)
        order = [n for _, n in sorted((at, n) for (kind, n), at in got.items() if kind == "m")]
        if least:
            check(order != sorted(order), "%s: nothing reordered" % spec)
        client.close()
        relay.close()
        target.close()


class Env:
    pass


async def run():
    env = Env()
    env.server = await ServerProcess.start("--plain", "--max-seconds", "%.0f" % scaled(600))
    env.first = env.server.first
    env.ws_url = env.first["ws_url"]
    env.ca_file = env.first["ca_file"]
    env.seen_conns = set()
    check(env.first["event"] == "listening" and env.ws_url.startswith("wss://127.0.0.1:"), "first line %r" % env.first)
    check(os.path.exists(env.ca_file), "CA file missing")
    check(env.first["plain_url"].startswith("ws://127.0.0.1:"), "plain URL")

    tests = [
        test_call,
        test_violations,
        test_connect_faults,
        test_signaling_faults,
        test_media_faults,
        test_feedback_wire,
        test_feedback_service,
        test_plain,
        test_lifetime,
        test_long_commands,
        test_stun_demux,
        test_relay,
    ]
    started = time.monotonic()
    # One group after another: they share the server (a single Python process doing the ICE,
    # DTLS and SRTP of every connection), and side by side on a busy machine each wait of one
    # group would also be paying for the work of all the others.
    results = []
    for t in tests:
        try:
            results.append(await asyncio.wait_for(t(env), scaled(120)))
        except BaseException as e:  # noqa: BLE001 - reported below with its group
            results.append(e)
    failed = 0
    for t, r in zip(tests, results):
        if isinstance(r, BaseException):
            failed += 1
            print("FAIL %s: %s" % (t.__name__, r if isinstance(r, Failure) else "".join(traceback.format_exception(r))))
        else:
            print("ok   %s" % t.__name__)
    errors = [e for e in env.server.events if e["event"] == "error"]
    for e in errors:
        failed += 1
        print("FAIL server error: %s" % e["detail"])
    own = {e["conn"] for e in env.server.events if e["event"] == "violation"} - env.seen_conns
    if own:
        failed += 1
        print("FAIL violations on the test's own connections: %r" % [e for e in env.server.events if e["event"] == "violation" and e["conn"] in own])

    rc = await env.server.stop()
    if rc != 0:
        failed += 1
        print("FAIL server exit at the end of stdin: %r; last events: %r" % (rc, env.server.events[-5:]))
    if os.path.exists(env.ca_file):
        failed += 1
        print("FAIL the CA file outlived the server")
    print("%d check group(s) failed, %.1f s" % (failed, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    status = asyncio.run(run())
    sys.stdout.flush()
    os._exit(status)  # aioice leaves retransmission timers behind
