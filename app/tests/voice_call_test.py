"""voice-call against the loopback voice service (tests/peers/voice_service.py): two callers in one
room over wss, one speaking a tone from a WAV file and sharing an H.264 file, the other writing what
it hears into a WAV file; leaving on time, at the end of standard input and on SIGTERM and SIGINT
(LEAVE_ROOM and a clean close), each time saying why; standard input ignored with --no-stdin; a
refused join; --help.

Usage: voice_call_test.py VOICE_CALL_BINARY. Exits 0 when every check passes, 1 otherwise.
"""
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import wave

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "peers", "voice_service.py")
PYTHON = "/usr/bin/python3"
RATE = 48000
TONE_HZ = 440.0

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def write_tone(path, seconds):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        frames = bytearray()
        for i in range(int(seconds * RATE)):
            frames += struct.pack("<h", int(12000 * math.sin(2 * math.pi * TONE_HZ * i / RATE)))
        w.writeframes(bytes(frames))


def read_wav(path):
    with wave.open(path, "rb") as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        data = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data) if width == 2 else ()
    return rate, channels, [samples[i] / 32768.0 for i in range(0, len(samples), channels)]


def band_power(signal, rate, hz):
    """Power of the signal at one frequency (a single DFT bin)."""
    re = im = 0.0
    for n, x in enumerate(signal):
        a = 2 * math.pi * hz * n / rate
        re += x * math.cos(a)
        im -= x * math.sin(a)
    return (re * re + im * im) / max(len(signal), 1) ** 2


def first_stretch_of_sound(signal, rate):
    """Up to half a second of the first stretch of 10 ms blocks that each hold a loud sample
    and together last at least a quarter second; else the longest such stretch."""
    block = rate // 100
    sound = [any(abs(x) > 0.01 for x in signal[i:i + block])
             for i in range(0, len(signal) - block + 1, block)]
    best = (0, 0)
    run_start = None
    for b, heard in enumerate(sound + [False]):
        if heard and run_start is None:
            run_start = b
        elif not heard and run_start is not None:
            if b - run_start > best[1] - best[0]:
                best = (run_start, b)
            if b - run_start >= 25:
                break
            run_start = None
    first, end = best
    return signal[first * block:min(end, first + 50) * block]


