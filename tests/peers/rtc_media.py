"""Media half shared by the loopback test peers: aioice (ICE), pyOpenSSL (DTLS over memory BIOs)
and pylibsrtp (SRTP/SRTCP with the keys exported from DTLS), plus plain RTP parsing and building.

Importing this module makes aioice gather 127.0.0.1, which it never does on its own.
"""
import asyncio
import struct

from aioice import ice
from OpenSSL import SSL, crypto
from peer_certs import make_self_signed
from pylibsrtp import Policy, Session

ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

# name -> (pylibsrtp profile, master key length, master salt length)
PROFILES = {
    "SRTP_AES128_CM_SHA1_80": (Policy.SRTP_PROFILE_AES128_CM_SHA1_80, 16, 14),
    "SRTP_AEAD_AES_128_GCM": (Policy.SRTP_PROFILE_AEAD_AES_128_GCM, 16, 12),
    "SRTP_AEAD_AES_256_GCM": (Policy.SRTP_PROFILE_AEAD_AES_256_GCM, 32, 12),
}
AUDIO_LEVEL_ID = 1  # one-byte header extension id of the audio level (RFC 6464)
TRANSPORT_WIDE_ID = 3  # header extension id of the transport-wide sequence number


def make_certificate(common_name="rtc-session-peer"):
    """A self-signed P-256 certificate (small enough for one DTLS flight)."""
    key, cert = make_self_signed(common_name)
    return crypto.X509.from_cryptography(cert), crypto.PKey.from_cryptography_key(key)


def fingerprint_of(cert, algorithm="sha-256"):
    """Upper-case colon hex digest of a certificate; algorithm as written in signaling."""
    return cert.digest(algorithm.replace("-", "")).decode().upper()


def dtls_get_timeout(conn):
    sec = SSL._ffi.new("time_t *")
    usec = SSL._ffi.new("long *")
    if SSL._lib.Cryptography_DTLSv1_get_timeout(conn._ssl, sec, usec):
        return sec[0] + usec[0] / 1e6
    return None


def dtls_handle_timeout(conn):
    SSL._lib.DTLSv1_handle_timeout(conn._ssl)


def selected_profile(conn):
    p = SSL._lib.SSL_get_selected_srtp_profile(conn._ssl)
    if p == SSL._ffi.NULL:
        return None
    return SSL._ffi.string(p.name).decode()


def dtls_connection(cert, key, profiles, server):
    """A DTLS connection over memory BIOs that asks for the peer's certificate and accepts any:
    the caller compares its fingerprint with the signaled one."""
    ctx = SSL.Context(SSL.DTLS_METHOD)
    ctx.set_tlsext_use_srtp(profiles.encode())
    ctx.use_certificate(cert)
    ctx.use_privatekey(key)
    ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *a: True)
    conn = SSL.Connection(ctx, None)
    if server:
        conn.set_accept_state()
    else:
        conn.set_connect_state()
    return conn


async def flush_dtls(ssl_conn, ice_conn):
    """Sends every DTLS record the connection has written."""
    while True:
        try:
            data = ssl_conn.bio_read(65536)
        except SSL.WantReadError:
            return
        if not data:
            return
        await ice_conn.send(data)


