#!/usr/bin/env bash
# Starts the main job of a build. Until the window's commands are connected,
# the main job is the scan tool (this machine's agents into the default
# store); QUORVEL_RUN=desktop starts the desktop application instead. Without
# a display the application runs in a virtual one (Xvfb), and without a
# session bus in a bus session of its own.
set -euo pipefail
build="${1:-build/release}"
desktop="$build/apps/desktop/native/quorvel-desktop"
if [[ "${QUORVEL_RUN:-scan}" == desktop && -x "$desktop" ]]; then
  launch=("$desktop")
  if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
    launch=(dbus-run-session -- "${launch[@]}")
  fi
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run-main: no display; starting quorvel-desktop under Xvfb" >&2
    launch=(xvfb-run -a -s "-screen 0 1400x900x24" "${launch[@]}")
  fi
  exec "${launch[@]}"
fi
exec "$build/tools/quorvel-scan" --enable all
