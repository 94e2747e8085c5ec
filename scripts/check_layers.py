#!/usr/bin/env python3
"""Checks every #include of the project's own headers against scripts/folder_layers.txt.

Usage: check_layers.py [--root DIR] [--rules FILE]

Prints one line per violation (file:line: X may not include Y) and exits 1 when there
is any, 2 when the rules file is malformed, 0 otherwise.
"""

import argparse
import fnmatch
import os
import re
import sys

SCANNED = ("app", "packages", "bench", "fuzz", "overlay", "tests")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc")
TEST_FOLDERS = {"tests", "bench", "fuzz", "test-support", "testing"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class RulesError(Exception):
    pass


def split_pattern(pattern):
    """'packages/platform/*/' -> (['packages', 'platform', '*'], True)."""
    is_folder = pattern.endswith("/")
    return [c for c in pattern.split("/") if c], is_folder


class Rules:
    def __init__(self, path):
        self.path = path
        self.layers = {}  # layer name (may hold *) -> list of layers it may include
        self.files = []  # (components, is_folder, layer)
        self.headers = []
        self.test_code = []  # (components, is_folder, "") of test code outside test folders
        self._parse(path)
        self._validate()

    def _parse(self, path):
        section = None
        last_layer = None
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].rstrip()
                if not line.strip():
                    continue
                where = f"{path}:{number}"
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                    if section not in ("layers", "files", "headers", "test-code"):
                        raise RulesError(f"{where}: unknown section [{section}]")
                    last_layer = None
                    continue
                if section == "layers":
                    if line[0].isspace():
                        if last_layer is None:
                            raise RulesError(f"{where}: continuation without a layer")
                        self.layers[last_layer] += line.split()
                        continue
                    name, arrow, uses = line.partition("<-")
                    name = name.strip()
                    if not arrow or not name or " " in name:
                        raise RulesError(f"{where}: expected '<layer> <- <layers>'")
                    if name in self.layers:
                        raise RulesError(f"{where}: layer {name} listed twice")
                    self.layers[name] = uses.split()
                    last_layer = name
                elif section == "test-code":
                    fields = line.split()
                    if len(fields) != 1:
                        raise RulesError(f"{where}: expected '<path>'")
                    self.test_code.append((*split_pattern(fields[0]), "test"))
                elif section in ("files", "headers"):
                    fields = line.split()
                    if len(fields) != 2:
                        raise RulesError(f"{where}: expected '<pattern> <layer>'")
                    components, is_folder = split_pattern(fields[0])
                    getattr(self, section).append((components, is_folder, fields[1]))
                else:
                    raise RulesError(f"{where}: line outside a section")

    def _validate(self):
        for name, uses in self.layers.items():
            for used in uses:
                if used != "*" and self.rule_of(used) is None:
                    raise RulesError(f"{self.path}: layer {name} names unknown layer {used}")
        for components, _, layer in self.files + self.headers:
            if self.rule_of(layer) is None:
                raise RulesError(f"{self.path}: {'/'.join(components)} names unknown layer {layer}")

    def rule_of(self, layer):
        """The [layers] entry a concrete layer name instantiates, or None."""
        if layer in self.layers:
            return layer
        have = layer.split("/")
        for name in self.layers:
            want = name.split("/")
            if "*" in name and len(want) == len(have):
                if all(fnmatch.fnmatchcase(h, w) for h, w in zip(have, want)):
                    return name
        return None

    def may_include(self, layer, owner):
        if layer == owner:
            return True
        uses = self.layers[self.rule_of(layer)]
        return "*" in uses or owner in uses

    @staticmethod
    def _match(entries, components):
        """The layer of the longest matching entry, with * bound to the matched name."""
        best = None
        for pattern, is_folder, layer in entries:
            if is_folder:
                if len(components) <= len(pattern):
                    continue
            elif len(components) != len(pattern):
                continue
            bound = []
            for want, have in zip(pattern, components):
                if not fnmatch.fnmatchcase(have, want):
                    break
                if want == "*":
                    bound.append(have)
            else:
                score = (len(pattern), not is_folder, sum(len(p) for p in pattern))
                if best is None or score > best[0]:
                    concrete = layer
                    for value in bound:
                        concrete = concrete.replace("*", value, 1)
                    best = (score, concrete)
        return best[1] if best else None

    def layer_of_file(self, rel_path):
        return self._match(self.files, rel_path.split("/"))

    def owner_of_header(self, include):
        return self._match(self.headers, include.split("/"))

    def is_test_code(self, rel_path):
        if any(c in TEST_FOLDERS for c in rel_path.split("/")[:-1]):
            return True
        return self._match(self.test_code, rel_path.split("/")) is not None


def source_files(root):
    for top in SCANNED:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "node_modules")
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def include_index(paths):
    """Maps an include name to the file under some include/ folder that provides it."""
    index = {}
    for path in paths:
        parts = path.split("/")
        for i, part in enumerate(parts[:-1]):
            if part == "include":
                index.setdefault("/".join(parts[i + 1 :]), path)
    return index


def resolve_local(root, rel_path, include):
    """A private header: beside the file, or in a src/, include/ or tests/ folder above it."""
    parts = rel_path.split("/")[:-1]
    candidates = ["/".join(parts + [include])]
    for depth in range(len(parts), -1, -1):
        for sub in ("src", "include", "tests"):
            candidates.append("/".join(parts[:depth] + [sub, include]))
    for candidate in candidates:
        normal = os.path.normpath(candidate).replace(os.sep, "/")
        if not normal.startswith("..") and os.path.isfile(os.path.join(root, normal)):
            return normal
    return None


def check(root, rules):
    problems = []
    paths = list(source_files(root))
    index = include_index(paths)
    for rel_path in paths:
        layer = rules.layer_of_file(rel_path)
        if layer is None:
            problems.append(f"{rel_path}: no layer in the rules owns this file")
            continue
        test_code = rules.is_test_code(rel_path)
        with open(os.path.join(root, rel_path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            quoted, include = m.group(1) == '"', m.group(2).strip()
            owner = rules.owner_of_header(include)
            target = index.get(include) if owner else None
            if owner is None:
                target = resolve_local(root, rel_path, include) if quoted else None
                if target is None:
                    target = index.get(include)
                if target is None:
                    continue  # a system or third-party header
                owner = rules.layer_of_file(target)
                if owner is None:
                    problems.append(f"{rel_path}:{number}: no layer in the rules owns {include}")
                    continue
            where = f"{rel_path}:{number}"
            if target is not None and rules.is_test_code(target) and not test_code:
                problems.append(f"{where}: {layer} may not include test-support header {include}")
            elif not rules.may_include(layer, owner):
                problems.append(f"{where}: {layer} may not include {include} ({owner})")
    return len(paths), problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--rules", default=os.path.join(here, "folder_layers.txt"))
    args = parser.parse_args()
    try:
        rules = Rules(args.rules)
    except (OSError, RulesError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    count, problems = check(args.root, rules)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} violation(s) in {count} files")
        return 1
    print(f"check_layers: {count} files, no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
