#!/usr/bin/env python3
"""Checks every #include of the tree against the CMake build graph and scripts/layers.txt.

Usage: check_includes.py [--root DIR] [--rules FILE] [--graph FILE] [--write-graph FILE]
                         [--cmake CMAKE] [FILE...]

The graph comes from a configure of its own in a temporary folder (tests, benchmarks and
fuzz targets on), which scripts/include_graph.cmake dumps: every target with its sources,
include folders and link dependencies. Each project header belongs to the target whose
include folder holds it (the longest folder wins; where several libraries share a folder,
the one whose sources match the header's folder and name), a source file to the targets
that compile it. An include of a header of another target fails unless the including
target reaches that target through its link dependencies: its own, then transitively the
public and interface ones. A private header (in a private include folder) is seen by its
own target and by a target that names the folder itself, never by a public header; an
include by a path from the file ("../x.hpp") may not leave the file's target. A
third-party header needs a target that reaches a link of its library (scripts/layers.txt
names every library's header spellings and links); a header of no library there fails.
scripts/layers.txt adds what else the build cannot say.

--graph reads a dump written before (--write-graph) instead of configuring, so the scan
can run again on a changed copy of the sources (--root). Given FILEs (relative to the
root), only their includes are checked.

Prints one line per violation (file:line: ...) and exits 1 when there is any, 2 when the
rules, the graph or the configure fail, 0 otherwise.
"""

import argparse
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

SCANNED = ("app", "packages", "bench", "fuzz", "overlay", "tests")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY",
                 "INTERFACE_LIBRARY"}
GRAPH_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_graph.cmake")


class CheckError(Exception):
    pass


# ---------------------------------------------------------------- rules (layers.txt)

class Library:
    """A third-party library: the include names of its headers, the link items that bring
    it (none for one opened at run time or made of headers only) and, where it sits behind
    an adapter, the only files that may include it."""

    KEYWORDS = ("headers", "links", "files")

    def __init__(self, name, where):
        self.name = name
        self.where = where
        self.headers = []
        self.links = []
        self.files = []

    def holds(self, include):
        return any(include.startswith(p) if p.endswith("/") else fnmatch.fnmatchcase(include, p)
                   for p in self.headers)

    def brought_by(self, item):
        """Whether a link item of the graph (an imported target, a library file, -l<name> or
        a plain library name) is this library."""
        for link in self.links:
            if "::" in link:
                if item == link:
                    return True
                continue
            stem = link[2:]
            base = os.path.basename(item)
            if item in (link, stem) or re.fullmatch(
                    rf"lib{re.escape(stem)}\.(a|so(\.[0-9.]+)?)", base):
                return True
        return False


