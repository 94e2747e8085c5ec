"""An independent media session peer on loopback: aioice (ICE, controlled agent), pyOpenSSL
(DTLS server over memory BIOs) and pylibsrtp (SRTP/SRTCP with the keys exported from DTLS).

Start-up, on stdout:
    ufrag U / pwd P / cand SDP (one per candidate) / fingerprint sha-256 HEX / ready
Then it reads on stdin, ended by "go":
    ufrag U / pwd P / cand SDP        the other side's ICE parameters
    fingerprint sha-256 HEX           the certificate the other side must present
    media SSRC RTX_SSRC               the other side's send streams (RTX_SSRC may be 0)
It then connects and prints "ice connected controlling=0|1" and
"dtls connected profile=NAME" followed by "srtp ready" (or "failed: ..." and exits).

Commands once connected (stdin):
    send FIRST COUNT [SKIP,SKIP,...]  its own stream: COUNT packets from sequence number FIRST,
                                      leaving out the listed numbers (injected loss)
    nack SEQ[,SEQ...]                 SR + SDES + generic NACK for the other side's stream
    end                               exits
Lines it prints while connected:
    sent ssrc= seq= ts= marker= level= data=HEX       every packet of its own stream
    rtx-sent ssrc= seq= osn=                          a retransmission (RFC 4588) on NACK
    rtp ssrc= pt= seq= ts= marker= ext= data=HEX      a decrypted packet of the other side
                                                      (ext: id:hex items, or "none")
    rtx ssrc= pt= seq= osn= ext= data=HEX             the same for its RTX stream
    srtcp packets=N                                   one decrypted compound, then its packets:
    rtcp sr|rr|sdes|nack|pli|fir|remb|twcc|xr|bye|other ...
    srtp-error ... / srtcp-error ...                  a packet that failed to decrypt
    dtls-record len=N                                 a DTLS record after the handshake
Every wait has a time-out; the whole run ends by itself after --deadline seconds.
"""
import argparse
import asyncio
import datetime
import os
import struct
import sys

sys.dont_write_bytecode = True  # no cache files beside the sources

import aioice
from OpenSSL import SSL

from rtc_media import (
    PROFILES,
    build_rtp,
    dtls_connection,
    dtls_handshake,
    flush_dtls,
    make_certificate,
    parse_rtp,
    selected_profile,
    srtp_sessions,
)

NTP_EPOCH_OFFSET = 2208988800


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def ntp_now():
    t = datetime.datetime.now(datetime.timezone.utc).timestamp() + NTP_EPOCH_OFFSET
    return int(t) & 0xFFFFFFFF, int((t % 1) * (1 << 32)) & 0xFFFFFFFF


# ---- RTCP ---------------------------------------------------------------------------------


