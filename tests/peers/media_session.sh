#!/usr/bin/env bash
# Runs a command inside a private desktop media session: a session bus of its own, then
# PipeWire and WirePlumber in a fresh 0700 XDG_RUNTIME_DIR. Everything started here is
# stopped when the command ends; its exit status is the command's.
#   media_session.sh COMMAND [ARGS...]
set -u

dir=$(mktemp -d /tmp/tavro-media.XXXXXX) || exit 1
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
mkdir -p "$HOME"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "media_session: $1" >&2
  for log in "$dir"/*.log; do [ -f "$log" ] && sed 's/^/  /' "$log" >&2; done
  exit 1
}

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

dbus-daemon --session --nofork --print-address=3 3>"$dir/bus-address" >"$dir/dbus.log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$dir/bus-address" || fail "the session bus did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus-address")
export DBUS_SESSION_BUS_ADDRESS

pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
wait_for 60 pw-cli info 0 || fail "PipeWire did not answer"

wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
wp_up() { pw-cli ls Client 2>/dev/null | grep -q '"WirePlumber"'; }
wait_for 60 wp_up || fail "WirePlumber did not connect"

"$@"
status=$?
exit $status