async def dtls_handshake(ssl_conn, ice_conn, timeout):
    """Runs the handshake over a connected aioice connection; returns the non-DTLS datagrams that
    arrived meanwhile (SRTP that the peer sent right after its last flight)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    early = []
    while True:
        try:
            ssl_conn.do_handshake()
            done = True
        except SSL.WantReadError:
            done = False
        await flush_dtls(ssl_conn, ice_conn)
        if done:
            return early
        left = end - loop.time()
        if left <= 0:
            raise TimeoutError("DTLS handshake")
        wait = dtls_get_timeout(ssl_conn)
        wait = left if wait is None else min(max(wait, 0.001), left)
        try:
            data = await asyncio.wait_for(ice_conn.recv(), wait)
        except asyncio.TimeoutError:
            dtls_handle_timeout(ssl_conn)
            await flush_dtls(ssl_conn, ice_conn)
            continue
        if data and 20 <= data[0] <= 63:
            ssl_conn.bio_write(data)
        else:
            early.append(data)


def srtp_sessions(ssl_conn, profile, server):
    """(receive session, send session) from the DTLS-SRTP key export (RFC 5764 4.2)."""
    kind, key_len, salt_len = PROFILES[profile]
    km = ssl_conn.export_keying_material(b"EXTRACTOR-dtls_srtp", 2 * (key_len + salt_len))
    client_key = km[:key_len]
    server_key = km[key_len : 2 * key_len]
    client_salt = km[2 * key_len : 2 * key_len + salt_len]
    server_salt = km[2 * key_len + salt_len :]
    client, srv = client_key + client_salt, server_key + server_salt
    rx_key, tx_key = (client, srv) if server else (srv, client)
    rx_policy = Policy(key=rx_key, ssrc_type=Policy.SSRC_ANY_INBOUND, srtp_profile=kind)
    rx_policy.window_size = 1024
    tx_policy = Policy(key=tx_key, ssrc_type=Policy.SSRC_ANY_OUTBOUND, srtp_profile=kind)
    tx_policy.allow_repeat_tx = True
    return Session(rx_policy), Session(tx_policy)


_FLUSHES = set()  # flush tasks, kept alive until they end (the loop holds tasks only weakly)


def receive_media(ssl_conn, ice_conn, rx, data, on_error=None):
    """One datagram that reached a server's media path: a DTLS record goes to ssl_conn (and a
    repeated final flight of the client gets ours again); SRTP is decrypted. Returns the RTP
    packet, or None for DTLS, RTCP, anything else, and a packet that does not decrypt (whose
    exception goes to on_error)."""
    if not data:
        return None
    if is_dtls(data):
        try:
            ssl_conn.bio_write(data)
            ssl_conn.recv(65536)
        except Exception:  # noqa: BLE001 - alerts and stray records after the handshake
            pass
        task = asyncio.ensure_future(flush_dtls(ssl_conn, ice_conn))
        _FLUSHES.add(task)
        task.add_done_callback(_FLUSHES.discard)
        return None
    if not 128 <= data[0] <= 191 or is_rtcp(data):
        return None
    try:
        return rx.unprotect(data)
    except Exception as e:  # noqa: BLE001 - a packet that does not decrypt is dropped
        if on_error is not None:
            on_error(e)
        return None


def silence(ice_conn):
    """From now on the ICE connection answers no checks and makes no consent checks of its own."""
    ice_conn.request_received = lambda *args: None
    handle = getattr(ice_conn, "_query_consent_handle", None)
    if handle is not None:
        handle.cancel()


def is_dtls(data):
    return bool(data) and 20 <= data[0] <= 63


def is_rtcp(data):
    """For a datagram whose first byte is 128..191: RTCP payload types 64..95 (RFC 5761)."""
    return len(data) >= 2 and 64 <= (data[1] & 0x7F) <= 95


# ---- RTP ----------------------------------------------------------------------------------


def parse_extensions(profile, block):
    """id:hex items of a one-byte (0xBEDE) or two-byte (0x100x) extension block."""
    items = []
    i = 0
    while i < len(block):
        if profile == 0xBEDE:
            if block[i] == 0:
                i += 1
                continue
            ext_id, n = block[i] >> 4, (block[i] & 0x0F) + 1
            if ext_id == 15:
                break
            i += 1
        elif profile & 0xFFF0 == 0x1000:
            if block[i] == 0:
                i += 1
                continue
            if i + 1 >= len(block):
                break
            ext_id, n = block[i], block[i + 1]
            i += 2
        else:
            return ["profile%04x" % profile]
        items.append("%d:%s" % (ext_id, bytes(block[i : i + n]).hex()))
        i += n
    return items


def split_rtp(data):
    """(marker, pt, seq, ts, ssrc, extension block with its 4-byte header or b"", payload) of a
    plain RTP packet, CSRCs and padding left out; None when it is not RTP."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    b0, b1, seq, ts, ssrc = struct.unpack_from("!BBHII", data)
    pos = 12 + 4 * (b0 & 0x0F)
    ext = b""
    if b0 & 0x10:
        if len(data) < pos + 4:
            return None
        _, words = struct.unpack_from("!HH", data, pos)
        ext = bytes(data[pos : pos + 4 + 4 * words])
        if len(ext) != 4 + 4 * words:
            return None
        pos += len(ext)
    end = len(data)
    if b0 & 0x20 and end > pos:
        end -= data[-1]
    if pos > end:
        return None
    return b1 >> 7, b1 & 0x7F, seq, ts, ssrc, ext, bytes(data[pos:end])


