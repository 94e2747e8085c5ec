"""Calls over an impaired path: for each condition two voice-call processes join one room of the
loopback voice service; A's media reaches the service through the relay of the service's
"impair" fault (tests/peers/udp_relay.py: seeded delay, jitter, reordering, loss, outage) and B
records what it hears. Run by build/bin/bench-app_voice_call_impaired, with Debian's Python:

    app_voice_call_impaired.py --voice-call build/bin/voice-call [--full] [--serial] [--only NAME]

Per condition it prints the window similarity of what B heard against what A sent (the
end-to-end test's measure), B's concealed / rebuilt / played frames and the packets lost on the
way, the mouth-to-ear delay beyond the added one (A's first sample taken to B's first sample
played, from the files' clocks, plus the lag of the speech) and its change from the first to the
last stretch (4 s each, 10 s with --full), and for the outage the time from its end to the first
speech B hears again. B's own account of the frames it played without their packet (its log)
tells the losses whose next packet carried no FEC (the sender's encoder gives none to frames of
little speech) and those whose next packet was lost too; the rebuilt frames are given per lost
packet and per lost packet whose next one came with FEC. The conditions run at once, each call
12 s long (60 s with --full); --serial runs one at a time; --seed sets the relay's random source.
"""
import argparse
import concurrent.futures
import json
import multiprocessing
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

# numpy's BLAS threads would only contend with the calls and the other analyses.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
import voice_call_e2e_test as e2e  # noqa: E402
from time_scale import scaled  # noqa: E402
from voice_service_process import VoiceServiceProcess  # noqa: E402

RATE = e2e.RATE
OUTAGE_AT, OUTAGE_S = 8.0, 2.0  # seconds after A starts, and its length
# name, impairment, added one-way delay (ms)
CONDITIONS = [
    ("clean", "", 0),
    ("40+-10 ms", "delay:40/jitter:10", 40),
    ("80+-30 ms", "delay:80/jitter:30", 80),
    ("2 % loss", "loss:2", 0),
    ("5 % loss", "loss:5", 0),
    ("10 % loss", "loss:10", 0),
    ("5 % in bursts of 3", "loss:5/burst:3", 0),
    ("30+-20 ms, 3 % loss", "delay:30/jitter:20/loss:3", 30),
    ("2 s outage", "outage", 0),
]
# About 29 s of speech each. A's file never repeats one: the similarity's global lag is the peak of
# one cross-correlation, and with a passage said twice the peak of the repeat (half the overlap
# but at one delay) could win over the true one spread over the delays the call went through;
# the windows then matched the repeat or nothing (0.703 and 0.821 against 0.85-0.89).
PASSAGES = [
    "On a clear morning the ferry left the harbour with forty passengers and a cargo of fresh "
    "bread. The captain watched the grey clouds gather over the northern hills, and the crew "
    "tied the boxes down twice. Halfway across, a pod of dolphins raced beside the boat while "
    "children counted them aloud. By noon the wind had dropped, the sun came through, and the "
    "old town on the far shore shone white against the green fields behind it.",
    "In the afternoon the market square filled with stalls of apples, cheese and warm pies. A "
    "violinist played near the fountain, and a small dog barked at every pigeon that landed on "
    "the stones. Two old friends argued about the weather, then about the price of fish, and "
    "finally agreed that the summer had been too short. When the church bell rang five times, the "
    "traders packed their carts and the square slowly emptied.",
    "That evening the lighthouse keeper climbed the narrow stairs to light the great lamp. From "
    "the top he could see the ferry returning across the dark water and the fishing boats tied "
    "up along the quay. He wrote in his log that the sea was calm, that the wind came from the "
    "west and that three ships had passed before midnight. Then he made a pot of tea and "
    "listened to the radio until dawn.",
]


class Service:
    """The loopback voice service with its events read, so that command answers can be had."""

    def __init__(self, tmp):
        self.process = VoiceServiceProcess(tmp, ["--events"], max_seconds=400)
        self.url, self.ca_file = self.process.info["ws_url"], self.process.info["ca_file"]
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.proc.stdout:
            event = json.loads(line)
            if event.get("event") == "cmd":
                self.answers.put(event)

    def rtp_counts(self):
        self.process.command(cmd="rtp-counts")
        return self.answers.get(timeout=10)["detail"]

    def stop(self):
        self.process.stop()


