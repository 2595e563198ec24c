#!/usr/bin/env bash
# Starts the main job of a build: the desktop application. Without a display
# it runs in a virtual one (Xvfb), and without a session bus in a bus session
# of its own. QUORVEL_RUN=scan runs the scan tool instead (this machine's
# agents into the default store, the report printed), as does a build
# without the desktop application.
set -euo pipefail
build="${1:-build/release}"
desktop="$build/bin/quorvel-desktop"
if [[ "${QUORVEL_RUN:-desktop}" == desktop && -x "$desktop" ]]; then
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
exec "$build/bin/quorvel-scan" --enable all
