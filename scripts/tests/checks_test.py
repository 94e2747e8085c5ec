#!/usr/bin/env python3
"""The checks of scripts/ on small planted trees: the format check, the sanitizer-report
detection of the fuzz smoke run and the unity batches of test files (the include check has
its own test)."""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK_FORMAT = os.path.join(SCRIPTS, "check_format.sh")
FUZZ_SMOKE = os.path.join(SCRIPTS, "fuzz-smoke.sh")
UNITY_BATCHES = os.path.join(SCRIPTS, "unity_batches.py")


def write(root, rel_path, text):
    path = os.path.join(root, rel_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))
    return path


def run(*command, env=None):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(command, capture_output=True, text=True, env=full_env, timeout=120)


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
        # shows the fault. The sanitizer tree's flags make the same fault end the run.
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

# A header both sources of a case may include: what "lookup elsewhere" finds.
UNITY_HEADER = """
#pragma once
#include <string>
namespace lib {
inline int spec(int value) { return value + 1; }
struct Box { int spec() const { return 3; } };
}  // namespace lib
namespace one { inline int f() { return 1; } }
namespace two { inline int f() { return 2; } }
#define SHARED_MACRO 1
"""


class UnityBatchesTest(unittest.TestCase):
    """Two test files go to one batch only when neither declares a name the other uses."""

    # (what, first source, second source, whether they share a batch)
    CASES = [
        ("both define a helper type", "namespace { struct Harness { int a; }; }",
         "namespace { struct Harness { long b; }; }", False),
        ("one declares a function the other calls unqualified for the library's",
         "namespace lib { namespace { int spec(long v) { return int(v); } } }",
         "namespace lib { namespace { int g() { return spec(1); } } }", False),
        ("one declares a name the other uses only as a member",
         "namespace { int spec(long v) { return int(v); } }",
         "namespace { int g() { lib::Box box; return box.spec() + lib::spec(1); } }", True),
        ("the same namespace alias", "namespace al = lib;\nnamespace { int a() { return al::spec(0); } }",
         "namespace al = lib;\nnamespace { int b() { return al::spec(1); } }", True),
        ("one alias naming two things", "using Text = std::string;\nnamespace { Text a; }",
         "using Text = std::wstring;\nnamespace { Text b; }", False),
        ("a macro of one, a word of the other", "#define LIMIT 4\nnamespace { int a = LIMIT; }",
         "namespace { int LIMIT() { return 5; } }", False),
        ("one defines its class's members, the other uses their names",
         "namespace { struct Play { static int dir; int size() const; };\n"
         "int Play::dir = 0;\nint Play::size() const { return 1; } }",
         "namespace { int g() { int dir = 2, size = 3; return dir + size; } }", True),
        ("the same test", "TEST(Suite, Name) {}", "TEST(Suite, Name) {}", False),
        ("two tests of one suite", "TEST(Suite, First) {}", "TEST(Suite, Second) {}", True),
        ("names in comments and strings only", "namespace { int helper() { return 1; } }",
         "// helper\nnamespace { const char* text = \"helper\"; }", True),
        ("using-directives of two namespaces", "using namespace one;\nnamespace { int a = f(); }",
         "using namespace two;\nnamespace { int b = f(); }", False),
        ("the same using-directive", "using namespace one;\nnamespace { int a = f(); }",
         "using namespace one;\nnamespace { int b = f(); }", True),
    ]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="unity-")
        self.addCleanup(shutil.rmtree, self.root)
        write(self.root, "lib.hpp", UNITY_HEADER)

    def source(self, name, body):
        gtest = "#include <gtest/gtest.h>\n" if "TEST(" in body else ""
        return write(self.root, name, f'{gtest}#include "lib.hpp"\n{body}\n')

    def batches(self, *paths, size=8):
        result = run("/usr/bin/python3", UNITY_BATCHES, "--size", str(size), *paths)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [line.split() for line in result.stdout.splitlines()]

    def test_cases(self):
        for what, first, second, together in self.CASES:
            with self.subTest(what):
                a = self.source("a.cpp", first)
                b = self.source("b.cpp", second)
                self.assertEqual(self.batches(a, b), [[a, b]] if together else [[a], [b]])

    def test_batches_of_no_clash_compile_as_one_unit(self):
        # The cases put in one batch compile together; each pair that does not is refused by
        # the compiler or would call the other file's function.
        for what, first, second, together in self.CASES:
            if not together or "TEST(" in first:
                continue
            with self.subTest(what):
                unit = write(self.root, "unit.cpp", f"{first}\n{second}\n")
                with open(unit, encoding="utf-8") as f:
                    text = f.read()
                unit = write(self.root, "unit.cpp", f'#include "lib.hpp"\n{text}')
                result = run("g++", "-std=c++23", "-fsyntax-only", "-Wall", "-Werror", "-Wno-unused",
                             "-I", self.root, unit)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_size_order_and_directives(self):
        plain = [self.source(f"p{i}.cpp", f"namespace {{ int v{i} = {i}; }}") for i in range(3)]
        directive = self.source("d.cpp", "using namespace one;\nnamespace { int d = f(); }")
        # Each batch keeps the given order but for the source with a directive, which comes
        # last: what it names changes the code after it.
        self.assertEqual(self.batches(directive, *plain, size=2),
                         [[plain[0], directive], [plain[1], plain[2]]])
        self.assertEqual(self.batches(*plain, size=8), [plain])


if __name__ == "__main__":
    unittest.main(verbosity=2)
