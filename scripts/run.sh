#!/usr/bin/env bash
# Starts the program from the normal build tree; under a virtual display when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin/tavro-desktop
[ -x "$bin" ] || { echo "run: $bin is not built" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a dbus-run-session -- "$bin" "$@"
fi
exec "$bin" "$@"