class Endpoint:
    def __init__(self, url, ca_file):
        self.url, self.ca_file = url, ca_file


# B's playback, as A's voice goes: what became of the frames it had no packet for.
LOSSES = re.compile(r"voice playback: voice \d+: (\d+) frames missing: (\d+) rebuilt, (\d+) whose next "
                    r"packet carried no FEC, (\d+) whose next packet was missing too")


def wait_for_account(stderr_path, timeout):
    end = time.monotonic() + scaled(timeout)
    while time.monotonic() < end:
        with open(stderr_path) as f:
            if LOSSES.search(f.read()):
                return
        time.sleep(0.05)
    raise AssertionError("B's playback wrote no account of its missing frames")


def losses_of(stderr_path):
    """(missing, rebuilt, without FEC, next missing) summed over B's voices."""
    total = [0, 0, 0, 0]
    with open(stderr_path) as f:
        for m in LOSSES.finditer(f.read()):
            total = [t + int(v) for t, v in zip(total, m.groups())]
    return tuple(total)


def clock(call):
    events = [e["payload"] for e in call.events if e["event"] == "voice-call://audio-clock"]
    return events[-1] if events else {}


def speech_start(x):
    loud = np.flatnonzero(np.abs(x) > 0.01)
    return int(loud[0]) if loud.size else 0


