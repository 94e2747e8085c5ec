"""scripts/try-call.sh as a newcomer runs it: the listener hears the sentence, and nothing the
script started outlives it.

    try_call_test.py BIN_DIR    (the folder of voice-call and tavro-desktop)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "try-call.sh")
BIN = None
SCALE = float(os.environ.get("TAVRO_TEST_TIME_SCALE", "1"))


def left_in_session(sid):
    """The processes still in session sid."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,sid=,args="], stdout=subprocess.PIPE, text=True).stdout
    return [line for line in out.splitlines() if line.split()[1] == str(sid)]


class TryCallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="try-call-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, *args):
        proc = subprocess.Popen([SCRIPT, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=90 * SCALE)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            raise
        return proc.returncode, out, proc.pid

    def test_the_listener_hears_the_sentence_and_everything_ends(self):
        folder = os.path.join(self.tmp, "call")
        code, out, sid = self.run_script("--bin", BIN, "--dir", folder)
        self.assertEqual(code, 0, out)
        self.assertIn("the listener heard the sentence", out)
        for name in ("speech.wav", "heard.wav", "listener.events", "speaker.events"):
            self.assertGreater(os.path.getsize(os.path.join(folder, name)), 0, name)
        with open(os.path.join(folder, "listener.events")) as events:
            self.assertIn('"state":"idle"', events.read())
        self.assertEqual(left_in_session(sid), [])

    def test_missing_programs_are_named(self):
        empty = os.path.join(self.tmp, "empty")
        os.mkdir(empty)
        code, out, _ = self.run_script("--bin", empty, "--dir", os.path.join(self.tmp, "unused"))
        self.assertEqual(code, 1, out)
        self.assertIn("voice-call is not built (run make build)", out)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
