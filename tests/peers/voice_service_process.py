"""The loopback voice service as a child process of a test script.

    service = VoiceServiceProcess(tmp, ["--plain"])
    service.info["plain_url"]   # the first line the service prints, as JSON
    service.command(op=...)     # one JSON line on its stdin
    service.stop()
"""
import json
import os
import subprocess

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "voice_service.py")


class VoiceServiceProcess:
    def __init__(self, tmp, args=(), max_seconds=150):
        self.log = open(os.path.join(tmp, "service.log"), "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SERVICE, "--max-seconds", str(max_seconds)] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, cwd=tmp)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise AssertionError("voice service did not start (see %s)" % self.log.name)
        self.info = json.loads(line)

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