class Rules:
    """[only]: <include prefix> <file patterns>: the only files that may include it.
    [confined]: <file pattern> <include prefixes>: besides headers within the pattern
    (checked against the graph), the only project headers those files may include; they
    may use them without linking their target.
    [libraries]: <name> headers <include patterns> links <link items> files <file
    patterns>: a header of the library only in a target that links it (and, with files,
    only in those files).
    [system]: include patterns of the C library and the kernel, which any file may use."""

    SECTIONS = ("only", "confined", "libraries", "system")

    def __init__(self, path):
        self.only = []  # (prefix, [patterns])
        self.confined = []  # (pattern, [prefixes])
        self.libraries = []
        self.system = []
        section = None
        keyword = None
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].rstrip()
                if not line.strip():
                    continue
                where = f"{path}:{number}"
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                    if section not in self.SECTIONS:
                        raise CheckError(f"{where}: unknown section [{section}]")
                    continue
                fields = line.split()
                if section is None:
                    raise CheckError(f"{where}: line outside a section")
                if section == "system":
                    self.system.extend(fields)
                    continue
                if section == "libraries":
                    if not line[0].isspace():
                        if any(lib.name == fields[0] for lib in self.libraries):
                            raise CheckError(f"{where}: library {fields[0]} named twice")
                        self.libraries.append(Library(fields[0], where))
                        fields = fields[1:]
                        keyword = None
                    elif not self.libraries:
                        raise CheckError(f"{where}: continuation without an entry")
                    if fields and fields[0] in Library.KEYWORDS:
                        keyword, fields = fields[0], fields[1:]
                    if fields and keyword is None:
                        raise CheckError(
                            f"{where}: expected one of {' '.join(Library.KEYWORDS)}")
                    getattr(self.libraries[-1], keyword or "headers").extend(fields)
                    continue
                if line[0].isspace():
                    entries = self.only if section == "only" else self.confined
                    if not entries:
                        raise CheckError(f"{where}: continuation without an entry")
                    entries[-1][1].extend(fields)
                    continue
                if len(fields) < 2:
                    raise CheckError(f"{where}: expected '<pattern> <patterns...>'")
                (self.only if section == "only" else self.confined).append(
                    (fields[0], fields[1:]))
        for library in self.libraries:
            if not library.headers:
                raise CheckError(f"{library.where}: library {library.name} names no headers")
            if not library.links and not library.files:
                raise CheckError(f"{library.where}: library {library.name} names neither "
                                 "the links that bring it nor the files that may use it")
        # Two libraries claiming one spelling would let a header pass on the wrong link.
        for i, one in enumerate(self.libraries):
            for other in self.libraries[i + 1:]:
                for pattern in one.headers:
                    if pattern in other.headers:
                        raise CheckError(f"{other.where}: {pattern} is a header of "
                                         f"{one.name} already")

    @staticmethod
    def matches(pattern, rel_path):
        """'dir/' matches everything below dir; other patterns match the whole path."""
        if pattern.endswith("/"):
            return rel_path.startswith(pattern) or fnmatch.fnmatchcase(
                rel_path, pattern + "*")
        return fnmatch.fnmatchcase(rel_path, pattern)

    def allowed_includers(self, include):
        """The file patterns that may include this header, or None when any file may."""
        best = None
        for prefix, patterns in self.only:
            if include.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                best = (prefix, patterns)
        return best

    def library(self, include):
        """The library whose header the include names, or None."""
        for library in self.libraries:
            if library.holds(include):
                return library
        return None

    def is_system(self, include):
        """The C++ standard library (names without a suffix) or a header of [system]."""
        if "." not in include:
            return True
        return any(include.startswith(p) if p.endswith("/") else fnmatch.fnmatchcase(include, p)
                   for p in self.system)

    def confinement(self, rel_path):
        """(pattern, prefixes) of the [confined] entry that holds the file, or None."""
        for pattern, prefixes in self.confined:
            if self.matches(pattern, rel_path):
                return pattern, prefixes
        return None


# ---------------------------------------------------------------- the build graph

class Target:
    def __init__(self, name, kind, source_dir):
        self.name = name
        self.kind = kind
        self.source_dir = source_dir
        self.sources = []
        self.includes = []  # own folders, private and public
        self.interface_includes = []
        self.links = []
        self.interface_links = []
        self.locations = []  # the library files of an imported target

    @property
    def is_library(self):
        return self.kind in LIBRARY_TYPES


def configure(root, cmake, graph_path):
    if os.path.exists(graph_path):
        os.remove(graph_path)
    build = tempfile.mkdtemp(prefix="include-graph-")
    try:
        command = [cmake, "-S", root, "-B", build, "-G", "Ninja", "-DTAVRO_TESTS=ON",
                   "-DTAVRO_BENCH=ON", "-DTAVRO_FUZZ=ON",
                   f"-DCMAKE_PROJECT_INCLUDE={GRAPH_SCRIPT}",
                   f"-DTAVRO_INCLUDE_GRAPH={graph_path}"]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0 or not os.path.isfile(graph_path):
            raise CheckError("the configure failed:\n" + result.stdout[-2000:] +
                             result.stderr[-2000:])
    finally:
        shutil.rmtree(build, ignore_errors=True)


