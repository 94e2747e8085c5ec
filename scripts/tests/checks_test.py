#!/usr/bin/env python3
"""The checks of scripts/ on small planted trees: the layering check, the format check
and the sanitizer-report detection of the fuzz smoke run."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_LAYERS = os.path.join(SCRIPTS, "check_layers.py")
CHECK_FORMAT = os.path.join(SCRIPTS, "check_format.sh")
FUZZ_SMOKE = os.path.join(SCRIPTS, "fuzz-smoke.sh")


def write(root, rel_path, text):
    path = os.path.join(root, rel_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))
    return path


def run(*command, env=None):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(command, capture_output=True, text=True, env=full_env, timeout=120)


# A miniature of the tree that follows the real rules: every layer includes only
# what scripts/layers.txt allows.
CLEAN_TREE = {
    "packages/base/include/base/log.hpp": """
        #pragma once
        #include <string>
        """,
    "packages/base/src/log.cpp": """
        #include "base/log.hpp"
        """,
    "packages/rilk/core/include/rilk/core/id.hpp": """
        #pragma once
        #include "base/log.hpp"
        """,
    "packages/rilk/ice/include/rilk/ice/stun.hpp": """
        #pragma once
        #include <cstdint>
        #include "rilk/core/id.hpp"
        """,
    "packages/rilk/include/rilk/error.hpp": """
        #pragma once
        #include "rilk/ice/stun.hpp"
        """,
    "packages/rilk/src/util/bytes.hpp": """
        #pragma once
        """,
    "packages/rilk/src/rtp/header.cpp": """
        #include "rilk/error.hpp"
        #include "util/bytes.hpp"
        """,
    "packages/rilk/tests/session_link.hpp": """
        #pragma once
        #include "rilk/error.hpp"
        """,
    "packages/platform/audio/include/platform/audio/audio.hpp": """
        #pragma once
        #include <alsa/asoundlib.h>
        #include "base/log.hpp"
        """,
    "packages/platform/desktop/include/platform/desktop/backend.hpp": """
        #pragma once
        #include <gtk/gtk.h>
        """,
    "packages/sylde/core/include/sylde/core/error.hpp": """
        #pragma once
        """,
    "packages/sylde/audio/include/sylde/audio/capture.hpp": """
        #pragma once
        #include <vector>
        #include "platform/audio/audio.hpp"
        #include "sylde/core/error.hpp"
        """,
    "packages/sylde/audio/src/capture.cpp": """
        #include "sylde/audio/capture.hpp"
        """,
    "packages/sylde/controller/include/sylde/controller/controller.hpp": """
        #pragma once
        #include "rilk/error.hpp"
        #include "sylde/audio/capture.hpp"
        """,
    "packages/sylde/tests/io_fixture.hpp": """
        #pragma once
        #include "platform/audio/audio.hpp"
        """,
    "packages/sylde/tests/capture_test.cpp": """
        #include <gtest/gtest.h>
        #include "io_fixture.hpp"
        #include "sylde/controller/controller.hpp"
        """,
    "app/src/main.cpp": """
        #include <platform/desktop/backend.hpp>
        #include "sylde/controller/controller.hpp"
        #include "tavro/shell.hpp"
        """,
    "app/include/tavro/shell.hpp": """
        #pragma once
        """,
    "fuzz/rilk_session.cpp": """
        #include "rilk/error.hpp"
        #include "session_link.hpp"
        """,
}

# (what is planted, file, its text, the line the check must print)
PLANTED = [
    (
        "audio includes the controller",
        "packages/sylde/audio/include/sylde/audio/capture.hpp",
        """
        #pragma once
        #include "sylde/core/error.hpp"
        #include "sylde/controller/controller.hpp"
        """,
        "packages/sylde/audio/include/sylde/audio/capture.hpp:3: "
        "sylde/audio may not include sylde/controller/controller.hpp (sylde/controller)",
    ),
    (
        "ice includes the transport's top error header",
        "packages/rilk/ice/include/rilk/ice/stun.hpp",
        """
        #pragma once
        #include "rilk/error.hpp"
        """,
        "packages/rilk/ice/include/rilk/ice/stun.hpp:2: rilk/ice may not include rilk/error.hpp (rilk)",
    ),
    (
        "one platform layer includes another",
        "packages/platform/audio/src/alsa.cpp",
        """
        #include <platform/desktop/backend.hpp>
        """,
        "packages/platform/audio/src/alsa.cpp:1: "
        "platform/audio may not include platform/desktop/backend.hpp (platform/desktop)",
    ),
    (
        "base includes a package above it",
        "packages/base/src/log.cpp",
        """
        #include "base/log.hpp"
        # include "sylde/core/error.hpp"
        """,
        "packages/base/src/log.cpp:2: base may not include sylde/core/error.hpp (sylde/core)",
    ),
    (
        "ice reaches a private header of the rest of rilk",
        "packages/rilk/ice/src/agent.cpp",
        """
        #include "rilk/ice/stun.hpp"
        #include "util/bytes.hpp"
        """,
        "packages/rilk/ice/src/agent.cpp:2: rilk/ice may not include util/bytes.hpp (rilk)",
    ),
    (
        "library code includes a test-support header",
        "packages/sylde/audio/src/playback.cpp",
        """
        #include "../../tests/io_fixture.hpp"
        """,
        "packages/sylde/audio/src/playback.cpp:1: "
        "sylde/audio may not include test-support header ../../tests/io_fixture.hpp",
    ),
    (
        "a fuzz target includes beyond its package",
        "fuzz/rilk_stun.cpp",
        """
        #include "rilk/ice/stun.hpp"
        #include "sylde/core/error.hpp"
        """,
        "fuzz/rilk_stun.cpp:2: rilk may not include sylde/core/error.hpp (sylde/core)",
    ),
    (
        "a package the rules do not know",
        "packages/unlisted/src/render.cpp",
        """
        #include "base/log.hpp"
        """,
        "packages/unlisted/src/render.cpp: no layer in the rules owns this file",
    ),
]


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)
        for rel_path, text in CLEAN_TREE.items():
            write(self.root, rel_path, text)

    def check(self, *extra):
        return run(sys.executable, CHECK_LAYERS, "--root", self.root, *extra)

    def test_clean_tree_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"{len(CLEAN_TREE)} files, no violations", result.stdout)

    def test_each_planted_violation_fails_with_its_line(self):
        for what, rel_path, text, expected in PLANTED:
            with self.subTest(what):
                path = os.path.join(self.root, rel_path)
                original = None
                if os.path.exists(path):
                    with open(path, encoding="utf-8") as f:
                        original = f.read()
                write(self.root, rel_path, text)
                result = self.check()
                if original is None:
                    os.remove(path)
                else:
                    write(self.root, rel_path, original)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[:-1], [expected])
                self.assertTrue(lines[-1].startswith("check_layers: 1 violation(s)"), lines[-1])
        self.assertEqual(self.check().returncode, 0)

    def test_rules_naming_an_unknown_layer_are_refused(self):
        rules = write(
            self.root,
            "rules.txt",
            """
            [layers]
            base <-
            rilk <- base transport
            [files]
            packages/base/ base
            [headers]
            base/ base
            """,
        )
        result = self.check("--rules", rules)
        self.assertEqual(result.returncode, 2)
        self.assertIn("layer rilk names unknown layer transport", result.stderr)


GOOD_CPP = """
namespace demo {

int twice(int value) {
    return value * 2;
}

}  // namespace demo
"""


class FormatCheckTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(
            shutil.which("clang-format-16"),
            "clang-format-16 is not installed (scripts/install-deps.sh installs it)")
        self.root = tempfile.mkdtemp(prefix="format-")
        self.addCleanup(shutil.rmtree, self.root)
        self.good = write(self.root, "src/good.cpp", GOOD_CPP)
        write(self.root, "src/notes.txt", "int  x ;\n")

    def test_formatted_files_pass(self):
        for args in ([self.good], [self.root]):
            with self.subTest(args=args):
                result = run(CHECK_FORMAT, *args)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("1 files formatted", result.stdout)

    def test_badly_formatted_file_fails(self):
        bad = write(self.root, "src/include/bad.hpp", "int  twice( int value ){return value*2;}\n")
        for args in ([bad], [self.good, bad], [self.root]):
            with self.subTest(args=args):
                result = run(CHECK_FORMAT, *args)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f"{bad}:1:", result.stderr)
                self.assertNotIn("good.cpp", result.stderr)


class FuzzSmokeDetectionTest(unittest.TestCase):
    """fuzz-smoke.sh fails a target that exits 0 but printed a sanitizer report."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="fuzz-tree-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.makedirs(os.path.join(self.tree, "bin"))

    def fake_target(self, name, output, status=0):
        path = os.path.join(self.tree, "bin", f"fuzz-{name}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\ncat >&2 <<'LOG'\n{output}\nLOG\nexit {status}\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def smoke(self):
        return run(FUZZ_SMOKE, self.tree, env={"FUZZ_SECONDS": "1"})

    def test_reports_and_failures(self):
        clean = "INFO: Seed: 1\n#2 INITED exec/s: 0 rss: 30Mb\nDone 1000 runs in 1 second(s)"
        cases = [
            ("clean", clean, 0, True),
            ("ubsan", "x.cpp:3:9: runtime error: shift exponent 40 is too large", 0, False),
            ("asan", "==7==ERROR: AddressSanitizer: heap-buffer-overflow on address", 0, False),
            ("lsan", "==7==ERROR: LeakSanitizer: detected memory leaks", 0, False),
            ("summary", "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:9", 0, False),
            ("crash", "==7== ERROR: libFuzzer: deadly signal", 1, False),
        ]
        for name, output, status, passes in cases:
            with self.subTest(name):
                for entry in os.listdir(os.path.join(self.tree, "bin")):
                    os.remove(os.path.join(self.tree, "bin", entry))
                self.fake_target(name, f"{clean}\n{output}" if name != "clean" else clean, status)
                result = self.smoke()
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                if not passes:
                    self.assertIn(f"fuzz {name}: FAILED", result.stdout)

    def test_targets_side_by_side(self):
        # Run two at a time: one failing target among clean ones fails the run, and every
        # target's lines come out whole, in target order.
        for name in ("a", "b", "c", "d"):
            self.fake_target(name, "INFO: Seed: 1", 1 if name == "c" else 0)
        result = run(FUZZ_SMOKE, self.tree, env={"FUZZ_SECONDS": "1", "FUZZ_JOBS": "2"})
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        starts = [line for line in result.stdout.splitlines() if line.endswith(": 1s")]
        self.assertEqual(starts, ["fuzz a: 1s", "fuzz b: 1s", "fuzz c: 1s", "fuzz d: 1s"])
        self.assertIn("fuzz c: FAILED", result.stdout)
        self.assertNotIn("fuzz a: FAILED", result.stdout)

    def test_empty_tree_fails(self):
        result = self.smoke()
        self.assertEqual(result.returncode, 1)
        self.assertIn("no fuzz targets", result.stdout)

    def test_planted_undefined_behaviour_in_a_real_target(self):
        self.assertIsNotNone(
            shutil.which("clang++-19"),
            "clang++-19 is not installed (scripts/install-deps.sh installs it)")
        source = write(
            self.tree,
            "planted.cpp",
            """
            #include <cstddef>
            #include <cstdint>

            extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
                volatile int shift = 31 + static_cast<int>(size > 0 ? data[0] % 2 : 1);
                volatile int value = 1 << shift;
                return value == 7 ? 1 : 0;
            }
            """,
        )
        # Recovering UBSan (the old fuzz flags) keeps going and exits 0: only the log
        # shows the fault. The fuzz tree's flags make the same fault end the run.
        for flags in (["-fsanitize=fuzzer,undefined"],
                      ["-fsanitize=fuzzer,undefined", "-fno-sanitize-recover=undefined"]):
            with self.subTest(flags=flags):
                binary = os.path.join(self.tree, "bin", "fuzz-planted")
                build = run("clang++-19", "-O1", "-g", *flags, source, "-o", binary)
                self.assertEqual(build.returncode, 0, build.stderr)
                result = self.smoke()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("runtime error:", result.stdout)
                self.assertIn("fuzz planted: FAILED", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
