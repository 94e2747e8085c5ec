#!/usr/bin/env python3
"""`make release` as a packager runs it: the release preset's settings with a key and a feed of
the packager's own configure the tree (tests off, so the test libraries must still resolve).

    release_configure_test.py SOURCE_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = None
SCALE = float(os.environ.get("TAVRO_TEST_TIME_SCALE", "1"))


class ReleaseConfigureTest(unittest.TestCase):
    def test_the_release_preset_configures_with_a_packagers_key_and_feed(self):
        with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
        release = presets["release"]
        self.assertEqual(release["cacheVariables"].get("TAVRO_TESTS"), "OFF")
        settings = [f"-D{k}={v}" for k, v in release["cacheVariables"].items()]
        settings += ["-DTAVRO_UPDATE_PUBLIC_KEY=" + "5a" * 32,
                     "-DTAVRO_UPDATE_BASE_URL=https://updates.example.org/desktop/"]
        with tempfile.TemporaryDirectory(prefix="release-configure-") as tree:
            done = subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", *settings],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=240 * SCALE)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:])


if __name__ == "__main__":
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