def read_graph(path):
    """The targets of a dump, with every path made relative to the dumped tree."""
    targets = {}
    root = None
    with open(path, encoding="utf-8") as f:
        records = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for record in records:
        if record[0] == "root" and len(record) == 2:
            root = record[1]
        elif record[0] == "target" and len(record) == 4:
            targets[record[1]] = Target(record[1], record[2], record[3])
        elif record[0] == "imported" and len(record) == 3:
            targets.setdefault(record[1], Target(record[1], "IMPORTED", root or "/"))
    if root is None:
        raise CheckError(f"{path}: no root record")

    def relative(value, base):
        while True:
            m = re.fullmatch(r"\$<BUILD_INTERFACE:(.*)>", value)
            if not m:
                break
            value = m.group(1)
        if "$<" in value:
            return None  # a generator expression names no folder of its own
        full = os.path.normpath(os.path.join(base, value))
        rel = os.path.relpath(full, root).replace(os.sep, "/")
        if rel == ".":
            return ""
        return None if rel.startswith("..") else rel

    for record in records:
        if record[0] not in ("source", "include", "interface-include", "link",
                             "interface-link", "location") or len(record) != 3:
            continue
        target = targets.get(record[1])
        if target is None:
            continue
        kind, value = record[0], record[2]
        # Link items that are no target (library files, -l flags) stay as they are: they
        # tell the third-party libraries a target links.
        items = {"link": target.links, "interface-link": target.interface_links,
                 "location": target.locations}.get(kind)
        if items is not None:
            if value not in items:
                items.append(value)
            continue
        if target.kind == "IMPORTED":
            continue
        rel = relative(value, target.source_dir)
        if rel is None:
            continue
        {"source": target.sources, "include": target.includes,
         "interface-include": target.interface_includes}[kind].append(rel)
    for target in targets.values():
        if target.kind == "IMPORTED":
            target.source_dir = None
        else:
            target.source_dir = relative(target.source_dir, root) or ""
    return targets


class Graph:
    def __init__(self, targets):
        self.targets = targets
        self.owners_of_source = {}
        for target in targets.values():
            for source in target.sources:
                self.owners_of_source.setdefault(source, set()).add(target.name)
        # include folder -> the targets that declare it
        self.roots = {}
        for target in targets.values():
            for folder in set(target.includes + target.interface_includes):
                self.roots.setdefault(folder, set()).add(target.name)
        self.folders_with_sources = {}
        for source, owners in self.owners_of_source.items():
            folder = os.path.dirname(source)
            self.folders_with_sources.setdefault(folder, set()).update(owners)
        self._reach = {}

    def reach(self, name):
        """What `name` sees through its links: the targets it lists and, from each target
        reached, its public and interface links (as gn's public deps); besides targets, the
        link items that are none (library files, -l flags)."""
        if name not in self._reach:
            target = self.targets[name]
            seen = {name}
            pending = list(target.links + target.interface_links)
            while pending:
                other = pending.pop()
                if other in seen:
                    continue
                seen.add(other)
                if other in self.targets:
                    pending.extend(self.targets[other].interface_links)
            self._reach[name] = seen
        return self._reach[name]

    def linked_items(self, name):
        """Every link item `name` reaches, with the files of the imported targets."""
        items = set()
        for item in self.reach(name):
            items.add(item)
            if item in self.targets:
                items.update(self.targets[item].locations)
        return items

    def links_library(self, name, library):
        return any(library.brought_by(item) for item in self.linked_items(name))

    def visible_roots(self, names):
        roots = []
        for name in names:
            roots += self.targets[name].includes
            for other in self.reach(name):
                if other in self.targets:
                    roots += self.targets[other].interface_includes
        return list(dict.fromkeys(roots))

    def _home_owners(self, root):
        """The libraries that declare a folder inside their own CMake folder."""
        declarers = [self.targets[n] for n in sorted(self.roots.get(root, ()))]
        home = [t for t in declarers if t.source_dir is not None and (
                root == t.source_dir or root.startswith(t.source_dir + "/")
                or t.source_dir == "")]
        libraries = [t for t in home if t.is_library]
        return libraries or [t for t in home if t.sources]

    def _best_match(self, candidates, root, rel_path):
        """Of several libraries sharing an include folder, the one whose sources lie in the
        folder that corresponds to the header's (a leading namespace folder is dropped)."""
        header = rel_path[len(root) + 1:].split("/")
        header_dirs, stem = header[:-1], os.path.splitext(header[-1])[0]
        best = None
        for target in candidates:
            score = (0, False, False, 0)
            for source in target.sources:
                source_dirs = self._source_dirs(target, source)
                source_stem = os.path.splitext(os.path.basename(source))[0]
                for drop in (0, 1):
                    dirs = header_dirs[drop:]
                    common = 0
                    while (common < min(len(dirs), len(source_dirs))
                           and dirs[common] == source_dirs[common]):
                        common += 1
                    same = dirs == source_dirs
                    here = (common, same, same and stem == source_stem,
                            sum(1 for s in target.sources
                                if self._source_dirs(target, s) == source_dirs))
                    score = max(score, here)
            if best is None or score > best[0]:
                best = (score, target.name)
        return best[1]

    @staticmethod
    def _source_dirs(target, source):
        """A source's folders below the target's own include folder that holds it."""
        base = ""
        for folder in target.includes:
            if source.startswith(folder + "/") and len(folder) > len(base):
                base = folder
        if not base:
            base = target.source_dir
        rest = source[len(base) + 1:] if base else source
        dirs = rest.split("/")[:-1]
        # src/<part>/x.cpp implements include/<namespace>/<part>/x.hpp.
        return dirs[1:] if dirs[:1] == ["src"] else dirs

    def owners(self, rel_path):
        """The targets a file belongs to, and how: "source" (they compile it), "root" (it
        is in a public include folder of theirs), "private:<folder>" (in a private one) or
        "folder" (it lies beside their sources)."""
        if rel_path in self.owners_of_source:
            return self.owners_of_source[rel_path], "source"
        best_root = None
        for root in self.roots:
            if rel_path.startswith(root + "/") and self._home_owners(root):
                if best_root is None or len(root) > len(best_root):
                    best_root = root
        if best_root is not None:
            candidates = self._home_owners(best_root)
            # A library that only reaches into the folder (a test access reading private
            # headers) does not own it when another compiles sources from it.
            inside = [t for t in candidates
                      if any(src.startswith(best_root + "/") for src in t.sources)]
            if inside:
                candidates = inside
            if len(candidates) == 1:
                owner = candidates[0].name
            else:
                owner = self._best_match(candidates, best_root, rel_path)
            if best_root in self.targets[owner].interface_includes:
                return {owner}, "root"
            return {owner}, "private:" + best_root
        # A header beside sources outside every include folder (shared by the test programs
        # of one folder) belongs to the targets compiled from that folder.
        return self.folders_with_sources.get(os.path.dirname(rel_path), set()), "folder"


