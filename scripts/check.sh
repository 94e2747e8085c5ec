#!/usr/bin/env bash
# Builds every tree and runs every test: the normal tree, ThreadSanitizer on the
# lock-free code, a short fuzz run, and last the AddressSanitizer + UBSan tree,
# whose CTest summary ends the output. Exits non-zero when any step fails.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
step() {
  local name=$1; shift
  echo "== $name"
  if ! "$@"; then failed+=("$name"); fi
}

step "build" make --no-print-directory build
step "build-asan" make --no-print-directory asan
step "tests" make --no-print-directory test
step "tests-tsan" make --no-print-directory test-tsan
step "fuzz" make --no-print-directory test-fuzz
step "tests-asan" make --no-print-directory test-asan

if [ "${#failed[@]}" -gt 0 ]; then
  echo "check: failed: ${failed[*]}"
  exit 1
fi
