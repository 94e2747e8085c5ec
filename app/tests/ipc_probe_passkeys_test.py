"""ipc-probe as the passkey command surface: registration and sign-in through the router
against the software CTAP2 key of tests/peers/ (over the socket folder the test build reads
from TAVRO_TEST_FIDO2_KEYS), the answers checked by python3-fido2's Fido2Server.

    ipc_probe_passkeys_test.py --probe build/bin/ipc-probe

Run with Debian's /usr/bin/python3.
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

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "tests", "peers")
ARGS = None


def rp(*args, given=None):
    out = subprocess.run(["/usr/bin/python3", os.path.join(PEERS, "webauthn_rp.py")] + list(args),
                         input=json.dumps(given), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


class Key:
    def __init__(self, folder, name="key", flags=()):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(PEERS, "ctap_authenticator.py"), "--folder", folder,
             "--name", name] + list(flags), stdout=subprocess.PIPE, text=True)
        assert "ready" in json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.terminate()
        out = self.proc.communicate(timeout=30)[0]
        return [json.loads(l) for l in out.splitlines() if l.strip()]


class Probe:
    """One ipc-probe; JSON lines are answers and events, other lines the console's."""

    def __init__(self, tmp, keys):
        self.lines, self.console, self.queue, self.seq = [], [], queue.Queue(), 0
        self.stderr = open(os.path.join(tmp, "probe.stderr"), "w")
        env = dict(os.environ, HOME=tmp, TAVRO_TEST_FIDO2_KEYS=keys)
        self.proc = subprocess.Popen([ARGS.probe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                self.console.append(line.rstrip("\n"))
                continue
            self.lines.append(item)
            self.queue.put(item)
        self.queue.put(None)

    def call(self, cmd, timeout=60, **args):
        seq = self.seq
        self.seq += 1
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                item = self.queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if item is None:
                break
            if item.get("seq") == seq:
                return item
        raise AssertionError("no answer to %s in %d s: %s" % (cmd, timeout, self.lines[-5:]))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.stderr.close()


class IpcProbePasskeysTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ipc-probe-passkeys-")
        self.keys = os.path.join(self.tmp, "keys")
        os.mkdir(self.keys)
        self.probe = Probe(self.tmp, self.keys)

    def tearDown(self):
        self.probe.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_registration_and_sign_in_pass_the_relying_party(self):
        key = Key(self.keys, flags=["--transports", "usb,NFC"])
        begin = rp("register-begin", "tavro.app", "preferred")
        reg = self.probe.call("passkey_register", challenge=begin["options"], origin="https://tavro.app")
        self.assertIn("ok", reg, reg)
        answer = reg["ok"]
        self.assertEqual(list(answer), ["id", "rawId", "response", "type", "extensions"])
        self.assertEqual(answer["response"]["transports"], ["usb", "nfc"])
        verdict = rp("register-complete", "tavro.app", "https://tavro.app/",
                     given={"state": begin["state"], "answer": answer})
        self.assertTrue(verdict["ok"], verdict)
        self.assertEqual(verdict["keys"], ["fmt", "authData", "attStmt", "epAtt", "largeBlobKey"])
        self.assertTrue(verdict["canonical"])

        begin = rp("authenticate-begin", "tavro.app", "preferred", given={"credential": verdict["credential"]})
        options = dict(begin["options"], mediation="conditional")
        auth = self.probe.call("passkey_authenticate", challenge=options, origin="https://tavro.app")
        self.assertIn("ok", auth, auth)
        self.assertEqual(list(auth["ok"]), ["id", "rawId", "response", "extensions", "type"])
        self.assertEqual(auth["ok"]["extensions"], {"appid": None, "hmac_get_secret": None})
        checked = rp("authenticate-complete", "tavro.app", "https://tavro.app/",
                     given={"state": begin["state"], "credential": verdict["credential"], "answer": auth["ok"]})
        self.assertTrue(checked["ok"], checked)
        self.assertEqual(self.probe.console.count("Touch the authenticator"), 2, self.probe.console)
        log = key.stop()
        self.assertEqual([l["request"] for l in log if l.get("request") in ("makeCredential", "getAssertion")],
                         ["makeCredential", "getAssertion"])

    def test_bad_arguments_and_origins_fail_before_any_key_is_asked(self):
        key = Key(self.keys)
        request = {"challenge": "AAAA", "rpId": "tavro.app", "allowCredentials": [],
                   "userVerification": "preferred"}
        cases = [
            ("passkey_register", {"origin": "https://tavro.app"}, "challenge"),
            ("passkey_register", {"challenge": {}, "origin": "https://tavro.app"}, "missing field `publicKey`"),
            ("passkey_authenticate", {"challenge": {"publicKey": request, "mediation": "required"},
                                      "origin": "https://tavro.app"}, "expected null or \"conditional\""),
            ("passkey_authenticate", {"challenge": {"publicKey": {k: v for k, v in request.items()
                                                                    if k != "userVerification"}},
                                      "origin": "https://tavro.app"}, "missing field `userVerification`"),
            ("passkey_authenticate", {"challenge": {"publicKey": request}}, "origin"),
            ("passkey_authenticate", {"challenge": {"publicKey": request}, "origin": "tavro.app"},
             "invalid RP origin: relative URL without a base"),
            ("passkey_authenticate", {"challenge": {"publicKey": request}, "origin": "https://evil.example"},
             "invalid RP origin: https://evil.example"),
            ("passkey_authenticate", {"challenge": {"publicKey": dict(request, rpId="app")},
                                      "origin": "https://tavro.app"}, "invalid RP origin: https://tavro.app"),
        ]
        for cmd, args, text in cases:
            with self.subTest(cmd=cmd, args=args):
                answer = self.probe.call(cmd, **args)
                self.assertIn("err", answer, answer)
                self.assertIsInstance(answer["err"], str)
                self.assertIn(text, answer["err"])
        self.assertEqual([l for l in key.stop() if "request" in l], [])

    def test_with_no_key_the_clamped_time_limit_ends_the_search(self):
        # A "timeout" of 1 s is raised to the 10 s floor; the answer comes after it.
        begin = rp("register-begin", "tavro.app")
        options = begin["options"]
        options["publicKey"]["timeout"] = 1000
        started = time.monotonic()
        answer = self.probe.call("passkey_register", timeout=120, challenge=options, origin="https://tavro.app")
        self.assertEqual(answer.get("err"), "no compatible security key detected")
        self.assertGreaterEqual(time.monotonic() - started, 10.0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