# ---------------------------------------------------------------- the scan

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


class Checker:
    def __init__(self, root, graph, rules):
        self.root = root
        self.graph = graph
        self.rules = rules
        self.problems = []
        self.files = set(source_files(root))

    def exists(self, rel_path):
        return rel_path in self.files

    def resolve(self, rel_path, include, quoted, owners):
        """The project file an include names and whether it was found by its path from the
        file: beside the file (quoted), in the folders the including targets see, else in
        any include folder of the tree; None for a system or third-party header."""
        visible = self.graph.visible_roots(sorted(owners))
        if quoted:
            beside = os.path.normpath(os.path.join(os.path.dirname(rel_path), include))
            beside = beside.replace(os.sep, "/")
            if not beside.startswith("..") and self.exists(beside):
                # Beside the file and in an include folder the file sees: not a path.
                through_root = ".." not in include.split("/") and any(
                    f"{root}/{include}" == beside for root in visible)
                return beside, not through_root
        for root in visible + sorted(self.graph.roots):
            candidate = f"{root}/{include}"
            if self.exists(candidate):
                return (os.path.normpath(candidate).replace(os.sep, "/"),
                        ".." in include.split("/"))
        return None, False

    @staticmethod
    def describe(header, owners, how):
        first = sorted(owners)[0]
        if how.startswith("private:"):
            return f"{header}, a private header of target {first}"
        if how != "folder":
            return f"{header} of target {first}"
        more = f" and {len(owners) - 1} other targets" if len(owners) > 1 else ""
        return f"{header}, beside the sources of target {first}{more}"

    @staticmethod
    def failing(includers, compiled, fails):
        """The including targets for which an include fails, when it fails: a source must
        compile in every target that builds it, a header needs one."""
        failing = [t for t in sorted(includers) if fails(t)]
        if (compiled and failing) or (not compiled and failing and
                                      len(failing) == len(includers)):
            return failing
        return []

    def check_third_party(self, where, shown, include, quoted, rel_path, owners, compiled):
        library = self.rules.library(include)
        if library is None:
            if not quoted and not self.rules.is_system(include):
                self.problems.append(
                    f"{where}: {shown} is a header of no library of the rules ([libraries] "
                    "or [system])")
            return
        if library.files and not any(self.rules.matches(p, rel_path) for p in library.files):
            self.problems.append(f"{where}: {shown} is a header of {library.name}, which "
                                 f"only {' '.join(library.files)} may include")
            return
        if not library.links:
            return
        failing = self.failing(owners, compiled,
                               lambda t: not self.graph.links_library(t, library))
        if failing:
            self.problems.append(f"{where}: {shown} is a header of {library.name}, which "
                                 f"target {failing[0]} does not link")

    def check_file(self, rel_path):
        owners, how = self.graph.owners(rel_path)
        compiled = how == "source"
        confinement = self.rules.confinement(rel_path)
        with open(os.path.join(self.root, rel_path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            quoted, include = m.group(1) == '"', m.group(2).strip()
            where = f"{rel_path}:{number}"
            shown = f'"{include}"' if quoted else f"<{include}>"
            allowed = self.rules.allowed_includers(include)
            if allowed and not any(self.rules.matches(p, rel_path) for p in allowed[1]):
                self.problems.append(
                    f"{where}: {shown} may be included only by {' '.join(allowed[1])}")
                continue
            header, by_path = self.resolve(rel_path, include, quoted, owners)
            if header is None:
                self.check_third_party(where, shown, include, quoted, rel_path, owners,
                                       compiled)
                continue
            if not owners:
                continue
            header_owners, header_how = self.graph.owners(header)
            if not header_owners:
                continue
            described = self.describe(header, header_owners, header_how)
            # Whoever includes a public header gets what it includes, but not the folders
            # of the target's private headers.
            if how == "root" and header_how.startswith("private:"):
                self.problems.append(f"{where}: {shown} is {described}, which a public "
                                     "header may not include")
                continue
            if header_owners & owners:
                continue
            if by_path:
                self.problems.append(f"{where}: {shown} is {described}; a path from the "
                                     f"file may not leave target {sorted(owners)[0]}")
                continue
            if confinement is not None and not self.rules.matches(confinement[0], header):
                if not any(include.startswith(p) for p in confinement[1]):
                    self.problems.append(
                        f"{where}: {shown} is {described}; "
                        f"files in {confinement[0]} may include only their own headers and "
                        f"{' '.join(confinement[1])}")
                continue
            # A private header is seen only by the targets that name its folder themselves.
            private = header_how[len("private:"):] if header_how.startswith("private:") else None
            failing = self.failing(
                owners, compiled,
                lambda t: not header_owners & self.graph.reach(t)
                or (private and private not in self.graph.targets[t].includes))
            if failing:
                if header_owners & self.graph.reach(failing[0]):
                    problem = f"which target {failing[0]} links without that include folder"
                else:
                    problem = f"which target {failing[0]} does not reach through its link dependencies"
                self.problems.append(f"{where}: {shown} is {described}, {problem}")

    def run(self, only=None):
        chosen = sorted(self.files) if not only else only
        for rel_path in chosen:
            if rel_path not in self.files:
                raise CheckError(f"{rel_path}: no source of the scanned folders")
            self.check_file(rel_path)
        return len(chosen)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--rules", default=os.path.join(here, "layers.txt"))
    parser.add_argument("--graph", help="a dump of --write-graph instead of a configure")
    parser.add_argument("--write-graph", help="keep the dump of the configure in this file")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("only", nargs="*", metavar="FILE", help="check only these files")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    try:
        rules = Rules(args.rules)
        if args.graph:
            targets = read_graph(args.graph)
        elif args.write_graph:
            configure(root, args.cmake, os.path.abspath(args.write_graph))
            targets = read_graph(args.write_graph)
        else:
            with tempfile.TemporaryDirectory(prefix="include-graph-dump-") as scratch:
                graph_path = os.path.join(scratch, "graph.txt")
                configure(root, args.cmake, graph_path)
                targets = read_graph(graph_path)
    except (OSError, CheckError) as e:
        print(f"check_includes: {e}", file=sys.stderr)
        return 2
    checker = Checker(root, Graph(targets), rules)
    try:
        count = checker.run(args.only)
    except CheckError as e:
        print(f"check_includes: {e}", file=sys.stderr)
        return 2
    for problem in checker.problems:
        print(problem)
    if checker.problems:
        print(f"check_includes: {len(checker.problems)} violation(s) in {count} files")
        return 1
    built = sum(1 for t in targets.values() if t.kind != "IMPORTED")
    print(f"check_includes: {count} files, {built} targets, no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