def parse_rtp(data):
    """(marker, pt, seq, ts, ssrc, payload, extensions) of a plain RTP packet, or None."""
    p = split_rtp(data)
    if p is None:
        return None
    marker, pt, seq, ts, ssrc, ext, payload = p
    exts = []
    if ext:
        (profile,) = struct.unpack_from("!H", ext)
        exts = parse_extensions(profile, ext[4:])
    return marker, pt, seq, ts, ssrc, payload, exts


def audio_level(ext):
    """(voice activity, level in dBov) from the audio level element of an extension block with
    its header, or None when it has none."""
    if len(ext) < 4:
        return None
    (profile,) = struct.unpack_from("!H", ext)
    for item in parse_extensions(profile, ext[4:]):
        ext_id, _, value = item.partition(":")
        if ext_id == str(AUDIO_LEVEL_ID) and value:
            byte = int(value[:2], 16)
            return bool(byte >> 7), -(byte & 0x7F)
    return None


def join_rtp(pt, seq, ts, ssrc, marker, payload, ext=b""):
    """A plain RTP packet; ext is a whole extension block (header included) or empty."""
    b0 = 0x80 | (0x10 if ext else 0)
    head = struct.pack("!BBHII", b0, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    return head + ext + payload


def extension_elements(ext):
    """[(id, value bytes)] of an extension block with its header, or None for an unknown profile."""
    if len(ext) < 4:
        return []
    (profile,) = struct.unpack_from("!H", ext)
    if profile != 0xBEDE and profile & 0xFFF0 != 0x1000:
        return None
    out = []
    for item in parse_extensions(profile, ext[4:]):
        ext_id, _, value = item.partition(":")
        out.append((int(ext_id), bytes.fromhex(value)))
    return out


def extension_block(elements):
    """A header extension block (header included) of [(id, value bytes)]: the one-byte form when
    every id is 1..14 and every value 1..16 bytes long, else the two-byte form; b"" when empty."""
    if not elements:
        return b""
    one_byte = all(1 <= i <= 14 and 1 <= len(v) <= 16 for i, v in elements)
    body = b"".join(
        (bytes([(i << 4) | (len(v) - 1)]) if one_byte else bytes([i, len(v)])) + v for i, v in elements
    )
    body += bytes(-len(body) % 4)
    return struct.pack("!HH", 0xBEDE if one_byte else 0x1000, len(body) // 4) + body


def level_extension(level, voice=True):
    """One-byte-form block holding only the audio level (id 1, length 1), padded to a word."""
    return extension_block([(AUDIO_LEVEL_ID, bytes([(0x80 if voice else 0) | (-level & 0x7F)]))])


def build_rtp(pt, seq, ts, ssrc, marker, payload, level=None):
    """Writes the level as given (0..127, voice activity set), the way the session peer always has."""
    ext = b""
    if level is not None:
        ext = struct.pack("!HH", 0xBEDE, 1) + bytes([(AUDIO_LEVEL_ID << 4), 0x80 | level, 0, 0])
    return join_rtp(pt, seq, ts, ssrc, marker, payload, ext)


def transport_wide_seq(ext, ext_id=TRANSPORT_WIDE_ID):
    """The transport-wide sequence number of an extension block with its header, or None."""
    for i, v in extension_elements(ext) or []:
        if i == ext_id and len(v) >= 2:
            return struct.unpack_from("!H", v)[0]
    return None


# ---- transport-wide congestion-control feedback -------------------------------------------
#
# RTPFB (PT 205) with FMT 15: sender and media SSRC, base sequence number, packet status
# count, a 24-bit signed reference time in 64 ms units and an 8-bit feedback count, then
# 16-bit packet chunks and the receive deltas of the received packets (250 us units: one
# unsigned byte for status 1, two signed bytes for status 2), zero-padded to a word with the
# count in the last byte (P bit set).

NOT_RECEIVED, SMALL_DELTA, LARGE_DELTA = 0, 1, 2
TICKS_PER_REFERENCE = 256  # 64 ms in 250 us ticks
MAX_STATUS = 2000  # packets one report covers at most


def status_chunks(statuses):
    """The 16-bit packet chunks of a status list: run-length chunks for runs of 14 or more (and
    a uniform tail), else status vectors, one-bit when no large delta is among them."""
    chunks = []
    i, n = 0, len(statuses)
    while i < n:
        run = 1
        while i + run < n and statuses[i + run] == statuses[i] and run < 0x1FFF:
            run += 1
        if run >= 14 or i + run == n:
            chunks.append((statuses[i] << 13) | run)
            i += run
            continue
        window = statuses[i : i + 14]
        if LARGE_DELTA not in window:
            value = 0
            for k, s in enumerate(window):
                value |= s << (13 - k)
            chunks.append(0x8000 | value)
            i += len(window)
        else:
            window = statuses[i : i + 7]
            value = 0
            for k, s in enumerate(window):
                value |= s << (12 - 2 * k)
            chunks.append(0xC000 | value)
            i += len(window)
    return chunks


def build_feedback(sender_ssrc, media_ssrc, base_seq, count, arrivals, fb_count):
    """One feedback packet for the sequence numbers base_seq .. base_seq + count - 1 (16-bit);
    arrivals maps the offset of each received one to its arrival in microseconds. Returns
    (packet, the status count it has): a delta that does not fit two bytes ends the report
    before that packet."""
    received = sorted((o for o in arrivals if 0 <= o < count))
    if not received:
        return None, 0
    reference = int(arrivals[received[0]] // 64000)
    last = reference * TICKS_PER_REFERENCE
    deltas = {}
    for o in received:
        tick = int(round(arrivals[o] / 250.0))
        d = tick - last
        if not -0x8000 <= d <= 0x7FFF:
            count = o
            break
        deltas[o] = d
        last = tick
    statuses = []
    body = b""
    for o in range(count):
        d = deltas.get(o)
        if d is None:
            statuses.append(NOT_RECEIVED)
        elif 0 <= d <= 0xFF:
            statuses.append(SMALL_DELTA)
            body += bytes([d])
        else:
            statuses.append(LARGE_DELTA)
            body += struct.pack("!h", d)
    fci = struct.pack("!HHI", base_seq & 0xFFFF, count, ((reference & 0xFFFFFF) << 8) | (fb_count & 0xFF))
    fci += b"".join(struct.pack("!H", c) for c in status_chunks(statuses)) + body
    pad = -len(fci) % 4
    if pad:
        fci += bytes(pad - 1) + bytes([pad])
    words = (12 + len(fci)) // 4
    head = struct.pack("!BBHII", 0x80 | (0x20 if pad else 0) | 15, 205, words - 1, sender_ssrc, media_ssrc)
    return head + fci, count


class FeedbackRecorder:
    """Arrivals of transport-wide sequence numbers and the feedback packets that report them,
    each number reported once: a report covers what came since the last one, from the number
    after the last reported one (the first report from the lowest number seen)."""

    def __init__(self, sender_ssrc):
        self.sender_ssrc = sender_ssrc
        self.media_ssrc = 0
        self.highest = None  # extended sequence numbers
        self.next_seq = None
        self.arrivals = {}
        self.fb_count = 0

    def record(self, seq, ssrc, at):
        """A packet with the 16-bit number arrived at `at` (seconds on the loop's clock)."""
        if self.highest is None:
            ext = seq
        else:
            ext = self.highest + ((seq - self.highest + 0x8000) & 0xFFFF) - 0x8000
        if ext < 0 or (self.next_seq is not None and ext < self.next_seq):
            return  # reported already, or older than the first one
        self.highest = ext if self.highest is None else max(self.highest, ext)
        self.arrivals.setdefault(ext, int(at * 1e6))
        self.media_ssrc = ssrc

    def take(self):
        """The next feedback packet, or None when nothing arrived since the last one."""
        if not self.arrivals:
            return None
        base = self.next_seq if self.next_seq is not None else min(self.arrivals)
        if self.highest - base + 1 > MAX_STATUS:
            base = min(s for s in self.arrivals if s > self.highest - MAX_STATUS)
        count = self.highest - base + 1
        offsets = {s - base: t for s, t in self.arrivals.items() if s >= base}
        packet, reported = build_feedback(self.sender_ssrc, self.media_ssrc, base, count, offsets, self.fb_count)
        if packet is None:
            self.arrivals.clear()
            return None
        self.fb_count = (self.fb_count + 1) & 0xFF
        self.next_seq = base + reported
        self.arrivals = {s: t for s, t in self.arrivals.items() if s >= self.next_seq}
        return packet
