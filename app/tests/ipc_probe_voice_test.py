"""ipc-probe as the voice command surface: two probes in one room of the loopback voice service
see the "voice://" events of a call with their payloads (one of them shares an H.264 file made
by ffmpeg as its screen), and the device list shows ALSA's devices.

    ipc_probe_voice_test.py --probe build/bin/ipc-probe

Run with Debian's /usr/bin/python3 (the voice service's modules).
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers"))
from time_scale import scaled  # noqa: E402
from voice_service_process import VoiceServiceProcess  # noqa: E402
ARGS = None


def user_id(token):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "voice-test-user:" + token))


def start_service(tmp):
    service = VoiceServiceProcess(tmp, ["--plain"], max_seconds=150)
    service.url = service.info["plain_url"]
    return service


class Probe:
    """One ipc-probe process; its output lines are collected as they come."""

    def __init__(self, name, tmp, extra=(), env=None):
        self.name, self.lines, self.queue, self.seq = name, [], queue.Queue(), 0
        self.stderr_path = os.path.join(tmp, name + ".stderr")
        self.log = open(self.stderr_path, "w")
        environment = dict(os.environ, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, name + "-data"))
        environment.update(env or {})
        self.proc = subprocess.Popen([ARGS.probe] + list(extra), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, env=environment)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            item = json.loads(line)
            self.lines.append(item)
            self.queue.put(item)
        self.queue.put(None)

    def send(self, cmd, **args):
        seq = self.seq
        self.seq += 1
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        return seq

    def call(self, cmd, timeout=30, **args):
        seq = self.send(cmd, **args)
        return self.wait_for(lambda item: item.get("seq") == seq, timeout)

    def wait_for(self, predicate, timeout):
        for item in self.lines:
            if predicate(item):
                return item
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                item = self.queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if item is None:
                break
            if predicate(item):
                return item
        raise AssertionError("%s: nothing matched in %.0f s; last lines %s; stderr:\n%s" % (
            self.name, timeout, self.lines[-5:], open(self.stderr_path).read()[-3000:]))

    def event(self, name, predicate=lambda p: True, timeout=30):
        return self.wait_for(lambda item: item.get("event") == "voice://" + name and predicate(item["payload"]),
                             timeout)["payload"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()
        self.log.close()


class IpcProbeVoiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ipc-probe-voice-")
        self.probes = []

    def tearDown(self):
        for p in self.probes:
            p.close()
        if os.environ.get("KEEP_TEST_FILES") is None:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def probe(self, name, extra=(), env=None):
        p = Probe(name, self.tmp, extra, env)
        self.probes.append(p)
        return p

    def test_a_call_brings_every_kind_of_voice_event(self):
        service = start_service(self.tmp)
        try:
            self._call(service)
        finally:
            service.stop()

    def _call(self, service):
        room, alice_id, bob_id = str(uuid.uuid4()), user_id("alice"), user_id("bob")
        # Three seconds of video: the share ends by itself during the call.
        screen = os.path.join(self.tmp, "screen.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                        "-frames:v", "45", "-c:v", "libx264", "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p",
                        "-bsf:v", "h264_mp4toannexb", "-f", "h264", screen], check=True, timeout=120)
        bob = self.probe("bob", ["--fake-audio"])
        self.assertEqual(bob.call("voice_join", roomId=room, gatewayUrl=service.url, token="bob")["ok"], None)
        bob.event("connection-state", lambda p: p["state"] == "connected")
        alice = self.probe("alice", ["--fake-audio", "--share-h264", screen])
        self.assertEqual(alice.call("voice_join", roomId=room, gatewayUrl=service.url, token="alice")["ok"], None)
        self.assertEqual(alice.event("connection-state")["state"], "connecting")
        connected = alice.event("connection-state", lambda p: p["state"] == "connected")
        self.assertEqual(connected, {"type": "connectionState", "state": "connected", "roomId": room, "errorCode": None})
        self.assertEqual(alice.event("self-state"), {"type": "selfState", "muted": False})
        self.assertEqual(alice.event("self-screen-share"), {"type": "selfScreenShare", "active": True})
        shared = bob.event("participant-producer", lambda p: p["userId"] == alice_id and p["kind"] == "screen")
        self.assertEqual(shared["paused"], False)
        self.assertEqual(alice.event("self-screen-share", lambda p: not p["active"]),
                         {"type": "selfScreenShare", "active": False})

        producer = alice.event("participant-producer", lambda p: p["userId"] == bob_id)
        self.assertEqual(list(producer), ["type", "userId", "producerId", "kind", "paused"])
        self.assertEqual((producer["kind"], producer["paused"]), ("audio", False))
        seat = alice.event("participant-seat", lambda p: p["userId"] == bob_id)
        self.assertEqual(seat["azimuthDeg"], -72.0)
        speakers = alice.event("active-speakers", lambda p: bob_id in [s["userId"] for s in p["speakers"]])
        self.assertTrue(all(list(s) == ["userId", "volumeDbov"] and -127 <= s["volumeDbov"] <= 0
                            for s in speakers["speakers"]), speakers)
        level = alice.event("self-level", lambda p: p["speaking"])
        self.assertEqual(list(level), ["type", "dbov", "speaking"])
        self.assertGreaterEqual(level["dbov"], -54)
        stats = alice.event("call-stats", timeout=60)
        self.assertEqual(list(stats), ["type", "rttMs", "ingressLoss", "egressLoss", "frames", "concealed",
                                       "reconstructed"])

        self.assertEqual(alice.call("voice_set_person_volume", userId=bob_id, volume=0.0125)["ok"], None)
        self.assertEqual(alice.event("person-mix"),
                         {"type": "personMix", "userId": bob_id, "volume": 0.0125, "muted": False})
        self.assertEqual(alice.call("voice_set_mute", muted=True)["ok"], None)
        alice.event("self-state", lambda p: p["muted"])

        service.command(cmd="send", user=alice_id, op="RECEPTION",
                        d={"listeners": [{"user_id": bob_id, "loss": 0.25, "poor": True}]})
        self.assertEqual(alice.event("reception"),
                         {"type": "reception", "listeners": [{"userId": bob_id, "loss": 0.25, "poor": True}]})

        self.assertEqual(alice.call("voice_join", roomId=room, gatewayUrl=service.url, token="alice")["ok"], None)
        error = alice.event("error")
        self.assertEqual(error["code"], "voice.error.already_in_call")
        self.assertEqual(list(error), ["type", "code", "message"])

        state = alice.call("voice_get_state")["ok"]
        self.assertEqual(list(state), ["state", "roomId", "muted", "sharing", "inputDeviceId", "outputDeviceId",
                                       "spatialAudio", "participants"])
        self.assertEqual((state["state"], state["roomId"], state["muted"]), ("connected", room, True))
        self.assertEqual([p["userId"] for p in state["participants"]], [bob_id])

        self.assertEqual(bob.call("voice_leave")["ok"], None)
        closed = alice.event("participant-producer-closed")
        self.assertEqual(closed, {"type": "participantProducerClosed", "userId": bob_id,
                                  "producerId": producer["producerId"]})
        self.assertEqual(alice.call("voice_leave")["ok"], None)
        alice.event("connection-state", lambda p: p["state"] == "idle")

        # The share started once and ended once, at the end of its file.
        self.assertEqual([item["payload"]["active"] for item in alice.lines
                          if item.get("event") == "voice://self-screen-share"], [True, False])
        seen = {item["event"] for item in alice.lines if "event" in item}
        self.assertEqual(len(seen), 12, sorted(seen))
        for item in alice.lines:
            if "event" in item:
                self.assertEqual(list(item), ["event", "payload"])
                self.assertEqual(list(item["payload"])[0], "type")

    def test_device_list_shows_alsa_devices_with_their_fields(self):
        rc = os.path.join(self.tmp, "asoundrc")
        with open(rc, "w") as f:
            f.write('pcm.tavro_mic {\n type file\n slave.pcm null\n file "/dev/null"\n infile "/dev/zero"\n'
                    ' format raw\n hint { show on description "Test Mic|IOIDInput" }\n}\n')
            f.write('pcm.tavro_speaker {\n type file\n slave.pcm null\n file "/dev/null"\n format raw\n'
                    ' hint { show on description "Test Speaker|IOIDOutput" }\n}\n')
            f.write('pcm.tavro_both {\n type file\n slave.pcm null\n file "/dev/null"\n infile "/dev/zero"\n'
                    ' format raw\n hint { show on description "Test Both" }\n}\n')
        probe = self.probe("devices", env={"ALSA_CONFIG_PATH": "/usr/share/alsa/alsa.conf:" + rc})
        lists = probe.call("voice_list_devices")["ok"]
        self.assertEqual(list(lists), ["inputs", "outputs"])
        for entry in lists["inputs"] + lists["outputs"]:
            self.assertEqual(list(entry), ["id", "label", "isDefault"], entry)
            self.assertTrue(entry["id"].startswith("alsa:"), entry)
        inputs = {d["id"]: d for d in lists["inputs"]}
        outputs = {d["id"]: d for d in lists["outputs"]}
        self.assertEqual(inputs.get("alsa:tavro_mic"), {"id": "alsa:tavro_mic", "label": "Test Mic", "isDefault": False})
        self.assertNotIn("alsa:tavro_mic", outputs)
        self.assertEqual(outputs.get("alsa:tavro_speaker"),
                         {"id": "alsa:tavro_speaker", "label": "Test Speaker", "isDefault": False})
        self.assertNotIn("alsa:tavro_speaker", inputs)
        self.assertIn("alsa:tavro_both", inputs)
        self.assertIn("alsa:tavro_both", outputs)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
