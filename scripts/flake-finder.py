#!/usr/bin/env python3
"""Runs chosen tests of a build tree several times and prints each test's passes and
failures, optionally with every core kept busy by stress-ng or pinned to some cores.

    scripts/flake-finder.py [-R REGEX] [-n RUNS] [--tree build] [--stress] [--cores 0,1]

Each run is one `ctest` over the chosen tests (JUnit output read back per run), so tests
meet the same parallelism and neighbours as in `make test`. Exits 1 when any test failed
in any run. `--tree build-asan` sets the sanitizer options of `make test-asan`."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sanitizer_env(tree):
    env = dict(os.environ)
    if "asan" in os.path.basename(tree.rstrip("/")):
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
        env["UBSAN_OPTIONS"] = ("print_stacktrace=1:halt_on_error=1:suppressions="
                                + os.path.join(ROOT, "tests", "ubsan.supp"))
    if "tsan" in os.path.basename(tree.rstrip("/")):
        env["TSAN_OPTIONS"] = "halt_on_error=1"
    return env


def usable_cpus(cores):
    if cores:
        return len(parse_cores(cores))
    return len(os.sched_getaffinity(0))


def parse_cores(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.update(range(int(lo), int(hi) + 1))
        elif part:
            cpus.add(int(part))
    if not cpus:
        raise ValueError(f"no cores in {text!r}")
    return sorted(cpus)


def read_junit(path):
    """{test name: 'pass' | 'fail' | 'timeout' | 'skip'} of one CTest JUnit file."""
    results = {}
    tree = ET.parse(path)
    for case in tree.getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status", "")
        failure = case.find("failure")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            results[name] = "skip"
        elif failure is not None or status == "fail":
            text = (failure.get("message", "") if failure is not None else "") + \
                   (case.findtext("system-out") or "")
            results[name] = "timeout" if "Timeout" in text or "timeout" in status else "fail"
        else:
            results[name] = "pass"
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-R", "--regex", default="", help="CTest regular expression of the tests")
    parser.add_argument("-E", "--exclude", default="", help="CTest regular expression to leave out")
    parser.add_argument("-L", "--label", default="", help="CTest label of the tests")
    parser.add_argument("-n", "--runs", type=int, default=3)
    parser.add_argument("--tree", default="build", help="build tree (default build)")
    parser.add_argument("--stress", action="store_true",
                        help="keep every core busy with stress-ng --cpu $(nproc) during the runs")
    parser.add_argument("--cores", default="", help="pin the tests to these cores (taskset -c)")
    parser.add_argument("-j", "--jobs", type=int, default=0,
                        help="CTest parallelism (default: the cores the tests may use)")
    args = parser.parse_args()

    tree = os.path.abspath(os.path.join(ROOT, args.tree) if not os.path.isabs(args.tree) else args.tree)
    if not os.path.isfile(os.path.join(tree, "CTestTestfile.cmake")):
        print(f"flake-finder: {tree} is no configured build tree", file=sys.stderr)
        return 2
    if args.runs < 1:
        print("flake-finder: --runs must be at least 1", file=sys.stderr)
        return 2
    try:
        jobs = args.jobs or usable_cpus(args.cores)
    except ValueError as e:
        print(f"flake-finder: {e}", file=sys.stderr)
        return 2

    stress = None
    if args.stress:
        if not shutil.which("stress-ng"):
            print("flake-finder: stress-ng is not installed (scripts/install-deps.sh)", file=sys.stderr)
            return 2
        # Every core the machine has, not only the pinned ones: the load is the machine's.
        stress = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--quiet"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)

    command = ["ctest", "--test-dir", tree, "-j", str(jobs), "--output-on-failure"]
    if args.regex:
        command += ["-R", args.regex]
    if args.exclude:
        command += ["-E", args.exclude]
    if args.label:
        command += ["-L", args.label]
    if args.cores:
        command = ["taskset", "-c", args.cores] + command

    tally = {}  # name -> {"pass": n, "fail": n, "timeout": n, "skip": n}
    logs = tempfile.mkdtemp(prefix="flake-finder-")
    try:
        for run in range(1, args.runs + 1):
            junit = os.path.join(logs, f"run{run}.xml")
            log = os.path.join(logs, f"run{run}.log")
            start = time.monotonic()
            with open(log, "w") as out:
                subprocess.run(command + ["--output-junit", junit], stdout=out, stderr=subprocess.STDOUT,
                               env=sanitizer_env(tree), cwd=tree)
            if not os.path.exists(junit):
                print(f"run {run}: ctest wrote no results (see {log})", file=sys.stderr)
                return 2
            results = read_junit(junit)
            failed = sorted(n for n, r in results.items() if r in ("fail", "timeout"))
            print(f"run {run}: {len(results)} tests, {len(failed)} failed, "
                  f"{time.monotonic() - start:.0f} s{': ' + ' '.join(failed) if failed else ''}",
                  flush=True)
            for name, result in results.items():
                tally.setdefault(name, {"pass": 0, "fail": 0, "timeout": 0, "skip": 0})[result] += 1
    finally:
        if stress is not None:
            os.killpg(stress.pid, signal.SIGTERM)
            stress.wait()

    where = []
    if args.stress:
        where.append(f"stress-ng --cpu {os.cpu_count()}")
    if args.cores:
        where.append(f"taskset -c {args.cores}")
    print(f"\n{args.tree}, {args.runs} runs{', ' + ', '.join(where) if where else ''} (logs in {logs})")
    width = max([len(n) for n in tally] + [4])
    print(f"{'test':<{width}}  pass  fail  timeout")
    flaky = False
    for name in sorted(tally):
        t = tally[name]
        bad = t["fail"] + t["timeout"]
        flaky |= bad > 0
        if bad or len(tally) <= 200:
            print(f"{name:<{width}}  {t['pass']:>4}  {t['fail']:>4}  {t['timeout']:>7}")
    total_runs = sum(t["pass"] + t["fail"] + t["timeout"] for t in tally.values())
    total_bad = sum(t["fail"] + t["timeout"] for t in tally.values())
    print(f"all: {len(tally)} tests, {total_runs - total_bad} of {total_runs} test runs passed")
    return 1 if flaky else 0


if __name__ == "__main__":
    sys.exit(main())
