#!/usr/bin/env bash
# Runs every fuzz target of a tree (default: the sanitizer tree) briefly from its seed corpus.
# FUZZ_SECONDS sets the time per target (default 20). A target fails when it exits
# non-zero or when its output holds a sanitizer report, even one it recovered from.
set -euo pipefail
tree=${1:-build-asan}
secs=${FUZZ_SECONDS:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
# clang's runtime finds llvm-symbolizer only beside its own compiler: name one for readable reports.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fi
status=0
reports='runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|MemorySanitizer|libFuzzer)|WARNING: (ThreadSanitizer|MemorySanitizer)|SUMMARY: [A-Za-z]*Sanitizer'
targets=("$tree"/bin/fuzz-*)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets in $tree/bin"
  exit 1
fi
# One target; what it prints goes to $2.
run_one() {
  local f=$1 out=$2 name work
  name=${f##*/fuzz-}
  work=$(mktemp -d)
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  {
    echo "fuzz $name: ${secs}s"
    # A single input running longer than 10 s fails the run instead of holding it up.
    if ! "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
          -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
      tail -n 40 "$work/log"
      echo "fuzz $name: FAILED (artifacts in $work)"
      exit 1
    elif grep -qE "$reports" "$work/log"; then
      grep -E -m 10 -A 3 "$reports" "$work/log"
      echo "fuzz $name: FAILED: sanitizer report (log and artifacts in $work)"
      exit 1
    fi
    rm -rf "$work"
  } >"$out"
}

# The targets run side by side, one per processor (FUZZ_JOBS to change it); each is
# single-threaded. Their reports are printed in target order.
jobs_max=${FUZZ_JOBS:-$(nproc)}
outs=$(mktemp -d)
pids=()
for i in "${!targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  (run_one "${targets[$i]}" "$outs/$i") &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$outs/$i"
done
rm -rf "$outs"
exit $status
