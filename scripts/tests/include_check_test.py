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
                          capture_output=True, text=True, timeout=240 * SCALE)


def violations(result):
    return [line for line in result.stdout.splitlines() if not line.startswith("check_includes:")]


# A transport split in two (its core below the rest, the ICE part an include folder of
# its own), a call library that links the transport privately and base publicly, an
# application of two libraries sharing one include folder (a context that does not link
# the voice commands) on top, a test program; a codec library that links libopus (found
# by pkg-config, as the tree does) privately, and base with a compression library public.
FIXTURE = {
    "CMakeLists.txt": """
        cmake_minimum_required(VERSION 3.25)
        project(fixture LANGUAGES CXX)
        add_library(Fixture::zlib INTERFACE IMPORTED)
        set_target_properties(Fixture::zlib PROPERTIES INTERFACE_LINK_LIBRARIES
                              /usr/lib/fixture/libz.so)
        add_library(base STATIC packages/base/src/log.cpp)
        target_include_directories(base PUBLIC packages/base/include)
        target_link_libraries(base PUBLIC Fixture::zlib)
        add_subdirectory(packages/vanto)
        add_library(rilk_core STATIC packages/rilk/core/src/id.cpp)
        target_include_directories(rilk_core PUBLIC packages/rilk/core/include)
        target_link_libraries(rilk_core PUBLIC base)
        add_library(rilk STATIC packages/rilk/src/rtc.cpp)
        target_include_directories(rilk PUBLIC packages/rilk/include packages/rilk/ice/include
                                   PRIVATE packages/rilk/src)
        target_link_libraries(rilk PUBLIC base rilk_core)
        add_library(call STATIC packages/call/src/call.cpp)
        target_include_directories(call PUBLIC packages/call/include)
        target_link_libraries(call PUBLIC base PRIVATE rilk)
        add_library(brenn STATIC packages/brenn/src/reader.cpp)
        target_link_libraries(brenn PRIVATE base)
        add_library(umbrella INTERFACE)
        target_link_libraries(umbrella INTERFACE call)
        add_subdirectory(app)
        """,
    "app/CMakeLists.txt": """
        add_library(app_context STATIC src/context/config.cpp)
        target_include_directories(app_context PUBLIC include)
        target_link_libraries(app_context PUBLIC base)
        add_library(app_voice STATIC src/voice/commands.cpp)
        target_include_directories(app_voice PUBLIC include)
        target_link_libraries(app_voice PUBLIC app_context)
        add_library(app STATIC src/window.cpp)
        target_include_directories(app PUBLIC include)
        target_link_libraries(app PUBLIC umbrella app_voice)
        add_executable(app_window_tests tests/window_test.cpp)
        target_link_libraries(app_window_tests PRIVATE app rilk vanto)
        """,
    "packages/vanto/CMakeLists.txt": """
        find_package(PkgConfig REQUIRED)
        pkg_check_modules(FIXTURE_OPUS REQUIRED IMPORTED_TARGET opus)
        add_library(vanto STATIC src/decoder.cpp)
        target_include_directories(vanto PUBLIC include)
        target_link_libraries(vanto PUBLIC base PRIVATE PkgConfig::FIXTURE_OPUS)
        """,
    "packages/vanto/include/vanto/decoder.hpp": "#pragma once\n",
    "packages/vanto/src/decoder.cpp": '#include "vanto/decoder.hpp"\n#include <opus.h>\n',
    "packages/base/include/base/log.hpp": "#pragma once\n",
    "packages/base/src/log.cpp": '#include "base/log.hpp"\n#include <zlib.h>\n',
    "packages/rilk/core/include/rilk/id.hpp": "#pragma once\n",
    "packages/rilk/core/src/id.cpp": '#include "rilk/id.hpp"\n',
    "packages/rilk/ice/include/rilk/ice/agent.hpp": '#pragma once\n#include "base/log.hpp"\n',
    "packages/rilk/include/rilk/rtc.hpp": '#pragma once\n#include "rilk/ice/agent.hpp"\n',
    "packages/rilk/src/util.hpp": "#pragma once\n",
    "packages/rilk/src/rtc/inner.hpp": "#pragma once\n",
    "packages/rilk/src/rtc.cpp": '#include "rilk/rtc.hpp"\n#include "util.hpp"\n#include "rtc/inner.hpp"\n',
    "packages/call/include/call/call.hpp": '#pragma once\n#include "base/log.hpp"\n',
    "packages/call/src/call.cpp": '#include "call/call.hpp"\n#include "rilk/rtc.hpp"\n',
    "packages/brenn/src/reader.cpp": '#include "base/log.hpp"\n#include <unistd.h>\n',
    "app/include/tavro/context/config.hpp": '#pragma once\n#include "base/log.hpp"\n',
    "app/include/tavro/voice/commands.hpp": '#pragma once\n#include "tavro/context/config.hpp"\n',
    "app/include/tavro/window.hpp": '#pragma once\n#include "call/call.hpp"\n',
    "app/src/context/config.cpp": '#include "tavro/context/config.hpp"\n',
    "app/src/voice/commands.cpp": '#include "tavro/voice/commands.hpp"\n',
    "app/src/window.cpp": '#include "tavro/window.hpp"\n#include "base/log.hpp"\n',
    "app/tests/window_test.cpp": '#include "tavro/window.hpp"\n#include "rilk/ice/agent.hpp"\n',
}
FIXTURE_RULES = """
    [only]
    tavro/   app/
    [libraries]
    openssl  headers openssl/
             links   -lcrypto
             files   packages/rilk/src/rtc.cpp
    opus     headers opus.h opus_*.h
                     opus/
             links   -lopus
    zlib     headers zlib.h zconf.h
             links   -lz
    [system]
    unistd.h sys/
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

    def scan(self, rel_path, text, rules=None):
        path = os.path.join(self.root, rel_path)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        write(self.root, rel_path, text)
        try:
            return check("--root", self.root, "--rules",
                         rules or os.path.join(self.root, "rules.txt"), "--graph", self.graph)
        finally:
            write(self.root, rel_path, original)

    def test_fixture_passes_from_its_own_configure(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stdout + self.clean.stderr)
        self.assertIn("11 targets, no violations", self.clean.stdout)

    def test_rules_that_cannot_hold_are_refused(self):
        cases = [
            ("the folder format", "[layers]\nbase <-\n", "1: unknown section [layers]"),
            ("a library without headers", "[libraries]\nzlib links -lz\n",
             "2: library zlib names no headers"),
            ("a library neither linked nor confined", "[libraries]\nzlib headers zlib.h\n",
             "2: library zlib names neither the links that bring it nor the files"),
            ("one spelling in two libraries",
             "[libraries]\nzlib headers zlib.h\n links -lz\nminizip headers zlib.h\n links -lminizip\n",
             "4: zlib.h is a header of zlib already"),
            ("a word that is no keyword", "[libraries]\nzlib header zlib.h\n",
             "2: expected one of headers links files"),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                path = os.path.join(self.root, "bad_rules.txt")
                write(self.root, "bad_rules.txt", text)
                result = check("--root", self.root, "--rules", path, "--graph", self.graph)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(f"bad_rules.txt:{expected}", result.stderr)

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
            ("the lower part of a split target names the upper one",
             "packages/rilk/core/src/id.cpp", '#include "rilk/id.hpp"\n#include "rilk/rtc.hpp"\n',
             'packages/rilk/core/src/id.cpp:2: "rilk/rtc.hpp" is packages/rilk/include/rilk/rtc.hpp '
             "of target rilk, which target rilk_core does not reach through its link dependencies"),
            ("a library of a shared include folder names a sibling it does not link",
             "app/src/context/config.cpp", '#include "tavro/voice/commands.hpp"\n',
             'app/src/context/config.cpp:1: "tavro/voice/commands.hpp" is app/include/tavro/voice/'
             "commands.hpp of target app_voice, which target app_context does not reach through "
             "its link dependencies"),
            ("the sibling it links passes",
             "app/src/voice/commands.cpp", '#include "tavro/context/config.hpp"\n', None),
            ("a header of a library includes upwards",
             "packages/call/include/call/call.hpp", '#pragma once\n#include "tavro/window.hpp"\n',
             'packages/call/include/call/call.hpp:2: "tavro/window.hpp" may be included only by app/'),
            ("a private header reached by its path from another target",
             "packages/call/src/call.cpp", '#include "../../rilk/src/util.hpp"\n',
             'packages/call/src/call.cpp:1: "../../rilk/src/util.hpp" is packages/rilk/src/util.hpp, '
             "a private header of target rilk; a path from the file may not leave target call"),
            ("a path to a public header of a linked target",
             "packages/call/src/call.cpp", '#include "../../base/include/base/log.hpp"\n',
             'packages/call/src/call.cpp:1: "../../base/include/base/log.hpp" is packages/base/'
             "include/base/log.hpp of target base; a path from the file may not leave target call"),
            ("a path within the target passes",
             "packages/call/src/call.cpp", '#include "../include/call/call.hpp"\n', None),
            ("a public header includes a private one of its own target",
             "packages/rilk/include/rilk/rtc.hpp", '#pragma once\n#include "../../src/rtc/inner.hpp"\n',
             'packages/rilk/include/rilk/rtc.hpp:2: "../../src/rtc/inner.hpp" is packages/rilk/src/'
             "rtc/inner.hpp, a private header of target rilk, which a public header may not include"),
            ("the private header from the target's source passes",
             "packages/rilk/src/rtc.cpp", '#include "rtc/inner.hpp"\n', None),
            ("a confined third-party header outside its files",
             "packages/base/src/log.cpp", "#include <openssl/evp.h>\n",
             "packages/base/src/log.cpp:1: <openssl/evp.h> is a header of openssl, which only "
             "packages/rilk/src/rtc.cpp may include"),
        ]
        for what, rel_path, text, expected in cases:
            with self.subTest(what):
                result = self.scan(rel_path, text)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertEqual(violations(result), [expected])

    def test_named_files_alone_are_checked(self):
        path = os.path.join(self.root, "packages/brenn/src/reader.cpp")
        with open(path, encoding="utf-8") as f:
            original = f.read()
        write(self.root, "packages/brenn/src/reader.cpp", "#include <opus.h>\n")
        try:
            rules = os.path.join(self.root, "rules.txt")
            runs = {files: check("--root", self.root, "--rules", rules, "--graph", self.graph,
                                 *files)
                    for files in [("app/src/window.cpp",),
                                  ("app/src/window.cpp", "packages/brenn/src/reader.cpp"),
                                  ("packages/brenn/src/missing.cpp",)]}
        finally:
            write(self.root, "packages/brenn/src/reader.cpp", original)
        (other, both, missing) = runs.values()
        self.assertEqual(other.returncode, 0, other.stdout + other.stderr)
        self.assertIn("check_includes: 1 files,", other.stdout)
        self.assertEqual(both.returncode, 1, both.stdout + both.stderr)
        self.assertEqual([line.split(":")[0] for line in violations(both)],
                         ["packages/brenn/src/reader.cpp"])
        self.assertEqual(missing.returncode, 2, missing.stdout + missing.stderr)
        self.assertIn("packages/brenn/src/missing.cpp: no source", missing.stderr)

    def test_third_party_headers_against_the_links(self):
        # (what, file, its text, None when it passes, else the expected line)
        cases = [
            ("the library's own user, with the spelling of its pkg-config folder",
             "packages/vanto/src/decoder.cpp", "#include <opus.h>\n#include <opus_types.h>\n", None),
            ("the library's own user, with the folder spelling",
             "packages/vanto/src/decoder.cpp", "#include <opus/opus.h>\n", None),
            ("a target that does not link it, folder spelling",
             "packages/brenn/src/reader.cpp", "#include <opus/opus.h>\n",
             "packages/brenn/src/reader.cpp:1: <opus/opus.h> is a header of opus, which target "
             "brenn does not link"),
            ("a target that does not link it, quoted",
             "packages/brenn/src/reader.cpp", '#include "opus.h"\n',
             'packages/brenn/src/reader.cpp:1: "opus.h" is a header of opus, which target brenn '
             "does not link"),
            ("a private link of a linked target passes on no library",
             "app/tests/window_test.cpp", "#include <opus.h>\n",
             "app/tests/window_test.cpp:1: <opus.h> is a header of opus, which target "
             "app_window_tests does not link"),
            ("a public link passes the library on through an interface library",
             "app/src/window.cpp", "#include <zconf.h>\n", None),
            ("a header of no library",
             "packages/brenn/src/reader.cpp", "#include <samplerate.h>\n",
             "packages/brenn/src/reader.cpp:1: <samplerate.h> is a header of no library of the "
             "rules ([libraries] or [system])"),
            ("a system header and a standard one",
             "packages/brenn/src/reader.cpp", "#include <sys/stat.h>\n#include <vector>\n", None),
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
    # The transport's lowest part naming its top.
    ("packages/rilk/core/src/id.cpp", '"rilk/rtc.hpp"', "rilk_core", "rilk"),
    # The app's context below its voice commands.
    ("app/context/src/config.cpp", '"tavro/voice/commands.hpp"', "tavro_context", "tavro_voice"),
    # Test support in a production source.
    ("packages/vanto/src/ogg.cpp", '"base/testing/temp_dir.hpp"', "vanto", "base_testing"),
]


class TreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.copy = tempfile.mkdtemp(prefix="includes-tree-")
        copy_sources(ROOT, cls.copy)
        cls.graph = os.path.join(cls.copy, "graph.txt")
        cls.configured = configured = check("--root", ROOT, "--write-graph", cls.graph)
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
            by_path = os.path.normpath(os.path.join(os.path.dirname(rel_path), name))
            self.assertTrue(by_path in self.files or any(p.endswith("/" + name) for p in self.files),
                            f"no header {name} in the tree: the planted cases follow its moves")
        with open(path, encoding="utf-8") as f:
            original = f.read()
        lines = original.splitlines(keepends=True)
        at = next(i for i, line in enumerate(lines) if line.startswith("#include"))
        lines.insert(at, f"#include {include}\n")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(lines))
        try:
            result = check("--root", self.copy, "--graph", self.graph, rel_path)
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

    def test_the_tree_passes(self):
        self.assertEqual(self.configured.returncode, 0,
                         self.configured.stdout + self.configured.stderr)
        self.assertEqual(self.baseline, set())

    def test_rules_of_the_layers_file(self):
        cases = [
            ("packages/base/src/log.cpp", "<openssl/evp.h>",
             "<openssl/evp.h> is a header of openssl, which only packages/base/src/sha256.cpp"),
            # Every spelling of a library's headers is its header.
            ("packages/brenn/src/hdf/reader.cpp", "<opus/opus.h>",
             "<opus/opus.h> is a header of opus, which only packages/vanto/src/decoder.cpp"),
            ("packages/brenn/src/hdf/reader.cpp", "<opus.h>",
             "<opus.h> is a header of opus, which only packages/vanto/src/decoder.cpp"),
            # markup links the image package, which links libpng privately.
            ("packages/markup/src/render.cpp", "<png.h>",
             "<png.h> is a header of png, which target markup does not link"),
            ("packages/redaction/src/redaction.cpp", "<soxr.h>",
             "<soxr.h> is a header of soxr, which target redaction does not link"),
            ("packages/dsp/src/resampler.cpp", "<samplerate.h>",
             "<samplerate.h> is a header of no library of the rules"),
            ("packages/rilk/include/rilk/rtc.hpp", '"../../src/rtc/inner.hpp"',
             '"../../src/rtc/inner.hpp" is packages/rilk/src/rtc/inner.hpp, a private header of '
             "target rilk, which a public header may not include"),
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
