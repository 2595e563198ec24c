#!/usr/bin/env bash
# Starts the main job of a build: the desktop application. Without a display
# it runs in a virtual one (Xvfb), and without a session bus in a bus session
# of its own. QUORVEL_RUN=scan first runs the scan tool (this machine's
# agents into the default store, the report printed, each source that could
# not be scanned named with its cause) and then opens the window all the
# same, where the failed sources show; a build without the desktop
# application only scans, and ends with the scan's status.
set -euo pipefail
build="${1:-build/release}"
desktop="$build/bin/quorvel-desktop"
if [[ "${QUORVEL_RUN:-desktop}" != desktop || ! -x "$desktop" ]]; then
  status=0
  "$build/bin/quorvel-scan" --enable all || status=$?
  [[ -x "$desktop" ]] || exit "$status"
  if ((status != 0)); then
    echo "run-main: the scan failed (status $status, see above); opening quorvel-desktop all the same" >&2
  fi
fi
launch=("$desktop")
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
  launch=(dbus-run-session -- "${launch[@]}")
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run-main: no display; starting quorvel-desktop under Xvfb" >&2
  launch=(xvfb-run -a -s "-screen 0 1400x900x24" "${launch[@]}")
fi
exec "${launch[@]}"
