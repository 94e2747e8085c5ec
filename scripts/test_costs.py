#!/usr/bin/env python3
"""Writes cmake/test_costs.txt from the timings CTest kept in two build trees.

    scripts/test_costs.py [--normal build] [--sanitizer build-asan] [--min 2]

Each tree's Testing/Temporary/CTestCostData.txt holds every test's mean seconds over the
runs it has seen; run each tree's suite on an otherwise idle machine first. Tests that take
at least --min seconds in either tree are listed, in whole seconds (at least 1)."""

import argparse
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = """\
# Seconds each test takes (the optimised tree, the sanitizer tree), so that a new tree starts
# the longest tests first. Written by scripts/test_costs.py from runs on an idle 8-core machine;
# tests under two seconds are left out. Only the order matters: a stale figure costs time, not
# correctness.
"""


def read_costs(tree):
    path = os.path.join(tree, "Testing", "Temporary", "CTestCostData.txt")
    costs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("---"):
                break  # the failed tests follow
            fields = line.split()
            if len(fields) == 3:
                costs[fields[0]] = float(fields[2])
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--normal", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sanitizer", default=os.path.join(ROOT, "build-asan"))
    parser.add_argument("--min", type=float, default=2.0)
    parser.add_argument("--out", default=os.path.join(ROOT, "cmake", "test_costs.txt"))
    args = parser.parse_args()
    try:
        normal, sanitizer = read_costs(args.normal), read_costs(args.sanitizer)
    except OSError as e:
        print(f"test_costs: {e} (run the tree's tests first)", file=sys.stderr)
        return 2
    rows = []
    for name in sorted(set(normal) | set(sanitizer)):
        a, b = normal.get(name, 0.0), sanitizer.get(name, 0.0)
        if max(a, b) >= args.min:
            rows.append(f"{name} {max(1, math.ceil(a))} {max(1, math.ceil(b))}\n")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(HEADER)
        f.writelines(rows)
    print(f"test_costs: {len(rows)} tests written to {os.path.relpath(args.out, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
