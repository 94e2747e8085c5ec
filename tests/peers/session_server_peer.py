"""The server side of one call's media path on loopback, as the voice service runs it: aioice as
the controlling full ICE agent, pyOpenSSL as the DTLS server, pylibsrtp for SRTP/SRTCP. The client
is learnt as a peer-reflexive candidate from its checks; only its ICE credentials are given.

Run with Debian's /usr/bin/python3. Start-up, one line on stdout:
    transport ufrag=U pwd=P address=127.0.0.1 port=N fingerprint=HEX
Then it reads one line on stdin:
    client ufrag=U pwd=P fingerprint=HEX      (the client's sha-256 certificate fingerprint)
and connects, printing "ice connected", then "dtls connected profile=NAME" (or "failed: ...").
Commands once connected (stdin, one per line):
    send SSRC PT SEQ TS MARKER HEX [COUNT [INTERVAL_MS]]
                        COUNT packets (default 1), sequence number and timestamp (+960) growing
    silent              from now on nothing is sent or answered and what arrives is ignored
    forge KIND SSRC COUNT INTERVAL_MS [BURST]
                        sends COUNT times BURST datagrams (default 1) of one kind from the
                        server's address, silent or not: the authentic kinds "stun" (a binding request signed with the
                        client's password), "srtp" (new packets of SSRC), "srtcp" (receiver
                        reports of SSRC), and the forged kinds "stun-bad-integrity" (signed
                        with another password), "srtp-bad-tag", "srtcp-bad-tag" (a byte of the
                        authentication tag flipped), "srtp-replay" (one packet again and again),
                        "dtls" (an application data record that no key made) and "garbage"
    end                 exits
Lines it prints while connected:
    rtp ssrc= pt= seq= ts= marker= level= voice= data=HEX   a decrypted packet of the client
                                                           (level/voice "none" without one)
    sent count=N        a send command is done
    forged count=N      a forge command is done
Every wait has a time-out; the run ends by itself after --deadline seconds.
"""
import argparse
import asyncio
import os
import sys

sys.dont_write_bytecode = True  # no cache files beside the sources

import aioice
from aioice import stun

from rtc_media import (
    audio_level,
    dtls_connection,
    dtls_handshake,
    fingerprint_of,
    join_rtp,
    make_certificate,
    receive_media,
    selected_profile,
    silence,
    split_rtp,
    srtp_sessions,
)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def words_of(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)


