"""Speech over a lossy uplink: two voice-call processes in one room of the loopback voice
service, whose "loss" fault drops 5 % of what A sends (one packet in twenty). B must rebuild
lost frames from the in-band FEC of the packets after them and conceal no more frames than
went missing, and still hear A's sentence.

    voice_call_loss_e2e_test.py --voice-call build/bin/voice-call

Run with Debian's /usr/bin/python3 (numpy, the voice service's modules).
"""
import argparse
import json
import math
import os
import queue
import sys
import tempfile
import threading
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers"))
import voice_call_e2e_test as e2e  # noqa: E402
from time_scale import scaled  # noqa: E402
from voice_service_process import VoiceServiceProcess  # noqa: E402

LOSS_PERCENT = 5


class LossyUplinkTest(e2e.CallsTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="voice-call-loss-")
        self.service = VoiceServiceProcess(self.tmp, ["--events"], max_seconds=120)
        self.service.url, self.service.ca_file = self.service.info["ws_url"], self.service.info["ca_file"]
        self.answers = queue.Queue()
        threading.Thread(target=self._read_service, daemon=True).start()
        self.calls = []

    def _read_service(self):
        for line in self.service.proc.stdout:
            event = json.loads(line)
            if event.get("event") == "cmd":
                self.answers.put(event)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_lost_packets_are_rebuilt_and_concealed_at_most_once(self):
        room = str(uuid.uuid4())
        e2e.speech_wav(self.path("a.wav"), "The quick brown fox jumps over the lazy dog near the river bank, "
                       "and seven silver bells ring in the old stone tower.", 0.5, 1.0)
        e2e.run(["sox", "-n", "-r", str(e2e.RATE), "-c", "1", "-b", "16", self.path("quiet.wav"), "trim", "0", "1"])
        b = e2e.VoiceCall("bob", self.service, room, self.tmp,
                          ["--input-wav", self.path("quiet.wav"), "--output-wav", self.path("b-heard.wav"),
                           "--leave-after", "14"])
        self.calls.append(b)
        b.wait_for(e2e.connected, 15)
        lossy = e2e.VoiceCall("alice", type("Lossy", (), {"url": self.service.url + "?fault=loss=%d" % LOSS_PERCENT,
                                                          "ca_file": self.service.ca_file}),
                              room, self.tmp, ["--input-wav", self.path("a.wav"), "--leave-after", "10"])
        self.calls.append(lossy)
        lossy.wait_for(e2e.connected, 15)
        self.assertEqual(lossy.finish(30), 0, open(lossy.stderr_path).read()[-3000:])
        self.assertEqual(b.finish(30), 0, open(b.stderr_path).read()[-3000:])

        self.service.command(cmd="rtp-counts")
        counts = self.answers.get(timeout=scaled(10))["detail"]
        sent = [c for c in counts if c["user_id"] == e2e.user_id("alice")]
        dropped = sum(c["dropped"] for c in sent)
        received = sum(c["received"] for c in sent)
        # The fault drops one in twenty of all A sent.
        self.assertLessEqual(abs(dropped * 100 - (dropped + received) * LOSS_PERCENT), 100, counts)

        # B's counters while A's voice lasted (it goes with A's producer, and its last ticks
        # after A's last packet would be concealment of nothing sent).
        closed = next((i for i, e in enumerate(b.events) if e["event"] == "voice://participant-producer-closed"),
                      len(b.events))
        stats = [e["payload"] for e in b.events[:closed] if e["event"] == "voice://call-stats"]
        self.assertTrue(stats, b.events[-5:])
        played, concealed, rebuilt = stats[-1]["frames"], stats[-1]["concealed"], stats[-1]["reconstructed"]
        # Packets played so far stood beside one dropped in every twenty: that many went missing.
        missing = math.ceil(played * LOSS_PERCENT / (100 - LOSS_PERCENT)) + 1
        print("loss %d %%: %d played, %d rebuilt, %d concealed, about %d missing (%d dropped in the whole call)"
              % (LOSS_PERCENT, played, rebuilt, concealed, missing, dropped))
        self.assertGreater(played, 250)
        self.assertLessEqual(concealed, missing)
        # Most of the sentence is speech, whose packets carry FEC for the one before them.
        self.assertGreaterEqual(rebuilt * 3, missing)

        sent_audio, _ = e2e.read_wav(self.path("a.wav"))
        heard, _ = e2e.read_wav(self.path("b-heard.wav"))
        similarity, level_db, _ = e2e.aligned_similarity(sent_audio, heard)
        print("speech A->B over the lossy uplink: similarity %.3f, level %+.1f dB" % (similarity, level_db))
        self.assertGreaterEqual(similarity, 0.6)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voice-call", required=True)
    args, rest = parser.parse_known_args()
    e2e.ARGS = argparse.Namespace(voice_call=args.voice_call, only=None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
