#!/usr/bin/env bash
# Runs the window test, each part in a display and a session bus of its own:
#   run_window_test.sh DESKTOP_WINDOW_TEST QUORVEL_DESKTOP RESULTS_DIR
# With a tray host: passes when the test ends with status 0 after "all
# checks passed" with no "tray scan: " line, which a failed tray scan
# writes; the snapshot of the page goes to RESULTS_DIR/desktop-window.png.
# Without a tray host: passes when closing the window ends the process with
# status 0. With the store a folder: passes when start-up stops with status
# 101 after showing the reason in a dialog as well as on standard error.
set -uo pipefail
test_bin="$1" desktop_bin="$2" results="$3"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$results"

fail() { echo "desktop_window: $*" >&2; exit 1; }

# Runs one part with ROOT $root/$1; its output goes to $root/$1.stdout and
# $root/$1.stderr. The session's own services (the settings store,
# accessibility) get the home and XDG folders the test sets for itself.
session() {
  local name="$1"
  shift
  local home="$root/$name/home" run="$root/$name/run"
  mkdir -p "$home" "$run" && chmod 700 "$run"
  # The X authority file lives under the test's root: xvfb-run's own
  # temporary folder for it could fail its clean-up under load (status 5).
  local auth="$root/$name/Xauthority"
  : >"$auth"
  HOME="$home" XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_STATE_HOME="$home/.local/state" \
    xvfb-run -a -f "$auth" -s "-screen 0 1400x900x24" dbus-run-session -- "$test_bin" "$@" \
    >"$root/$name.stdout" 2>"$root/$name.stderr"
  local status=$?
  cat "$root/$name.stdout"
  # The session's own chatter (the bus daemon, accessibility) is not ours.
  grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon' "$root/$name.stderr" >&2
  return $status
}

session tray "$desktop_bin" "$root/tray" "$results/desktop-window.png" || fail "exit status $?"
grep -qx 'all checks passed' "$root/tray.stdout" || fail "the checks did not all pass"
! grep -q '^tray scan: ' "$root/tray.stderr" || fail "the tray scan failed"

session no-tray --without-tray-host "$root/no-tray" || fail "without a tray host: exit status $?"
grep -qx 'closing without a tray host' "$root/no-tray.stdout" || fail "without a tray host: no close"

session store-is-a-folder --store-is-a-folder "$root/store-is-a-folder"
status=$?
[[ $status -eq 101 ]] || fail "with the store a folder: exit status $status, expected 101"
reason="open Quorvel local SQLite: unsafe database path: $root/store-is-a-folder/data/quorvel.db is a folder"
expected="dialog: Quorvel
dialog: Quorvel stopped with an error
dialog: $reason"
# The session's accessibility registry may write to the same output.
[[ "$(grep '^dialog: ' "$root/store-is-a-folder.stdout")" == "$expected" ]] ||
  fail "with the store a folder: the dialog is not the one expected"
grep -qxF "$reason" "$root/store-is-a-folder.stderr" ||
  fail "with the store a folder: the reason is not on standard error"

echo "desktop_window: passed; snapshot in $results/desktop-window.png"
