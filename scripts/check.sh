#!/usr/bin/env bash
# Builds every tree and runs every test: the layering and format checks (beside the normal
# build), the normal tree, ThreadSanitizer on the lock-free code, a short run of the fuzz
# targets of the sanitizer tree (clang), and last that tree's AddressSanitizer + UBSan
# tests, whose CTest summary ends the output but for the timings. Each tree is built once: the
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

# The layering and format checks take one processor each: they run beside the normal
# build, and what they print comes after it.
bg_names=() bg_pids=() bg_logs=()
beside() {
  local name=$1; shift
  local log
  log=$(mktemp)
  (
    start=$EPOCHREALTIME
    "$@" >"$log" 2>&1
    echo "$? $(elapsed "$start")" >"$log.status"
  ) &
  bg_names+=("$name") bg_pids+=($!) bg_logs+=("$log")
}
collect() {
  local i rc secs
  for i in "${!bg_pids[@]}"; do
    wait "${bg_pids[$i]}"
    echo "== ${bg_names[$i]}"
    cat "${bg_logs[$i]}"
    read -r rc secs <"${bg_logs[$i]}.status" || rc=1
    if [ "$rc" != 0 ]; then failed+=("${bg_names[$i]}"); fi
    echo "== ${bg_names[$i]}: ${secs:-?} s (beside the build)"
    rm -f "${bg_logs[$i]}" "${bg_logs[$i]}.status"
  done
}

beside "layers" /usr/bin/python3 scripts/check_includes.py
beside "format" scripts/check_format.sh
step "build" make --no-print-directory build
collect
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
