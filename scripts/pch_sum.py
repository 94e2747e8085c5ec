#!/usr/bin/env python3
"""Writes the checksum that the compiler cache keys the tests' precompiled header by.

    scripts/pch_sum.py <compile_commands.json> <carrier source> <output .sum> <root>...

clang writes the folder of the tree into a precompiled header, so hashing the header itself
(what ccache does by default) gives every clone of the tree its own cache entries for every
test file. With ccache's pch_external_checksum, the `.sum` beside the header is hashed
instead. This one is the SHA-256 of what the header is built from: the compiler's version,
the carrier unit's compile command (the header's own flags but for the precompiling
switches) and the text that unit preprocesses to, with each root folder written as a
placeholder. A change of header, flag or compiler changes it; a move of the tree does not.
The file is rewritten only when its text changes."""

import hashlib
import json
import os
import shlex
import subprocess
import sys


def carrier_command(database, source):
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    for entry in entries:
        if os.path.realpath(entry["file"]) == os.path.realpath(source):
            args = entry.get("arguments") or shlex.split(entry["command"])
            return args, entry["directory"]
    raise SystemExit(f"pch_sum: {source} is not in {database}")


def preprocess_command(args):
    """The carrier's command without its output and object switches, including the header's
    text (<name>.pch is built from <name>) instead of the precompiled header, preprocessing
    without line markers."""
    out = []
    used = False
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a in ("-c", "-MD", "-MMD"):
            i += 1
            continue
        if a == "-include-pch" and i + 1 < len(args) and args[i + 1].endswith(".pch"):
            out += ["-include", args[i + 1][:-len(".pch")]]
            used = True
            i += 2
            continue
        out.append(a)
        i += 1
    if not used:
        raise SystemExit("pch_sum: the carrier does not use a precompiled header (-include-pch)")
    return out + ["-E", "-P", "-o", "-"]


def normalise(text, roots):
    for n, root in enumerate(sorted(roots, key=len, reverse=True)):
        text = text.replace(root, f"@ROOT{n}@")
    return text


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    database, source, output = sys.argv[1:4]
    roots = [os.path.realpath(r) for r in sys.argv[4:]]
    args, directory = carrier_command(database, source)
    if args and args[0].endswith("ccache"):
        args = args[1:]
    version = subprocess.run([args[0], "--version"], capture_output=True, text=True,
                             check=True).stdout
    command = preprocess_command(args)
    pre = subprocess.run(command, cwd=directory, capture_output=True, check=True).stdout
    digest = hashlib.sha256()
    for part in (version, normalise(shlex.join(command), roots)):
        digest.update(part.encode())
        digest.update(b"\0")
    digest.update(normalise(pre.decode("utf-8", "surrogateescape"), roots)
                  .encode("utf-8", "surrogateescape"))
    text = digest.hexdigest() + "\n"
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