class Server:
    def __init__(self, workdir):
        os.makedirs(workdir, exist_ok=True)
        self.proc = subprocess.Popen(
            [PYTHON, SERVER, "--events", "--state-dir", workdir, "--max-seconds", "120"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.hello = json.loads(self.proc.stdout.readline())
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)

    def media(self):
        with self.lock:
            return [e for e in self.events if e.get("event") == "media"]

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


def start_call(binary, server, token, room, *extra, stdin=subprocess.PIPE, url=None):
    env = dict(os.environ, SSL_CERT_FILE=server.hello["ca_file"])
    args = [binary, "--gateway", url or server.hello["ws_url"], "--token", token, "--room", room]
    return subprocess.Popen(args + list(extra), stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def finish_call(proc, timeout=40):
    """Waits for the call to end by itself (its standard input stays open) and parses its lines."""
    out, err = [], []
    readers = [threading.Thread(target=lambda: out.append(proc.stdout.read())),
               threading.Thread(target=lambda: err.append(proc.stderr.read()))]
    for r in readers:
        r.start()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        check(False, "voice-call did not end within %s s" % timeout)
        proc.kill()
        proc.wait()
    for r in readers:
        r.join()
    if proc.stdin:
        proc.stdin.close()
    lines = []
    for line in "".join(out).splitlines():
        try:
            lines.append(json.loads(line))
        except ValueError:
            check(False, "stdout line is not JSON: %r" % line)
    return proc.returncode, lines, "".join(err)


def read_until_connected(call, timeout=20):
    """The call's lines up to its "connected" state (or its end)."""
    deadline = time.time() + timeout
    seen = []
    while time.time() < deadline:
        line = call.stdout.readline()
        if not line:
            break
        seen.append(json.loads(line))
        if states(seen)[-1:] == ["connected"]:
            break
    return seen


def states(lines):
    return [l["payload"]["state"] for l in lines if l.get("event") == "voice://connection-state"]


def kebab(name):
    return "".join("-" + c.lower() if c.isupper() else c for c in name)


def check_lines(lines, who):
    for l in lines:
        ok = (isinstance(l, dict) and list(l) == ["event", "payload"]
              and l["event"] == "voice://" + kebab(l["payload"].get("type", "")))
        check(ok, "%s: event line shape %r" % (who, l))


def two_callers(binary, workdir):
    server = Server(os.path.join(workdir, "server"))
    try:
        room = str(uuid.uuid4())
        tone = os.path.join(workdir, "tone.wav")
        write_tone(tone, 6)
        heard = os.path.join(workdir, "heard.wav")
        h264 = os.path.join(workdir, "share.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=15", "-frames:v", "30", "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-f", "h264", h264], check=True)
        listener = start_call(binary, server, "bob", room, "--output-wav", heard,
                              "--leave-after", "7", "--spatial")
        time.sleep(1.0)
        speaker = start_call(binary, server, "alice", room.upper(), "--input-wav", tone,
                             "--share-h264", h264, "--leave-after", "5")
        code_s, lines_s, err_s = finish_call(speaker)
        code_l, lines_l, err_l = finish_call(listener)
        for who, code, lines, err in (("speaker", code_s, lines_s, err_s),
                                      ("listener", code_l, lines_l, err_l)):
            check(code == 0, "%s exits 0 (got %s): %s" % (who, code, err[-2000:]))
            check_lines(lines, who)
            st = states(lines)
            check(st[:2] == ["connecting", "connected"] and st[-1:] == ["idle"],
                  "%s states %r" % (who, st))
            first = next((l["payload"] for l in lines
                          if l["event"] == "voice://connection-state"), {})
            check(first.get("roomId") == room, "%s room id %r" % (who, first.get("roomId")))
        kinds = {(m["user_id"], m["kind"]) for m in server.media()}
        alice = str(uuid.uuid5(uuid.NAMESPACE_URL, "voice-test-user:alice"))
        check((alice, "audio") in kinds, "the speaker's audio reached the server: %r" % kinds)
        check(any(u == alice and k in ("screen", "video") for u, k in kinds),
              "the speaker's share reached the server: %r" % kinds)
        check(any(l["event"] == "voice://self-screen-share" and l["payload"]["active"]
                  for l in lines_s), "the speaker saw its share start")
        check(any(l["event"] == "voice://participant-producer" for l in lines_l),
              "the listener saw the speaker's producers")
        try:
            rate, channels, signal = read_wav(heard)
        except (EOFError, OSError, wave.Error) as e:
            check(False, "the output WAV can be read: %s" % e)
            return
        check(channels == 2 and rate == RATE, "output WAV format %d Hz x %d" % (rate, channels))
        loud = [x for x in signal if abs(x) > 0.01]
        check(len(loud) > RATE, "the listener heard at least a second of sound (%d samples)"
              % len(loud))
        if loud:
            # Measured where sound is heard without a break: on 2 busy cores the first
            # packets were seen followed by 220-470 ms of silence (the speaker's process
            # starved), and a window from the first loud sample then held almost nothing.
            part = first_stretch_of_sound(signal, rate)
            check(len(part) >= rate // 4,
                  "the listener heard a quarter second of sound without a break")
            if part:
                tone_power = band_power(part, rate, TONE_HZ)
                other = max(band_power(part, rate, f) for f in (220.0, 660.0, 1000.0))
                check(tone_power > 20 * other, "the heard sound is the tone (%g vs %g)"
                      % (tone_power, other))
    finally:
        server.stop()


def leave_at_end_of_input_and_refusal(binary, workdir):
    server = Server(os.path.join(workdir, "server2"))
    try:
        room = str(uuid.uuid4())
        call = start_call(binary, server, "carol", room, "--output-wav",
                          os.path.join(workdir, "carol.wav"), "--muted")
        # Close standard input once the call is up.
        seen = read_until_connected(call)
        call.stdin.close()
        call.stdin = None
        code, rest, err = finish_call(call)
        lines = seen + rest
        check(code == 0, "end of input: exits 0 (got %s): %s" % (code, err[-2000:]))
        check("voice-call: leaving the call: standard input ended" in err,
              "end of input: says why it leaves: %r" % err[-2000:])
        check(states(lines)[-1:] == ["idle"], "end of input: states %r" % states(lines))
        check(any(l["event"] == "voice://self-state" and l["payload"]["muted"] for l in lines),
              "--muted: selfState muted")

        url = server.hello["ws_url"] + "?fault=refuse@IDENTIFY"
        refused = start_call(binary, server, "dave", room, "--output-wav",
                             os.path.join(workdir, "dave.wav"), "--leave-after", "20", url=url)
        code, lines, err = finish_call(refused)
        check(code == 1, "refused join exits 1 (got %s)" % code)
        check("voice-call: the call ended by itself (failed)" in err,
              "refused join: says the call ended: %r" % err[-2000:])
        check(states(lines)[-1:] == ["failed"], "refused join: states %r" % states(lines))
        failed = [l["payload"] for l in lines if l["event"] == "voice://connection-state"][-1:]
        check(bool(failed) and failed[0]["errorCode"], "refused join carries an error code")
    finally:
        server.stop()


def no_stdin(binary, workdir):
    """--no-stdin: standard input at its end from the start (/dev/null) does not end the call; it
    lasts until --leave-after."""
    server = Server(os.path.join(workdir, "server3"))
    try:
        room = str(uuid.uuid4())
        tone = os.path.join(workdir, "erin.wav")
        write_tone(tone, 2)
        leave_after = 4.0
        started = time.monotonic()
        call = start_call(binary, server, "erin", room, "--input-wav", tone, "--no-stdin",
                          "--leave-after", str(leave_after), stdin=subprocess.DEVNULL)
        code, lines, err = finish_call(call)
        elapsed = time.monotonic() - started
        check(code == 0, "--no-stdin: exits 0 (got %s): %s" % (code, err[-2000:]))
        st = states(lines)
        check(st[:2] == ["connecting", "connected"] and st[-1:] == ["idle"],
              "--no-stdin: states %r" % st)
        check(elapsed >= leave_after, "--no-stdin: stayed until --leave-after (%.1f s)" % elapsed)
        erin = str(uuid.uuid5(uuid.NAMESPACE_URL, "voice-test-user:erin"))
        check(any(m["user_id"] == erin and m["kind"] == "audio" for m in server.media()),
              "--no-stdin: the caller's audio reached the server")
    finally:
        server.stop()


def wait_for_event(server, pred, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with server.lock:
            found = [e for e in server.events if pred(e)]
        if found:
            return found
        time.sleep(0.05)
    return []


def leave_on_signals(binary, workdir):
    """SIGTERM and SIGINT leave the room as the end of input does: LEAVE_ROOM, a close frame
    (where a process that just dies leaves 1006 behind), "idle", exit 0, and the reason on
    standard error. --help prints the usage."""
    helped = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    check(helped.returncode == 0, "--help exits 0 (got %s)" % helped.returncode)
    check(helped.stdout.startswith("usage: voice-call --gateway URL"),
          "--help prints the usage: %r" % helped.stdout[:200])
    check("SIGTERM" in helped.stdout, "--help tells how the call is left: %r" % helped.stdout)
    server = Server(os.path.join(workdir, "server4"))
    try:
        room = str(uuid.uuid4())
        for sig, name, token in ((signal.SIGTERM, "SIGTERM", "frank"),
                                 (signal.SIGINT, "SIGINT", "grace")):
            call = start_call(binary, server, token, room, "--no-stdin", "--output-wav",
                              os.path.join(workdir, token + ".wav"), stdin=subprocess.DEVNULL)
            seen = read_until_connected(call)
            if not check(states(seen)[-1:] == ["connected"],
                         "%s: the call is up: %r" % (name, states(seen))):
                call.kill()
                finish_call(call)
                continue
            user = str(uuid.uuid5(uuid.NAMESPACE_URL, "voice-test-user:" + token))
            conns = {e["conn"] for e in wait_for_event(
                server, lambda e: e.get("event") == "identify" and e.get("user_id") == user)}
            call.send_signal(sig)
            code, rest, err = finish_call(call, timeout=30)
            check(code == 0, "%s: exits 0 (got %s): %s" % (name, code, err[-2000:]))
            check(states(seen + rest)[-1:] == ["idle"], "%s: states %r"
                  % (name, states(seen + rest)))
            check("voice-call: leaving the call: %s" % name in err,
                  "%s: says why it leaves: %r" % (name, err[-2000:]))
            closed = wait_for_event(
                server, lambda e: e.get("event") == "closed" and e.get("conn") in conns)
            # A close frame, with or without a status (1000, 1005); 1006 is a connection that
            # just dropped.
            check(len(closed) == 1 and closed[0]["code"] in (1000, 1005),
                  "%s: the service saw a clean close: %r" % (name, closed))
            with server.lock:
                ops = [json.loads(e["text"]).get("op") for e in server.events
                       if e.get("event") == "recv" and e.get("conn") in conns]
            check("LEAVE_ROOM" in ops, "%s: the service got LEAVE_ROOM: %r" % (name, ops))
    finally:
        server.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    binary = os.path.abspath(sys.argv[1])
    check(shutil.which("ffmpeg") is not None, "ffmpeg is installed")
    workdir = tempfile.mkdtemp(prefix="voice-call-test-")
    try:
        two_callers(binary, workdir)
        leave_at_end_of_input_and_refusal(binary, workdir)
        no_stdin(binary, workdir)
        leave_on_signals(binary, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("voice-call test: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
