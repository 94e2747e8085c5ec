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