class Server:
    def __init__(self, args):
        self.args = args
        self.cert, self.key = make_certificate("session-server-peer")
        self.conn = aioice.Connection(ice_controlling=True, components=1)
        self.ssl = None
        self.rx = self.tx = None
        self.silent = False
        self.forged_seq = 30000

    def go_silent(self):
        self.silent = True
        silence(self.conn)

    def on_datagram(self, data):
        if self.silent:
            return
        plain = receive_media(
            self.ssl, self.conn, self.rx, data,
            lambda e: say("srtp-error len=%d %s" % (len(data), e)),
        )
        p = split_rtp(plain) if plain is not None else None
        if p is None:
            return
        marker, pt, seq, ts, ssrc, ext, payload = p
        level = audio_level(ext)
        voice, dbov = ("none", "none") if level is None else (int(level[0]), level[1])
        say(
            "rtp ssrc=%d pt=%d seq=%d ts=%d marker=%d level=%s voice=%s data=%s"
            % (ssrc, pt, seq, ts, marker, dbov, voice, payload.hex())
        )

    async def send(self, words):
        ssrc, pt, seq, ts, marker = (int(w) for w in words[1:6])
        payload = bytes.fromhex(words[6])
        count = int(words[7]) if len(words) > 7 else 1
        interval = int(words[8]) / 1000 if len(words) > 8 else 0
        for i in range(count):
            if self.silent:
                break
            packet = join_rtp(pt, seq + i, ts + 960 * i, ssrc, bool(marker), payload)
            await self.conn.send(self.tx.protect(packet))
            if interval:
                await asyncio.sleep(interval)
        say("sent count=%d" % count)

    def binding_request(self, key):
        m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
        m.attributes["USERNAME"] = "%s:%s" % (self.conn.remote_username, self.conn.local_username)
        m.attributes["PRIORITY"] = 1853824767
        m.attributes["ICE-CONTROLLING"] = int.from_bytes(os.urandom(8), "big")
        m.add_message_integrity(key)
        return bytes(m)

    def next_rtp(self, ssrc):
        self.forged_seq += 1
        packet = join_rtp(111, self.forged_seq, 960 * self.forged_seq, ssrc, False, b"\x01\x02")
        return self.tx.protect(packet)

    def receiver_report(self, ssrc):
        return self.tx.protect_rtcp(bytes([0x80, 201, 0, 1]) + ssrc.to_bytes(4, "big"))

    async def forge(self, words):
        kind, ssrc, count, interval = words[1], int(words[2]), int(words[3]), int(words[4]) / 1000
        burst = int(words[5]) if len(words) > 5 else 1
        flip = lambda data: data[:-1] + bytes([data[-1] ^ 0x01])  # noqa: E731
        replayed = self.next_rtp(ssrc)
        make = {
            "stun": lambda: self.binding_request(self.conn.remote_password.encode()),
            "stun-bad-integrity": lambda: self.binding_request(b"not the password"),
            "srtp": lambda: self.next_rtp(ssrc),
            "srtp-bad-tag": lambda: flip(self.next_rtp(ssrc)),
            "srtp-replay": lambda: replayed,
            "srtcp": lambda: self.receiver_report(ssrc),
            "srtcp-bad-tag": lambda: flip(self.receiver_report(ssrc)),
            "dtls": lambda: bytes([23, 0xFE, 0xFD, 0, 1]) + os.urandom(6) + bytes([0, 48])
            + os.urandom(48),
            "garbage": lambda: b"\xff" * 40,
        }[kind]
        for _ in range(count):
            for _ in range(burst):
                await self.conn.send(make())
            await asyncio.sleep(interval)
        say("forged count=%d" % count)

    async def run(self, reader):
        await self.conn.gather_candidates()
        cand = self.conn.local_candidates[0]
        say(
            "transport ufrag=%s pwd=%s address=%s port=%d fingerprint=%s"
            % (self.conn.local_username, self.conn.local_password, cand.host, cand.port,
               fingerprint_of(self.cert))
        )
        line = await asyncio.wait_for(reader.readline(), self.args.step_timeout)
        client = words_of(line.decode())
        self.conn.remote_username = client["ufrag"]
        self.conn.remote_password = client["pwd"]
        try:
            await asyncio.wait_for(self.conn.connect(), self.args.step_timeout)
        except Exception as e:  # noqa: BLE001
            say("failed: ice %r" % e)
            return 1
        say("ice connected")
        self.ssl = dtls_connection(self.cert, self.key, "SRTP_AES128_CM_SHA1_80", server=True)
        try:
            early = await dtls_handshake(self.ssl, self.conn, self.args.step_timeout)
        except Exception as e:  # noqa: BLE001
            say("failed: dtls %r" % e)
            return 1
        peer = self.ssl.get_peer_certificate()
        if peer is None or fingerprint_of(peer) != client["fingerprint"].upper():
            say("failed: client fingerprint")
            return 1
        profile = selected_profile(self.ssl)
        if profile is None:
            say("failed: no srtp profile")
            return 1
        self.rx, self.tx = srtp_sessions(self.ssl, profile, server=True)
        say("dtls connected profile=%s" % profile)
        for data in early:
            self.on_datagram(data)

        async def receive():
            while True:
                self.on_datagram(await self.conn.recv())

        receiver = asyncio.ensure_future(receive())
        try:
            while True:
                line = await reader.readline()
                words = line.decode().split()
                if not words or words[0] == "end":
                    return 0
                if words[0] == "send":
                    await self.send(words)
                elif words[0] == "forge":
                    await self.forge(words)
                elif words[0] == "silent":
                    self.go_silent()
                    say("silent")
                else:
                    say("unknown command %s" % words[0])
        finally:
            receiver.cancel()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--step-timeout", type=float, default=5.0)
    parser.add_argument("--deadline", type=float, default=30.0)
    args = parser.parse_args()
    loop = asyncio.get_running_loop()

    def give_up():
        say("failed: deadline")
        os._exit(2)

    loop.call_later(args.deadline, give_up)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    server = Server(args)
    try:
        return await server.run(reader)
    except asyncio.TimeoutError:
        say("failed: no input in time")
        return 1
    finally:
        await server.conn.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
