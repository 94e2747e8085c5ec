#!/usr/bin/env bash
# Tries a call on this machine: the loopback voice service (tests/peers/voice_service.py), a
# participant that says a sentence, and either a participant that records what it hears (the
# default) or the program itself with its stand-in UI (--ui).
#
#   scripts/try-call.sh [--ui] [--dir DIR] [--bin DIR]
#
# Default: the listener's recording is written to DIR/heard.wav and compared with the sentence
# sent (DIR/speech.wav); exits 0 when the listener heard it. --ui starts tavro-desktop (under a
# virtual display when there is none) and prints what to type into its voice panel; the other
# participant repeats its sentence for two minutes. Either way everything started here is ended
# when the script ends. DIR (default: a new folder in /tmp) keeps the files, the events and the
# logs; --bin names the folder of voice-call and tavro-desktop (default: build/bin).
# Needs `make build` and the packages of scripts/install-deps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3

ui=0 dir="" bin="$root/build/bin"
while [ "$#" -gt 0 ]; do
  case "$1" in
    --ui) ui=1 ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --bin) bin=${2:?--bin needs a folder}; shift ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "try-call: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for tool in "$bin/voice-call" "$bin/tavro-desktop"; do
  [ -x "$tool" ] || { echo "try-call: $tool is not built (run make build)" >&2; exit 1; }
done
for tool in espeak-ng sox soxi; do
  command -v "$tool" >/dev/null || { echo "try-call: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
if [ -z "$dir" ]; then
  dir=$(mktemp -d /tmp/tavro-try-call.XXXXXX)
else
  mkdir -p "$dir"
fi

scale=${TAVRO_TEST_TIME_SCALE:-1}
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until file $1 holds a line matching $2, or $3 seconds (on the time scale) have passed
# or process $4 has ended.
wait_for_line() {
  local file=$1 pattern=$2 deadline=$((SECONDS + $3 * scale)) pid=$4
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
  done
}

# The sentence, at the call's rate; with --ui it comes round again every few seconds.
sentence="Hello from the other side of the room. If you can hear this sentence, the call works."
espeak-ng -s 150 -w "$dir/espeak.wav" "$sentence"
if [ "$ui" = 1 ]; then
  sox "$dir/espeak.wav" -r 48000 -c 1 -b 16 "$dir/speech.wav" pad 1 3 repeat 14
else
  sox "$dir/espeak.wav" -r 48000 -c 1 -b 16 "$dir/speech.wav" pad 1 2
fi
rm -f "$dir/espeak.wav"
speech_s=$(soxi -D "$dir/speech.wav")
speech_s=${speech_s%.*}

# The service, with a plain ws:// gateway on loopback (the program and voice-call accept plain
# WebSocket only there).
life=$((speech_s + 120))
mkdir -p "$dir/service"
"$python" "$root/tests/peers/voice_service.py" --plain --no-stdin --max-seconds "$life" \
  --state-dir "$dir/service" >"$dir/service.out" 2>"$dir/service.log" </dev/null &
pids+=($!)
wait_for_line "$dir/service.out" listening 20 "${pids[-1]}" ||
  { echo "try-call: the voice service did not start (see $dir/service.log)" >&2; exit 1; }
gateway=$("$python" -c 'import json,sys; print(json.loads(sys.stdin.readline())["plain_url"])' <"$dir/service.out")
room=$(cat /proc/sys/kernel/random/uuid)

# call <token> <seconds> <voice-call arguments...>: a participant in the background, its events
# in $dir/<token>.events and its log in $dir/<token>.log.
call() {
  local token=$1 seconds=$2
  shift 2
  "$bin/voice-call" --gateway "$gateway" --token "$token" --room "$room" --leave-after "$seconds" \
    --no-stdin "$@" >"$dir/$token.events" 2>"$dir/$token.log" </dev/null &
  pids+=($!)
  wait_for_line "$dir/$token.events" '"state":"connected"' 20 "${pids[-1]}" ||
    { echo "try-call: $token did not join the call (see $dir/$token.log)" >&2; exit 1; }
}

if [ "$ui" = 1 ]; then
  call speaker "$((speech_s + 1))" --input-wav "$dir/speech.wav"
  cat <<EOF
try-call: a voice service runs on this machine with one person in a room, saying a sentence
every few seconds for $speech_s s. In the program's voice panel, type
    gateway  $gateway
    token    any name, for example me
    room     $room
and press Join: you hear the speaker and see them in the list with their seat and speaking
indicator. Close the program to end everything (files and logs: $dir).
EOF
  "$root/scripts/run.sh" || true
  exit 0
fi

sox -n -r 48000 -c 1 -b 16 "$dir/quiet.wav" trim 0 "$((speech_s + 4))"
call listener "$((speech_s + 4))" --input-wav "$dir/quiet.wav" --output-wav "$dir/heard.wav"
listener=${pids[-1]}
call speaker "$((speech_s + 1))" --input-wav "$dir/speech.wav"
speaker=${pids[-1]}
echo "try-call: the speaker is saying its sentence to the listener ($speech_s s)"
status=0
wait "$speaker" || status=$?
[ "$status" = 0 ] || { echo "try-call: the speaker's call failed (see $dir/speaker.log)" >&2; exit 1; }
wait "$listener" || status=$?
[ "$status" = 0 ] || { echo "try-call: the listener's call failed (see $dir/listener.log)" >&2; exit 1; }

# What the listener heard against what was said, with the end-to-end test's measure.
PYTHONDONTWRITEBYTECODE=1 "$python" - "$root" "$dir" <<'EOF'
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "app", "tests"))
import voice_call_e2e_test as e2e

folder = sys.argv[2]
sent, _ = e2e.read_wav(os.path.join(folder, "speech.wav"))
heard, _ = e2e.read_wav(os.path.join(folder, "heard.wav"))
similarity, level_db, lag = e2e.aligned_similarity(sent, heard)
print("try-call: the listener's recording is %s" % os.path.join(folder, "heard.wav"))
print("try-call: similarity %.3f to the sentence sent (the same speech scores 0.6 or more), "
      "level %+.1f dB" % (similarity, level_db))
if similarity < 0.6:
    print("try-call: the listener did not hear the sentence", file=sys.stderr)
    sys.exit(1)
print("try-call: the listener heard the sentence")
EOF
