#!/usr/bin/env bash
# A store path that is a symbolic link stops quorvel-desktop before any
# window: exit status 101 and "open Quorvel local SQLite: " with the reason
# and the way to name the real store (the data folder) on standard error.
# Runs without a display, so reaching the window would fail otherwise, and
# the failure dialog must not wait for one.
#   symlink_store_test.sh QUORVEL_DESKTOP
set -uo pipefail
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/data" "$root/home"
: >"$root/elsewhere.db"
ln -s "$root/elsewhere.db" "$root/data/quorvel.db"

env -u DISPLAY -u WAYLAND_DISPLAY QUORVEL_DATA_DIR="$root/data" HOME="$root/home" \
  "$1" >"$root/stdout" 2>"$root/stderr"
status=$?
cat "$root/stderr" >&2
[[ $status -eq 101 ]] || { echo "exit status $status, expected 101" >&2; exit 1; }
[[ "$(head -n 1 "$root/stderr")" == "open Quorvel local SQLite: unsafe database path: $root/data/quorvel.db is a symbolic link; the store is not opened through a symbolic link: put the store itself in its place, or set QUORVEL_DATA_DIR to the real folder that holds it as quorvel.db" ]] ||
  { echo "standard error does not begin with the step's message, the reason and the way to name the real store" >&2; exit 1; }
[[ ! -s "$root/stdout" ]] || { echo "unexpected standard output" >&2; exit 1; }
[[ -L "$root/data/quorvel.db" && ! -s "$root/elsewhere.db" ]] ||
  { echo "the link or its target was changed" >&2; exit 1; }
echo "desktop_symlink_store: passed"
