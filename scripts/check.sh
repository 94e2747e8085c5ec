#!/usr/bin/env bash
# Builds every tree and runs every test: the layering and format checks, the normal
# tree, ThreadSanitizer on the lock-free code, a short run of the fuzz targets of the
# sanitizer tree (clang), and last that tree's AddressSanitizer + UBSan tests, whose
# CTest summary ends the output but for the timings. Each tree is built once: the
# "fuzz" stage runs what "build-asan" built. Prints each stage's elapsed seconds and
# the total; exits non-zero when any stage fails.
set -uo pipefail
cd "$(dirname "$0")/.."

# Seconds since $1 (an EPOCHREALTIME value), with one decimal.
elapsed() {
  local now=${EPOCHREALTIME/./} then=${1/./}
  local tenths=$(((now - then) / 100000))
  echo "$((tenths / 10)).$((tenths % 10))"
}

failed=()
start_all=$EPOCHREALTIME
step() {
  local name=$1; shift
  echo "== $name"
  local start=$EPOCHREALTIME
  if ! "$@"; then failed+=("$name"); fi
  echo "== $name: $(elapsed "$start") s"
}

step "layers" python3 scripts/check_includes.py
step "format" scripts/check_format.sh
step "build" make --no-print-directory build
step "build-asan" make --no-print-directory asan
step "tests" make --no-print-directory test
step "tests-tsan" make --no-print-directory test-tsan
step "fuzz" make --no-print-directory test-fuzz
step "tests-asan" make --no-print-directory test-asan

echo "check: total $(elapsed "$start_all") s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "check: failed: ${failed[*]}"
  exit 1
fi