def rtcp_header(count, pt, body):
    assert len(body) % 4 == 0
    return struct.pack("!BBH", 0x80 | count, pt, len(body) // 4) + body


def nack_fci(seqs):
    """Generic NACK entries (pid, blp) covering the given sequence numbers."""
    out = []
    todo = sorted(set(s & 0xFFFF for s in seqs))
    while todo:
        pid = todo.pop(0)
        blp = 0
        for s in list(todo):
            d = (s - pid) & 0xFFFF
            if 1 <= d <= 16:
                blp |= 1 << (d - 1)
                todo.remove(s)
        out.append((pid, blp))
    return out


def nack_seqs(fci):
    seqs = []
    for i in range(0, len(fci) - 3, 4):
        pid, blp = struct.unpack_from("!HH", fci, i)
        seqs.append(pid)
        for b in range(16):
            if blp & (1 << b):
                seqs.append((pid + b + 1) & 0xFFFF)
    return seqs


def describe_rtcp(data):
    """One text line per packet of a plain compound RTCP packet."""
    lines = []
    pos = 0
    while pos + 4 <= len(data):
        b0, pt, words = struct.unpack_from("!BBH", data, pos)
        end = pos + 4 + 4 * words
        if b0 >> 6 != 2 or end > len(data):
            lines.append("rtcp malformed at=%d" % pos)
            break
        count = b0 & 0x1F
        body = data[pos + 4 : end]
        if pt in (200, 201):
            (ssrc,) = struct.unpack_from("!I", body)
            rb_at = 4
            if pt == 200:
                msw, lsw, rtp, packets, octets = struct.unpack_from("!IIIII", body, 4)
                lines.append(
                    "rtcp sr ssrc=%d ntp=%d rtp=%d packets=%d octets=%d blocks=%d"
                    % (ssrc, (msw << 32) | lsw, rtp, packets, octets, count)
                )
                rb_at = 24
            else:
                lines.append("rtcp rr ssrc=%d blocks=%d" % (ssrc, count))
            for i in range(count):
                at = rb_at + 24 * i
                if at + 24 > len(body):
                    break
                src, word, highest, jitter, lsr, dlsr = struct.unpack_from("!IIIIII", body, at)
                lost = word & 0xFFFFFF
                if lost & 0x800000:
                    lost -= 1 << 24
                lines.append(
                    "rtcp rb from=%d ssrc=%d fraction=%d lost=%d highest=%d jitter=%d lsr=%d dlsr=%d"
                    % (ssrc, src, word >> 24, lost, highest, jitter, lsr, dlsr)
                )
        elif pt == 202:
            at = 0
            for _ in range(count):
                if at + 4 > len(body):
                    break
                (ssrc,) = struct.unpack_from("!I", body, at)
                at += 4
                items = []
                while at < len(body) and body[at] != 0:
                    kind, n = body[at], body[at + 1]
                    text = body[at + 2 : at + 2 + n].decode("utf-8", "replace")
                    items.append("cname=%s" % text if kind == 1 else "item%d=%s" % (kind, text))
                    at += 2 + n
                at = (at + 4) & ~3  # the end byte and padding to a word
                lines.append("rtcp sdes ssrc=%d %s" % (ssrc, " ".join(items)))
        elif pt == 203:
            ssrcs = struct.unpack_from("!%dI" % count, body) if len(body) >= 4 * count else ()
            lines.append("rtcp bye ssrcs=%s" % ",".join(str(s) for s in ssrcs))
        elif pt == 205:
            sender, media = struct.unpack_from("!II", body)
            if count == 1:
                seqs = nack_seqs(body[8:])
                lines.append(
                    "rtcp nack sender=%d media=%d seqs=%s" % (sender, media, ",".join(str(s) for s in seqs))
                )
            elif count == 15:
                lines.append("rtcp twcc sender=%d media=%d" % (sender, media))
            else:
                lines.append("rtcp rtpfb fmt=%d sender=%d media=%d" % (count, sender, media))
        elif pt == 206:
            sender, media = struct.unpack_from("!II", body)
            name = {1: "pli", 4: "fir", 15: "remb"}.get(count, "psfb fmt=%d" % count)
            lines.append("rtcp %s sender=%d media=%d" % (name, sender, media))
        elif pt == 207:
            (ssrc,) = struct.unpack_from("!I", body)
            kinds = []
            at = 4
            while at + 4 <= len(body):
                bt, _, bwords = struct.unpack_from("!BBH", body, at)
                kinds.append(str(bt))
                at += 4 + 4 * bwords
            lines.append("rtcp xr ssrc=%d blocks=%s" % (ssrc, ",".join(kinds)))
        else:
            lines.append("rtcp other pt=%d count=%d" % (pt, count))
        pos = end
    return lines


# ---- The session --------------------------------------------------------------------------


class Peer:
    def __init__(self, args, conn, ssl_conn):
        self.args = args
        self.conn = conn
        self.ssl = ssl_conn
        self.tx = None
        self.rx = None
        self.remote_ssrc = 0
        self.remote_rtx = 0
        self.sent = {}  # seq -> (ts, marker, level, payload) of its own stream
        self.rtx_seq = 1000
        self.packets_sent = 0
        self.octets_sent = 0
        self.last_ts = 0
        # Reception of the other side's main stream, for the report block.
        self.rx_highest = None
        self.rx_base = None
        self.rx_count = 0
        self.last_sr = None  # (middle 32 bits of its NTP time, arrival time)

    async def flush_dtls(self):
        await flush_dtls(self.ssl, self.conn)

    async def handshake(self, timeout):
        return await dtls_handshake(self.ssl, self.conn, timeout)

    def install_srtp(self, profile):
        self.rx, self.tx = srtp_sessions(self.ssl, profile, server=True)

    # -- receiving --

    def on_datagram(self, data):
        if not data:
            return
        if 20 <= data[0] <= 63:
            say("dtls-record len=%d" % len(data))
            try:
                self.ssl.bio_write(data)
                self.ssl.recv(65536)
            except SSL.WantReadError:
                pass
            except SSL.ZeroReturnError:
                say("dtls closed")
            except SSL.Error as e:
                say("dtls error %r" % e)
            # A repeated final flight of the other side gets ours again.
            asyncio.get_running_loop().create_task(self.flush_dtls())
            return
        if not (128 <= data[0] <= 191) or len(data) < 4:
            say("unknown datagram first=%d len=%d" % (data[0], len(data)))
            return
        if 64 <= (data[1] & 0x7F) <= 95:
            self.on_rtcp(data)
        else:
            self.on_rtp(data)

    def on_rtp(self, data):
        try:
            plain = self.rx.unprotect(data)
        except Exception as e:  # noqa: BLE001
            say("srtp-error len=%d %s" % (len(data), e))
            return
        p = parse_rtp(plain)
        if p is None:
            say("rtp malformed len=%d" % len(plain))
            return
        marker, pt, seq, ts, ssrc, payload, exts = p
        ext_text = ",".join(exts) or "none"
        if ssrc == self.remote_rtx and self.remote_rtx != 0:
            osn = struct.unpack_from("!H", payload)[0] if len(payload) >= 2 else -1
            say(
                "rtx ssrc=%d pt=%d seq=%d osn=%d ext=%s data=%s"
                % (ssrc, pt, seq, osn, ext_text, payload[2:].hex())
            )
            return
        say(
            "rtp ssrc=%d pt=%d seq=%d ts=%d marker=%d ext=%s data=%s"
            % (ssrc, pt, seq, ts, marker, ext_text, payload.hex())
        )
        if ssrc == self.remote_ssrc:
            if self.rx_highest is None:
                self.rx_highest = self.rx_base = seq
            else:
                delta = (seq - (self.rx_highest & 0xFFFF)) & 0xFFFF
                if delta < 0x8000:
                    self.rx_highest += delta
            self.rx_count += 1

    def on_rtcp(self, data):
        try:
            plain = self.rx.unprotect_rtcp(data)
        except Exception as e:  # noqa: BLE001
            say("srtcp-error len=%d %s" % (len(data), e))
            return
        lines = describe_rtcp(plain)
        say("srtcp packets=%d" % len(lines))
        loop = asyncio.get_running_loop()
        for line in lines:
            say(line)
            words = dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
            if line.startswith("rtcp sr "):
                ntp = int(words["ntp"])
                self.last_sr = ((ntp >> 16) & 0xFFFFFFFF, loop.time())
            if line.startswith("rtcp nack ") and int(words["media"]) == self.args.ssrc:
                seqs = [int(s) for s in words["seqs"].split(",") if s]
                loop.create_task(self.resend(seqs))

    # -- sending --

    async def send_rtp(self, packet):
        await self.conn.send(self.tx.protect(packet))

    async def send_stream(self, first, count, skip):
        for i in range(count):
            seq = (first + i) & 0xFFFF
            ts = (self.args.ts_base + 960 * i) & 0xFFFFFFFF
            marker = i == 0
            level = seq % 100
            payload = bytes(((seq * 7 + j) & 0xFF) for j in range(24 + seq % 8))
            self.sent[seq] = (ts, marker, level, payload)
            say(
                "sent ssrc=%d seq=%d ts=%d marker=%d level=%d data=%s"
                % (self.args.ssrc, seq, ts, int(marker), level, payload.hex())
            )
            self.last_ts = ts
            if seq in skip:
                continue
            self.packets_sent += 1
            self.octets_sent += len(payload)
            await self.send_rtp(build_rtp(self.args.pt, seq, ts, self.args.ssrc, marker, payload, level))
        say("send done count=%d skipped=%s" % (count, ",".join(str(s) for s in sorted(skip))))

    async def resend(self, seqs):
        for seq in seqs:
            if seq not in self.sent or not self.args.rtx_ssrc:
                say("rtx-unknown seq=%d" % seq)
                continue
            ts, marker, level, payload = self.sent[seq]
            rseq = self.rtx_seq
            self.rtx_seq = (self.rtx_seq + 1) & 0xFFFF
            body = struct.pack("!H", seq) + payload
            # The repair packet keeps the header extensions of the original.
            await self.send_rtp(build_rtp(self.args.rtx_pt, rseq, ts, self.args.rtx_ssrc, marker, body, level))
            say("rtx-sent ssrc=%d seq=%d osn=%d" % (self.args.rtx_ssrc, rseq, seq))

    async def send_nack(self, seqs):
        msw, lsw = ntp_now()
        ssrc = self.args.ssrc
        sender_info = struct.pack("!IIIIII", ssrc, msw, lsw, self.last_ts, self.packets_sent, self.octets_sent)
        blocks = b""
        count = 0
        if self.rx_highest is not None:
            expected = self.rx_highest - self.rx_base + 1
            lost = max(0, expected - self.rx_count)
            lsr, dlsr = 0, 0
            if self.last_sr is not None:
                lsr = self.last_sr[0]
                dlsr = int((asyncio.get_running_loop().time() - self.last_sr[1]) * 65536)
            blocks = struct.pack(
                "!IIIIII", self.remote_ssrc, lost & 0xFFFFFF, self.rx_highest, 0, lsr, dlsr
            )
            count = 1
        sr = rtcp_header(count, 200, sender_info + blocks)
        cname = b"rtc-session-peer"
        chunk = struct.pack("!IBB", ssrc, 1, len(cname)) + cname + b"\x00"
        chunk += b"\x00" * (-len(chunk) % 4)
        sdes = rtcp_header(1, 202, chunk)
        fci = b"".join(struct.pack("!HH", pid, blp) for pid, blp in nack_fci(seqs))
        nack = rtcp_header(1, 205, struct.pack("!II", ssrc, self.remote_ssrc) + fci)
        await self.conn.send(self.tx.protect_rtcp(sr + sdes + nack))
        say("nack sent media=%d seqs=%s" % (self.remote_ssrc, ",".join(str(s & 0xFFFF) for s in seqs)))


async def read_line(reader):
    line = await reader.readline()
    if not line:
        return None
    return line.decode().strip()


def watch_answers(conn):
    """An event set once this side answered one of the other side's checks with success."""
    answered = asyncio.Event()
    check_incoming = conn.check_incoming

    def hooked(message, addr, protocol):
        answered.set()
        return check_incoming(message, addr, protocol)

    conn.check_incoming = hooked
    return answered


async def wait_first_check(conn, answered, timeout):
    """Waits until one of the other side's checks got a success answer, so that this side
    never checks first and the role conflict resolves the same way on every run."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not answered.is_set() and not conn._early_checks and loop.time() < end:
        await asyncio.sleep(0.002)


async def run(args, reader):
    cert, key = make_certificate()
    fingerprint = cert.digest("sha256").decode()

    conn = aioice.Connection(ice_controlling=False, components=1)
    if args.tie_breaker == "low":
        conn._tie_breaker = 0
    elif args.tie_breaker == "high":
        conn._tie_breaker = (1 << 64) - 1
    await conn.gather_candidates()
    answered = watch_answers(conn)
    say("ufrag " + conn.local_username)
    say("pwd " + conn.local_password)
    for c in conn.local_candidates:
        say("cand " + c.to_sdp())
    say("fingerprint sha-256 " + fingerprint)
    say("ready")

    expected_fingerprint = None
    remote_ssrc = remote_rtx = 0
    while True:
        line = await asyncio.wait_for(read_line(reader), args.step_timeout)
        if line is None or line == "end":
            return 0
        if line == "go":
            break
        key_word, _, value = line.partition(" ")
        if key_word == "ufrag":
            conn.remote_username = value
        elif key_word == "pwd":
            conn.remote_password = value
        elif key_word == "cand":
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(value))
        elif key_word == "fingerprint":
            algo, _, hexdigest = value.partition(" ")
            expected_fingerprint = (algo.lower(), hexdigest.upper())
        elif key_word == "media":
            a, _, b = value.partition(" ")
            remote_ssrc, remote_rtx = int(a), int(b or "0")
    await conn.add_remote_candidate(None)

    ready = asyncio.Event()
    holder = {}

    async def session():
        """ICE, DTLS and SRTP, then the receive loop; returns only on failure."""
        try:
            if not args.check_first:
                await wait_first_check(conn, answered, args.step_timeout)
            await asyncio.wait_for(conn.connect(), args.step_timeout)
        except Exception as e:  # noqa: BLE001
            say("failed: ice %r" % e)
            return 1
        say("ice connected controlling=%d" % int(conn.ice_controlling))

        ssl_conn = dtls_connection(cert, key, args.profiles, server=True)
        peer = Peer(args, conn, ssl_conn)
        peer.remote_ssrc, peer.remote_rtx = remote_ssrc, remote_rtx
        try:
            early = await peer.handshake(args.step_timeout)
        except Exception as e:  # noqa: BLE001
            say("failed: dtls %r" % e)
            return 1
        client_cert = ssl_conn.get_peer_certificate()
        got = ("sha-256", client_cert.digest("sha256").decode().upper()) if client_cert else None
        if expected_fingerprint is None or got != expected_fingerprint:
            say("failed: dtls client fingerprint %s" % (got[1] if got else "none"))
            return 1
        profile = selected_profile(ssl_conn)
        if profile not in PROFILES:
            say("failed: dtls no srtp profile")
            return 1
        say("dtls connected profile=%s" % profile)
        peer.install_srtp(profile)
        holder["peer"] = peer
        ready.set()
        say("srtp ready")
        for data in early:
            peer.on_datagram(data)
        while True:
            peer.on_datagram(await conn.recv())

    async def commands():
        """Commands wait for SRTP; "end" (or the end of the input) ends the run at any time."""
        while True:
            line = await asyncio.wait_for(read_line(reader), args.deadline)
            if line is None or line == "end":
                return 0
            words = line.split()
            if not words:
                continue
            await ready.wait()
            peer = holder["peer"]
            if words[0] == "send":
                skip = set(int(s) for s in words[3].split(",")) if len(words) > 3 else set()
                await peer.send_stream(int(words[1]), int(words[2]), skip)
            elif words[0] == "nack":
                await peer.send_nack([int(s) for s in words[1].split(",")])
            else:
                say("unknown command %s" % words[0])

    tasks = [asyncio.ensure_future(session()), asyncio.ensure_future(commands())]
    done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    rc = 0
    for t in tasks:
        t.cancel()
    for t in done:
        if t.exception() is not None:
            say("failed: %r" % t.exception())
            rc = 1
        elif t.result():
            rc = t.result()
    await conn.close()
    return rc


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tie-breaker", choices=["low", "high", "random"], default="random")
    parser.add_argument(
        "--check-first",
        action="store_true",
        help="start checking at once instead of waiting for the other side's first check",
    )
    parser.add_argument("--profiles", default="SRTP_AES128_CM_SHA1_80")
    parser.add_argument("--ssrc", type=int, default=0x5EED0001)
    parser.add_argument("--rtx-ssrc", type=int, default=0x5EED0002)
    parser.add_argument("--pt", type=int, default=111)
    parser.add_argument("--rtx-pt", type=int, default=112)
    parser.add_argument("--ts-base", type=int, default=0x10000000)
    parser.add_argument("--step-timeout", type=float, default=3.0)
    parser.add_argument("--deadline", type=float, default=20.0)
    parser.add_argument("--log", action="store_true", help="aioice's log on stderr, with times")
    args = parser.parse_args()
    if args.log:
        import logging

        logging.basicConfig(level=logging.INFO, format="%(relativeCreated)d %(name)s %(message)s")

    loop = asyncio.get_running_loop()

    def give_up():
        say("failed: deadline")
        os._exit(2)

    loop.call_later(args.deadline, give_up)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    try:
        return await run(args, reader)
    except asyncio.TimeoutError:
        say("failed: no input in time")
        return 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
