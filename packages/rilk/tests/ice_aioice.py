"""aioice as an independent controlled ICE peer on loopback.

Prints "ufrag U", "pwd P" and one "cand SDP" line per local candidate, then "ready".
Reads "ufrag U", "pwd P" and "cand SDP" lines, ended by "end", from stdin; connects
and prints "connected" (or "failed: ...") once its connection is established.
"""
import asyncio
import sys

import aioice
from aioice import ice

# aioice never gathers loopback addresses on its own.
ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    conn = aioice.Connection(ice_controlling=False, components=1)
    await conn.gather_candidates()
    say("ufrag " + conn.local_username)
    say("pwd " + conn.local_password)
    for c in conn.local_candidates:
        say("cand " + c.to_sdp())
    say("ready")
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line or line == "end":
            break
        key, _, value = line.partition(" ")
        if key == "ufrag":
            conn.remote_username = value
        elif key == "pwd":
            conn.remote_password = value
        elif key == "cand":
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(value))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 5)
        say("connected")
        # Stay up so the peer's last checks are still answered.
        await asyncio.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0)
    except Exception as e:  # noqa: BLE001
        say("failed: %r" % e)
    finally:
        await conn.close()


asyncio.run(main())
