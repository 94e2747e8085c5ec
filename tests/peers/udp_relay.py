"""A UDP relay that impairs a path: every datagram from a client to the target is held for a
delay with jitter (so that packets reorder) and media datagrams may be dropped, at random
(seeded) or in bursts, or all of them for an outage. Replies from the target go back to the
client unimpaired. Portable: asyncio sockets only, no kernel module, no privileges.

As a module (the voice service's "impair" fault): Relay(target, Impairment.parse(SPEC)).
Standalone, with Debian's /usr/bin/python3:

    udp_relay.py --target HOST:PORT [--listen HOST:PORT] SPEC

prints {"event":"listening","host":H,"port":P} and relays until stdin ends.

SPEC is a "/"-separated list of KEY:VALUE (all optional):
    delay:MS       added one-way delay (default 0)
    jitter:MS      each datagram's delay is DELAY +- JITTER, uniformly spread (default 0)
    loss:PERCENT   share of media datagrams dropped (default 0)
    burst:N        losses come in bursts of N datagrams on average (two-state chain; default 1:
                   independent losses)
    outage:AT:LEN  every media datagram is dropped from AT to AT + LEN seconds of the monotonic
                   clock (time.monotonic(), the system's CLOCK_MONOTONIC)
    seed:N         the random source's seed (default 1)
Media datagrams are SRTP and SRTCP (first byte 128..191); STUN and DTLS are delayed like the
rest but never dropped, so that a call still sets up on a bad path.
"""
import argparse
import asyncio
import json
import random
import sys
import time


class Impairment:
    def __init__(self, delay_ms=0.0, jitter_ms=0.0, loss_pct=0.0, burst=1.0, outage=None, seed=1):
        if delay_ms < 0 or jitter_ms < 0 or not 0 <= loss_pct < 100 or burst < 1:
            raise ValueError("impairment out of range")
        self.delay = delay_ms / 1000.0
        self.jitter = jitter_ms / 1000.0
        self.loss = loss_pct / 100.0
        self.burst = burst
        self.outage = outage  # (start, end) in monotonic seconds
        self.random = random.Random(seed)
        self.in_burst = False
        self.media = self.dropped = 0

    @classmethod
    def parse(cls, spec):
        fields = {}
        for item in filter(None, spec.split("/")):
            key, _, value = item.partition(":")
            try:
                if key == "outage":
                    at, _, length = value.partition(":")
                    fields["outage"] = (float(at), float(at) + float(length))
                elif key == "seed":
                    fields["seed"] = int(value)
                elif key in ("delay", "jitter", "loss", "burst"):
                    fields[{"delay": "delay_ms", "jitter": "jitter_ms", "loss": "loss_pct"}.get(key, key)] = float(value)
                else:
                    raise ValueError("unknown impairment %r" % key)
            except ValueError as e:
                raise ValueError("impairment %r: %s" % (item, e)) from None
        return cls(**fields)

    def lost(self, now):
        """Whether the next media datagram is dropped."""
        self.media += 1
        if self.outage and self.outage[0] <= now < self.outage[1]:
            self.dropped += 1
            return True
        if not self.loss:
            return False
        if self.burst <= 1:
            drop = self.random.random() < self.loss
        else:
            # Leaves a burst with 1 / burst, enters one so that the share lost is `loss`.
            enter = self.loss / (1.0 - self.loss) / self.burst
            self.in_burst = self.random.random() >= 1.0 / self.burst if self.in_burst else self.random.random() < enter
            drop = self.in_burst
        self.dropped += drop
        return drop

    def hold(self):
        """Seconds the next datagram is held."""
        if not self.jitter:
            return self.delay
        return max(0.0, self.delay + self.random.uniform(-self.jitter, self.jitter))


def is_media(data):
    return len(data) >= 12 and 128 <= data[0] <= 191


def rtp_ssrc(data):
    """The SSRC of an RTP (not RTCP) datagram, or None."""
    if not is_media(data) or 192 <= data[1] <= 223:
        return None
    return int.from_bytes(data[8:12], "big")


class _Upstream(asyncio.DatagramProtocol):
    """The relay's socket towards the target for one client."""

    def __init__(self, relay, client):
        self.relay, self.client, self.transport = relay, client, None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if addr[:2] == self.relay.target and self.relay.listener is not None:
            self.relay.listener.sendto(data, self.client)


class Relay(asyncio.DatagramProtocol):
    def __init__(self, target, impairment, host="127.0.0.1"):
        self.target, self.impairment, self.host = tuple(target), impairment, host
        self.listener = None
        self.clients = {}
        self.dropped = {}  # RTP datagrams dropped, by SSRC

    async def start(self, port=0):
        loop = asyncio.get_running_loop()
        self.listener, _ = await loop.create_datagram_endpoint(lambda: self, local_addr=(self.host, port))
        return self.listener.get_extra_info("sockname")[:2]

    def datagram_received(self, data, addr):
        asyncio.ensure_future(self._forward(data, addr[:2]))

    async def _forward(self, data, client):
        loop = asyncio.get_running_loop()
        up = self.clients.get(client)
        if up is None:
            up = self.clients[client] = loop.create_future()
            _, protocol = await loop.create_datagram_endpoint(lambda: _Upstream(self, client), local_addr=(self.host, 0))
            up.set_result(protocol)
        protocol = await up
        if is_media(data) and self.impairment.lost(time.monotonic()):
            ssrc = rtp_ssrc(data)
            if ssrc is not None:
                self.dropped[ssrc] = self.dropped.get(ssrc, 0) + 1
            return
        loop.call_later(self.impairment.hold(), self._send, protocol, data)

    def _send(self, protocol, data):
        if protocol.transport is not None and not protocol.transport.is_closing():
            protocol.transport.sendto(data, self.target)

    def close(self):
        if self.listener is not None:
            self.listener.close()
        for up in self.clients.values():
            if up.done() and up.result().transport is not None:
                up.result().transport.close()


def _address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


async def _main(args):
    relay = Relay(_address(args.target), Impairment.parse(args.spec), _address(args.listen)[0])
    host, port = await relay.start(_address(args.listen)[1])
    print(json.dumps({"event": "listening", "host": host, "port": port}), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    relay.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("spec", nargs="?", default="")
    asyncio.run(_main(parser.parse_args()))