def delay_at(sent, heard, start, length, offset_s):
    """Mouth-to-ear delay (s) of the speech sent in [start, start + length) samples."""
    segment = sent[start : start + length]
    low = max(0, start - RATE // 2)
    high = min(len(heard), start + length + 3 * RATE)
    if high - low < len(segment):
        return None
    at = low + e2e.best_lag(segment, heard[low:high])
    return (at - start) / RATE + offset_s


def speech_back(sent, heard, offset_s, a_start_ns, b_start_ns, outage_end, delay_before):
    """Seconds from the outage's end to the first 100 ms of speech B hears that matches what A
    said after it."""
    win = RATE // 10
    spoken_end = outage_end - a_start_ns / 1e9  # in A's file time
    loud = np.sqrt(np.mean(sent**2)) * 0.5
    first = int(max(0.0, spoken_end) * RATE)
    for start in range(first, len(sent) - win, win // 2):
        ref = sent[start : start + win]
        energy = float(np.sum(ref**2))
        if np.sqrt(energy / win) < loud:
            continue
        expect = start + int((delay_before - offset_s) * RATE)
        best, best_at = 0.0, None
        for at in range(max(0, expect - RATE // 2), min(len(heard) - win, expect + RATE // 2), 48):
            rec = heard[at : at + win]
            denom = np.sqrt(energy * float(np.sum(rec**2)))
            score = float(np.dot(ref, rec) / denom) if denom > 0 else 0.0
            if score > best:
                best, best_at = score, at
        if best >= 0.6:
            return b_start_ns / 1e9 + best_at / RATE - outage_end
    return None


def run_condition(name, spec, added_ms, seconds, seed, wav, tmp):
    """Runs the call of one condition; what analyse() needs of it."""
    folder = os.path.join(tmp, "".join(c if c.isalnum() else "-" for c in name))
    os.makedirs(folder)
    service = Service(folder)
    room = str(uuid.uuid4())
    quiet = os.path.join(folder, "quiet.wav")
    e2e.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", quiet, "trim", "0", "1"])
    heard_path = os.path.join(folder, "b-heard.wav")
    calls = []
    outage = None
    try:
        b = e2e.VoiceCall("bob", service, room, folder, ["--input-wav", quiet, "--output-wav", heard_path,
                                                        "--leave-after", str(seconds + 12), "--audio-clock"])
        calls.append(b)
        b.wait_for(e2e.connected, 20)
        if spec == "outage":
            outage = (time.monotonic() + OUTAGE_AT, time.monotonic() + OUTAGE_AT + OUTAGE_S)
            spec = "outage:%.3f:%.3f" % (outage[0], OUTAGE_S)
        url = service.url
        if spec:
            url += "?" + urllib.parse.urlencode({"fault": "impair=%s/seed:%d" % (spec, seed)})
        a = e2e.VoiceCall("alice", Endpoint(url, service.ca_file), room, folder,
                          ["--input-wav", wav, "--leave-after", str(seconds + 2), "--audio-clock"])
        calls.append(a)
        a.wait_for(e2e.connected, 20)
        if a.finish(seconds + 30) != 0:
            return {"name": name, "error": "A's call failed"}
        # B leaves (its input ends) once A's voice has gone from it and, when it rebuilt frames,
        # its playback has written their account (a thread the process does not wait for).
        b.wait_for(lambda e: e["event"] == "voice://participant-producer-closed", 20)
        stats = [e["payload"] for e in b.events if e["event"] == "voice://call-stats"]
        if stats and stats[-1]["reconstructed"]:
            wait_for_account(b.stderr_path, 20)
        b.proc.stdin.close()
        if b.finish(30) != 0:
            return {"name": name, "error": "B's call failed"}
        counts = service.rtp_counts()
    finally:
        e2e.end_calls(calls)
        service.stop()
    return {"name": name, "added_ms": added_ms, "wav": wav, "heard": heard_path, "counts": counts,
            "b_events": b.events, "a_clock": clock(a), "b_clock": clock(b), "outage": outage,
            "b_stderr": b.stderr_path, "stretch_s": 10 if seconds >= 30 else 4}


def analyse(call):
    """The figures of one condition's call (run in a process of its own)."""
    name, added_ms = call["name"], call["added_ms"]
    alice = e2e.user_id("alice")
    audio = [c for c in call["counts"] if c["user_id"] == alice]
    lost = sum(c["dropped"] for c in audio)
    sent_packets = sum(c["dropped"] + c["received"] for c in audio)
    # B's counters as its call ended with A's stream (the voice goes when A's producer does).
    b_events = call["b_events"]
    closed = next((i for i, e in enumerate(b_events) if e["event"] == "voice://participant-producer-closed"),
                  len(b_events))
    stats = [e["payload"] for e in b_events[:closed] if e["event"] == "voice://call-stats"]
    last = stats[-1] if stats else {"frames": 0, "concealed": 0, "reconstructed": 0}

    sent, _ = e2e.read_wav(call["wav"])
    heard, _ = e2e.read_wav(call["heard"])
    similarity, _, _ = e2e.aligned_similarity(sent, heard)
    a_clock, b_clock, outage = call["a_clock"], call["b_clock"], call["outage"]
    result = {"name": name, "similarity": similarity, "frames": last["frames"], "concealed": last["concealed"],
              "rebuilt": last["reconstructed"], "lost": lost, "sent": sent_packets,
              "account": losses_of(call["b_stderr"]), "stretch_s": call["stretch_s"]}
    if a_clock.get("inputStartNs") and b_clock.get("outputStartNs"):
        offset = (b_clock["outputStartNs"] - a_clock["inputStartNs"]) / 1e9
        begin = speech_start(sent)
        stretch = call["stretch_s"] * RATE
        first = delay_at(sent, heard, begin, stretch, offset)
        last_start = max(begin, len(sent) - 2 * RATE - stretch)
        final = delay_at(sent, heard, last_start, stretch, offset)
        if first is not None and final is not None:
            result["delay_ms"] = first * 1000 - added_ms
            result["delay_change_ms"] = (final - first) * 1000
        if outage and first is not None:
            back = speech_back(sent, heard, offset, a_clock["inputStartNs"], b_clock["outputStartNs"], outage[1],
                               first)
            result["speech_back_ms"] = back * 1000 if back is not None else None
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voice-call", required=True)
    parser.add_argument("--full", action="store_true", help="minute-long calls")
    parser.add_argument("--serial", action="store_true", help="one condition at a time")
    parser.add_argument("--only", action="append", help="run only the condition of this name")
    parser.add_argument("--seed", type=int, default=7, help="the relay's random seed")
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(voice_call=args.voice_call, only=None)
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print("%s is missing" % tool, file=sys.stderr)
            return 1
    seconds = 60 if args.full else 12
    tmp = tempfile.mkdtemp(prefix="bench-impaired-")
    try:
        wav = os.path.join(tmp, "a.wav")
        raw = os.path.join(tmp, "a-raw.wav")
        e2e.speech_wav(raw, " ".join(PASSAGES[: 1 + seconds // 25]), 1.0, 0.0)
        length = float(subprocess.run(["soxi", "-D", raw], check=True, capture_output=True, text=True).stdout)
        if length < seconds:
            print("the passages last %.1f s, less than a call" % length, file=sys.stderr)
            return 1
        e2e.run(["sox", raw, wav, "trim", "0", str(seconds), "pad", "0", "2"])
        conditions = [c for c in CONDITIONS if not args.only or c[0] in args.only]
        load_before = os.getloadavg()[0]
        results = [None] * len(conditions)

        # The analysis is numpy in Python loops: a process for each condition, started with
        # numpy loaded while the calls run, takes a call as soon as it ends.
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["numpy", "voice_call_e2e_test"])
        pool = concurrent.futures.ProcessPoolExecutor(len(conditions), mp_context=context)
        pool.submit(int).result()

        def one(i):
            try:
                call = run_condition(*conditions[i], seconds, args.seed, wav, tmp)
                results[i] = call if "error" in call else pool.submit(analyse, call).result()
            except Exception as e:  # noqa: BLE001 - reported per condition
                results[i] = {"name": conditions[i][0], "error": repr(e)}

        if args.serial:
            for i in range(len(conditions)):
                one(i)
        else:
            threads = [threading.Thread(target=one, args=(i,)) for i in range(len(conditions))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        pool.shutdown()
        load_after = os.getloadavg()[0]
        print("calls: %d s each, %s; load average %.1f before, %.1f after" % (
            seconds, "one at a time" if args.serial else "all at once", load_before, load_after))
        clean = next((r["similarity"] for r in results if r["name"] == "clean" and "similarity" in r), None)
        failed = False
        for r in results:
            n = r["name"]
            if "error" in r:
                print("%s: error: %s" % (n, r["error"]))
                failed = True
                continue
            print("%s similarity: %.3f" % (n, r["similarity"]))
            if clean is not None and n != "clean":
                print("%s similarity below clean: %.3f" % (n, clean - r["similarity"]))
            played = max(r["frames"] + r["concealed"] + r["rebuilt"], 1)
            print("%s played frames: %d count" % (n, r["frames"]))
            print("%s concealed frames: %d count (%.2f %%)" % (n, r["concealed"], 100.0 * r["concealed"] / played))
            print("%s rebuilt frames: %d count" % (n, r["rebuilt"]))
            print("%s lost packets: %d count (%.2f %%)" % (n, r["lost"], 100.0 * r["lost"] / max(r["sent"], 1)))
            if r["lost"]:
                # B's counters stop with A's voice, at its last report: the losses of that span
                # are taken in the share of what arrived that B played.
                received = max(r["sent"] - r["lost"], 1)
                lost = r["lost"] * min(1.0, r["frames"] / received)
                print("%s rebuilt per lost packet: %.2f ratio" % (n, r["rebuilt"] / lost))
                print("%s concealed per lost packet: %.2f ratio" % (n, r["concealed"] / lost))
                missing, rebuilt, without_fec, next_missing = r["account"]
                print("%s frames B played without their packet: %d count" % (n, missing))
                print("%s of them, next packet without FEC: %d count" % (n, without_fec))
                print("%s of them, next packet lost too: %d count" % (n, next_missing))
                with_fec = missing - without_fec - next_missing
                if with_fec > 0:
                    print("%s rebuilt per lost packet whose next one carried FEC: %.2f ratio" % (n, rebuilt / with_fec))
            if "delay_ms" in r:
                print("%s mouth-to-ear beyond the added delay: %.0f ms" % (n, r["delay_ms"]))
                print("%s delay change, first to last %d s: %+.0f ms" % (n, r["stretch_s"], r["delay_change_ms"]))
            if "speech_back_ms" in r:
                back = r["speech_back_ms"]
                print("%s speech back after the outage: %s ms" % (n, "never" if back is None else "%.0f" % back))
        return 1 if failed else 0
    finally:
        if os.environ.get("KEEP_BENCH_FILES") is None:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
