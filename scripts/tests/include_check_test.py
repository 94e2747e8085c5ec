#!/usr/bin/env python3
"""The include check against the build graph (scripts/check_includes.py): on a small tree
with its own CMakeLists, and on a copy of this tree's sources with the graph of one
configure, where includes are planted one at a time."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(SCRIPTS)
CHECK = os.path.join(SCRIPTS, "check_includes.py")
RULES = os.path.join(SCRIPTS, "layers.txt")
CMAKE = os.environ.get("TAVRO_CMAKE", "cmake")
SCALE = max(1, min(100, int(os.environ.get("TAVRO_TEST_TIME_SCALE", "1") or "1")))
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc")


def write(root, rel_path, text):
    path = os.path.join(root, rel_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))


def check(*args):
    return subprocess.run([sys.executable, CHECK, "--cmake", CMAKE, *args],
                          capture_output=True, text=True, timeout=120 * SCALE)


def violations(result):
    return [line for line in result.stdout.splitlines() if not line.startswith("check_includes:")]


# A transport whose ICE part has an include folder of its own, a call library that links
# the transport privately and base publicly, an application on top, and a test program.
FIXTURE = {
    "CMakeLists.txt": """
        cmake_minimum_required(VERSION 3.25)
        project(fixture LANGUAGES CXX)
        add_library(base STATIC packages/base/src/log.cpp)
        target_include_directories(base PUBLIC packages/base/include)
        add_library(rilk STATIC packages/rilk/src/rtc.cpp)
        target_include_directories(rilk PUBLIC packages/rilk/include packages/rilk/ice/include
                                   PRIVATE packages/rilk/src)
        target_link_libraries(rilk PUBLIC base)
        add_library(call STATIC packages/call/src/call.cpp)
        target_include_directories(call PUBLIC packages/call/include)
        target_link_libraries(call PUBLIC base PRIVATE rilk)
        add_library(umbrella INTERFACE)
        target_link_libraries(umbrella INTERFACE call)
        add_library(app STATIC app/src/window.cpp)
        target_include_directories(app PUBLIC app/include)
        target_link_libraries(app PUBLIC umbrella)
        add_executable(app_window_tests app/tests/window_test.cpp)
        target_link_libraries(app_window_tests PRIVATE app rilk)
        """,
    "packages/base/include/base/log.hpp": "#pragma once\n",
    "packages/base/src/log.cpp": '#include "base/log.hpp"\n',
    "packages/rilk/ice/include/rilk/ice/agent.hpp": '#pragma once\n#include "base/log.hpp"\n',
    "packages/rilk/include/rilk/rtc.hpp": '#pragma once\n#include "rilk/ice/agent.hpp"\n',
    "packages/rilk/src/util.hpp": "#pragma once\n",
    "packages/rilk/src/rtc.cpp": '#include "rilk/rtc.hpp"\n#include "util.hpp"\n',
    "packages/call/include/call/call.hpp": '#pragma once\n#include "base/log.hpp"\n',
    "packages/call/src/call.cpp": '#include "call/call.hpp"\n#include "rilk/rtc.hpp"\n',
    "app/include/tavro/window.hpp": '#pragma once\n#include "call/call.hpp"\n',
    "app/src/window.cpp": '#include "tavro/window.hpp"\n#include "base/log.hpp"\n',
    "app/tests/window_test.cpp": '#include "tavro/window.hpp"\n#include "rilk/ice/agent.hpp"\n',
}
FIXTURE_RULES = """
    [only]
    tavro/   app/
    openssl/ packages/rilk/src/rtc.cpp
    """


class FixtureTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="includes-fixture-")
        for rel_path, text in FIXTURE.items():
            write(cls.root, rel_path, text)
        write(cls.root, "rules.txt", FIXTURE_RULES)
        cls.graph = os.path.join(cls.root, "graph.txt")
        cls.clean = check("--root", cls.root, "--rules", os.path.join(cls.root, "rules.txt"),
                          "--write-graph", cls.graph)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def scan(self, rel_path, text):
        path = os.path.join(self.root, rel_path)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        write(self.root, rel_path, text)
        try:
            return check("--root", self.root, "--rules", os.path.join(self.root, "rules.txt"),
                         "--graph", self.graph)
        finally:
            write(self.root, rel_path, original)

    def test_fixture_passes_from_its_own_configure(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stdout + self.clean.stderr)
        self.assertIn("6 targets, no violations", self.clean.stdout)

    def test_rules_in_the_folder_format_are_refused(self):
        write(self.root, "old_rules.txt", "[layers]\nbase <-\n")
        result = check("--root", self.root, "--rules", os.path.join(self.root, "old_rules.txt"),
                       "--graph", self.graph)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("old_rules.txt:1: unknown section [layers]", result.stderr)

    def test_includes_against_the_links(self):
        # (what, file, its text, None when it passes, else the expected line)
        cases = [
            ("a public dependency passes on its headers through an interface library",
             "app/src/window.cpp", '#include "base/log.hpp"\n', None),
            ("a direct link reaches a second include folder of the linked target",
             "app/tests/window_test.cpp", '#include "rilk/ice/agent.hpp"\n', None),
            ("a private dependency passes on nothing",
             "app/src/window.cpp", '#include "tavro/window.hpp"\n#include "rilk/ice/agent.hpp"\n',
             'app/src/window.cpp:2: "rilk/ice/agent.hpp" is packages/rilk/ice/include/rilk/ice/'
             "agent.hpp of target rilk, which target app does not reach through its link "
             "dependencies"),
            ("a header of a library includes upwards",
             "packages/call/include/call/call.hpp", '#pragma once\n#include "tavro/window.hpp"\n',
             'packages/call/include/call/call.hpp:2: "tavro/window.hpp" may be included only by app/'),
            ("a private header reached by its path from another target",
             "packages/call/src/call.cpp", '#include "../../rilk/src/util.hpp"\n',
             'packages/call/src/call.cpp:1: "../../rilk/src/util.hpp" is packages/rilk/src/util.hpp, '
             "a private header of target rilk, which target call links without that include "
             "folder"),
            ("a third-party header outside its adapter",
             "packages/base/src/log.cpp", "#include <openssl/evp.h>\n",
             "packages/base/src/log.cpp:1: <openssl/evp.h> may be included only by "
             "packages/rilk/src/rtc.cpp"),
        ]
        for what, rel_path, text, expected in cases:
            with self.subTest(what):
                result = self.scan(rel_path, text)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertEqual(violations(result), [expected])


def copy_sources(root, to):
    for top in ("app", "packages", "bench", "fuzz", "overlay", "tests"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d != "node_modules"]
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    rel = os.path.relpath(os.path.join(folder, name), root)
                    os.makedirs(os.path.join(to, os.path.dirname(rel)), exist_ok=True)
                    shutil.copyfile(os.path.join(root, rel), os.path.join(to, rel))


# (file, include planted before its first include, the target of the file, the target of
# the header); every one is an include the build graph does not allow.
PLANTED = [
    ("packages/sylde/session/src/session.cpp", '"sylde/call/call.hpp"', "sylde_session",
     "sylde_call"),
    ("packages/sylde/signaling/src/signaling.cpp", '"sylde/notes/player.hpp"', "sylde_signaling",
     "sylde_notes"),
    ("packages/sylde/screen_share/src/share.cpp", '"sylde/controller/controller.hpp"',
     "sylde_screen_share", "sylde_controller"),
    ("packages/sylde/screen_share/src/share.cpp", '"sylde/session/session.hpp"',
     "sylde_screen_share", "sylde_session"),
    ("packages/sylde/notes/src/player.cpp", '"sylde/screen_share/pipeline/stream.hpp"',
     "sylde_notes", "sylde_share_pipeline"),
    ("overlay/src/layout.cpp", '"base/guarded.hpp"', "overlay", "base"),
    ("packages/vanto/src/decoder.cpp", '"brenn/render.hpp"', "vanto", "brenn"),
]


class TreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.copy = tempfile.mkdtemp(prefix="includes-tree-")
        copy_sources(ROOT, cls.copy)
        cls.graph = os.path.join(cls.copy, "graph.txt")
        configured = check("--root", ROOT, "--write-graph", cls.graph)
        if configured.returncode not in (0, 1):
            raise AssertionError(configured.stdout + configured.stderr)
        cls.baseline = set(violations(check("--root", cls.copy, "--graph", cls.graph)))
        cls.files = [os.path.relpath(os.path.join(folder, name), cls.copy)
                     for folder, _, names in os.walk(cls.copy) for name in names]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.copy)

    def plant(self, rel_path, include, project_header=True):
        """The lines the check prints for the copy with `#include <include>` added before
        the file's first include (and that it does not print without), and the line number."""
        path = os.path.join(self.copy, rel_path)
        name = include[1:-1]
        if project_header:
            self.assertTrue(any(p.endswith("/" + name) for p in self.files),
                            f"no header {name} in the tree: the planted cases follow its moves")
        with open(path, encoding="utf-8") as f:
            original = f.read()
        lines = original.splitlines(keepends=True)
        at = next(i for i, line in enumerate(lines) if line.startswith("#include"))
        lines.insert(at, f"#include {include}\n")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(lines))
        try:
            result = check("--root", self.copy, "--graph", self.graph)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        return [line for line in violations(result) if line not in self.baseline], at + 1

    def test_each_planted_include_fails_naming_both_targets(self):
        for rel_path, include, includer, owner in PLANTED:
            with self.subTest(f"{rel_path} -> {include}"):
                new, number = self.plant(rel_path, include)
                self.assertEqual(len(new), 1, new)
                self.assertTrue(new[0].startswith(f"{rel_path}:{number}: {include} is "), new[0])
                self.assertIn(f" of target {owner}, which target {includer} does not reach", new[0])

    def test_rules_of_the_layers_file(self):
        cases = [
            ("packages/base/src/log.cpp", "<openssl/evp.h>",
             "<openssl/evp.h> may be included only by packages/base/src/sha256.cpp"),
            ("packages/brenn/src/reader.cpp", '"tavro/router.hpp"',
             '"tavro/router.hpp" may be included only by app/'),
            ("overlay/layer/src/hud.cpp", '"base/log.hpp"',
             '"base/log.hpp" is packages/base/include/base/log.hpp of target base; files in '
             "overlay/layer/ may include only their own headers and overlay/ base/guarded.hpp"),
        ]
        for rel_path, include, expected in cases:
            with self.subTest(f"{rel_path} -> {include}"):
                new, number = self.plant(rel_path, include, project_header=include[0] == '"')
                self.assertEqual(len(new), 1, new)
                self.assertTrue(new[0].startswith(f"{rel_path}:{number}: {expected}"), new[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
