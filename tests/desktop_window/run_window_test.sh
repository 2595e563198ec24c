#!/usr/bin/env bash
# Runs the window test, each part in a display and a session bus of its own:
#   run_window_test.sh DESKTOP_WINDOW_TEST QUORVEL_DESKTOP RESULTS_DIR
# With a tray host: passes when the test ends with status 0 after "all
# checks passed" and the failed tray scan wrote exactly its one line; the
# snapshot of the page goes to RESULTS_DIR/desktop-window.png. Without a
# tray host: passes when closing the window ends the process with status 0.
set -uo pipefail
test_bin="$1" desktop_bin="$2" results="$3"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$results"

fail() { echo "desktop_window: $*" >&2; exit 1; }

# Runs one part; its output goes to $root/$1.stdout and $root/$1.stderr.
session() {
  local name="$1"
  shift
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$test_bin" "$@" \
    >"$root/$name.stdout" 2>"$root/$name.stderr"
  local status=$?
  cat "$root/$name.stdout"
  # The session's own chatter (the bus daemon, accessibility) is not ours.
  grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon' "$root/$name.stderr" >&2
  return $status
}

session tray "$desktop_bin" "$root/tray" "$results/desktop-window.png" || fail "exit status $?"
grep -qx 'all checks passed' "$root/tray.stdout" || fail "the checks did not all pass"
[[ $(grep -c '^tray scan: ' "$root/tray.stderr") -eq 1 ]] || fail "expected one \"tray scan: \" line"
grep -qx 'tray scan: fake_scan_failed' "$root/tray.stderr" || fail "the tray scan line is wrong"

session no-tray --without-tray-host "$root/no-tray" || fail "without a tray host: exit status $?"
grep -qx 'closing without a tray host' "$root/no-tray.stdout" || fail "without a tray host: no close"

echo "desktop_window: passed; snapshot in $results/desktop-window.png"
