"""Two voice-call processes in one room of the loopback voice service.

    voice_call_e2e_test.py --voice-call build/bin/voice-call [--only speech|share]

speech: A says a sentence made by espeak-ng, B another one; B's recording must hold A's
sentence recognisably (normalised cross-correlation with A's input of at least 0.6 after
alignment) and at a level within 6 dB of it; each side sees the other's producer, seat and
active-speaker events, and both leave cleanly and end "idle".

share: A shares an H.264 file made by ffmpeg through the external source; B watches it and the
access units it reassembles decode with ffmpeg to as many frames as it wrote (most of the
share: B starts at the first key frame after it hears of the producer).

Run with Debian's /usr/bin/python3 (numpy, the voice service's modules).
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers"))
from time_scale import scaled  # noqa: E402
from voice_service_process import VoiceServiceProcess  # noqa: E402
RATE = 48000
ARGS = None


def user_id(token):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "voice-test-user:" + token))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def speech_wav(path, text, lead_s, tail_s):
    """text spoken by espeak-ng at 48 kHz mono 16-bit, with silence before and after."""
    raw = path + ".raw.wav"
    run(["espeak-ng", "-s", "150", "-w", raw, text])
    run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", path, "pad", str(lead_s), str(tail_s)])
    os.unlink(raw)


def read_wav(path):
    """(mono float samples, rate)."""
    with wave.open(path, "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(w.getnframes())
    if width != 2:
        raise AssertionError("%s: %d-byte samples" % (path, width))
    x = np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768.0
    if channels > 1:
        x = x.reshape(-1, channels).mean(axis=1)
    return x, rate


def fft_length(at_least):
    """The smallest length of 2^a 3^b 5^c samples at least as large: pocketfft's fast sizes, up
    to 1.6 times smaller than the next power of two."""
    best = 1
    while best < at_least:
        best *= 2
    fives = 1
    while fives < best:
        threes = fives
        while threes < best:
            n = threes
            while n < at_least:
                n *= 2
            best = min(best, n)
            threes *= 3
        fives *= 5
    return best


def best_lag(reference, recording):
    """Lag (samples) at which recording best matches reference, by FFT cross-correlation."""
    n = fft_length(len(reference) + len(recording))
    spectrum = np.fft.rfft(recording, n) * np.conj(np.fft.rfft(reference, n))
    corr = np.fft.irfft(spectrum, n)[: len(recording)]
    return int(np.argmax(corr))


def aligned_similarity(reference, recording, window_s=0.4, search_s=0.08, context_s=0.4, drift_s=0.5):
    """Energy-weighted mean of per-window normalised cross-correlation, each window of the
    reference's speech aligned on its own within +-search_s of its local lag: the lag at which
    the window with context_s on each side best matches the recording, within +-drift_s of the
    global lag. Also the level difference in dB (recording over reference) over the aligned
    speech.

    The delay moves during the sentence by design: a quiet block held or dropped moves it by
    20 ms, and time lost to a stall shows as delay until a quiet block gives it back. In a
    run beside stress-ng, whole-machine stalls of 100 ms came five times in 2 s of the
    sentence and the delay grew by 200 ms; every window between them matched at 0.85 to 0.97,
    but aligned within 80 ms of the global lag the sentence scored 0.506 (0.827 with local
    lags). Other speech, time-reversed speech and 100 ms pieces of the recording shuffled
    score 0.10 to 0.22 (0.11 to 0.16 on the global lag)."""
    lag = best_lag(reference, recording)
    win, search = int(window_s * RATE), int(search_s * RATE)
    context, drift = int(context_s * RATE), int(drift_s * RATE)
    loud = np.sqrt(np.mean(reference**2)) * 0.5
    scores, weights, ref_energy, rec_energy = [], [], 0.0, 0.0
    for start in range(0, len(reference) - win, win):
        ref = reference[start : start + win]
        energy = float(np.sum(ref**2))
        if np.sqrt(energy / win) < loud:
            continue
        first, last = max(0, start - context), min(len(reference), start + win + context)
        low, high = max(0, first + lag - drift), min(len(recording), last + lag + drift)
        local = lag
        if high - low >= last - first:
            local = low + best_lag(reference[first:last], recording[low:high]) - first
        # Every 24th shift within +-search whose window lies inside the recording.
        ats = start + local + np.arange(-search, search + 1, 24)
        ats = ats[(ats >= 0) & (ats + win <= len(recording))]
        if not ats.size:
            continue
        # Their products with the window by FFT (exact for offsets up to len(span) - win) and
        # their energies from a running sum.
        span = recording[ats[0] : ats[-1] + win]
        offsets = ats - ats[0]
        n = fft_length(len(span))
        dots = np.fft.irfft(np.fft.rfft(span, n) * np.conj(np.fft.rfft(ref, n)), n)[offsets]
        running = np.concatenate(([0.0], np.cumsum(span**2)))
        rec_energies = running[offsets + win] - running[offsets]
        denoms = np.sqrt(energy * rec_energies)
        shift_scores = np.divide(dots, denoms, out=np.zeros_like(dots), where=denoms > 0)
        at = int(np.argmax(shift_scores))  # the first of equal ones
        scores.append(float(shift_scores[at]))
        weights.append(energy)
        ref_energy += energy
        rec_energy += float(rec_energies[at])
    if not scores:
        return 0.0, float("-inf"), lag
    similarity = float(np.average(scores, weights=weights))
    level_db = 10 * np.log10(rec_energy / ref_energy) if rec_energy > 0 else float("-inf")
    return similarity, level_db, lag


def start_service(tmp):
    service = VoiceServiceProcess(tmp, max_seconds=120)
    service.url, service.ca_file = service.info["ws_url"], service.info["ca_file"]
    return service


class VoiceCall:
    """One voice-call process; its events are collected from stdout as they come."""

    def __init__(self, name, service, room, tmp, extra):
        self.name, self.events, self.queue = name, [], queue.Queue()
        env = dict(os.environ, SSL_CERT_FILE=service.ca_file)
        self.stderr_path = os.path.join(tmp, name + ".stderr")
        self.log = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(
            [ARGS.voice_call, "--gateway", service.url, "--token", name, "--room", room] + extra,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            self.events.append(event)
            self.queue.put(event)
        self.queue.put(None)

    def wait_for(self, predicate, timeout):
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                event = self.queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if event is None:
                break
            if predicate(event):
                return event
        raise AssertionError("%s: no such event in %.0f s; stderr:\n%s" % (
            self.name, timeout, open(self.stderr_path).read()[-3000:]))

    def finish(self, timeout):
        try:
            code = self.proc.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("%s did not leave in time" % self.name)
        self.reader.join()  # it has taken the last lines once the output ends
        return code

    def of(self, name):
        return [e["payload"] for e in self.events if e["event"] == "voice://" + name]


def connected(event):
    return event["event"] == "voice://connection-state" and event["payload"]["state"] == "connected"


def end_calls(calls):
    """Kills the calls still running and closes their files."""
    for call in calls:
        if call.proc.poll() is None:
            call.proc.kill()
            call.proc.wait()
        call.proc.stdin.close()
        call.log.close()


class CallsTestCase(unittest.TestCase):
    """A test with voice-call processes (self.calls), the voice service (self.service) and a
    folder (self.tmp): after it, the calls still running are killed, the service stops and the
    folder goes (kept when KEEP_E2E_FILES is set)."""

    def tearDown(self):
        end_calls(self.calls)
        self.service.stop()
        if os.environ.get("KEEP_E2E_FILES") is None:
            shutil.rmtree(self.tmp, ignore_errors=True)


class VoiceCallTest(CallsTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="voice-call-e2e-")
        self.service = start_service(self.tmp)
        self.room = str(uuid.uuid4())
        self.calls = []

    def start(self, name, extra):
        call = VoiceCall(name, self.service, self.room, self.tmp, extra)
        self.calls.append(call)
        return call

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_speech_crosses_the_call(self):
        if ARGS.only not in (None, "speech"):
            self.skipTest("not selected")
        speech_wav(self.path("a.wav"), "The quick brown fox jumps over the lazy dog near the river bank.", 1.0, 3.0)
        speech_wav(self.path("b.wav"), "Seven silver bells ring in the tower.", 4.0, 4.0)
        b = self.start("bob", ["--input-wav", self.path("b.wav"), "--output-wav", self.path("b-heard.wav"),
                               "--leave-after", "13"])
        b.wait_for(connected, 15)
        a = self.start("alice", ["--input-wav", self.path("a.wav"), "--output-wav", self.path("a-heard.wav"),
                                 "--leave-after", "10"])
        a.wait_for(connected, 15)
        self.assertEqual(a.finish(30), 0, open(a.stderr_path).read()[-3000:])
        self.assertEqual(b.finish(30), 0, open(b.stderr_path).read()[-3000:])

        for me, other in ((a, "bob"), (b, "alice")):
            other_id = user_id(other)
            with self.subTest(who=me.name):
                producers = [p for p in me.of("participant-producer") if p["userId"] == other_id]
                self.assertTrue(any(p["kind"] == "audio" for p in producers), me.of("participant-producer"))
                self.assertIn(other_id, [s["userId"] for s in me.of("participant-seat")])
                speakers = [s["userId"] for e in me.of("active-speakers") for s in e["speakers"]]
                self.assertIn(other_id, speakers)
                states = [s["state"] for s in me.of("connection-state")]
                self.assertEqual(states[-1], "idle", states)
                self.assertNotIn("failed", states)

        sent, rate = read_wav(self.path("a.wav"))
        heard, heard_rate = read_wav(self.path("b-heard.wav"))
        self.assertEqual((rate, heard_rate), (RATE, RATE))
        similarity, level_db, lag = aligned_similarity(sent, heard)
        print("speech A->B: similarity %.3f, level %+.1f dB, lag %.0f ms" % (similarity, level_db, lag * 1000 / RATE))
        self.assertGreaterEqual(similarity, 0.6)
        self.assertLessEqual(abs(level_db), 6.0)

    def test_share_reaches_the_watcher(self):
        if ARGS.only not in (None, "share"):
            self.skipTest("not selected")
        source = self.path("share.h264")
        run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15", "-frames:v", "90",
             "-c:v", "libx264", "-g", "5", "-bf", "0", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb",
             "-f", "h264", source])
        run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", self.path("quiet.wav"), "trim", "0", "13"])
        files = ["--input-wav", self.path("quiet.wav"), "--output-wav", self.path("heard.wav")]
        b = self.start("bob", files + ["--watch-screen", self.path("watched.h264"), "--leave-after", "12"])
        b.wait_for(connected, 15)
        a = self.start("alice", files + ["--share-h264", source, "--leave-after", "9"])
        a.wait_for(connected, 15)
        self.assertEqual(a.finish(30), 0, open(a.stderr_path).read()[-3000:])
        self.assertEqual(b.finish(30), 0, open(b.stderr_path).read()[-3000:])
        self.assertIn(True, [p["active"] for p in a.of("self-screen-share")])
        screen = [p for p in b.of("participant-producer") if p["kind"] == "screen"]
        self.assertTrue(screen, b.of("participant-producer"))

        def frames(path):
            out = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=nb_read_frames", "-of", "csv=p=0", path]).stdout.decode().strip()
            return int(out)

        # B starts watching when it hears of the producer and from the next key frame on (one
        # every third of a second), so a slow start or a lost packet costs a few frames only;
        # every access unit it put together must decode, and most of the share must have arrived.
        watched = [e["payload"] for e in b.events if e["event"] == "voice-call://watched"]
        self.assertEqual(len(watched), 1, b.events[-5:])
        count = watched[0]["frames"]
        print("share A->B: %d of %d frames, %d key frames" % (count, frames(source), watched[0]["keyFrames"]))
        self.assertGreaterEqual(count, frames(source) * 2 // 3)
        self.assertEqual(frames(self.path("watched.h264")), count)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--voice-call", required=True)
    parser.add_argument("--only", choices=["speech", "share"])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
